// Links typed, pasted and dropped: torrents are queued at once, one link opens the add dialog,
// several are queued with the defaults, and words search.

const BATCH_LIMIT = 200;
// Links a batch sends as files rather than as pages to read.
const BATCH_FILE_LINK = /\.(zip|rar|7z|tar|gz|iso|exe|msi|apk|pdf|doc|docx|xls|xlsx|ppt|pptx|txt|csv|epub|dmg|deb|jar|bin)(\?|$)/i;
const BATCH_FILE_HOSTS = ["mediafire.com", "drive.google.com", "dropbox.com", "pixeldrain.com"];

function isBatchFileLink(url) {
  const lower = url.toLowerCase();
  return BATCH_FILE_LINK.test(url) || BATCH_FILE_HOSTS.some((name) => lower.includes(name));
}

function batchItem(url, d) {
  if (isBatchFileLink(url)) {
    return { url, title: null, thumbnail: null, site: null, duration: null, kind: "file", quality: "", format: "", subs: false,
             dir: null, playlist: null, referer: null, cookieRef: null, fileName: null };
  }
  const video = d.kind !== "audio";
  return { url, title: null, thumbnail: null, site: null, duration: null, kind: d.kind, quality: video ? d.quality : "best",
           format: video ? d.vfmt : d.afmt, subs: false, dir: null, playlist: null, referer: null, cookieRef: null };
}

async function addFromText(text) {
  const links = allUrls(text);
  const torrents = links.filter((link) => isTorrent(link));
  const others = links.filter((link) => !isTorrent(link));
  if (torrents.length) addTorrents(torrents);
  if (links.length === 0) {
    const words = String(text ?? "").trim();
    if (words.length > 1) openSearch(words);
    else toast("That doesn't look like a web link.", { err: true });
    return;
  }
  if (others.length === 0) return;
  if (others.length === 1) return openAdd({ url: others[0] });
  const d = defaults();
  const items = others.slice(0, BATCH_LIMIT).map((url) => batchItem(url, d));
  try {
    await call("add_downloads", { items });
  } catch (error) {
    showError(error);
    return;
  }
  toast(items.length + " links added", { icon: "download" });
}

async function pasteAndGo() {
  let text = null;
  try {
    text = await call("read_clipboard");
  } catch (_) {
    text = null; // an unreadable clipboard counts as an empty one
  }
  if (typeof text === "string" && allUrls(text).length > 0) {
    state.lastClip = text;
    addFromText(text);
    return;
  }
  $("#urlInput").focus();
  toast("Copy a video link first, then press Paste.", { err: true, icon: "paste" });
}

// ---- The clipboard watch ----

// Loopback, link-local and private addresses (and the names that stand for them): a link to this
// machine or its network is never read in the background just because it was copied.
function isLocalAddress(url) {
  let name;
  try {
    name = new URL(String(url ?? "").trim()).hostname.toLowerCase();
  } catch (_) {
    return false;
  }
  if (name.endsWith(".")) name = name.slice(0, -1);
  if (name === "localhost" || name.endsWith(".localhost") || name.endsWith(".local")) return true;
  if (name.startsWith("[")) return isLocalIPv6(name.slice(1, -1));
  return isLocalIPv4(name);
}

