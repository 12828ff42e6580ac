// The page's spine: the one state record, the helpers every screen uses, notices and questions,
// the one gateway to native commands, the list filters, the page-level wiring and the start-up.
// Screens live in files of their own; the foundation reaches them only through their entry points
// (renderList, openAdd, openSearch, runSetup, ...).

// The shell's script interface; the page uses these three operations and nothing else of it.
const { invoke, listen, assetUrl } = window.kivo || {};

const state = {
  jobs: new Map(), // every known Job under its id, as last received
  filter: "all", // the list filter shown
  settings: null, // the Settings record as last received
  version: "",
  ready: false, // the outside programs are installed
  bridgePort: null,
  lastClip: "", // the clipboard text seen last
  addQueue: [], // add-dialog requests waiting while the dialog is open
  addOpen: false,
  session: { vfmt: null, afmt: null }, // file types chosen last in the add dialog during this run
  view: "list", // "list", "search" or "follow"
};

const ignore = () => {};

// ---- Elements and text ----

function $(selector, root) {
  return (root || document).querySelector(selector);
}

// Children flattened one level; null, undefined and false left out, other values as text.
function nodesOf(kids) {
  const out = [];
  for (const kid of kids.flat()) {
    if (kid === null || kid === undefined || kid === false) continue;
    out.push(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return out;
}

// Outside texts go in through `text` or as children, which are always text nodes: never markup.
function el(tag, props, ...kids) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "on") for (const [name, fn] of Object.entries(value)) node.addEventListener(name, fn);
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key in node && typeof value !== "string") node[key] = value;
    else node.setAttribute(key, value === true ? "" : value);
  }
  node.append(...nodesOf(kids));
  return node;
}

function fill(node, ...kids) {
  node.replaceChildren(...nodesOf(kids));
  return node;
}

const SVG_NS = "http://www.w3.org/2000/svg";
const iconModels = new Map();

// Cloned from one model per name: a long list holds thousands of icons. The model holds its own
// copy of the sprite's drawing rather than a <use> of it: the web view builds and styles a hidden
// tree for every <use>, which made a list of a thousand jobs take seconds to style.
function icon(name) {
  let model = iconModels.get(name);
  if (!model) {
    model = document.createElementNS(SVG_NS, "svg");
    model.setAttribute("class", "ic");
    const symbol = document.getElementById("i-" + name);
    if (symbol) {
      model.setAttribute("viewBox", symbol.getAttribute("viewBox"));
      for (const part of symbol.children) model.appendChild(part.cloneNode(true));
    }
    iconModels.set(name, model);
  }
  return model.cloneNode(true);
}

// ---- Formatting ----

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"];

function fmtBytes(n) {
  if (!(n > 0)) return "";
  let unit = 0;
  while (n >= 1024 && unit < BYTE_UNITS.length - 1) {
    n /= 1024;
    unit += 1;
  }
  return (n >= 100 || unit === 0 ? String(Math.round(n)) : n.toFixed(1)) + " " + BYTE_UNITS[unit];
}

function fmtSpeed(n) {
  return n > 0 ? fmtBytes(n) + "/s" : "";
}

function fmtTime(seconds) {
  if (seconds === null || seconds === undefined || typeof seconds !== "number" || !Number.isFinite(seconds) || seconds < 0)
    return "";
  const t = Math.round(seconds);
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = String(t % 60).padStart(2, "0");
  return h > 0 ? h + ":" + String(m).padStart(2, "0") + ":" + s : m + ":" + s;
}

// ---- Links ----

function isMagnet(s) {
  return String(s ?? "").trim().toLowerCase().startsWith("magnet:?");
}

function isTorrent(u) {
  return isMagnet(u) || /^https?:\/\/\S+\.torrent(\?|$)/i.test(String(u ?? ""));
}

function isUrl(s) {
  if (isMagnet(s)) return true;
  try {
    const url = new URL(String(s ?? "").trim());
    return (url.protocol === "http:" || url.protocol === "https:") && url.hostname !== "";
  } catch (_) {
    return false;
  }
}

function host(u) {
  try {
    return new URL(String(u ?? "")).hostname.replace(/^www\./, "");
  } catch (_) {
    return "";
  }
}

function firstUrl(text) {
  for (const piece of String(text ?? "").split(/\s+/)) if (isUrl(piece)) return piece.trim();
  return null;
}

