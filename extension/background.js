// Finds KIVO Video Dizadidoru on this computer (its bridge on 127.0.0.1), tells it which browser
// this is, and hands it the page the user is on: the page's link, its videos and sounds, its
// links and the cookies the browser holds for it.
//
// Anything can listen on the bridge's ports, another account of the computer too, so nothing is
// sent before the program proved that it holds the key the program wrote beside these files
// (pairing.key, readable by this account alone): each ping carries a fresh challenge, and only the
// answer whose proof matches counts as the program.

const PORTS = [47815, 47816, 47817];
const APP = "kivo-video-downloader";
const MAX_BODY = 8 * 1024 * 1024;
const MAX_MEDIA = 40;
const MAX_LINKS = 3000;
// Links whose path ends like this are files; a page with several of them and no player of its
// own is a page of links, handed over for picking.
const FILE_LINK = /\.(zip|rar|7z|tar|gz|tgz|bz2|xz|iso|exe|msi|apk|dmg|deb|rpm|pdf|epub|docx?|xlsx?|pptx?|txt|csv|jar|bin|mp4|mkv|webm|mov|avi|m4v|mp3|m4a|aac|flac|wav|ogg|opus|torrent)$/i;

let knownPort = null;
let keyPromise = null;

// The pairing key as an HMAC key; null when this copy of the extension has none.
function pairingKey() {
  if (!keyPromise) {
    keyPromise = (async () => {
      try {
        const answer = await fetch(chrome.runtime.getURL("pairing.key"), { cache: "no-store" });
        const text = answer.ok ? (await answer.text()).trim() : "";
        if (!/^[0-9a-f]{64}$/.test(text)) return null;
        return await crypto.subtle.importKey("raw", new TextEncoder().encode(text), { name: "HMAC", hash: "SHA-256" }, false, ["verify"]);
      } catch (e) {
        return null;
      }
    })();
  }
  return keyPromise;
}

function hex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Whether `proof` (hex) is the program's answer to `challenge` on `port`.
async function proofHolds(key, port, challenge, proof) {
  if (typeof proof !== "string" || !/^[0-9a-f]{64}$/.test(proof)) return false;
  const bytes = new Uint8Array(proof.match(/../g).map((h) => parseInt(h, 16)));
  const message = new TextEncoder().encode(`kivo-pairing:${port}:${challenge}`);
  return crypto.subtle.verify("HMAC", key, bytes, message);
}

