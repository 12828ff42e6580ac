// The search screen: the site segment, the result grid that pages on while the user scrolls, the
// start page (recent searches, recently watched results, recommendations) and the suggestion list
// under the search box. Recent searches, watched results and the chosen site stay in this page's
// local storage; nothing of them leaves the computer except as the searches themselves.

const SEARCH_SITES = { youtube: "YouTube", soundcloud: "SoundCloud", dailymotion: "Dailymotion" };

const search = {
  site: "youtube",
  query: "", // the words of the search on screen
  next: null, // the paging token of the last reply
  loading: false,
  req: 0, // every new search and every return to the start page retire the replies under way
  ids: new Set(), // result ids shown for the current search
  prefetched: new Set(),
  prefetchTimes: [],
};

// The recommendation cache and the suggestion list; their counters retire stale builds and fetches.
const reco = { items: null, at: 0, dirty: true, req: 0 };
const sugg = { items: [], sel: -1, req: 0, timer: null, q: null, remote: [] };

// Words that say nothing about a video's topic.
const STOP = new Set(
  (
    "the and for with from you your new official video videos song songs full audio music lyrics lyrical hd 4k 1080p " +
    "live part feat ft remix version cover status latest best top hit hits most episode season trailer music hindi " +
    "urdu punjabi"
  ).split(" "),
);

const YT_ID = /^[A-Za-z0-9_-]{6,20}$/;
// A video id in a download's link: after "v=", the short-link host or "shorts/".
const LINKED_VIDEO_ID = /(?:[?&]v=|youtu\.be\/|shorts\/)([A-Za-z0-9_-]{6,20})/g;

const HISTORY_KEY = "qtl.searchHistory";
const SEEN_KEY = "qtl.searchSeen";
const SITE_KEY = "qtl.searchSite";
const SEEN_FIELDS = ["id", "url", "title", "thumbnail", "duration", "channel", "channelUrl", "views", "published", "kind"];

// ---- Local storage: unreadable counts as empty, unwritable is ignored ----

function readStored(key) {
  try {
    return localStorage.getItem(key);
  } catch (_) {
    return null;
  }
}

function writeStored(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch (_) {
    // A full or refused storage only forgets.
  }
}

function readList(key) {
  try {
    const value = JSON.parse(readStored(key));
    return Array.isArray(value) ? value.filter((entry) => entry && typeof entry === "object") : [];
  } catch (_) {
    return [];
  }
}

function searchHistory() {
  return readList(HISTORY_KEY).filter((entry) => typeof entry.q === "string");
}

function searchSeen() {
  return readList(SEEN_KEY).filter((entry) => typeof entry.url === "string" && entry.url !== "");
}

{
  const stored = readStored(SITE_KEY);
  if (Object.hasOwn(SEARCH_SITES, stored ?? "")) search.site = stored;
}

function addHistory(q, site) {
  const lower = q.toLowerCase();
  const rest = searchHistory().filter((entry) => entry.q.toLowerCase() !== lower);
  writeStored(HISTORY_KEY, JSON.stringify([{ q, site, t: Date.now() }, ...rest].slice(0, 40)));
  reco.dirty = true;
}

function removeHistory(q) {
  const lower = String(q).toLowerCase();
  writeStored(HISTORY_KEY, JSON.stringify(searchHistory().filter((entry) => entry.q.toLowerCase() !== lower)));
}

function rememberSeen(item) {
  if (!item || !item.url) return;
  const kept = {};
  for (const field of SEEN_FIELDS) kept[field] = item[field];
  kept.site = item.site || search.site;
  kept.t = Date.now();
  const rest = searchSeen().filter((entry) => entry.url !== item.url);
  writeStored(SEEN_KEY, JSON.stringify([kept, ...rest].slice(0, 30)));
  reco.dirty = true;
}

// ---- Texts ----

const AGO_UNITS = [
  ["year", 31536000],
  ["month", 2592000],
  ["week", 604800],
  ["day", 86400],
  ["hour", 3600],
  ["minute", 60],
];

