// The download list: one card per job, newest first, keyed by job id so that a "job" event touches
// one card; the side bar's counters and the total speed. The picture helpers serve other screens.

const STATUS_TEXT = {
  scheduled: "Scheduled",
  queued: "Waiting",
  running: "Downloading",
  processing: "Processing",
  paused: "Paused",
  done: "Completed",
  error: "Failed",
  canceled: "Canceled",
};

// Exactly the cards that are in the list, by job id.
const cards = new Map();

// A long list holds its first cards only, and more each time it is scrolled near its end: the web
// view styles and lays out every card it holds, and ten thousand at once kept it busy for a minute.
// A list that starts (or starts again at the top) holds at first only what the tallest window shows,
// so that its first frame comes sooner, and takes the rest of its first step two frames later.
const LIST_STEP = 200;
const FIRST_CARDS = 24;
let listLimit = FIRST_CARDS;
let stepPending = false;

function fillFirstStep() {
  if (stepPending || listLimit >= LIST_STEP) return;
  stepPending = true;
  // The frame after next: the first one shows what is there now.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      stepPending = false;
      if (listLimit >= LIST_STEP) return;
      listLimit = LIST_STEP;
      renderList();
    }),
  );
}

function inFilter(job, filter) {
  const s = job.status;
  switch (filter) {
    case "active":
      return s === "queued" || s === "running" || s === "processing" || s === "scheduled";
    case "done":
      return s === "done";
    case "failed":
      return s === "error" || s === "canceled" || s === "paused";
    case "video":
      return job.kind === "video";
    case "audio":
      return job.kind === "audio";
    case "files":
      return job.kind === "file" || job.kind === "torrent";
    default:
      return true;
  }
}