function allUrls(text) {
  const seen = new Set();
  for (const piece of String(text ?? "").split(/\s+/)) if (isUrl(piece)) seen.add(piece.trim());
  return [...seen];
}

// ---- Labels ----

const SITE_NAMES = {
  Youtube: "YouTube",
  YoutubeTab: "YouTube",
  Facebook: "Facebook",
  Instagram: "Instagram",
  TikTok: "TikTok",
  Twitter: "X / Twitter",
  Vimeo: "Vimeo",
  Reddit: "Reddit",
  Dailymotion: "Dailymotion",
  Soundcloud: "SoundCloud",
  Twitch: "Twitch",
};

function siteLabel(site, url) {
  if (site && site !== "Generic") return Object.hasOwn(SITE_NAMES, site) ? SITE_NAMES[site] : String(site);
  return host(url) || "Web";
}

function qualityLabel(height) {
  const h = Number(height);
  if (h >= 4320) return "8K";
  if (h >= 2160) return "4K";
  if (h >= 1440) return "2K";
  if (h >= 1080) return "Full HD";
  if (h >= 720) return "HD";
  return "";
}

// ---- Error wording ----

// Tried in order on the lower-cased message; the first that matches names the problem. A word is
// a plain piece of text found anywhere, or a pattern.
const FRIENDLY_ERRORS = [
  {
    words: ["drm"],
    title: "This video is DRM-protected",
    hint: "Streaming services like Netflix, Prime Video or Disney+ lock their videos. They can't be downloaded.",
  },
  {
    words: ["unsupported url"],
    title: "No downloadable video found at this link",
    hint: "Open the page in your browser and use the KIVO button there — it can catch videos this link alone doesn't show.",
  },
  {
    // "age" only as a word of its own: as part of "webpage", "usage" or "storage" it says nothing.
    words: ["private", "login", "log in", "sign in", "cookies", "authenticat", "members only", "not a bot", /\bage\b/],
    title: "This video needs you to be logged in",
    hint: "Use the KIVO browser extension (it shares your login for that site), or choose your browser under Settings → Use my browser login.",
  },
  {
    words: ["geo", "not available in your country", "country"],
    title: "Not available in your country",
    hint: "The site blocks this video in your region.",
  },
  {
    words: ["http error 404", "not found", "unavailable", "has been removed", "no longer available", "does not exist"],
    title: "This video is no longer available",
    hint: "It may have been deleted or made private.",
  },
  {
    words: ["http error 403", "forbidden"],
    title: "The site refused the download",
    hint: "Try again in a minute. If it keeps happening, open Settings and press “Update engine”.",
  },
  {
    words: ["http error 429", "too many requests", "rate"],
    title: "The site is limiting downloads",
    hint: "Wait a few minutes, then retry.",
  },
  {
    // A name that cannot be looked up: "getaddrinfo failed" elsewhere, the C library's own words here.
    words: ["timed out", "getaddrinfo", "name resolution", "name or service not known", "connection", "network", "ssl", "resolve", "unreachable", "could not reach"],
    title: "Network problem",
    hint: "Check your internet connection and try again.",
  },
  {
    words: ["no space", "errno 28", "disk full"],
    title: "Your disk is full",
    hint: "Free some space or pick another folder in Settings.",
  },
  {
    test: (m) => m.includes("live") && (/not[\s\S]*started/.test(m) || m.includes("upcoming") || m.includes("premiere")),
    title: "This live stream hasn't started yet",
    hint: "Try again once it is live.",
  },
];

function friendlyError(message) {
  const raw = message === null || message === undefined ? "" : String(message);
  const lower = raw.toLowerCase();
  for (const rule of FRIENDLY_ERRORS) {
    if (rule.test ? rule.test(lower) : rule.words.some((word) => (word instanceof RegExp ? word.test(lower) : lower.includes(word))))
      return { title: rule.title, hint: rule.hint, raw };
  }
  return { title: "Download failed", hint: "", raw };
}

// ---- Notices ----

const MAX_NOTICES = 4;
// Countdown notices stay until their countdown ends: pushing one out would hide its "Cancel".
const countdownNotices = new WeakSet();

