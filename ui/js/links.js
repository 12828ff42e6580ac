// The add dialog's page-links view: every link of a browser page, sorted into torrents, files,
// video pages and other pages, so that the files, the videos or any links can be added at once.

const FILE_LINK =
  /\.(zip|rar|7z|tar|gz|tgz|bz2|xz|iso|img|exe|msi|apk|xapk|dmg|deb|rpm|jar|pdf|epub|doc|docx|xls|xlsx|ppt|pptx|mp4|mkv|avi|mov|wmv|flv|webm|m4v|3gp|mp3|m4a|aac|wav|flac|ogg|opus|torrent)(\?|$)/i;
// A plain search inside the link: the hosts are written without a scheme.
const VIDEO_PAGE =
  /youtube\.com\/(watch|shorts\/)|youtu\.be\/|vimeo\.com\/\d|dailymotion\.com\/video\/|facebook\.com\/.*\/videos\/|instagram\.com\/(p|reel)\/|tiktok\.com\/@[^/]+\/video\/|(twitter|x)\.com\/.*\/status\/|soundcloud\.com\/[^/]+\/[^/]+$/i;

const LINK_ROWS = 800;

const LINK_SEGMENTS = [
  ["file", "Files"],
  ["video", "Videos"],
  ["all", "All"],
];

function linkType(url) {
  if (isTorrent(url)) return "torrent";
  if (FILE_LINK.test(url)) return "file";
  if (VIDEO_PAGE.test(url)) return "video";
  return "page";
}

function inSegment(link, segment) {
  if (segment === "file") return link.type === "file" || link.type === "torrent";
  if (segment === "video") return link.type === "video";
  return true;
}

function withoutQuery(url) {
  const cut = url.indexOf("?");
  return cut < 0 ? url : url.slice(0, cut);
}

// The record's text, else the link's last path segment, else the whole link; decoded where the
// escapes allow it.
function linkName(url, text) {
  const given = typeof text === "string" ? text.trim() : "";
  if (given) return given;
  const path = withoutQuery(url);
  // A magnet link, or an address without a path, has no segment of its own.
  const segment = /^https?:\/\/[^/]+\//i.test(path) ? path.slice(path.lastIndexOf("/") + 1) : "";
  return decodedName(segment || url);
}

function linkTag(link) {
  if (link.type === "torrent") return "TORRENT";
  if (link.type === "video") return "VIDEO";
  if (link.type === "file") return extOf(withoutQuery(link.url));
  return "LINK";
}

// The page's links that can be downloaded, each address once (the first record wins), in page order.
function pageLinks(records) {
  const seen = new Set();
  const links = [];
  for (const record of Array.isArray(records) ? records : []) {
    if (!record || typeof record.url !== "string" || !isUrl(record.url)) continue;
    const url = record.url.trim();
    if (seen.has(url)) continue;
    seen.add(url);
    links.push({ url, text: record.text, type: linkType(url) });
  }
  return links;
}

function linkItem(link, d, dir, context) {
  if (link.type === "torrent") return torrentItem(link.url);
  const base = { url: link.url, title: null, thumbnail: null, site: null, duration: null };
  const from = { dir, playlist: null, referer: textOrNull(context.url), cookieRef: textOrNull(context.cookieRef) };
  if (link.type === "file") return { ...base, kind: "file", quality: "", format: "", subs: false, ...from, fileName: null };
  const video = d.kind !== "audio";
  return { ...base, kind: d.kind, quality: video ? d.quality : "best", format: video ? d.vfmt : d.afmt, subs: false, ...from };
}

function renderLinks(context) {
  setAddTitle("Links on this page");
  addUI.view = "links";
  const links = pageLinks(context.links);
  const count = (segment) => links.filter((link) => inSegment(link, segment)).length;
  const counts = { file: count("file"), video: count("video"), all: links.length };
  const hasFiles = links.some((link) => link.type === "file");
  const view = {
    segment: hasFiles ? "file" : counts.video > 0 ? "video" : "all",
    selected: new Set(),
  };
  const folder = { dir: (state.settings && state.settings.downloadDir) || "" };
  const shown = () => links.filter((link) => inSegment(link, view.segment));

  const seg = el("div", { class: "seg" });
  const toggle = el("button", { type: "button", class: "btn btn-sm btn-ghost", text: "Select all / none" });
  const selectedText = el("span", { class: "muted" });
  const list = el("div", { class: "links-list" });
  const go = el("button", { type: "button", class: "btn btn-primary" });
  const boxes = new Map(); // the drawn rows' tick boxes, by address

  const refresh = () => {
    const n = view.selected.size;
    selectedText.textContent = n + " selected";
    fill(go, icon("download"), n > 1 ? "Download " + n : "Download");
    go.disabled = n === 0;
  };

  const drawRows = () => {
    boxes.clear();
    const rows = shown()
      .slice(0, LINK_ROWS)
      .map((link) => {
        const name = linkName(link.url, link.text);
        const box = el("input", {
          type: "checkbox",
          checked: view.selected.has(link.url),
          on: {
            change: () => {
              if (box.checked) view.selected.add(link.url);
              else view.selected.delete(link.url);
              refresh();
            },
          },
        });
        boxes.set(link.url, box);
        return el(
          "label",
          { class: "lt" },
          box,
          el("span", { class: "tag", text: linkTag(link) }),
          el("span", { class: "lt-text" }, el("b", { text: name, title: name }), el("small", { text: link.url, title: link.url })),
        );
      });
    fill(list, rows.length ? rows : el("div", { class: "none", text: "Nothing of this kind on the page." }));
  };

  const showSegment = (segment) => {
    view.segment = segment;
    view.selected = new Set(segment === "all" ? [] : shown().map((link) => link.url));
    // The button pressed is drawn anew: its counterpart keeps the focus.
    keepingFocus(() =>
      fill(
        seg,
        LINK_SEGMENTS.map(([id, text]) =>
          el("button", {
            type: "button",
            class: id === segment ? "on" : null,
            "data-keep": "segment:" + id,
            text: text + " (" + counts[id] + ")",
            on: { click: () => showSegment(id) },
          }),
        ),
      ),
    );
    drawRows();
    refresh();
  };

  toggle.addEventListener("click", () => {
    const inView = shown();
    const all = inView.length > 0 && inView.every((link) => view.selected.has(link.url));
    for (const link of inView) {
      if (all) view.selected.delete(link.url);
      else view.selected.add(link.url);
    }
    for (const [url, box] of boxes) box.checked = view.selected.has(url);
    refresh();
  });

  go.addEventListener("click", async () => {
    const chosen = links.filter((link) => view.selected.has(link.url));
    if (chosen.length === 0) return closeAdd();
    const d = defaults();
    // Torrents go in the same batch as the rest: a batch is added whole or not at all, so trying
    // again after a refusal never adds them twice.
    const items = chosen.map((link) => linkItem(link, d, folder.dir, context));
    if (!(await addFromDialog(items, go, addUI.req))) return;
    const torrents = chosen.filter((link) => link.type === "torrent").length;
    if (torrents === items.length) toast(torrents === 1 ? "Torrent added" : torrents + " torrents added", { icon: "download" });
    else toast(items.length + " downloads added", { icon: "download" });
    setFilterIfHidden();
  });

  const about = textOrNull(context.pageTitle) || host(context.url);
  fill(
    addUI.body,
    note("link", (about ? about + " — " : "") + links.length + " links"),
    el("div", { class: "links-tools" }, seg, toggle, selectedText),
    list,
  );
  showSegment(view.segment);
  setFoot(folderFoot(folder), cancelButton(), go);
}