// The URL parser has already turned every IPv4 spelling (hex, octal, one number) into a.b.c.d.
function isLocalIPv4(name) {
  const match = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(name);
  if (!match) return false;
  const [a, b] = [Number(match[1]), Number(match[2])];
  return a === 0 || a === 10 || a === 127 || (a === 169 && b === 254) || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

// The parser writes IPv6 compressed and in lower case, an embedded IPv4 address as two groups.
function isLocalIPv6(name) {
  if (name === "::" || name === "::1") return true;
  const embedded = /^::(ffff:)?([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(name); // mapped or compatible
  if (embedded) {
    const high = parseInt(embedded[2], 16);
    const low = parseInt(embedded[3], 16);
    return isLocalIPv4([high >> 8, high & 255, low >> 8, low & 255].join("."));
  }
  const first = parseInt(name.split(":")[0] || "0", 16);
  return (first & 0xfe00) === 0xfc00 || (first & 0xffc0) === 0xfe80; // unique local fc00::/7, link-local fe80::/10
}

async function checkClipboard() {
  if (!state.ready || !(state.settings && state.settings.watchClipboard)) return;
  if (state.addOpen || isOpen("setOverlay")) return;
  let text = null;
  try {
    text = await call("read_clipboard");
  } catch (_) {
    return; // an unreadable clipboard counts as an empty one
  }
  if (typeof text !== "string" || !text || text === state.lastClip) return;
  state.lastClip = text;
  const link = firstUrl(text);
  if (!link || isLocalAddress(link)) return;
  for (const job of state.jobs.values()) if (job.url === link) return;
  // A torrent is not a page to read: "Download" adds it the way a pasted one is added.
  const torrent = isTorrent(link);
  if (!torrent) call("prefetch", { url: link }).catch(ignore);
  toast("Link copied", {
    sub: link,
    icon: "link",
    timeout: 9000,
    actions: [{ label: "Download", primary: true, fn: () => (torrent ? addTorrents([link]) : openAdd({ url: link })) }],
  });
}

// ---- Hand-overs waiting on the native side ----

// The browser bridge's records always carry `capture`; a diziri: link, which any page or program
// can start, never does, and always shows the dialog.
function fromBridge(handOver) {
  return Object.hasOwn(handOver, "capture");
}

async function takePending() {
  let list = [];
  try {
    list = await call("take_pending");
  } catch (_) {
    return;
  }
  if (!Array.isArray(list)) return;
  for (const handOver of list) {
    if (!handOver || typeof handOver.url !== "string") continue;
    const cookieRef = textOrNull(handOver.cookieRef);
    const pageUrl = textOrNull(handOver.pageUrl);
    if (handOver.capture && typeof handOver.capture === "object") {
      openCaptured(handOver);
    } else if (Array.isArray(handOver.links)) {
      openAdd({ url: pageUrl || handOver.url, links: handOver.links, pageTitle: textOrNull(handOver.title), cookieRef });
    } else {
      const quick = fromBridge(handOver) && Boolean(state.settings && state.settings.quickAdd);
      openAdd({ url: handOver.url, pageUrl, cookieRef, media: Array.isArray(handOver.media) ? handOver.media : [], quick });
    }
  }
}

// Percent-decoded, or as it came when an escape is broken: a name is shown, never an error.
function decodedName(text) {
  try {
    return decodeURIComponent(text);
  } catch (_) {
    return text;
  }
}

// The last segment of the link's path, decoded; empty for a link that does not parse or ends in "/".
function lastPathSegment(link) {
  try {
    const path = new URL(link).pathname;
    return decodedName(path.slice(path.lastIndexOf("/") + 1));
  } catch (_) {
    return "";
  }
}

// A download the browser started and handed over: the link is not read again.
function openCaptured(handOver) {
  const capture = handOver.capture;
  const link = handOver.url;
  const given = typeof capture.fileName === "string" ? capture.fileName.split(/[\\/]/).pop() : "";
  const name = given || lastPathSegment(link) || "download";
  const file = {
    url: link,
    name,
    size: typeof capture.size === "number" && capture.size > 0 ? capture.size : 0,
    host: host(link),
    ext: extOf(name),
    resumable: true,
    captured: true,
  };
  const context = { url: link, pageUrl: textOrNull(handOver.pageUrl), cookieRef: textOrNull(handOver.cookieRef), captured: file };
  if (state.settings && state.settings.quickAdd) {
    // Added beside whatever the dialog shows: an add without the dialog closes nothing.
    startFile(file, { ...context, background: true }, name, null, null);
  } else {
    openAdd(context);
  }
}
