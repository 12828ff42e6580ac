// The settings dialog: every control saves its one key at once and then shows the record as the
// native side stored it. Saves go out one at a time, each built from the record of the last
// answer plus its own change, so two quick changes never undo each other; the controls show the
// stored record with the changes still on their way laid over it.

const settingsSaves = { last: Promise.resolve(), pending: [] };

function shownSettings() {
  return Object.assign({}, state.settings, ...settingsSaves.pending.map((entry) => entry.patch));
}

// A list shows a stored value only when it has that option; otherwise it shows `fallback`, or no
// choice at all when there is none.
function showChoice(select, value, fallback) {
  const text = String(value);
  const known = [...select.options].some((option) => option.value === text);
  select.value = known ? text : fallback === undefined ? "" : String(fallback);
  if (!known && fallback === undefined) select.selectedIndex = -1;
}

function bridgeText() {
  return state.bridgePort
    ? "Adds an KIVO button to Chrome, Edge, Brave and Opera. App link is active on port " + state.bridgePort + "."
    : "The browser link could not start (port in use). Restart KIVO.";
}

// Writes the record into every control.
function fillSettings() {
  const s = shownSettings();
  showAfterDone(s.afterDone);
  $("#sDirText").textContent = s.downloadDir || "";
  showChoice($("#sMax"), s.maxConcurrent);
  showChoice($("#sLimit"), s.speedLimitKb ?? 0, 0);
  $("#sTurbo").checked = Boolean(s.turbo);
  $("#sFolders").checked = s.autoFolders !== false;
  $("#sLater").value = s.scheduleTime || "02:00";
  showChoice($("#sConn"), s.connections ?? 16);
  $("#sConn").disabled = !s.turbo;
  showChoice($("#sKind"), s.defaultKind);
  showChoice($("#sQuality"), s.defaultQuality);
  showChoice($("#sVfmt"), s.videoFormat);
  showChoice($("#sAfmt"), s.audioFormat);
  $("#sH264").checked = Boolean(s.preferH264);
  if (document.activeElement !== $("#sSubs")) $("#sSubs").value = s.subLangs ?? "";
  showChoice($("#sCookies"), s.cookiesBrowser ?? "");
  $("#sQuick").checked = Boolean(s.quickAdd);
  $("#sTray").checked = Boolean(s.closeToTray);
  $("#sClip").checked = Boolean(s.watchClipboard);
  $("#sBridge").textContent = bridgeText();
}

// A save asked for before the settings arrived (the countdown's Cancel, heard before the first
// answer) waits for them: sent sooner, it would carry defaults for every other key. Once they
// have arrived, a page holding none still refuses rather than waiting again.
let settingsArrived;
const settingsLoaded = new Promise((resolve) => (settingsArrived = resolve));

function saveSettings(patch) {
  if (!state.settings) {
    return settingsLoaded.then(() => {
      if (!state.settings) throw "The settings have not been loaded yet.";
      return saveSettings(patch);
    });
  }
  const entry = { patch };
  settingsSaves.pending.push(entry);
  fillSettings();
  const save = settingsSaves.last.then(async () => {
    try {
      state.settings = await call("save_settings", { settings: { ...state.settings, ...patch } });
      return state.settings;
    } finally {
      settingsSaves.pending.splice(settingsSaves.pending.indexOf(entry), 1);
      fillSettings();
    }
  });
  settingsSaves.last = save.catch(ignore);
  return save;
}

// A save that failed changed nothing: the control shows the stored record again, and the notice
// says why.
function saveKey(key, value) {
  saveSettings({ [key]: value }).catch(showError);
}

async function openSettings() {
  fillSettings();
  $("#setOverlay").hidden = false;
  call("get_autostart")
    .then((on) => {
      $("#sAuto").checked = Boolean(on);
    })
    .catch(ignore);
  loadVersions();
}

async function setAutostart(event) {
  const wanted = event.target.checked;
  try {
    event.target.checked = Boolean(await call("set_autostart", { enabled: wanted }));
  } catch (error) {
    event.target.checked = !wanted;
    showError(error);
  }
}

async function pickDownloadFolder() {
  let folder = null;
  try {
    folder = await call("pick_folder");
  } catch (error) {
    showError(error);
  }
  if (folder) saveKey("downloadDir", folder);
}

function wireSettings() {
  const onChange = (id, handler) => $(id).addEventListener("change", (event) => handler(event.target));
  const listOf = (id, key, read = (v) => v) => onChange(id, (node) => saveKey(key, read(node.value)));
  const switchOf = (id, key) => onChange(id, (node) => saveKey(key, node.checked));

  onClick("#sDir", pickDownloadFolder);
  listOf("#sMax", "maxConcurrent", Number);
  listOf("#sLimit", "speedLimitKb", Number);
  switchOf("#sTurbo", "turbo");
  switchOf("#sFolders", "autoFolders");
  onChange("#sLater", (node) => {
    if (/^\d\d:\d\d$/.test(node.value)) saveKey("scheduleTime", node.value);
  });
  listOf("#sConn", "connections", Number);
  listOf("#sKind", "defaultKind");
  listOf("#sQuality", "defaultQuality");
  onChange("#sVfmt", (node) => {
    state.session.vfmt = null;
    saveKey("videoFormat", node.value);
  });
  onChange("#sAfmt", (node) => {
    state.session.afmt = null;
    saveKey("audioFormat", node.value);
  });
  switchOf("#sH264", "preferH264");
  const subs = $("#sSubs");
  subs.addEventListener("keydown", (event) => {
    if (event.key === "Enter") subs.blur();
  });
  onChange("#sSubs", (node) => saveKey("subLangs", node.value));
  subs.addEventListener("blur", () => fillSettings());
  listOf("#sCookies", "cookiesBrowser");
  switchOf("#sQuick", "quickAdd");
  onClick("#sGetExt", () => {
    $("#setOverlay").hidden = true;
    openExt();
  });
  $("#sAuto").addEventListener("change", setAutostart);
  switchOf("#sTray", "closeToTray");
  switchOf("#sClip", "watchClipboard");

  onClick("#sEngineUpd", updateEngine);
  onClick("#sAppUpd", appUpdateButton);
  onClick("#sideVer", () => {
    openSettings();
    setTimeout(() => $("#secVersions").scrollIntoView({ behavior: "smooth", block: "start" }), 120);
  });
  document.addEventListener("click", (event) => {
    const link = event.target.closest && event.target.closest("[data-url]");
    if (!link) return;
    event.preventDefault();
    call("open_url", { url: link.dataset.url }).catch(showError);
  });
}
