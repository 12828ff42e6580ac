// The browser extension dialog: the installed browsers with whether the KIVO button is active in
// each, adding it from the browser's store or in developer mode, the steps left to the user, and
// the browser turning to "Added" as soon as its extension reports to the program.

const BROWSER_STYLE = {
  chrome: { letters: "C", background: "linear-gradient(135deg,#ea4335,#fbbc05 50%,#34a853)" },
  edge: { letters: "E", background: "linear-gradient(135deg,#0c59a4,#36c3f0)" },
  brave: { letters: "B", background: "linear-gradient(135deg,#fb542b,#f0612f)" },
  operagx: { letters: "GX", background: "linear-gradient(135deg,#fa1e4e,#a7003a)" },
  opera: { letters: "O", background: "linear-gradient(135deg,#ff1b2d,#a70014)" },
  vivaldi: { letters: "V", background: "linear-gradient(135deg,#ef3939,#b31a1a)" },
};

const DEV_MODE_WHERE = {
  edge: "switch at the bottom of the left menu",
  chrome: "switch at the top right",
  brave: "switch at the top right",
  operagx: "switch at the top right",
  opera: "switch at the top right",
  vivaldi: "switch at the top right",
};

// The browser being added to, the browser that reported while the dialog was open, and the way
// the last successful add took ("store" or "dev"; kept across openings).
const ext = { target: null, added: null, mode: null };

// The extension reports when its browser starts and whenever it is used, so a month of silence
// counts as not added.
const SEEN_FOR_MS = 30 * 24 * 60 * 60 * 1000;

function seenRecently(ts) {
  return ts > 0 && Date.now() - ts < SEEN_FOR_MS;
}

async function openExt(target) {
  ext.target = target || null;
  ext.added = null;
  $("#extOverlay").hidden = false;
  await renderExt();
}

function browserLogo(b) {
  const style = BROWSER_STYLE[b.id] || { letters: String(b.name || "?").charAt(0), background: "var(--grad)" };
  const logo = el("span", { class: "br-logo", text: style.letters });
  logo.style.background = style.background;
  return logo;
}

function browserRow(b) {
  const added = seenRecently(b.lastSeen);
  const active = ext.target && ext.target.id === b.id;
  return el(
    "div",
    { class: active ? "br-row active" : "br-row" },
    browserLogo(b),
    el(
      "div",
      { class: "br-name" },
      el("b", { text: b.name }),
      added ? el("small", { class: "ok", text: "✓ Added" }) : el("small", { text: "Not added yet" }),
    ),
    b.storeUrl
      ? el("button", {
          type: "button",
          class: "btn btn-sm btn-ghost",
          text: "Full version",
          title: "Full version with every site, added in developer mode",
          on: { click: () => addTo(b, "dev") },
        })
      : null,
    el(
      "button",
      { type: "button", class: added ? "btn btn-sm" : "btn btn-sm btn-primary", on: { click: () => addTo(b, "auto") } },
      icon(added ? "retry" : "puzzle"),
      added ? "Add again" : "Add",
    ),
  );
}

async function renderExt() {
  const body = $("#extBody");
  let info;
  try {
    info = await call("browser_list");
  } catch (error) {
    fill(body, el("div", { class: "err-box" }, icon("alert"), el("span", { text: error })));
    return;
  }
  const browsers = (info && info.browsers) || [];
  fill(
    body,
    el("p", {
      class: "ext-intro",
      text: "Get a Download button on every video and “Download with KIVO” in the right-click menu. Pick your browser:",
    }),
    browsers.length
      ? el("div", { class: "br-list" }, browsers.map(browserRow))
      : el(
          "div",
          { class: "note" },
          icon("alert"),
          el("span", {
            text: "No supported browser found (Chrome, Edge, Brave, Opera, Opera GX, Vivaldi). Install one, or add the folder below by hand.",
          }),
        ),
    ext.target || !browsers.length ? stepsBox(ext.target, info.extensionDir) : null,
    el("p", {
      class: "ext-foot",
      text: "Browsers only install store extensions by themselves, so these few clicks are needed once. The button is stored with KIVO and updates together with the app.",
    }),
  );
}

