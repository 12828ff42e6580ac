// Versions and updates: the version table of the settings, the badge at the foot of the side bar,
// and the banner that reports the program's own update, automatic or started by the user.

const ver = { info: null, updating: null }; // the last version_info answer; an update under way

// The maker's server, named when the update feed cannot be reached and no answer has said which
// server the program asks.
const MAKER_HOST = "kivo.net";

const TOOL_NAMES = {
  "yt-dlp": "Video engine (yt-dlp)",
  ffmpeg: "FFmpeg",
  deno: "Deno (YouTube)",
  aria2: "aria2 (Turbo)",
};

// Numeric comparison of version texts: 1.0.10 > 1.0.9, 1.0 == 1.0.0, "" == 0.
function cmpVer(a, b) {
  const numbers = (text) => String(text ?? "").split(/\D+/).filter(Boolean).map(Number);
  const x = numbers(a);
  const y = numbers(b);
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    const p = x[i] || 0;
    const q = y[i] || 0;
    if (p !== q) return p > q ? 1 : -1;
  }
  return 0;
}

// A version from the native side as text; anything else (null, a number in a hand-made feed) as
// its text form, or "" when there is none.
function verText(value) {
  return value === null || value === undefined ? "" : String(value);
}

function chip(installed, latest) {
  if (!verText(latest) || !verText(installed))
    return el("span", { class: "chip-st unk", text: verText(installed) ? "Unknown" : "Missing" });
  return cmpVer(installed, latest) >= 0
    ? el("span", { class: "chip-st ok", text: "✓ Latest" })
    : el("span", { class: "chip-st new", text: "Update available" });
}

function latestApp() {
  return verText(ver.info && ver.info.app && ver.info.app.latest);
}

function newerAppOffered() {
  const latest = latestApp();
  return latest !== "" && cmpVer(latest, state.version) > 0;
}

function renderSideVer() {
  const badge = $("#sideVer");
  const line = $("#sideVerState");
  $("#sideVerText").textContent = "v" + state.version;
  badge.classList.remove("ok", "new");
  if (ver.updating) {
    badge.classList.add("new");
    line.textContent = ver.updating;
  } else if (!ver.info) {
    line.textContent = "Checking…";
  } else if (!ver.info.online || !latestApp()) {
    line.textContent = "Offline";
  } else if (!newerAppOffered()) {
    badge.classList.add("ok");
    line.textContent = "✓ Latest";
  } else {
    badge.classList.add("new");
    line.textContent = "v" + latestApp() + " available";
  }
}

function versionRow(name, installed, latest) {
  const cell = (value) => el("div", { class: "v", title: verText(value) || null, text: verText(value) || "—" });
  return [el("div", { class: "n", text: verText(name) }), cell(installed), cell(latest), el("div", null, chip(installed, latest))];
}

function checkedLine(info) {
  if (!info.online) return "Could not reach " + (typeof info.host === "string" && info.host ? info.host : MAKER_HOST);
  const at = new Date(Number(info.checkedAt));
  return "Checked " + at.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
}

function renderVersions() {
  const table = $("#verTable");
  const notes = $("#verNotes");
  const button = $("#sAppUpd");
  const info = ver.info;
  if (!info) {
    fill(table, el("div", { class: "ver-empty", text: "Checking…" }));
    notes.hidden = true;
    return;
  }
  const rows = [versionRow("KIVO Video Dizadidoru", state.version, latestApp())];
  for (const tool of Array.isArray(info.tools) ? info.tools : []) {
    const name = Object.hasOwn(TOOL_NAMES, tool.id) ? TOOL_NAMES[tool.id] : tool.name;
    rows.push(versionRow(name, tool.installed, tool.latest));
  }
  fill(table, ["Component", "Installed", "Latest", ""].map((text) => el("div", { class: "h", text })), ...rows);

  const latest = latestApp();
  const text = verText(info.app && info.app.notes);
  if (latest && text) {
    fill(notes, el("b", { text: (newerAppOffered() ? "Coming in v" : "What's new in v") + latest + ": " }), text);
    notes.hidden = false;
  } else {
    notes.hidden = true;
  }

  const install = newerAppOffered();
  button.dataset.mode = install ? "install" : "check";
  fill(button, icon("up"), install ? "Update now" : "Check now");
  $("#verChecked").textContent = checkedLine(info);
}

// The offline state stands in for an answer until a first one comes.
async function loadVersions() {
  try {
    ver.info = await call("version_info");
  } catch (_) {
    if (!ver.info) ver.info = { online: false, app: {}, tools: [] };
  }
  renderVersions();
  renderSideVer();
}

async function updateEngine() {
  const button = $("#sEngineUpd");
  button.disabled = true;
  $("#verChecked").textContent = "Updating the engine…";
  try {
    const answer = await call("update_engine");
    toast("Engine updated", { sub: verText(answer) });
  } catch (error) {
    toast("Engine update failed", { err: true, sub: String(error) });
  }
  button.disabled = false;
  loadVersions();
}

async function appUpdateButton() {
  const button = $("#sAppUpd");
  button.disabled = true;
  if (button.dataset.mode === "install") {
    $("#setOverlay").hidden = true;
    $("#updateBanner").hidden = false;
    installUpdate();
    return;
  }
  $("#verChecked").textContent = "Checking…";
  await loadVersions();
  button.disabled = false;
  if (ver.info.online && !newerAppOffered()) toast("You have the latest version", { sub: "v" + state.version });
}

// ---- The update banner ----

function bannerText(text) {
  $("#updateText").textContent = text;
}

async function installUpdate() {
  const button = $("#btnUpdateNow");
  button.disabled = true;
  bannerText("Downloading update…");
  try {
    await call("install_app_update");
  } catch (error) {
    button.disabled = false;
    bannerText("Update failed: " + error);
  }
}

function onUpdateProgress(progress) {
  const received = Number(progress && progress.received) || 0;
  const total = Number(progress && progress.total);
  bannerText(
    "Downloading update… " + (total > 0 ? Math.floor((received * 100) / total) + "%" : fmtBytes(received)),
  );
}

const UPDATE_BADGES = {
  download: (v) => "Downloading v" + v,
  waiting: (v) => "v" + v + " ready",
  install: () => "Installing…",
};

function onAutoUpdate(update) {
  // A failed automatic update tries again by itself later; the user is not bothered with it.
  if (!update || !Object.hasOwn(UPDATE_BADGES, update.phase)) return;
  const version = verText(update.version);
  ver.updating = UPDATE_BADGES[update.phase](version);
  renderSideVer();
  const button = $("#btnUpdateNow");
  $("#updateBanner").hidden = false;
  button.disabled = false;
  button.hidden = update.phase !== "waiting";
  if (update.phase === "download") {
    bannerText("Downloading KIVO " + version + "…");
  } else if (update.phase === "waiting") {
    bannerText(
      "KIVO " + version + " is ready. It installs by itself when your downloads finish (they continue afterwards).",
    );
    button.textContent = "Install now";
  } else {
    bannerText("Installing KIVO " + version + "… the app restarts in a moment and your downloads continue.");
  }
}
