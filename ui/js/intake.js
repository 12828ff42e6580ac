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