function trimNotices(stack) {
  while (stack.children.length > MAX_NOTICES) {
    const oldest = [...stack.children].find((notice) => !countdownNotices.has(notice));
    if (!oldest) return;
    oldest.remove();
  }
}

function toast(text, options = {}) {
  const notice = el(
    "div",
    { class: options.err ? "toast err" : "toast" },
    icon(options.icon || (options.err ? "alert" : "check")),
    el("span", null, String(text ?? ""), options.sub ? el("small", { text: options.sub }) : null),
    (options.actions || []).map((action) =>
      el("button", {
        type: "button",
        class: "btn btn-sm " + (action.primary ? "btn-primary" : "btn-ghost"),
        text: action.label,
        on: {
          click: () => {
            notice.remove();
            action.fn();
          },
        },
      }),
    ),
    el("button", { type: "button", class: "icon-btn", title: "Dismiss", on: { click: () => notice.remove() } }, icon("x")),
  );
  const stack = $("#toasts");
  stack.append(notice);
  trimNotices(stack);
  setTimeout(() => notice.remove(), options.timeout ?? 6000);
  return notice;
}

// Keeps --notice-room (app.css) at the height the notice stack takes from the window's bottom, so
// that an open dialog stays clear of it.
const NOTICE_MARGIN = 18 + 8;

function keepNoticeRoom() {
  const stack = $("#toasts");
  const root = document.documentElement;
  new ResizeObserver(() => {
    const height = stack.offsetHeight;
    root.style.setProperty("--notice-room", height > 0 ? height + NOTICE_MARGIN + "px" : "0px");
  }).observe(stack);
}

// The toolbar keeps one row at any window width and with any system font: the labels that do not
// fit give way to their icons, as app.css describes.
const TOOLBAR_FOLDS = ["fold-1", "fold-2", "fold-3"];

function fitToolbar() {
  const bar = $(".toolbar");
  const actions = $(".toolbar-actions");
  bar.classList.remove(...TOOLBAR_FOLDS);
  for (const fold of TOOLBAR_FOLDS) {
    if (actions.scrollWidth <= actions.clientWidth) break;
    bar.classList.add(fold);
  }
}

// The toolbar keeps its size whatever its labels, so fitting it never resizes what is watched; the
// heading changes with the filter.
function keepToolbarFitted() {
  const observer = new ResizeObserver(fitToolbar);
  for (const node of [$(".toolbar"), $("#listTitle")]) observer.observe(node);
  if (document.fonts) document.fonts.ready.then(fitToolbar, ignore);
}

function showError(error) {
  toast(error, { err: true });
}

// ---- The question box ----

let answerOpenQuestion = null;

function confirmBox(title, text, buttons) {
  // A new question answers a forgotten one with null, so no caller waits forever.
  if (answerOpenQuestion) answerOpenQuestion(null);
  return new Promise((resolve) => {
    const overlay = $("#confirmOverlay");
    const foot = $("#confirmFoot");
    $("#confirmTitle").textContent = title;
    $("#confirmText").textContent = text;
    foot.replaceChildren();
    const onKey = (event) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      event.preventDefault();
      answer(null);
    };
    const answer = (value) => {
      answerOpenQuestion = null;
      overlay.hidden = true;
      document.removeEventListener("keydown", onKey, true);
      resolve(value);
    };
    answerOpenQuestion = answer;
    document.addEventListener("keydown", onKey, true);
    for (const button of buttons) {
      foot.append(
        el("button", {
          type: "button",
          class: button.cls ? "btn " + button.cls : "btn",
          text: button.label,
          on: { click: () => answer(button.value) },
        }),
      );
    }
    overlay.hidden = false;
    if (foot.lastElementChild) foot.lastElementChild.focus();
  });
}

// ---- Native commands ----

// The only way the page calls the native side; a failure always arrives as plain text.
async function call(command, args) {
  try {
    return await invoke(command, args ?? {});
  } catch (error) {
    if (typeof error === "string") throw error;
    if (error && error.message) throw String(error.message);
    throw String(error);
  }
}

// ---- Views and filters ----

const FILTER_TITLES = {
  all: "All downloads",
  active: "In progress",
  done: "Completed",
  failed: "Stopped / failed",
  video: "Videos",
  audio: "Music",
  files: "Files",
};