function ago(ts) {
  if (!(ts > 0)) return "";
  const s = Date.now() / 1000 - ts;
  if (s < 0) return "";
  for (const [unit, size] of AGO_UNITS) {
    if (s < size) continue;
    const k = Math.floor(s / size);
    return k + " " + unit + (k > 1 ? "s" : "") + " ago";
  }
  return "just now";
}

let compactFormat = null;

function compact(n) {
  try {
    compactFormat ??= new Intl.NumberFormat("en", { notation: "compact", maximumFractionDigits: 1 });
    return compactFormat.format(n);
  } catch (_) {
    return String(n);
  }
}

function wordsOf(text) {
  return String(text ?? "")
    .toLowerCase()
    .split(/[^\p{L}\p{M}\p{N}]+/u)
    .filter((word) => [...word].length >= 3 && !STOP.has(word));
}

function siteName(site) {
  return Object.hasOwn(SEARCH_SITES, site ?? "") ? SEARCH_SITES[site] : "";
}

function viewsText(views) {
  if (typeof views === "number") return views > 0 ? compact(views) + " views" : "";
  return typeof views === "string" ? views : "";
}

// The box's words, with the clear button shown exactly while the box is not empty.
function setSearchText(text) {
  $("#searchInput").value = text;
  $("#searchClear").hidden = text === "";
}

// ---- Result cards ----

function searchCard(item) {
  const audio = item.kind === "audio";
  const picture = el("div", {
    class: audio ? "sthumb square" : "sthumb",
    title: "Play preview",
    on: {
      click: () => {
        rememberSeen(item);
        previewResult(item);
      },
    },
  });
  thumbInto(picture, item.thumbnail, audio);
  picture.append(el("span", { class: "play-hint" }, icon("play")));
  if (item.kind === "live") picture.append(el("span", { class: "badge live", text: "LIVE" }));
  else if (item.kind === "short") picture.append(el("span", { class: "badge short", text: "SHORTS" }));
  else if (item.duration > 0) picture.append(el("span", { class: "dur", text: fmtTime(item.duration) }));

  const title = typeof item.title === "string" ? item.title : "";
  const meta = [item.channel, viewsText(item.views), item.published || ago(item.timestamp)]
    .filter((part) => typeof part === "string" && part !== "")
    .join(" · ");
  const text = el("div", { class: "sinfo" }, el("b", { title, text: title || item.url }), el("small", { title: meta, text: meta }));

  const afmt = defaults().afmt || "mp3";
  const audioLabel = afmt === "best" ? "Audio" : afmt.toUpperCase();
  const audioButton = el("button", { type: "button", class: "btn btn-sm", title: "Download just the sound (" + audioLabel + ")" }, icon("music"), audioLabel);
  audioButton.addEventListener("click", () => {
    rememberSeen(item);
    quickAudio(item, audioButton);
  });
  const actions = el(
    "div",
    { class: "sact" },
    el(
      "button",
      {
        type: "button",
        class: "btn btn-sm btn-primary",
        on: {
          click: () => {
            rememberSeen(item);
            openAdd({ url: item.url });
          },
        },
      },
      icon("download"),
      "Download",
    ),
    audioButton,
  );
  if (item.channelUrl) {
    const bell = el("button", {
      type: "button",
      class: "icon-btn",
      title: "Follow " + (item.channel || "this channel") + " — new videos download by themselves",
    });
    bell.append(icon("bell"));
    bell.addEventListener("click", () => followChannel(item.channelUrl, "video", bell));
    actions.append(bell);
  }
  actions.append(
    el(
      "button",
      {
        type: "button",
        class: "icon-btn",
        title: "Watch on " + (siteName(item.site) || "the site"),
        on: { click: () => call("open_url", { url: item.url }).catch(showError) },
      },
      icon("external"),
    ),
  );

  const card = el("div", { class: "scard" }, picture, text, actions);
  let rest = null;
  card.addEventListener("mouseenter", () => {
    rest = setTimeout(() => prefetchResult(item.url), 450);
  });
  card.addEventListener("mouseleave", () => clearTimeout(rest));
  return card;
}

