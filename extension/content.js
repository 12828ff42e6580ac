// The Download button over a page's videos: one small button, shown at the top right corner of
// the video under the pointer, that hands that video and its page to the program through the
// extension's background script. It keeps to itself: one element of its own in a closed shadow
// root, passive listeners, and no work at all on a page without videos. Videos that the page adds
// later are found the same way, as the page's own list of video elements is read at each move.
// A press begun on it, wherever it goes, its hover, the wheel over it and any focus it gets reach
// nothing of the page (see guard below).
(() => {
  const MIN_WIDTH = 160;
  const MIN_HEIGHT = 90;
  const IDLE_TEXT = "Download";
  const videos = document.getElementsByTagName("video");

  let host = null;
  let button = null;
  let current = null;
  let scheduled = false;
  let lastX = 0;
  let lastY = 0;
  let resetTimer = 0;

  function build() {
    host = document.createElement("kivo-download-button");
    host.style.cssText = "all: initial; position: fixed; z-index: 2147483647; top: 0; left: 0; display: none;";
    const root = host.attachShadow({ mode: "closed" });
    const style = document.createElement("style");
    style.textContent = `
      button { all: initial; box-sizing: border-box; display: flex; align-items: center; gap: 6px; height: 30px;
        padding: 0 12px; border-radius: 15px; background: rgba(20, 20, 28, .86); color: #fff; cursor: pointer;
        font: 600 13px/1 system-ui, sans-serif; box-shadow: 0 2px 8px rgba(0, 0, 0, .35); white-space: nowrap; }
      button:hover { background: #6d4aff; }
      svg { width: 14px; height: 14px; fill: none; stroke: currentColor; stroke-width: 2.4; stroke-linecap: round; stroke-linejoin: round; }`;
    button = document.createElement("button");
    button.type = "button";
    button.title = "Download with KIVO";
    // Out of the page's tab order: the button is there only while the pointer is over a video, and
    // a Tab through the page's fields would otherwise stop on it and take the page's focus. The
    // toolbar button hands over the page with its videos from the keyboard.
    button.tabIndex = -1;
    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    const path = document.createElementNS("http://www.w3.org/2000/svg", "path");
    path.setAttribute("d", "M12 4v11m-5-5 5 5 5-5M5 20h14");
    svg.append(path);
    const label = document.createElement("span");
    label.textContent = IDLE_TEXT;
    button.append(svg, label);
    root.append(style, button);
    (document.body || document.documentElement).append(host);
  }

  function setLabel(text) {
    button.lastChild.textContent = text;
  }

  function videoAt(x, y) {
    let found = null;
    for (const video of videos) {
      const r = video.getBoundingClientRect();
      if (r.width < MIN_WIDTH || r.height < MIN_HEIGHT) continue;
      if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) found = video; // the last is drawn on top
    }
    return found;
  }

  function place(video) {
    if (!host) build();
    if (!host.isConnected) (document.body || document.documentElement).append(host);
    current = video;
    const r = video.getBoundingClientRect();
    host.style.display = "block";
    const width = host.getBoundingClientRect().width || 110;
    host.style.left = Math.max(0, r.right - width - 10) + "px";
    host.style.top = Math.max(0, r.top + 10) + "px";
  }

  function hide() {
    current = null;
    if (host) host.style.display = "none";
  }

  function check() {
    scheduled = false;
    const video = videoAt(lastX, lastY);
    if (video) place(video);
    else hide();
  }

  function moved(event) {
    if (videos.length === 0 && !current) return;
    lastX = event.clientX;
    lastY = event.clientY;
    if (!scheduled) {
      scheduled = true;
      requestAnimationFrame(check);
    }
  }

  // The video's own address, when it has one the program can fetch.
  function sourceOf(video) {
    const candidates = [video.currentSrc, video.getAttribute("src"), ...Array.from(video.querySelectorAll("source[src]"), (s) => s.getAttribute("src"))];
    for (const candidate of candidates) {
      if (!candidate) continue;
      try {
        const url = new URL(candidate, location.href);
        if (url.protocol === "http:" || url.protocol === "https:") return url.href;
      } catch (e) { /* not a link */ }
    }
    return null;
  }

  async function press(event) {
    event.preventDefault();
    if (!current) return;
    clearTimeout(resetTimer);
    setLabel("Sending…");
    let answer = null;
    try {
      answer = await chrome.runtime.sendMessage({
        type: "kivo-video",
        src: sourceOf(current),
        pageUrl: location.href,
        title: (current.getAttribute("title") || document.title || "").trim(),
      });
    } catch (e) {
      answer = { ok: false, error: String(e) };
    }
    if (answer && answer.ok) {
      setLabel("Sent to KIVO");
      button.title = "Sent to KIVO Video Dizadidoru";
    } else if (answer && answer.error === "not running") {
      setLabel("Not running");
      button.title = "KIVO Video Dizadidoru is not running. Start it and try again.";
    } else {
      setLabel("Not sent");
      button.title = "KIVO Video Dizadidoru refused this video.";
    }
    resetTimer = setTimeout(() => {
      setLabel(IDLE_TEXT);
      button.title = "Download with KIVO";
    }, 3000);
  }

  // The page never sees a press on the button: a page that closes its menus, pauses its player or
  // counts clicks from a listener of its own would react to it. Stopping the events at the button
  // would be too late for the page's capture listeners on its window and document, which see them
  // first; so every pointer, mouse, touch, click and wheel event that is the button's is taken here,
  // on the window in the capture phase. This script runs at document start, before any of the
  // page's, so this listener is the window's first and the page's listeners never run for them.
  // The button's own click is handled here too, as none of them gets past this point.
  // (A wheel listener on the window keeps the browser from calling the page's old-style
  // "mousewheel" listeners on the window; those on its document and elements still run.)
  const PRESS_EVENTS = [
    "pointerdown", "pointerup", "pointercancel", "pointermove", "pointerrawupdate",
    "pointerover", "pointerout", "pointerenter", "pointerleave", "gotpointercapture", "lostpointercapture",
    "mousedown", "mouseup", "mousemove", "mouseover", "mouseout", "mouseenter", "mouseleave",
    "click", "dblclick", "auxclick", "contextmenu",
    "touchstart", "touchend", "touchmove", "touchcancel", "wheel",
  ];
  // Never cancelled here: listened to passively, so that touch scrolling and the wheel keep their pace.
  const PASSIVE = new Set(["touchstart", "touchmove", "wheel"]);

  // A press belongs to where it began, wherever it goes and is let go: every event of a press begun
  // on the button (its moves off the button with a button held, its release, the click, auxclick
  // or menu that follow) is the button's, and a press begun on the page is the page's, also while it
  // passes or ends over the button. Outside a press, what is over the button is the button's (its
  // hover and the wheel). A press ends with its release and what the browser sends with it (the
  // click, auxclick or menu); a move with no button held ends one whose release never came (a menu
  // that the right button opened takes it).
  const STARTS = new Set(["pointerdown", "mousedown", "touchstart"]);
  // What the browser sends with a release: the release's other events, the click events and the menu.
  const AFTER_RELEASE = new Set([
    "pointerup", "mouseup", "pointercancel", "touchend", "touchcancel", "lostpointercapture",
    "click", "dblclick", "auxclick", "contextmenu",
  ]);
  let pressed = null; // { on: "button" or "page", released }

  function isRelease(event) {
    if (event.type === "pointercancel") return true;
    if (event.type === "pointerup" || event.type === "mouseup") return event.buttons === 0;
    if (event.type === "touchend" || event.type === "touchcancel") return event.touches.length === 0;
    return false;
  }

  // A finger's pointer lives from its landing to its lifting. One that lands on the button is the
  // button's for all its life, the enter and leave events it gives the page's elements around the
  // button as it lands and lifts included.
  const fingersOnButton = new Set();

  function fingerOnButton(event, onButton) {
    if (event.pointerType !== "touch") return false;
    if (event.type === "pointerover" && onButton) fingersOnButton.add(event.pointerId);
    if (!fingersOnButton.has(event.pointerId)) return false;
    // Its leave events come in the same turn as its lifting.
    if (event.type === "pointerup" || event.type === "pointercancel") setTimeout(() => fingersOnButton.delete(event.pointerId));
    return true;
  }

  function ownerOf(event, onButton) {
    if (fingerOnButton(event, onButton)) onButton = true;
    // A primary pointer goes down only when nothing of it is held: a press still open lost its end.
    if (event.type === "pointerdown" && event.isPrimary) pressed = null;
    if (pressed && pressed.released && !AFTER_RELEASE.has(event.type)) pressed = null;
    if (pressed && !pressed.released && event.buttons === 0 && !isRelease(event) && !AFTER_RELEASE.has(event.type)) pressed = null;
    if (!pressed && STARTS.has(event.type)) pressed = { on: onButton ? "button" : "page", released: false };
    if (!pressed) return onButton ? "button" : "page";
    const owner = pressed.on;
    if (!pressed.released && isRelease(event)) {
      const ended = pressed;
      ended.released = true;
      // The click events of a release come in the same turn; a click after it (a key's) is alone.
      setTimeout(() => {
        if (pressed === ended) pressed = null;
      });
    }
    return owner;
  }

  function guard(event) {
    const onButton = host !== null && event.composedPath().includes(host);
    if (ownerOf(event, onButton) !== "button") return;
    event.stopImmediatePropagation();
    if (event.type === "mousedown") event.preventDefault(); // the page's focus stays where it is
    if (event.type === "pointermove") moved(event);
    if (event.type === "click" && onButton && event.button === 0) press(event);
  }

  // The button keeps out of the tab order, but whatever focuses it all the same (a screen reader
  // does) may press it with Space or Enter: the focus it takes and those keys stop here too. The
  // click a key makes is the button's own and comes through guard as any other click.
  const KEY_AND_FOCUS_EVENTS = ["keydown", "keypress", "keyup", "focus", "blur", "focusin", "focusout"];

  function keepKeysAndFocus(event) {
    if (host !== null && event.composedPath().includes(host)) event.stopImmediatePropagation();
  }

  for (const type of PRESS_EVENTS) window.addEventListener(type, guard, { capture: true, passive: PASSIVE.has(type) });
  for (const type of KEY_AND_FOCUS_EVENTS) window.addEventListener(type, keepKeysAndFocus, { capture: true });
  document.addEventListener("pointermove", moved, { passive: true, capture: true });
  document.addEventListener("scroll", () => { if (current) requestAnimationFrame(() => current && place(current)); }, { passive: true, capture: true });
})();