function setFilter(filter) {
  if (filter === "search") return openSearch();
  if (filter === "follow") return openFollow();
  state.view = "list";
  $(".main").classList.remove("searching", "following");
  if (state.filter !== filter) restartList();
  state.filter = filter;
  for (const item of document.querySelectorAll(".nav-item")) item.classList.toggle("active", item.dataset.filter === filter);
  $("#listTitle").textContent = Object.hasOwn(FILTER_TITLES, filter) ? FILTER_TITLES[filter] : "";
  renderList();
}

// The toolbar's after-done list shows the stored choice; its frame is lit while one is set.
function showAfterDone(action) {
  $("#afterDone").value = action || "";
  $(".when-done").classList.toggle("on", Boolean(action));
}

// ---- When every download is done ----

const AFTER_TEXT = { sleep: "Going to sleep", shutdown: "Shutting down", close: "Closing KIVO" };
const COUNTDOWN_SECONDS = 30;

function allDone(action) {
  if (typeof action !== "string" || !Object.hasOwn(AFTER_TEXT, action)) return;
  let left = COUNTDOWN_SECONDS;
  const line = document.createTextNode("");
  const show = () => {
    line.textContent = AFTER_TEXT[action] + " in " + left + " s";
  };
  const stop = () => {
    clearInterval(timer);
    notice.remove();
  };
  const forget = () => saveSettings({ afterDone: "" }).catch(showError);
  const run = () => {
    stop();
    forget();
    call("power_action", { action }).catch(showError);
  };
  const cancel = () => {
    stop();
    forget();
  };
  show();
  const notice = el(
    "div",
    { class: "toast" },
    icon("power"),
    el("span", null, line, el("small", { text: "All downloads are finished." })),
    el("button", { type: "button", class: "btn btn-sm btn-primary", text: "Now", on: { click: run } }),
    el("button", { type: "button", class: "btn btn-sm btn-ghost", text: "Cancel", on: { click: cancel } }),
  );
  countdownNotices.add(notice);
  $("#toasts").append(notice);
  const timer = setInterval(() => {
    left -= 1;
    show();
    if (left <= 0) run();
  }, 1000);
}

// ---- Wiring ----

function closeOverlay(overlay) {
  if (overlay.id === "addOverlay") closeAdd();
  else if (overlay.id === "playOverlay") closePlayer();
  else overlay.hidden = true;
}

function isOpen(id) {
  return !$("#" + id).hidden;
}

function isTypingIn(node) {
  return Boolean(node && node.closest && node.closest("input, textarea, select"));
}

// Escape closes the first open dialog, in this order; the question box, the voice panel and the
// search suggestions take their Escape before it gets here.
function closeTopDialog() {
  if (isOpen("playOverlay")) {
    if (!document.fullscreenElement) closePlayer();
    return;
  }
  if (isOpen("addOverlay")) return closeAdd();
  for (const id of ["setOverlay", "extOverlay", "convOverlay"]) {
    if (isOpen(id)) {
      $("#" + id).hidden = true;
      return;
    }
  }
  closePlayer(); // a file asked for and not yet shown is not shown
}

function onKeyDown(event) {
  if (event.key === "Escape") return closeTopDialog();
  if (!event.ctrlKey || event.altKey || event.metaKey) return;
  const letter = event.key.toLowerCase();
  if (letter === "k" || letter === "f") {
    if (isOpen("addOverlay") || isOpen("setOverlay")) return;
    event.preventDefault();
    openSearch();
  } else if (letter === "v") {
    if (isTypingIn(document.activeElement)) return;
    if (isOpen("addOverlay") || isOpen("setOverlay") || isOpen("extOverlay")) return;
    event.preventDefault();
    pasteAndGo();
  }
}

// The shell hands drops to the page; entering and leaving inner elements is counted so the hint
// stays until the pointer really leaves the window.
function wireDragAndDrop() {
  const hint = $("#drop");
  let depth = 0;
  window.addEventListener("dragenter", (event) => {
    event.preventDefault();
    depth += 1;
    hint.classList.add("on");
  });
  window.addEventListener("dragleave", () => {
    depth -= 1;
    if (depth <= 0) {
      depth = 0;
      hint.classList.remove("on");
    }
  });
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("drop", (event) => {
    event.preventDefault();
    depth = 0;
    hint.classList.remove("on");
    const data = event.dataTransfer;
    const text = data ? data.getData("text/uri-list") || data.getData("text/plain") : "";
    if (text) addFromText(text);
  });
}