function waitLine(b) {
  if (ext.added === b.id) {
    return el("div", { class: "ext-wait ok" }, icon("check"), `Added to ${b.name}! The KIVO button is ready.`);
  }
  return el("div", { class: "ext-wait" }, el("span", { class: "spinner" }), `Waiting for ${b.name}…`);
}

function storeSteps(b) {
  return el(
    "div",
    { class: "ext-steps" },
    el("h4", { text: `Finish in ${b.name} — the store page just opened` }),
    el(
      "ol",
      null,
      el("li", null, "Click ", el("b", { text: b.id === "edge" ? "Get" : "Add to Chrome" })),
      el("li", null, "Confirm with ", el("b", { text: "Add extension" })),
    ),
    waitLine(b),
  );
}

function stepsBox(b, dir) {
  if (b && ext.mode === "store") return storeSteps(b);
  const name = b ? b.name : "your browser";
  const where = (b && DEV_MODE_WHERE[b.id]) || "switch on the extensions page";
  const page = (b ? b.extUrl : "chrome://extensions").replace(/\/$/, "");
  const copied = () => toast("Folder path copied", { icon: "paste" });
  return el(
    "div",
    { class: "ext-steps" },
    el("h4", { text: b ? `Finish in ${name} — a new window just opened` : "Add it by hand" }),
    el(
      "ol",
      null,
      el("li", null, "In its address bar press ", el("b", { text: "Ctrl + V" }), " and ", el("b", { text: "Enter" }),
        el("small", { text: ` — opens ${page} (already copied)` })),
      el("li", null, "Turn on ", el("b", { text: "Developer mode" }), el("small", { text: ` (${where})` })),
      el("li", null, "Click ", el("b", { text: "Load unpacked" })),
      el("li", null, "Press ", el("b", { text: "Copy folder path" }), " below, then in the folder window ",
        el("b", { text: "Ctrl + V" }), ", ", el("b", { text: "Enter" }), ", ", el("b", { text: "Select Folder" })),
    ),
    el(
      "div",
      { class: "ext-path" },
      el("code", { text: page }),
      el(
        "button",
        {
          type: "button",
          class: "btn btn-sm",
          on: {
            click: () =>
              call("copy_text", { text: page })
                .then(() => toast(page + " copied", { icon: "paste" }))
                .catch(ignore),
          },
        },
        icon("paste"),
        "Copy address",
      ),
    ),
    dir
      ? el(
          "div",
          { class: "ext-path" },
          el("code", { text: dir, title: dir }),
          el(
            "button",
            { type: "button", class: "btn btn-sm", on: { click: () => call("copy_extension_path").then(copied).catch(ignore) } },
            icon("paste"),
            "Copy folder path",
          ),
          el(
            "button",
            { type: "button", class: "btn btn-sm btn-ghost", on: { click: () => call("open_extension_folder").catch(ignore) } },
            icon("folder"),
            "Open",
          ),
        )
      : null,
    b ? waitLine(b) : null,
  );
}

async function addTo(b, mode) {
  ext.target = b;
  ext.added = null;
  try {
    const result = await call("add_to_browser", { id: b.id, mode });
    ext.mode = result.mode;
  } catch (error) {
    toast(error, { err: true });
  }
  await renderExt();
}

// Asked once per installation, and only when there is a browser to add the button to.
async function maybePromptExtension() {
  if (!state.settings || state.settings.extPrompted) return;
  try {
    await saveSettings({ extPrompted: true });
  } catch (error) {
    // a failed save is ignored: the prompt goes on this once
  }
  let info = null;
  try {
    info = await call("browser_list");
  } catch (error) {
    return;
  }
  const browsers = (info && info.browsers) || [];
  if (browsers.length && !browsers.some((b) => seenRecently(b.lastSeen)) && !state.addOpen) openExt();
}

function onExtensionSeen(payload) {
  const p = payload || {};
  toast("KIVO button added to " + p.name, { icon: "puzzle" });
  if (!$("#extOverlay").hidden) {
    ext.added = p.id;
    renderExt();
  }
}