const FILE_COLORS = [
  [["zip", "rar", "7z", "tar", "gz", "tgz", "bz2", "xz", "zst"], "#b45309"],
  [["pdf"], "#dc2626"],
  [["doc", "docx", "odt", "rtf", "txt"], "#2563eb"],
  [["xls", "xlsx", "ods", "csv"], "#16a34a"],
  [["ppt", "pptx", "odp"], "#ea580c"],
  [["exe", "msi", "msix", "apk", "apks", "xapk", "ipa", "deb", "rpm", "appimage", "dmg", "iso", "img", "jar", "bin"], "#7c3aed"],
  [["mp3", "flac", "wav", "m4a", "aac", "ogg", "opus"], "#db2777"],
  [["mp4", "mkv", "avi", "mov", "wmv", "flv", "webm", "m4v", "ts", "3gp"], "#0891b2"],
  [["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "tif", "tiff", "psd"], "#0d9488"],
];

function fileColor(ext) {
  const e = String(ext ?? "").toLowerCase();
  for (const [family, color] of FILE_COLORS) if (family.includes(e)) return color;
  return "#475569";
}

function extOf(name) {
  const match = /\.([A-Za-z0-9]{1,8})$/.exec(String(name ?? ""));
  return match ? match[1].toUpperCase() : "FILE";
}

function fileTile(ext) {
  const box = el("div", { class: "thumb file" }, el("div", { class: "ftile" }, el("b", { text: ext })));
  box.style.setProperty("--ftc", fileColor(ext));
  return box;
}

// Only http(s) pictures are loaded, lazily and without a referrer; a broken one gives way to the
// kind's icon.
// Puts the picture at `url` (a web address only) into `box`, or the kind's icon where there is none
// or it does not load.
function thumbInto(box, url, audio) {
  const kindIcon = () => icon(audio ? "music" : "video");
  const address = typeof url === "string" ? url : "";
  if (!/^https?:/i.test(address)) {
    box.append(kindIcon());
    return;
  }
  const img = el("img", { loading: "lazy", referrerpolicy: "no-referrer", alt: "", src: address });
  img.addEventListener(
    "error",
    () => {
      img.remove();
      box.prepend(kindIcon());
    },
    { once: true },
  );
  box.append(img);
}

function thumbEl(url, duration, kind, ext) {
  if (kind === "file") return fileTile(ext || "FILE");
  const box = el("div", { class: "thumb" });
  thumbInto(box, url, kind === "audio");
  if (duration > 0) box.append(el("span", { class: "dur", text: fmtTime(duration) }));
  return box;
}

function actionBtn(iconName, title, fn, cls) {
  const stop = (event) => event.stopPropagation();
  return el(
    "button",
    {
      type: "button",
      class: cls ? "icon-btn " + cls : "icon-btn",
      title,
      on: {
        click: (event) => {
          stop(event);
          fn();
        },
        dblclick: stop,
      },
    },
    icon(iconName),
  );
}

function openFile(id) {
  call("open_file", { id }).catch(showError);
}

// The job commands' answers are not looked at: the new state arrives as events.
function jobCommand(command, id, extra) {
  return () => call(command, { id, ...extra }).catch(ignore);
}

// The jobs asked to cancel whose run has not ended yet (aria2c may take three seconds to save
// and end): their cards say so and offer nothing, since the job is going whatever is pressed. A
// job leaves it with a status that is not active (canceled; done when the cancel came too late to
// stop its save), with its removal, or when the cancel is refused.
const canceling = new Set();

function cancelJob(id) {
  canceling.add(id);
  noteChange(id);
  call("cancel", { id }).catch(() => {
    canceling.delete(id);
    noteChange(id);
  });
}

function isCanceling(job) {
  return canceling.has(job.id) && inFilter(job, "active");
}

// What a card's buttons are made for: the job's status, or its cancel under way.
function actionsKey(job) {
  return isCanceling(job) ? "canceling" : job.status;
}

// Drops from `canceling` the jobs that are gone or have come to rest (after the state was read).
function settleCancels() {
  for (const id of canceling) {
    const job = state.jobs.get(id);
    if (!job || !inFilter(job, "active")) canceling.delete(id);
  }
}

function cardActions(job) {
  const id = job.id;
  if (isCanceling(job)) return [];
  const cancel = () => actionBtn("x", "Cancel", () => cancelJob(id), "danger");
  switch (job.status) {
    case "queued":
    case "running":
    case "processing":
      return [job.kind === "convert" ? null : actionBtn("pause", "Pause", jobCommand("pause", id)), cancel()];
    case "scheduled":
      return [actionBtn("play", "Start now", jobCommand("resume", id)), cancel()];
    case "paused":
      return [actionBtn("play", "Resume", jobCommand("resume", id)), cancel()];
    case "error":
    case "canceled":
      return [
        actionBtn("retry", "Try again", jobCommand("resume", id)),
        actionBtn("trash", "Remove from list", jobCommand("remove", id, { deleteFile: false }), "danger"),
      ];
    case "done":
      return [
        isPlayable(job) ? actionBtn("play", "Play", () => playJob(job)) : actionBtn("play", "Open", () => openFile(id)),
        canConvert(job)
          ? actionBtn("convert", "Convert to MP4, MP3, 3GP…", () =>
              openConvert({ id, path: job.file, title: job.title, thumbnail: job.thumbnail, duration: job.duration }),
            )
          : null,
        actionBtn("folder", "Show in folder", () => call("open_folder", { id }).catch(showError)),
        actionBtn("trash", "Remove", () => removeDone(job), "danger"),
      ];
    default:
      return [];
  }
}

async function removeDone(job) {
  const answer = await confirmBox("Remove this download?", job.title, [
    { label: "Cancel", value: null },
    { label: "Delete file too", value: "file", cls: "btn-danger" },
    { label: "Remove from list", value: "list", cls: "btn-primary" },
  ]);
  if (answer === "file") call("remove", { id: job.id, deleteFile: true }).catch(ignore);
  else if (answer === "list") call("remove", { id: job.id, deleteFile: false }).catch(ignore);
}

function buildCard(job) {
  const picture =
    job.kind === "torrent"
      ? fileTile("TORRENT")
      : thumbEl(
          job.thumbnail,
          job.duration,
          job.kind === "convert" && !job.thumbnail ? "file" : job.kind,
          extOf(job.fileName || job.title),
        );
  const parts = {
    picture,
    thumbnail: job.thumbnail,
    title: el("div", { class: "card-title" }),
    meta: el("div", { class: "card-meta" }),
    fill: el("i"),
    tint: el("b"),
    stat: el("div", { class: "card-stat" }),
    err: el("div", { class: "card-err" }),
    actions: el("div", { class: "card-actions" }),
  };
  const card = el(
    "div",
    { class: "card", dataset: { id: job.id } },
    picture,
    el("div", { class: "card-main" }, parts.title, parts.meta, el("div", { class: "bar" }, parts.fill), parts.stat, parts.err),
    parts.actions,
  );
  parts.fill.append(parts.tint);
  card.parts = parts;
  card.addEventListener("dblclick", () => {
    if (card.dataset.status !== "done") return;
    const current = state.jobs.get(job.id) || job;
    if (isPlayable(current)) playJob(current);
    else openFile(current.id);
  });
  return card;
}

function kindIconName(kind) {
  if (kind === "audio") return "music";
  if (kind === "file" || kind === "torrent") return "file";
  if (kind === "convert") return "convert";
  return "video";
}

function formatText(job) {
  switch (job.kind) {
    case "convert":
      return "→ " + extOf(job.fileName);
    case "torrent":
      return "Torrent";
    case "file":
      return extOf(job.fileName || job.title);
    case "audio":
      return job.format === "best" ? "Audio" : String(job.format || "").toUpperCase();
    default: {
      // A video without a quality downloads at the best one.
      const quality = !job.quality || job.quality === "best" ? "Best" : job.quality + "p";
      return quality + " · " + (job.format || "mp4").toUpperCase();
    }
  }
}

let finishedFormat = null;

function finishedText(ms) {
  if (!finishedFormat) finishedFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
  return finishedFormat.format(new Date(ms));
}

function statusItems(job) {
  const s = job.status;
  if (isCanceling(job)) return [el("span", { class: "st", text: "Canceling…" })];
  let word = Object.hasOwn(STATUS_TEXT, s) ? STATUS_TEXT[s] : String(s);
  if ((s === "running" || s === "processing") && job.stage) word = job.stage;
  if (s === "scheduled") word = "Starts " + fmtWhen(job.startAt);
  const items = [el("span", { class: "st", text: word })];
  if (s === "running" || s === "paused" || s === "processing") {
    if (job.progress > 0) items.push(Math.floor(job.progress) + "%");
    const got = fmtBytes(job.downloaded);
    if (got) items.push(job.total > 0 ? got + " of " + fmtBytes(job.total) : got);
    if (s === "running" && job.speed > 0) items.push(fmtSpeed(job.speed));
    if ((s === "running" || job.kind === "convert") && job.eta > 0) items.push(fmtTime(job.eta) + " left");
  } else if (s === "done") {
    if (job.total) items.push(fmtBytes(job.total));
    if (job.finished) items.push(finishedText(job.finished));
  }
  return items.map((item) => (typeof item === "string" ? el("span", { text: item }) : item));
}

function fillMeta(meta, job) {
  const section = job.section ? String(job.section).split("-") : null;
  fill(
    meta,
    el("span", { class: "tag" }, icon(kindIconName(job.kind)), formatText(job)),
    section ? el("span", { class: "tag" }, icon("scissors"), section.map(clockText).join("–")) : null,
    el("span", { text: siteLabel(job.site, job.url) }),
    job.playlist ? el("span", { text: "· " + job.playlist }) : null,
  );
}

// Writing a text, even the same one, makes the web view lay out and paint around it again: an
// unchanged text is left alone, and a node that holds one text keeps that text node and takes
// the new characters (a new text node would be styled and attached again).
function setText(node, text) {
  const only = node.firstChild;
  if (only && only === node.lastChild && only.nodeType === Node.TEXT_NODE) {
    if (only.data !== text) only.data = text;
  } else if (node.textContent !== text) {
    node.textContent = text;
  }
}

let gradientStops = null;

// Places a card's fill (see app.css): the <i> slides in to end at the share, its <b> is squeezed
// back onto the part in view, and a fill narrower than its rounding rounds as a box of its own
// width would. Squeezed, the gradient's slant would flatten: it is turned so that on screen it runs
// corner to corner of the part in view, as it does on a box of that width.
function showProgress(parts, share) {
  if (gradientStops === null) gradientStops = getComputedStyle(document.documentElement).getPropertyValue("--grad-stops").trim();
  parts.fill.style.transform = `translateX(${(share - 1) * 100}%)`;
  parts.fill.style.borderRadius = `min(6px, ${share * 50}cqw)`;
  parts.tint.style.transform = `translateX(${(1 - share) * 100}%) scaleX(${share})`;
  parts.tint.style.backgroundImage = `linear-gradient(${180 - (Math.atan(share) * 180) / Math.PI}deg, ${gradientStops})`;
}

function updateCard(card, job) {
  const parts = card.parts;
  parts.job = job;
  if (job.thumbnail && job.thumbnail !== parts.thumbnail) {
    const picture = thumbEl(job.thumbnail, job.duration, job.kind);
    parts.picture.replaceWith(picture);
    parts.picture = picture;
    parts.thumbnail = job.thumbnail;
  }

  const title = job.title || job.url;
  setText(parts.title, title);
  if (parts.title.title !== title) parts.title.title = title;

  // The meta line rarely changes while a job downloads; it is rebuilt only when it does.
  const metaKey = [job.kind, job.format, job.quality, job.fileName, job.title, job.section, job.site, job.url, job.playlist].join("\n");
  if (parts.metaKey !== metaKey) {
    parts.metaKey = metaKey;
    fillMeta(parts.meta, job);
  }

  const progress = job.status === "done" ? 100 : Math.min(100, Math.max(0, Number(job.progress) || 0));
  if (parts.progress !== progress) {
    parts.progress = progress;
    showProgress(parts, progress / 100);
  }

  const stat = statusItems(job);
  const statKey = stat.map((item) => item.className + "\t" + item.textContent).join("\n");
  if (parts.statKey !== statKey) {
    parts.statKey = statKey;
    // While a job downloads only the numbers change: the line keeps its elements and takes the new
    // texts, which spares the web view styling new ones on every event.
    const shown = parts.stat.children;
    if (shown.length === stat.length && stat.every((item, i) => item.className === shown[i].className)) {
      stat.forEach((item, i) => setText(shown[i], item.textContent));
    } else {
      fill(parts.stat, stat);
    }
  }

  if (job.status === "error") {
    const wording = friendlyError(job.error);
    parts.err.textContent = wording.hint ? wording.title + " — " + wording.hint : wording.title;
    parts.err.title = wording.raw;
    parts.err.hidden = false;
  } else if (!parts.err.hidden) {
    // Setting the attribute again, even to the same value, restyles the card.
    parts.err.hidden = true;
  }

  // Buttons are rebuilt only on a change of status (or of its cancel), so they keep the job as it
  // was then.
  const key = actionsKey(job);
  if (card.dataset.status !== job.status || parts.actionsKey !== key) {
    card.dataset.status = job.status;
    parts.actionsKey = key;
    fill(parts.actions, cardActions(job));
  }
}

// The jobs newest first: by `created`, and jobs created together (one add) in the order the page
// came to know them, as a sort of the list as first read puts them. The order is kept as jobs come
// and go instead of sorted again: one add may bring thirty thousand jobs, one event each.
let order = []; // the places of the jobs, newest first
const placed = new Map(); // each job's place in `order`: { id, created, rank }
let nextRank = 0;

const createdOf = (job) => Number(job.created) || 0;
// Negative when the place `a` comes before `b` in the list.
const comparePlaces = (a, b) => b.created - a.created || a.rank - b.rank;

function placeAll() {
  placed.clear();
  nextRank = 0;
  for (const [id, job] of state.jobs) placed.set(id, { id, created: createdOf(job), rank: nextRank++ });
  order = [...placed.values()].sort(comparePlaces);
}

// Two runs of places, each in list order, as one.
function merged(a, b) {
  if (a.length === 0 || comparePlaces(b[b.length - 1], a[0]) <= 0) return b.concat(a);
  if (comparePlaces(a[a.length - 1], b[0]) <= 0) return a.concat(b);
  const out = new Array(a.length + b.length);
  let i = 0;
  let j = 0;
  let k = 0;
  while (i < a.length && j < b.length) out[k++] = comparePlaces(b[j], a[i]) < 0 ? b[j++] : a[i++];
  while (i < a.length) out[k++] = a[i++];
  while (j < b.length) out[k++] = b[j++];
  return out;
}

// The ids whose jobs came, changed or went (`state.jobs` holds what is now) since the list was
// last drawn. A burst of events is drawn once, at the next frame: the events themselves only note
// their job, so the page keeps answering while it takes in a large add.
const changedIds = new Set();
let drawPending = false;
// A frame builds at most a window's worth of new cards (FIRST_CARDS): a list that is to hold more
// new ones at once (a large add at its top, its first step) takes the rest in the next frames.
let cardsToBuild = false;

function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(drawChanges);
}

function noteChange(id) {
  changedIds.add(id);
  scheduleDraw();
}

// A "job" event: its job is drawn with the rest of its burst.
function renderOne(job) {
  if (!inFilter(job, "active")) canceling.delete(job.id);
  noteChange(job.id);
}

// A "job-removed" event: likewise.
function renderRemoved(id) {
  canceling.delete(id);
  noteChange(id);
}

// Takes the noted changes into the order and the counters. Gives the changed ids and, of those,
// the jobs whose place moved; nothing when none was noted.
function takeChanges() {
  if (changedIds.size === 0) return null;
  const ids = [...changedIds];
  changedIds.clear();
  const gone = new Set();
  const moved = new Set();
  const coming = [];
  for (const id of ids) {
    const job = state.jobs.get(id);
    const old = placed.get(id);
    if (!job) {
      if (old) {
        placed.delete(id);
        gone.add(id);
      }
      uncountJob(id);
      continue;
    }
    countJob(job);
    const created = createdOf(job);
    if (old && old.created === created) continue;
    if (old) {
      gone.add(id);
      moved.add(id);
    }
    const place = { id, created, rank: old ? old.rank : nextRank++ };
    placed.set(id, place);
    coming.push(place);
  }
  if (gone.size > 0) order = order.filter((place) => !gone.has(place.id));
  if (coming.length > 0) order = merged(order, coming.sort(comparePlaces));
  return { ids, moved };
}

// One frame's drawing of the changes noted since the last: the cards of changed jobs that stay in
// place are updated; a job that enters, leaves or moves among the cards redraws the list once,
// which updates the other cards too.
function drawChanges() {
  drawPending = false;
  if (cardsToBuild) return renderList();
  const changes = takeChanges();
  if (!changes) return;
  const lastPlace = lastCardPlace();
  for (const id of changes.ids) {
    const job = state.jobs.get(id);
    const card = cards.get(id);
    const belongs = Boolean(job) && inFilter(job, state.filter) && !belowTheCards(job, lastPlace);
    if (card && belongs && !changes.moved.has(id)) updateCard(card, job);
    else if (card || belongs) return renderList();
  }
  renderEmpty(); // a job outside the cards changes only the counters and the empty text
  renderCounts();
}

// The whole list drawn anew after `state.jobs` was filled or replaced at once (the state read).
function renderAll() {
  settleCancels();
  changedIds.clear();
  placeAll();
  countAll();
  renderList();
}

function renderList() {
  takeChanges();
  // A job stored without its event: the order and the counters are made again from the jobs.
  if (placed.size !== state.jobs.size) {
    placeAll();
    countAll();
  }
  const list = $("#list");
  const visible = [];
  for (const place of order) {
    if (visible.length >= listLimit) break;
    const job = state.jobs.get(place.id);
    if (job && inFilter(job, state.filter)) visible.push(job);
  }
  const shown = new Set(visible.map((job) => job.id));
  for (const [id, card] of cards) {
    if (shown.has(id)) continue;
    card.remove();
    cards.delete(id);
  }
  let previous = null;
  let built = 0;
  cardsToBuild = false;
  for (const job of visible) {
    let card = cards.get(job.id);
    if (!card) {
      if (built === FIRST_CARDS) {
        cardsToBuild = true;
        scheduleDraw();
        break;
      }
      card = buildCard(job);
      cards.set(job.id, card);
      built += 1;
    }
    // Every "job" event brings a new record: a card still showing this very record is current,
    // unless its cancel was asked or ended since.
    if (card.parts.job !== job || card.parts.actionsKey !== actionsKey(job)) updateCard(card, job);
    const wanted = previous ? previous.nextSibling : list.firstChild;
    if (card !== wanted) list.insertBefore(card, wanted);
    previous = card;
  }
  renderEmpty();
  renderCounts();
  fillFirstStep();
}

function renderEmpty() {
  $("#empty").hidden = cards.size > 0;
  $("#empty h2").textContent = state.jobs.size === 0 ? "Nothing here yet" : "Nothing in this list";
}

// The place of the job of the list's last card, if it still has one.
function lastCardPlace() {
  const last = $("#list").lastElementChild;
  return last && last.parts ? placed.get(last.parts.job.id) : undefined;
}

// Whether a job without a card would come after the last card (at `lastPlace`) of a list that
// holds all it may.
function belowTheCards(job, lastPlace) {
  if (cards.has(job.id) || cards.size < listLimit) return false;
  const place = placed.get(job.id);
  return Boolean(lastPlace && place && comparePlaces(lastPlace, place) < 0);
}

// A new filter starts at the top with the first cards again; scrolling near the end brings the next.
function restartList() {
  listLimit = FIRST_CARDS;
  $("#list").scrollTop = 0;
}

function onListScroll() {
  const list = $("#list");
  if (cards.size < listLimit || list.scrollTop + 2 * list.clientHeight < list.scrollHeight) return;
  listLimit = listLimit < LIST_STEP ? LIST_STEP : listLimit + LIST_STEP;
  renderList();
}

// Each job's share of the side bar's counters, by id, and their sums: a change recounts its own
// job rather than the whole list. The speeds of the running jobs are summed afresh each time, so
// that the total is exactly 0 when none runs.
const counted = new Map();
const running = new Map();
const totals = { active: 0, done: 0, failed: 0 };

function uncountJob(id) {
  const old = counted.get(id);
  if (old) for (const key in totals) totals[key] -= old[key];
  counted.delete(id);
  running.delete(id);
}

function countJob(job) {
  uncountJob(job.id);
  const share = {
    active: inFilter(job, "active") ? 1 : 0,
    done: job.status === "done" ? 1 : 0,
    failed: inFilter(job, "failed") ? 1 : 0,
  };
  for (const key in totals) totals[key] += share[key];
  counted.set(job.id, share);
  if (job.status === "running" && job.speed > 0) running.set(job.id, job.speed);
}

function countAll() {
  counted.clear();
  running.clear();
  for (const key in totals) totals[key] = 0;
  for (const job of state.jobs.values()) countJob(job);
}

function renderCounts() {
  let speed = 0;
  for (const value of running.values()) speed += value;
  setText($("#c-all"), String(state.jobs.size));
  setText($("#c-active"), String(totals.active));
  setText($("#c-done"), String(totals.done));
  setText($("#c-failed"), String(totals.failed));
  const box = $("#totalSpeed");
  if (box.hidden !== !(speed > 0)) box.hidden = !(speed > 0);
  setText($("span", box), speed > 0 ? fmtSpeed(speed) : "");
}