// Reading a link ahead makes the add dialog open with it read; at most 3 in any 10 seconds.
function prefetchResult(url) {
  if (search.prefetched.has(url)) return;
  const now = Date.now();
  search.prefetchTimes = search.prefetchTimes.filter((t) => now - t <= 10000);
  if (search.prefetchTimes.length >= 3) return;
  search.prefetchTimes.push(now);
  search.prefetched.add(url);
  call("prefetch", { url }).catch(ignore);
}

async function quickAudio(item, button) {
  const format = defaults().afmt;
  const label = format === "best" ? "Audio" : String(format).toUpperCase();
  button.disabled = true;
  try {
    await call("add_downloads", {
      items: [
        {
          url: item.url,
          title: item.title || null,
          thumbnail: item.thumbnail || null,
          duration: item.duration > 0 ? item.duration : null,
          site: null,
          kind: "audio",
          quality: "best",
          format,
          subs: false,
          dir: null,
          playlist: null,
          referer: null,
          cookieRef: null,
        },
      ],
    });
  } catch (error) {
    button.disabled = false;
    showError(error);
    return;
  }
  fill(button, icon("check"), "Added");
  button.classList.add("added");
  toast("Downloading " + label, {
    sub: item.title || "",
    icon: "music",
    actions: [{ label: "See downloads", fn: () => setFilter("all") }],
  });
}

// ---- Searching and paging ----

function openSearch(query) {
  state.view = "search";
  const main = $(".main");
  main.classList.remove("following");
  main.classList.add("searching");
  for (const item of document.querySelectorAll(".nav-item")) item.classList.toggle("active", item.dataset.filter === "search");
  markSearchSite();
  if (typeof query === "string" && query.trim()) {
    setSearchText(query);
    runSearch();
  } else if (!search.query) {
    showSearchHome();
  }
  setTimeout(() => $("#searchInput").focus(), 30);
}

function markSearchSite() {
  for (const button of document.querySelectorAll("#searchSites [data-site]"))
    button.classList.toggle("on", button.dataset.site === search.site);
}

function setSearchSite(site) {
  search.site = site;
  writeStored(SITE_KEY, site);
  markSearchSite();
}

function runSearch() {
  const input = $("#searchInput");
  const words = input.value.trim();
  if (!words) {
    input.focus();
    return;
  }
  hideSugg();
  // A suggestion answer still on its way would open the list again over the results.
  clearTimeout(sugg.timer);
  sugg.timer = null;
  sugg.req += 1;
  if (isUrl(words)) {
    setSearchText("");
    addFromText(words);
    return;
  }
  addHistory(words, search.site);
  search.query = words;
  search.next = null;
  search.ids = new Set();
  const counter = ++search.req;
  $("#searchHome").hidden = true;
  $("#searchClear").hidden = false;
  fill($("#searchGrid"));
  $("#searchScroll").scrollTop = 0;
  loadMore(counter, true);
}

function emptyBlock(iconName, heading, ...rest) {
  return el("div", { class: "search-empty" }, icon(iconName), el("h3", { text: heading }), ...rest);
}

function retryButton(fn) {
  return el("button", { type: "button", class: "btn btn-sm", on: { click: () => fn() } }, icon("retry"), "Try again");
}

async function loadMore(counter = search.req, first = false) {
  if (search.loading && !first) return;
  search.loading = true;
  const site = search.site;
  const more = $("#searchMore");
  fill(more, el("div", { class: "spinner" }), site === "soundcloud" ? el("span", { text: "SoundCloud takes a few seconds…" }) : null);
  try {
    const reply = await call("search_videos", { site, query: search.query, next: first ? null : search.next });
    if (search.req !== counter) return;
    const grid = $("#searchGrid");
    let added = 0;
    for (const item of reply && Array.isArray(reply.items) ? reply.items : []) {
      if (!item || !item.url || search.ids.has(item.id)) continue;
      search.ids.add(item.id);
      item.site = site;
      grid.append(searchCard(item));
      added += 1;
    }
    search.next = reply && reply.next !== undefined && reply.next !== "" ? reply.next : null;
    if (first && added === 0)
      grid.append(emptyBlock("search", "No results", el("p", { text: "Try other words, or another site above." })));
    if (search.next)
      fill(more, el("button", { type: "button", class: "btn btn-sm", on: { click: () => loadMore() } }, "Show more"));
    else fill(more);
  } catch (error) {
    if (search.req !== counter) return;
    if (first) searchHint(error);
    else fill(more, retryButton(() => loadMore()));
  } finally {
    if (search.req === counter) search.loading = false;
  }
}