function onClick(selector, handler) {
  $(selector).addEventListener("click", handler);
}

function wire() {
  addUI.overlay = $("#addOverlay");
  addUI.body = $("#addBody");
  addUI.foot = $("#addFoot");
  keepNoticeRoom();
  keepToolbarFitted();

  $("#nav").addEventListener("click", (event) => {
    const item = event.target.closest(".nav-item");
    if (item) setFilter(item.dataset.filter);
  });

  wireSearch();
  wireVoice();
  wireFollow();

  $("#urlForm").addEventListener("submit", (event) => {
    event.preventDefault();
    const input = $("#urlInput");
    const text = input.value.trim();
    if (!text) return pasteAndGo();
    input.value = "";
    addFromText(text);
  });
  onClick("#btnPaste", () => pasteAndGo());
  onClick("#btnResumeAll", () => call("resume_all").catch(ignore));
  onClick("#btnConvertFile", () => convertLocalFile());
  $("#afterDone").addEventListener("change", (event) => saveSettings({ afterDone: event.target.value }).catch(showError));
  onClick("#btnPauseAll", () => call("pause_all").catch(ignore));
  onClick("#btnClear", () => call("clear_finished").catch(ignore));
  onClick("#btnFolder", () => call("open_folder", { id: null }).catch(showError));
  onClick("#btnExtension", () => openExt());
  onClick("#btnSettings", () => openSettings());
  onClick("#btnUpdateNow", () => installUpdate());
  onClick("#btnUpdateLater", () => {
    $("#updateBanner").hidden = true;
  });
  onClick("#setupRetry", () => runSetup());

  for (const button of document.querySelectorAll(".overlay [data-close]"))
    button.addEventListener("click", () => closeOverlay(button.closest(".overlay")));
  for (const id of ["addOverlay", "setOverlay", "extOverlay", "convOverlay", "playOverlay"]) {
    const overlay = $("#" + id);
    overlay.addEventListener("mousedown", (event) => {
      if (event.target === overlay) closeOverlay(overlay);
    });
  }

  $("#list").addEventListener("scroll", onListScroll, { passive: true });
  document.addEventListener("keydown", onKeyDown);
  wireDragAndDrop();
  window.addEventListener("focus", () => setTimeout(checkClipboard, 150));
  document.addEventListener("contextmenu", (event) => {
    const target = event.target;
    if (!(target.closest && target.closest("input, textarea, .card-err, .err-box, .start-err"))) event.preventDefault();
  });

  wireSettings();
}

// ---- Native events ----

// While the state is read: the ids of the jobs whose events came meanwhile, whose copies are then
// as new as the state's or newer.
let heardWhileReading = null;

function onJob(job) {
  if (!job || typeof job.id !== "string") return;
  state.jobs.set(job.id, job);
  if (heardWhileReading) heardWhileReading.add(job.id);
  renderOne(job);
}

function onJobRemoved(id) {
  state.jobs.delete(id);
  if (heardWhileReading) heardWhileReading.add(id);
  renderRemoved(id);
}

// ---- Reading the state ----

// One read at a time. The events' stream may be closed and opened again during a read (see
// onEventsResumed): what was announced in between may be missing from that read's answer too, so
// it asks for one more read after it.
let reading = false;
let readAgain = false;

// One read of the state: `take` has the answer first, then its list goes in place of the page's.
async function readState(take = ignore) {
  heardWhileReading = new Set();
  try {
    const snapshot = await call("get_state");
    take(snapshot);
    adoptJobs(snapshot.jobs || [], heardWhileReading);
  } finally {
    heardWhileReading = null;
  }
}

// The jobs the page keeps after a read: those of the answer `jobs`, in its order, except the jobs
// `heard` of while it travelled, of which the page's copy in `known` is as new or newer. A job heard
// removed stays removed; one heard that the answer does not hold (added after it was made) follows
// the answer's jobs; one the page knew, unheard, that the answer lacks went while nothing was heard.
function keptJobs(known, jobs, heard) {
  const kept = new Map();
  for (const job of jobs) {
    if (!job || typeof job.id !== "string") continue;
    if (!heard.has(job.id)) kept.set(job.id, job);
    else if (known.has(job.id)) kept.set(job.id, known.get(job.id));
  }
  for (const [id, job] of known) if (heard.has(id) && !kept.has(id)) kept.set(id, job);
  return kept;
}