// The browser's own name, as the program's table knows it ("Microsoft Edge", "Opera GX", ...).
async function browserName() {
  const data = navigator.userAgentData;
  if (data && Array.isArray(data.brands)) {
    const own = data.brands.map((b) => b.brand).find((b) => !/chromium|not.a.brand/i.test(b));
    if (own) return own;
  }
  const ua = navigator.userAgent;
  if (/Edg\//.test(ua)) return "Microsoft Edge";
  if (/OPR\//.test(ua)) return "Opera";
  if (/Vivaldi\//.test(ua)) return "Vivaldi";
  if (navigator.brave && (await navigator.brave.isBrave().catch(() => false))) return "Brave";
  if (data && data.brands && data.brands.some((b) => /chromium/i.test(b.brand))) return "Chromium";
  return /Chrome\//.test(ua) ? "Google Chrome" : "Chromium";
}

async function send(port, method, path, { body, event } = {}) {
  const headers = { "X-Kivo-Client": "extension " + chrome.runtime.getManifest().version, "X-Kivo-Browser": await browserName() };
  if (event) headers["X-Kivo-Event"] = event;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const answer = await fetch(`http://127.0.0.1:${port}${path}`, {
    method, headers, body, cache: "no-store", credentials: "omit", signal: AbortSignal.timeout(4000),
  });
  let json = null;
  try { json = await answer.json(); } catch (e) { /* not the program */ }
  return { status: answer.status, json };
}

// The port the program answers on, trying the last one that worked first; null when it is not
// running (or is not this account's program). `event` ("install", "update") goes with the pings.
async function findProgram(event) {
  const key = await pairingKey();
  if (!key) {
    knownPort = null;
    return null;
  }
  const order = knownPort ? [knownPort, ...PORTS.filter((p) => p !== knownPort)] : PORTS;
  for (const port of order) {
    try {
      const challenge = hex(crypto.getRandomValues(new Uint8Array(16)));
      const { json } = await send(port, "GET", "/ping?challenge=" + challenge, { event });
      if (json && json.ok === true && json.app === APP && (await proofHolds(key, port, challenge, json.proof))) {
        knownPort = port;
        return port;
      }
    } catch (e) { /* nothing there, or another program */ }
  }
  knownPort = null;
  return null;
}

// Reports the browser, with an install or update that the program has not heard of yet.
async function report() {
  const { pendingEvent } = await chrome.storage.local.get("pendingEvent");
  const port = await findProgram(pendingEvent);
  if (port && pendingEvent) await chrome.storage.local.remove("pendingEvent");
  return port;
}

function isWebLink(text) {
  try {
    const u = new URL(text);
    return (u.protocol === "http:" || u.protocol === "https:") && u.hostname !== "";
  } catch (e) {
    return false;
  }
}

async function cookiesFor(url) {
  if (!isWebLink(url)) return [];
  try {
    const all = await chrome.cookies.getAll({ url });
    return all.map((c) => {
      const cookie = { domain: c.domain, name: c.name, value: c.value, path: c.path, secure: c.secure, hostOnly: c.hostOnly };
      if (typeof c.expirationDate === "number") cookie.expirationDate = c.expirationDate;
      return cookie;
    });
  } catch (e) {
    return [];
  }
}

// Runs inside the page: its videos and sounds and its links.
function collectPage(maxMedia, maxLinks) {
  const media = [];
  const seen = new Set();
  const addMedia = (src, kind, label) => {
    let url;
    try { url = new URL(src, location.href).href; } catch (e) { return; }
    if (!/^https?:/i.test(url) || seen.has(url) || media.length >= maxMedia) return;
    seen.add(url);
    media.push({ url, kind, label });
  };
  for (const el of document.querySelectorAll("video, audio")) {
    const kind = el.tagName === "AUDIO" ? "audio" : "video";
    const label = (el.getAttribute("title") || el.getAttribute("aria-label") || document.title || "").trim();
    if (el.currentSrc) addMedia(el.currentSrc, kind, label);
    else if (el.getAttribute("src")) addMedia(el.getAttribute("src"), kind, label);
    for (const source of el.querySelectorAll("source[src]")) addMedia(source.getAttribute("src"), kind, label);
  }
  const links = [];
  const seenLinks = new Set();
  for (const a of document.querySelectorAll("a[href]")) {
    const url = a.href;
    if (!/^https?:/i.test(url) || seenLinks.has(url)) continue;
    seenLinks.add(url);
    links.push({ url, text: (a.innerText || a.title || "").replace(/\s+/g, " ").trim().slice(0, 300) });
    if (links.length >= maxLinks) break;
  }
  return { title: document.title, media, links };
}

async function readPage(tabId) {
  try {
    const [result] = await chrome.scripting.executeScript({ target: { tabId }, func: collectPage, args: [MAX_MEDIA, MAX_LINKS] });
    return result && result.result ? result.result : null;
  } catch (e) {
    return null; // the browser's own pages and the stores cannot be read
  }
}

function isPageOfLinks(page) {
  if (!page || page.media.length > 0) return false;
  const files = page.links.filter((l) => {
    try { return FILE_LINK.test(new URL(l.url).pathname); } catch (e) { return false; }
  });
  return files.length >= 2;
}

// Keeps the body under the program's limit by dropping links from the end.
function bodyText(request) {
  let text = JSON.stringify(request);
  while (new TextEncoder().encode(text).length > MAX_BODY && request.links && request.links.length > 0) {
    request.links = request.links.slice(0, Math.floor(request.links.length / 2));
    text = JSON.stringify(request);
  }
  return text;
}

async function show(tabId, ok, title) {
  const options = tabId === undefined ? {} : { tabId };
  await chrome.action.setBadgeBackgroundColor({ ...options, color: ok ? "#2e7d32" : "#c62828" });
  await chrome.action.setBadgeText({ ...options, text: ok ? "✓" : "!" });
  await chrome.action.setTitle({ ...options, title });
  setTimeout(() => chrome.action.setBadgeText({ ...options, text: "" }).catch(() => {}), 4000);
}

// Hands one request to the program; the answer's text for the user.
async function handOver(request, tabId) {
  const port = await report();
  if (!port) {
    await show(tabId, false, "KIVO Video Dizadidoru is not running. Start it and try again.");
    return { ok: false, error: "not running" };
  }
  try {
    const { status, json } = await send(port, "POST", "/add", { body: bodyText(request) });
    const ok = status === 200 && json && json.ok === true;
    await show(tabId, ok, ok ? "Sent to KIVO Video Dizadidoru" : `KIVO Video Dizadidoru refused this page (${(json && json.error) || status})`);
    return ok ? { ok: true } : { ok: false, error: (json && json.error) || String(status) };
  } catch (e) {
    await show(tabId, false, "KIVO Video Dizadidoru did not answer.");
    return { ok: false, error: String(e) };
  }
}

// The toolbar button: the page itself, or its links when it is a page of files.
async function handOverTab(tab, { allLinks = false } = {}) {
  const page = await readPage(tab.id);
  const request = {
    url: tab.url,
    pageUrl: tab.url,
    title: (page && page.title) || tab.title || null,
    cookies: await cookiesFor(tab.url),
    media: page ? page.media : [],
  };
  if (page && (allLinks || isPageOfLinks(page))) request.links = page.links;
  return handOver(request, tab.id);
}

// The right-click menu: a link, a video or sound, or the page.
async function handOverClicked(info, tab) {
  const target = info.linkUrl || info.srcUrl || info.pageUrl || (tab && tab.url);
  const pageUrl = (tab && tab.url) || info.pageUrl || null;
  const media = info.srcUrl && isWebLink(info.srcUrl)
    ? [{ url: info.srcUrl, kind: info.mediaType === "audio" ? "audio" : "video", label: (tab && tab.title) || "" }]
    : [];
  return handOver({ url: target, pageUrl, title: (tab && tab.title) || null, cookies: await cookiesFor(target), media }, tab && tab.id);
}

chrome.runtime.onInstalled.addListener(async (details) => {
  if (details.reason === "install" || details.reason === "update") {
    await chrome.storage.local.set({ pendingEvent: details.reason });
  }
  chrome.contextMenus.removeAll(() => {
    chrome.contextMenus.create({ id: "kivo-download", title: "Download with KIVO", contexts: ["link", "video", "audio", "page"] });
    chrome.contextMenus.create({ id: "kivo-links", title: "Download links of this page with KIVO", contexts: ["page"] });
  });
  await report();
});

// The Download button over a video (content.js): that page, and the video's own address when it
// is a web link (a stream assembled by the page's player is left to the page's link).
async function handOverVideo(message, tab) {
  const pageUrl = (tab && tab.url) || message.pageUrl;
  const src = isWebLink(message.src) ? message.src : null;
  const title = message.title || (tab && tab.title) || null;
  const url = src || pageUrl;
  return handOver({
    url,
    pageUrl,
    title,
    cookies: await cookiesFor(url),
    media: src ? [{ url: src, kind: "video", label: title || "" }] : [],
  }, tab && tab.id);
}

chrome.runtime.onMessage.addListener((message, sender, reply) => {
  if (!message || message.type !== "kivo-video") return false;
  handOverVideo(message, sender.tab).then(reply, (e) => reply({ ok: false, error: String(e) }));
  return true; // the answer comes later
});

chrome.runtime.onStartup.addListener(() => { report(); });

chrome.action.onClicked.addListener((tab) => { handOverTab(tab); });

chrome.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId === "kivo-links" && tab) handOverTab(tab, { allLinks: true });
  else if (info.menuItemId === "kivo-download") handOverClicked(info, tab);
});