function searchHint(error) {
  $("#searchHome").hidden = true;
  fill($("#searchMore"));
  if (error === undefined) {
    fill(
      $("#searchGrid"),
      emptyBlock(
        "search",
        "Search " + siteName(search.site),
        el("p", { text: "Type a song, a video or a channel. Then press Download — or MP3 for just the sound." }),
      ),
    );
    return;
  }
  const wording = friendlyError(error);
  fill(
    $("#searchGrid"),
    emptyBlock(
      "alert",
      "Search didn't work",
      el("p", { class: "err", text: wording.title + (wording.hint ? " — " + wording.hint : "") }),
      retryButton(runSearch),
    ),
  );
}

// ---- The start page ----

function homeSection(iconName, title, links, body) {
  return el("section", { class: "shome-sec" }, el("h3", null, icon(iconName), title, links), body);
}

function homeLink(label, fn, iconName) {
  return el("button", { type: "button", class: "link", on: { click: fn } }, iconName ? icon(iconName) : null, label);
}

function historyChip(entry) {
  const other = entry.site !== "youtube" ? siteName(entry.site) : "";
  return el(
    "div",
    {
      class: "hchip",
      role: "button",
      title: "Search " + entry.q,
      on: {
        click: () => {
          if (siteName(entry.site) && entry.site !== search.site) setSearchSite(entry.site);
          setSearchText(entry.q);
          runSearch();
        },
      },
    },
    icon("clock"),
    el("span", { text: entry.q }),
    other ? el("small", { text: other }) : null,
    el(
      "button",
      {
        type: "button",
        class: "x",
        title: "Remove from history",
        on: {
          click: (event) => {
            event.stopPropagation();
            removeHistory(entry.q);
            showSearchHome();
          },
        },
      },
      icon("x"),
    ),
  );
}

function showSearchHome() {
  search.req += 1;
  search.query = "";
  search.next = null;
  search.ids = new Set();
  search.loading = false;
  fill($("#searchGrid"));
  fill($("#searchMore"));
  const home = $("#searchHome");
  const history = searchHistory();
  const seen = searchSeen();
  if (history.length === 0 && seen.length === 0) {
    home.hidden = true;
    searchHint();
    return;
  }
  const again = (forget) => () => {
    writeStored(forget, "[]");
    reco.dirty = true;
    showSearchHome();
  };
  const sections = [];
  if (history.length)
    sections.push(
      homeSection("clock", "Recent searches", homeLink("Clear", again(HISTORY_KEY)), el("div", { class: "hchips" }, history.slice(0, 16).map(historyChip))),
    );
  if (seen.length)
    sections.push(homeSection("play", "Recent videos", homeLink("Clear", again(SEEN_KEY)), el("div", { class: "sgrid" }, seen.slice(0, 8).map(searchCard))));
  const grid = el("div", { class: "sgrid" });
  sections.push(homeSection("bolt", "Recommended for you", homeLink("Refresh", () => loadReco(grid, true), "retry"), grid));
  fill(home, sections);
  home.hidden = false;
  $("#searchScroll").scrollTop = 0;
  loadReco(grid, false);
}