function adoptJobs(jobs, heard) {
  state.jobs = keptJobs(state.jobs, jobs, heard);
  renderAll();
}

// The first read, at the start: a gap in the events during it is read again after it.
async function readFirst(take) {
  reading = true;
  try {
    await readState(take);
  } finally {
    reading = false;
    if (readAgain) onEventsResumed();
  }
}

// The shell's event stream opened again after it was closed: what was announced in between never
// came. The state is read once more and the list drawn from it. A hand-over announced in the gap is
// taken too.
async function onEventsResumed() {
  if (reading) {
    readAgain = true;
    return;
  }
  reading = true;
  try {
    do {
      readAgain = false;
      try {
        await readState();
      } catch (_) {
        // The list stays as it is; the stream's next return reads again.
      }
    } while (readAgain);
  } finally {
    reading = false;
  }
  if (state.ready) takePending();
}

function onFollowsChanged(count) {
  toast(newVideosText(count, " from channels you follow"), { icon: "bell" });
  if (state.view === "follow") renderFollows();
}

// ---- Start-up ----

// All of the state but its jobs, which readState takes.
function adoptState(snapshot) {
  state.settings = snapshot.settings;
  showAfterDone(state.settings ? state.settings.afterDone : "");
  if (state.settings) settingsArrived();
  state.version = snapshot.version || "";
  state.bridgePort = snapshot.bridgePort ?? null;
  state.ready = Boolean(snapshot.ready);
}

// After an update the first start says so once; the first start ever only records the version.
async function announceUpdate() {
  try {
    await loadVersions();
  } catch (_) {
    // The notice below does without the release notes.
  }
  const last = (state.settings && state.settings.lastVersion) || "";
  if (!state.settings || last === state.version) return;
  if (last) {
    const app = ver.info && ver.info.app;
    const notes = app && app.latest && cmpVer(app.latest, state.version) === 0 ? app.notes : "";
    toast("KIVO updated to v" + state.version, { icon: "up", sub: notes || "From v" + last, timeout: 15000 });
  }
  saveSettings({ lastVersion: state.version }).catch(ignore);
}

function showStartError(error) {
  const text = typeof error === "string" ? error : error && error.message ? error.message : String(error);
  // The page never scrolls as a whole, so the end of the body lies below the window: the class
  // holds the text in view at the window's foot.
  document.body.append(el("pre", { class: "start-err", style: "color:#f55;padding:20px", text }));
}

const VERSIONS_EVERY_MS = 6 * 60 * 60 * 1000;

async function init() {
  try {
    wire();
    // Listening before the state is fetched: nothing that happens meanwhile is missed, and what is
    // heard of a job while the answer travels outweighs the answer's older copy.
    await listen("job", (event) => onJob(event.payload));
    await listen("job-removed", (event) => onJobRemoved(event.payload));
    await listen("all-done", (event) => allDone(event.payload));
    await listen("follows-changed", (event) => onFollowsChanged(event.payload));
    updateFollowCount();
    await listen("tools", (event) => onToolProgress(event.payload));
    await listen("external-add", () => {
      if (state.ready) takePending();
    });
    await listen("auto-update", (event) => onAutoUpdate(event.payload));
    await listen("extension-seen", (event) => onExtensionSeen(event.payload));
    await listen("update-progress", (event) => onUpdateProgress(event.payload));
    await listen("events-resumed", () => onEventsResumed());
    const asked = performance.now();
    await readFirst((snapshot) => {
      // For measurements: the state's round trip, and the first frame that shows the list.
      performance.measure("get_state", { start: asked });
      adoptState(snapshot);
    });
    requestAnimationFrame(() => setTimeout(() => performance.mark("list drawn")));
  } catch (error) {
    showStartError(error);
    return;
  }
  if (!state.ready) {
    runSetup();
  } else {
    takePending();
    setTimeout(checkClipboard, 400);
    setTimeout(maybePromptExtension, 1500);
  }
  renderSideVer();
  setTimeout(announceUpdate, 2500);
  setInterval(loadVersions, VERSIONS_EVERY_MS);
}