// Recommendations as a site's home page would give them without an account: searches for the
// recent words and videos related to the recently watched ones, merged pass by pass.
async function buildReco() {
  const onYouTube = (entry) => entry.site === undefined || entry.site === null || entry.site === "youtube";
  const seen = searchSeen().filter((entry) => onYouTube(entry) && YT_ID.test(String(entry.id ?? "")));
  const queries = searchHistory().filter(onYouTube);
  const jobs = [];
  for (let i = 0; i < 4; i++) {
    if (i < 3 && i < queries.length)
      jobs.push({ related: false, run: () => call("search_videos", { site: "youtube", query: queries[i].q, next: null }) });
    if (i < seen.length) jobs.push({ related: true, run: () => call("search_related", { id: seen[i].id }) });
  }
  if (jobs.length === 0) return [];
  const interests = new Set([
    ...queries.slice(0, 10).flatMap((entry) => wordsOf(entry.q)),
    ...seen.slice(0, 10).flatMap((entry) => wordsOf((entry.title ?? "") + " " + (entry.channel ?? ""))),
  ]);
  const shares = (item) => wordsOf((item.title ?? "") + " " + (item.channel ?? "")).some((word) => interests.has(word));
  const lists = await Promise.all(
    jobs.map(async (job) => {
      let reply;
      try {
        reply = await job.run();
      } catch (_) {
        return [];
      }
      const items = reply && Array.isArray(reply.items) ? reply.items : [];
      return items.filter((item, i) => item && item.url && item.kind !== "short" && (!job.related || i < 4 || shares(item)));
    }),
  );

  const skip = new Set(seen.map((entry) => entry.id));
  for (const job of state.jobs.values())
    for (const match of String(job.url ?? "").matchAll(LINKED_VIDEO_ID)) skip.add(match[1]);
  const taken = new Set();
  const out = [];
  for (let i = 0; out.length < 48; i++) {
    let any = false;
    for (const list of lists) {
      if (i >= list.length) continue;
      any = true;
      const item = list[i];
      if (skip.has(item.id) || taken.has(item.id)) continue;
      taken.add(item.id);
      item.site = "youtube";
      out.push(item);
      if (out.length >= 48) break;
    }
    if (!any) break;
  }
  return out;
}

function fillReco(grid, items) {
  if (items.length) fill(grid, items.map(searchCard));
  else fill(grid, el("div", { class: "shome-note", text: "Nothing to recommend right now — try Refresh in a moment." }));
}

async function loadReco(grid, force) {
  const fresh = reco.items && Date.now() - reco.at < (reco.dirty ? 2 : 20) * 60000;
  if (!force && fresh) {
    fillReco(grid, reco.items);
    return;
  }
  const counter = ++reco.req;
  fill(grid, el("div", { class: "smore" }, el("div", { class: "spinner" }), el("span", { text: "Finding videos for you…" })));
  let items;
  try {
    items = await buildReco();
  } catch (_) {
    items = [];
  }
  if (reco.req !== counter) return;
  reco.items = items;
  reco.at = Date.now();
  reco.dirty = false;
  if (grid.isConnected) fillReco(grid, items);
}

// ---- Suggestions ----

function renderSugg(q) {
  if (voice.on) {
    hideSugg();
    return;
  }
  const list = $("#searchSugg");
  const input = $("#searchInput");
  const lower = q.toLowerCase();
  const score = (words) => {
    if (!lower) return 1;
    const w = words.toLowerCase();
    if (w.startsWith(lower)) return 2;
    return (" " + w).includes(" " + lower) ? 1 : 0;
  };
  const rows = searchHistory()
    .map((entry, i) => ({ q: entry.q, i, score: score(entry.q) }))
    .filter((row) => row.score > 0)
    .sort((a, b) => b.score - a.score || a.i - b.i)
    .slice(0, lower ? 4 : 10)
    .map((row) => ({ q: row.q, recent: true }));
  if (sugg.q === q) {
    for (const text of sugg.remote) {
      if (rows.length >= 10) break;
      if (!rows.some((row) => row.q.toLowerCase() === text.toLowerCase())) rows.push({ q: text });
    }
  }
  sugg.items = rows;
  sugg.sel = -1;
  if (rows.length === 0 || document.activeElement !== input) {
    hideSugg();
    return;
  }
  fill(list, rows.map((row, i) => suggRow(row, i, q)));
  list.hidden = false;
  input.setAttribute("aria-expanded", "true");
}

// Rows answer the mouse press, not the click: the box keeps its focus and the list stays put.
function suggRow(row, i, q) {
  const text = row.q;
  const label = text.toLowerCase().startsWith(q.toLowerCase()) ? [text.slice(0, q.length), el("b", { text: text.slice(q.length) })] : [text];
  const press = (fn) => (event) => {
    event.preventDefault();
    event.stopPropagation();
    fn();
  };
  return el(
    "div",
    { class: row.recent ? "sugg-row recent" : "sugg-row", role: "option", on: { mousedown: press(() => pickSugg(i)) } },
    icon(row.recent ? "clock" : "search"),
    el("span", null, label),
    row.recent
      ? el(
          "button",
          {
            type: "button",
            class: "icon-btn del",
            title: "Remove",
            on: {
              mousedown: press(() => {
                removeHistory(text);
                renderSugg($("#searchInput").value.trim());
              }),
            },
          },
          icon("x"),
        )
      : null,
  );
}

function hideSugg() {
  const list = $("#searchSugg");
  list.hidden = true;
  $("#searchInput").setAttribute("aria-expanded", "false");
  sugg.sel = -1;
  for (const row of list.children) row.classList.remove("sel");
}

function fetchSugg(q) {
  clearTimeout(sugg.timer);
  sugg.timer = null;
  if (!q || isUrl(q)) return;
  sugg.timer = setTimeout(async () => {
    sugg.timer = null;
    const counter = ++sugg.req;
    let answer;
    try {
      answer = await call("search_suggest", { query: q });
    } catch (_) {
      answer = [];
    }
    if (counter !== sugg.req || $("#searchInput").value.trim() !== q) return;
    sugg.q = q;
    sugg.remote = Array.isArray(answer) ? answer.filter((text) => typeof text === "string") : [];
    renderSugg(q);
  }, 120);
}

function pickSugg(i) {
  const row = sugg.items[i];
  if (!row) return;
  setSearchText(row.q);
  hideSugg();
  runSearch();
}

function moveSugg(step) {
  const list = $("#searchSugg");
  const n = sugg.items.length;
  if (list.hidden || n === 0) return false;
  sugg.sel = sugg.sel < 0 ? (step > 0 ? 0 : n - 1) : (sugg.sel + step + n) % n;
  [...list.children].forEach((row, i) => row.classList.toggle("sel", i === sugg.sel));
  list.children[sugg.sel].scrollIntoView({ block: "nearest" });
  setSearchText(sugg.items[sugg.sel].q);
  return true;
}

// ---- Wiring ----

function onSearchKey(event) {
  const input = event.target;
  const list = $("#searchSugg");
  if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    if (list.hidden) renderSugg(input.value.trim());
    if (moveSugg(event.key === "ArrowDown" ? 1 : -1)) event.preventDefault();
  } else if (event.key === "Escape" && !list.hidden) {
    event.preventDefault();
    event.stopPropagation();
    hideSugg();
  } else if (event.key === "Delete" && sugg.sel >= 0 && sugg.items[sugg.sel] && sugg.items[sugg.sel].recent) {
    event.preventDefault();
    removeHistory(sugg.items[sugg.sel].q);
    renderSugg(input.value.trim());
  }
}

function wireSearch() {
  const input = $("#searchInput");
  $("#searchForm").addEventListener("submit", (event) => {
    event.preventDefault();
    runSearch();
  });
  $("#searchSites").addEventListener("click", (event) => {
    const button = event.target.closest("[data-site]");
    if (!button || button.dataset.site === search.site || !siteName(button.dataset.site)) return;
    setSearchSite(button.dataset.site);
    if (input.value.trim()) runSearch();
    else showSearchHome();
  });
  input.addEventListener("input", () => {
    const words = input.value.trim();
    $("#searchClear").hidden = input.value === "";
    renderSugg(words);
    if (words) fetchSugg(words);
    else if (search.query) showSearchHome();
  });
  input.addEventListener("focus", () => {
    const words = input.value.trim();
    renderSugg(words);
    if (words && sugg.q !== words) fetchSugg(words);
  });
  input.addEventListener("click", () => {
    if ($("#searchSugg").hidden) renderSugg(input.value.trim());
  });
  input.addEventListener("blur", () => setTimeout(hideSugg, 120));
  input.addEventListener("keydown", onSearchKey);
  onClick("#searchClear", () => {
    setSearchText("");
    showSearchHome();
    input.focus();
  });
  const scroller = $("#searchScroll");
  scroller.addEventListener("scroll", () => {
    if (!search.next || search.loading) return;
    if (scroller.scrollTop + scroller.clientHeight > scroller.scrollHeight - 400) loadMore();
  });
}
