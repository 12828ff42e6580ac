// The add dialog: one link becomes one or more downloads. It reads the link (`analyze`) and shows
// the reading, single, playlist, file or error view; every add ends in `add_downloads`. There is
// one dialog: requests that come while it is open wait in state.addQueue.
//
// Answers arrive in any order. `addUI.req` numbers every reading and every close; an answer is
// used only while its number is still the current one.

const addUI = {
  overlay: null,
  body: null,
  foot: null,
  req: 0,
  provisional: 0, // the request whose provisional single view is showing
  single: null, // the single view on screen (see singleView)
  view: "closed", // "reading", "single", "playlist", "file", "error" or "links"
  drawn: 0, // the request whose first view (after its reading view) has been drawn
  adding: 0, // the request whose add is on its way
  late: null, // the exact answer that came while that add was on its way
  later: null, // the time in the Later field the user opened, kept while the view is redrawn
};

const REOPEN_DELAY_MS = 120;
// The native side drops a part shorter than this and would download the whole video.
const MIN_PART_SECONDS = 0.2;
const PROVISIONAL_HEIGHTS = ["best", 1080, 720, 480, 360];

function openAdd(context) {
  if (state.addOpen) {
    state.addQueue.push(context);
    return;
  }
  state.addOpen = true;
  addUI.overlay.hidden = false;
  analyze(context);
}

function closeAdd() {
  addUI.req += 1;
  addUI.view = "closed";
  addUI.overlay.hidden = true;
  state.addOpen = false;
  const next = state.addQueue.shift();
  if (next) setTimeout(() => openAdd(next), REOPEN_DELAY_MS);
}

// An add that succeeds closes the dialog only while the dialog still shows that add's request:
// after the user closed it, the next queued request may be showing.
function closeAddFor(req) {
  if (state.addOpen && addUI.req === req) closeAdd();
}

// The dialog's video / audio switch, drawn into `seg` with `choice.kind` marked: a click sets the
// kind, marks it and calls `changed`.
function drawKindSwitch(seg, choice, changed) {
  keepingFocus(() =>
    fill(
      seg,
      [
        ["video", "video", "Video"],
        ["audio", "music", "Audio only"],
      ].map(([kind, iconName, text]) =>
        el(
          "button",
          {
            type: "button",
            class: choice.kind === kind ? "on" : null,
            "data-keep": "kind:" + kind,
            on: {
              click: () => {
                choice.kind = kind;
                drawKindSwitch(seg, choice, changed);
                changed();
              },
            },
          },
          icon(iconName),
          text,
        ),
      ),
    ),
  );
}

// Runs `draw`, which may put new controls of the dialog in place of old ones. The control that held
// the focus keeps it: itself when `draw` kept it, else its counterpart (the same `data-keep`, or the
// chosen one of its group, "quality:1080" giving way to the chosen "quality:…"), a text field with
// its caret and selection. Without a counterpart the dialog itself takes the focus, so that what the
// user types on neither lands on a button nor leaves the dialog.
function keepingFocus(draw) {
  const held = document.activeElement;
  if (!held || !(addUI.body.contains(held) || addUI.foot.contains(held))) return draw();
  const caret = typeof held.selectionStart === "number" ? [held.selectionStart, held.selectionEnd, held.selectionDirection] : null;
  const done = draw();
  if (document.activeElement === held) return done;
  const key = held.dataset.keep;
  const group = key && key.includes(":") ? key.slice(0, key.indexOf(":") + 1) : null;
  const dialog = addUI.overlay.querySelector(".dialog");
  const next =
    (addUI.overlay.contains(held) && held) ||
    (key && dialog.querySelector(`[data-keep="${CSS.escape(key)}"]`)) ||
    (group && dialog.querySelector(`[data-keep^="${CSS.escape(group)}"].on`)) ||
    dialog;
  if (next === dialog) dialog.tabIndex = -1;
  next.focus();
  if (caret && typeof next.selectionStart === "number") next.setSelectionRange(...caret);
  return done;
}

// Draws a view of the dialog with `draw`. The first view of a reading gives the focus to what
// `first` names (the view's Later field or Download button); a view drawn while another of the same
// reading shows and the user works in it (the exact answer after the quick one) leaves the focus
// with the user.
function drawView(draw, first) {
  const again = addUI.drawn === addUI.req && addUI.overlay.contains(document.activeElement);
  addUI.drawn = addUI.req;
  keepingFocus(draw);
  if (!again && first) first().focus();
}

// Hands the dialog's `items` to the queue. `button` (the one that asked, if any) stays disabled
// while they go; a refusal enables it again and says why. Once they are in, the dialog closes if it
// still shows request `req`. True when they were added.
async function addFromDialog(items, button, req) {
  if (button) button.disabled = true;
  try {
    await call("add_downloads", { items });
  } catch (error) {
    if (button) button.disabled = false;
    toast(error, { err: true });
    return false;
  }
  closeAddFor(req);
  return true;
}

function setFoot(...items) {
  fill(addUI.foot, ...items);
  addUI.foot.hidden = addUI.foot.childElementCount === 0;
}

function setAddTitle(text) {
  $("#addTitle").textContent = text;
}

function cancelButton(text = "Cancel") {
  return el("button", { type: "button", class: "btn", text, "data-keep": "cancel", on: { click: closeAdd } });
}

function downloadButton(onPress) {
  return el("button", { type: "button", class: "btn btn-primary", "data-keep": "go", on: { click: onPress } }, icon("download"), "Download");
}

// A view's primary button and its Later control start the same add: while either one's add runs,
// both wait, so a second press (a double click) cannot add the download twice.
function holdAdd(on, go, later) {
  go.disabled = on;
  if (later) for (const button of later.querySelectorAll("button")) button.disabled = on;
}

function label(text) {
  return el("div", { class: "label", text });
}

function tag(text) {
  return el("span", { class: "tag", text });
}

function note(iconName, text, ...more) {
  return el("div", { class: "note" }, iconName ? icon(iconName) : null, el("span", { text }), ...more);
}

// Outside answers may hold anything where a text is expected; a record sent back must hold texts.
function textOrNull(value) {
  return typeof value === "string" ? value : null;
}

// Each folder group and what it changes: its view's folder record and the text that shows it.
const folderGroups = new WeakMap();

function folderFoot(folder) {
  const shown = el("span", { text: folder.dir, title: folder.dir });
  const group = el(
    "div",
    { class: "grow" },
    icon("folder"),
    shown,
    el(
      "button",
      { type: "button", class: "btn btn-sm btn-ghost", title: "Choose folder", "data-keep": "folder", on: { click: pickFolder } },
      icon("folder"),
      "Change",
    ),
  );
  folderGroups.set(group, { folder, shown });
  return group;
}

// The picker answers when the user is done with it, and the exact reading of the link may have drawn
// the dialog again meanwhile: the folder goes to the view showing when the answer comes (its
// download goes there). After a close or another reading it goes nowhere.
async function pickFolder() {
  const req = addUI.req;
  let path;
  try {
    path = await call("pick_folder");
  } catch (error) {
    showError(error);
    return;
  }
  if (!path || req !== addUI.req) return;
  const group = [...addUI.foot.children].find((node) => folderGroups.has(node));
  if (!group) return;
  const { folder, shown } = folderGroups.get(group);
  folder.dir = path;
  shown.textContent = path;
  shown.title = path;
}

function pickHeight(qualities, want) {
  if (!Array.isArray(qualities) || qualities.length === 0) return "best";
  if (want === "best") return String(qualities[0].height);
  const limit = Number(want);
  for (const quality of qualities) if (Number(quality.height) <= limit) return String(quality.height);
  return String(qualities[qualities.length - 1].height);
}

// ---- Reading ----

async function analyze(context) {
  const req = ++addUI.req;
  addUI.provisional = 0;
  addUI.late = null;
  addUI.later = null;
  if (context.captured) return renderFile(context.captured, context);
  if (context.links) return renderLinks(context);

  addUI.view = "reading";
  setAddTitle(context.playlist ? "Reading playlist…" : "New download");
  keepingFocus(() => {
    fill(
      addUI.body,
      el(
        "div",
        { class: "loading" },
        el("div", { class: "spinner" }),
        el("div", { text: context.playlist ? "Reading the playlist… big ones take a little while." : "Reading the link…" }),
        el("small", { text: context.url }),
      ),
    );
    setFoot(cancelButton());
  });

  if (!context.playlist) {
    call("quick_preview", { url: context.url }).then((preview) => {
      if (!preview || req !== addUI.req || addUI.view !== "reading" || context.quick) return;
      addUI.provisional = req;
      renderSingle(
        {
          type: "single",
          provisional: true,
          url: context.url,
          title: textOrNull(preview.title),
          uploader: textOrNull(preview.uploader),
          thumbnail: textOrNull(preview.thumbnail),
          site: "Youtube",
          duration: 0,
          isLive: false,
          audioSize: 0,
          subtitles: [],
          inPlaylist: false,
          qualities: PROVISIONAL_HEIGHTS.map((height) => ({ height, size: 0, fps: 0 })),
        },
        context,
      );
    }, ignore);
  }

  let result;
  try {
    result = await call("analyze", { url: context.url, playlist: Boolean(context.playlist), cookieRef: context.cookieRef ?? null });
  } catch (error) {
    if (req === addUI.req) renderAddError(error, context);
    return;
  }
  if (req !== addUI.req || !result) return;
  if (result.type === "playlist") return renderPlaylist(result, context);
  if (result.type === "file") {
    if (context.quick) return startFile(result, context, result.name, null, null);
    return renderFile(result, context);
  }
  if (context.quick) return quickStart(result, context);
  // The user already pressed Download in the provisional view: its outcome decides.
  if (addUI.provisional === req && addUI.adding === req) {
    addUI.late = result;
    return;
  }
  renderSingle(result, context);
}

function quickStart(result, context) {
  const d = defaults();
  const video = d.kind === "video";
  const job = {
    url: result.url,
    title: textOrNull(result.title),
    thumbnail: textOrNull(result.thumbnail),
    site: textOrNull(result.site),
    duration: typeof result.duration === "number" ? result.duration : null,
    kind: d.kind,
    quality: video ? pickHeight(result.qualities, d.quality) : "best",
    format: video ? d.vfmt : d.afmt,
    subs: false,
    dir: null,
    playlist: null,
    referer: context.pageUrl ?? null,
    cookieRef: context.cookieRef ?? null,
    infoRef: result.infoRef ?? null,
  };
  const req = addUI.req;
  call("add_downloads", { items: [job] }).then(
    () => {
      closeAddFor(req);
      toast("Download started", { sub: job.title, icon: "download" });
    },
    (error) => {
      if (req === addUI.req) renderAddError(error, context);
    },
  );
}

// ---- Single view ----

// Shows a single result. The exact answer that follows the quick one goes into the single view
// already on screen, which keeps the user's choices and folder.
function renderSingle(result, context) {
  const showing = addUI.view === "single" && addUI.single && addUI.single.req === addUI.req;
  (showing ? addUI.single : singleView(context)).show(result);
}

// The single view of one reading. Its `show(result)` draws what depends on the answer (the preview,
// the notes, the quality chips and estimates, the part's end while the user has typed none) and
// leaves alone every control the user may be working in: the part's row, the folder, the Later
// field and the buttons stay the same elements, with their values, focus and caret, when the exact
// answer replaces the quick one.
function singleView(context) {
  const d = defaults();
  const sel = {
    kind: d.kind === "audio" ? "audio" : "video",
    height: d.quality, // mapped onto each answer's qualities by show
    vfmt: d.vfmt,
    afmt: d.afmt,
    subs: false,
    cutOn: false,
    cutFrom: null,
    cutTo: null,
  };
  const folder = { dir: (state.settings && state.settings.downloadDir) || "" };
  let result = null; // the answer on screen
  const view = { req: addUI.req, show: null };
  setAddTitle("New download");
  addUI.view = "single";
  addUI.single = view;

  const qualitiesOf = () => (Array.isArray(result.qualities) ? result.qualities : []);
  const durationOf = () => (Number(result.duration) > 0 ? Number(result.duration) : 0);

  const previewOf = () => {
    const title = textOrNull(result.title);
    return el(
      "div",
      { class: "preview" },
      thumbEl(result.thumbnail, durationOf(), "video"),
      el(
        "div",
        null,
        el("h4", { text: title || result.url, title: title || null }),
        el(
          "div",
          { class: "card-meta" },
          tag(siteLabel(result.site, result.url)),
          result.uploader ? el("span", { text: String(result.uploader) }) : null,
          result.isLive ? tag("LIVE") : null,
        ),
        result.isLive ? note("alert", "This is a live stream. KIVO records it until the stream ends or you press pause.") : null,
      ),
    );
  };

  const playlistNoteOf = () =>
    result.inPlaylist && !context.playlist
      ? note(
          "list",
          "This video is part of a playlist.",
          el("button", {
            type: "button",
            class: "btn btn-sm",
            text: "Get the whole playlist",
            "data-keep": "whole-playlist",
            on: { click: () => analyze({ ...context, playlist: true }) },
          }),
        )
      : null;

  const seg = el("div", { class: "seg" });
  const options = el("div");
  const drawKind = () => drawKindSwitch(seg, sel, drawOptions);

  const qualityChip = (quality) => {
    const height = String(quality.height);
    const best = height === "best";
    const badge = best ? "" : qualityLabel(quality.height);
    const facts = [];
    if (quality.size > 0) facts.push("≈ " + fmtBytes(quality.size));
    if (quality.fps >= 50) facts.push(Math.round(quality.fps) + "fps");
    const small = facts.join(" · ") || (best ? "Highest quality" : " ");
    return el(
      "button",
      {
        type: "button",
        class: sel.height === height ? "chip on" : "chip",
        "data-keep": "quality:" + height,
        on: {
          click: () => {
            sel.height = height;
            drawOptions();
          },
        },
      },
      el("b", null, best ? "Best available" : height + "p", badge && badge !== "HD" ? el("i", { text: badge }) : null),
      el("small", { text: small }),
    );
  };

  const videoOptions = () => {
    const qualities = qualitiesOf();
    const subtitles = Array.isArray(result.subtitles) ? result.subtitles : [];
    const shown = qualities.length ? qualities : [{ height: "best", size: 0, fps: 0 }];
    const type = el(
      "select",
      { "data-keep": "vfmt", on: { change: (event) => (sel.vfmt = event.target.value) } },
      el("option", { value: "mp4", text: "MP4" }),
      el("option", { value: "mkv", text: "MKV" }),
    );
    type.value = sel.vfmt;
    let subs = null;
    if (subtitles.length) {
      const box = el("input", { type: "checkbox", checked: sel.subs, "data-keep": "subs", on: { change: () => (sel.subs = box.checked) } });
      const codes = subtitles.slice(0, 6).join(", ") + (subtitles.length > 6 ? " …" : "");
      subs = el("label", { class: "check" }, box, icon("cc"), "Subtitles", el("span", { class: "muted", text: "(" + codes + ")" }));
    }
    return [
      label("Quality"),
      el("div", { class: "chips" }, shown.map(qualityChip)),
      el("div", { class: "opts" }, el("label", { class: "opt" }, el("span", { text: "File type" }), type), subs),
    ];
  };

  const audioOptions = () => {
    const duration = durationOf();
    const audioSize = result.audioSize > 0 ? result.audioSize : 0;
    const choices = [
      ["mp3", "MP3", "Plays everywhere", duration ? (duration * 245000) / 8 : 0],
      ["m4a", "M4A", "AAC", audioSize || (duration ? (duration * 130000) / 8 : 0)],
      ["best", "Original", "No conversion", audioSize],
    ];
    return [
      label("Audio format"),
      el(
        "div",
        { class: "chips wide" },
        choices.map(([value, name, hint, estimate]) =>
          el(
            "button",
            {
              type: "button",
              class: sel.afmt === value ? "chip on" : "chip",
              "data-keep": "afmt:" + value,
              on: {
                click: () => {
                  sel.afmt = value;
                  drawOptions();
                },
              },
            },
            el("b", { text: name }),
            el("small", { text: (estimate > 0 ? "≈ " + fmtBytes(estimate) + " · " : "") + hint }),
          ),
        ),
      ),
    ];
  };

  const drawOptions = () => keepingFocus(() => fill(options, sel.kind === "video" ? videoOptions() : audioOptions()));

  // The part's row, shown unless the answer is a live stream. Every keystroke is kept in `sel`, and
  // Enter in a field starts the download with what it holds.
  const fromField = el("input", { type: "text", class: "clock-input", spellcheck: "false", title: "From (m:ss)", "data-keep": "cut-from", value: "0:00" });
  const toField = el("input", { type: "text", class: "clock-input", spellcheck: "false", title: "To (m:ss)", placeholder: "m:ss", "data-keep": "cut-to" });
  fromField.addEventListener("input", () => (sel.cutFrom = fromField.value));
  toField.addEventListener("input", () => (sel.cutTo = toField.value));
  for (const field of [fromField, toField]) field.addEventListener("keydown", onEnter(() => go.click()));
  const cutBox = el("input", {
    type: "checkbox",
    "data-keep": "cut-on",
    on: {
      change: () => {
        sel.cutOn = cutBox.checked;
        fromField.disabled = toField.disabled = !sel.cutOn;
      },
    },
  });
  fromField.disabled = toField.disabled = true;
  const cutRow = el(
    "div",
    { class: "cut-row" },
    el("label", { class: "check" }, cutBox, icon("scissors"), "Only a part"),
    el("span", { class: "muted", text: "from" }),
    fromField,
    el("span", { class: "muted", text: "to" }),
    toField,
    el("small", { text: "Only that part is downloaded." }),
  );

  const go = downloadButton(() => start(null));
  const start = async (startAt) => {
    const shown = result;
    const title = textOrNull(shown.title);
    if (sel.kind === "video") state.session.vfmt = sel.vfmt;
    else state.session.afmt = sel.afmt;
    let section = null;
    if (!shown.isLive && sel.cutOn) {
      const from = parseClock(fromField.value);
      const to = parseClock(toField.value);
      if (!(from >= 0) || !(to > from + MIN_PART_SECONDS)) {
        toast("Enter a start and end time, like 1:20 and 2:45.", { err: true });
        return;
      }
      section = from + "-" + to;
    }
    const video = sel.kind === "video";
    const job = {
      url: shown.url,
      title,
      thumbnail: textOrNull(shown.thumbnail),
      site: textOrNull(shown.site),
      duration: typeof shown.duration === "number" ? shown.duration : null,
      kind: sel.kind,
      quality: video ? sel.height : "best",
      format: video ? sel.vfmt : sel.afmt,
      subs: Boolean(sel.subs && video),
      dir: folder.dir,
      playlist: null,
      referer: context.pageUrl ?? null,
      cookieRef: context.cookieRef ?? null,
      infoRef: shown.infoRef ?? null,
      section,
      startAt: startAt ?? null,
    };
    const req = addUI.req;
    holdAdd(true, go, later);
    addUI.adding = req;
    try {
      await call("add_downloads", { items: [job] });
    } catch (error) {
      addUI.adding = 0;
      holdAdd(false, go, later);
      toast(error, { err: true });
      // The exact answer that came meanwhile replaces the provisional one now.
      if (addUI.late && req === addUI.req) {
        const late = addUI.late;
        addUI.late = null;
        renderSingle(late, context);
      }
      return;
    }
    addUI.adding = 0;
    closeAddFor(req);
    toast(startAt ? "Scheduled for " + fmtWhen(startAt) : "Download started", { icon: startAt ? "clock" : "download", sub: title });
    setFilterIfHidden();
  };
  const later = laterControl((at) => start(at), addUI);

  // Body order: preview, playlist note, kind switch, options, part row, provisional note. The parts
  // that come and go with the answer stand in `slots` (an empty comment while absent).
  const slots = { preview: gap(), playlist: gap(), cut: gap(), reading: gap() };
  drawView(
    () => {
      fill(addUI.body, slots.preview, slots.playlist, seg, options, slots.cut, slots.reading);
      setFoot(folderFoot(folder), later, cancelButton(), go);
    },
    () => later.querySelector(".time-input") || go,
  );

  view.show = (next) => {
    result = next;
    const qualities = qualitiesOf();
    if (qualities.length === 0 && result.audioSize > 0) sel.kind = "audio";
    sel.height = pickHeight(qualities, sel.height);
    if (!result.provisional) addUI.provisional = 0;
    slots.preview = swap(slots.preview, previewOf());
    slots.playlist = swap(slots.playlist, playlistNoteOf());
    drawKind();
    drawOptions();
    // The end of the part follows the answer's duration until the user types one.
    if (sel.cutTo === null && document.activeElement !== toField) toField.value = durationOf() ? clockText(durationOf()) : "";
    slots.cut = swap(slots.cut, result.isLive ? null : cutRow);
    slots.reading = swap(
      slots.reading,
      result.provisional
        ? el("div", { class: "note" }, el("div", { class: "spinner" }), el("span", { text: "Reading exact qualities and sizes… you can already press Download." }))
        : null,
    );
  };
  return view;
}

function gap() {
  return document.createComment("");
}

// Puts `next` (a gap when empty) where `slot` stands and returns it; a node put in its own place
// stays where it is, keeping its focus.
function swap(slot, next) {
  if (next === slot || (!next && slot.nodeType === Node.COMMENT_NODE)) return slot;
  const node = next || gap();
  keepingFocus(() => slot.replaceWith(node));
  return node;
}

// ---- Playlist view ----

const PLAYLIST_QUALITIES = [
  ["best", "Best"],
  ["2160", "4K"],
  ["1440", "2K"],
  ["1080", "1080p"],
  ["720", "720p"],
  ["480", "480p"],
  ["360", "360p"],
];

function selectOf(choices, value, onChange, keep) {
  const list = el(
    "select",
    { "data-keep": keep, on: { change: (event) => onChange(event.target.value) } },
    choices.map(([v, text]) => el("option", { value: v, text })),
  );
  list.value = value;
  return list;
}

function renderPlaylist(result, context) {
  setAddTitle("Playlist");
  addUI.view = "playlist";
  const d = defaults();
  const entries = Array.isArray(result.entries) ? result.entries : [];
  const pick = { kind: d.kind === "audio" ? "audio" : "video", quality: d.quality, vfmt: d.vfmt, afmt: d.afmt, folder: true };
  const ticked = new Set(entries.map((_, i) => i));
  const folder = { dir: (state.settings && state.settings.downloadDir) || "" };
  const playlistTitle = textOrNull(result.title);

  const head = el(
    "div",
    { class: "pl-head" },
    thumbEl(result.thumbnail || (entries[0] && entries[0].thumbnail), 0, "video"),
    el(
      "div",
      null,
      el("h4", { text: playlistTitle || "Playlist" }),
      el(
        "div",
        { class: "card-meta" },
        tag(siteLabel(result.site, result.url)),
        el("span", { text: entries.length + " items" }),
        result.uploader ? el("span", { text: String(result.uploader) }) : null,
      ),
    ),
  );

  const seg = el("div", { class: "seg" });
  const options = el("div", { class: "opts" });
  const drawKind = () => drawKindSwitch(seg, pick, drawOptions);
  const folderBox = el("input", { type: "checkbox", checked: pick.folder, on: { change: () => (pick.folder = folderBox.checked) } });
  const drawOptions = () =>
    keepingFocus(() =>
      fill(
        options,
        pick.kind === "video"
          ? el(
              "label",
              { class: "opt" },
              el("span", { text: "Quality" }),
              selectOf(PLAYLIST_QUALITIES, pick.quality, (v) => (pick.quality = v), "quality"),
            )
          : null,
        el(
          "label",
          { class: "opt" },
          el("span", { text: "File type" }),
          pick.kind === "video"
            ? selectOf([["mp4", "MP4"], ["mkv", "MKV"]], pick.vfmt, (v) => (pick.vfmt = v), "format")
            : selectOf([["mp3", "MP3"], ["m4a", "M4A"], ["best", "Original"]], pick.afmt, (v) => (pick.afmt = v), "format"),
        ),
        el("label", { class: "check" }, folderBox, "Save in a folder named after the playlist"),
      ),
    );

  const go = el("button", { type: "button", class: "btn btn-primary", "data-keep": "go" });
  const allBox = el("input", { type: "checkbox" });
  const rowBoxes = [];
  const refresh = () => {
    const count = ticked.size;
    fill(go, icon("download"), "Download " + count + (count === 1 ? " item" : " items"));
    go.disabled = count === 0;
    allBox.checked = entries.length > 0 && count === entries.length;
    allBox.indeterminate = count > 0 && count < entries.length;
  };
  allBox.addEventListener("change", () => {
    rowBoxes.forEach((box, i) => {
      box.checked = allBox.checked;
      if (allBox.checked) ticked.add(i);
      else ticked.delete(i);
    });
    refresh();
  });

  const rows = entries.map((entry, i) => {
    const box = el("input", {
      type: "checkbox",
      checked: true,
      on: {
        change: () => {
          if (box.checked) ticked.add(i);
          else ticked.delete(i);
          refresh();
        },
      },
    });
    rowBoxes.push(box);
    const entryTitle = textOrNull(entry.title);
    const open = (event) => {
      event.preventDefault();
      event.stopPropagation();
      analyze({ url: entry.url, playlist: true, cookieRef: context.cookieRef ?? null, pageUrl: context.pageUrl ?? null });
    };
    return el(
      "label",
      { class: "pl-row" },
      box,
      el("span", { class: "n", text: String(i + 1) }),
      thumbEl(entry.thumbnail, 0, "video"),
      el("span", { class: "t", text: entryTitle || entry.url, title: entryTitle || null }),
      entry.isList
        ? el("button", { type: "button", class: "btn btn-sm", text: "Open", on: { click: open } })
        : el("span", { class: "d", text: fmtTime(entry.duration) }),
    );
  });

  drawKind();
  drawOptions();
  refresh();
  drawView(() => {
    fill(
      addUI.body,
      head,
      seg,
      options,
      el("div", { class: "pl-tools" }, el("label", { class: "check" }, allBox, "Select all")),
      rows.length ? el("div", { class: "pl-list" }, rows) : note("alert", "This playlist is empty or private."),
    );
    setFoot(folderFoot(folder), cancelButton(), go);
  });

  go.addEventListener("click", async () => {
    const video = pick.kind === "video";
    const items = entries
      .filter((entry, i) => ticked.has(i) && !entry.isList)
      .map((entry) => ({
        url: entry.url,
        title: textOrNull(entry.title),
        thumbnail: textOrNull(entry.thumbnail),
        site: textOrNull(result.site),
        duration: typeof entry.duration === "number" ? entry.duration : null,
        kind: pick.kind,
        quality: video ? pick.quality : "best",
        format: video ? pick.vfmt : pick.afmt,
        subs: false,
        dir: folder.dir,
        playlist: pick.folder ? playlistTitle || "Playlist" : null,
        referer: null,
        cookieRef: context.cookieRef ?? null,
      }));
    if (items.length === 0) return;
    if (!(await addFromDialog(items, go, addUI.req))) return;
    toast(items.length + " downloads added", { sub: playlistTitle || "Playlist", icon: "download" });
    setFilterIfHidden();
  });
}

// ---- File view ----

function renderFile(result, context) {
  setAddTitle("New download");
  addUI.view = "file";
  const folder = { dir: (state.settings && state.settings.downloadDir) || "" };
  const name = String(result.name ?? "");
  const field = el("input", { type: "text", class: "name-input", spellcheck: "false", title: "File name", "data-keep": "name", value: name });
  const facts = el(
    "div",
    { class: "file-facts" },
    tag(result.host || host(result.url)),
    tag(extOf(name)),
    tag(result.size > 0 ? fmtBytes(result.size) : "Size unknown"),
    tag(result.resumable ? "⚡ Turbo + resume" : "Single connection"),
    result.captured ? tag("From your browser") : null,
  );

  const begin = async (startAt) => {
    holdAdd(true, go, later);
    if (!(await startFile(result, context, field.value.trim() || name, folder.dir, go, startAt))) holdAdd(false, go, later);
  };
  const go = downloadButton(() => begin(null));
  field.addEventListener("keydown", onEnter(() => go.click()));
  const later = laterControl(begin, addUI);
  drawView(
    () => {
      fill(addUI.body, el("div", { class: "preview" }, fileTile(extOf(name)), el("div", null, label("Save as"), field, facts)));
      setFoot(folderFoot(folder), later, cancelButton(), go);
    },
    () => later.querySelector(".time-input") || go,
  );
}

async function startFile(result, context, name, folder, button, startAt) {
  const job = {
    url: result.url,
    title: name,
    thumbnail: null,
    site: textOrNull(result.host),
    duration: null,
    kind: "file",
    quality: "",
    format: String(result.ext || "FILE").toLowerCase(),
    subs: false,
    dir: folder ?? null,
    playlist: null,
    referer: context.pageUrl ?? null,
    cookieRef: context.cookieRef ?? null,
    fileName: name,
    startAt: startAt ?? null,
  };
  // A file added without the dialog (a quick browser hand-over) leaves what the dialog shows alone.
  if (!(await addFromDialog([job], button, context.background ? -1 : addUI.req))) return false;
  toast(startAt ? "Scheduled for " + fmtWhen(startAt) : "Download started", { icon: startAt ? "clock" : "download", sub: name });
  setFilterIfHidden();
  return true;
}

// ---- Error view ----

const MEDIA_ROWS = 12;

function renderAddError(message, context) {
  setAddTitle("New download");
  addUI.view = "error";
  const wording = friendlyError(message);
  const media = (Array.isArray(context.media) ? context.media : [])
    .filter((item) => item && typeof item.url === "string" && item.url && item.url !== context.url)
    .slice(0, MEDIA_ROWS);
  const useThis = (url) =>
    analyze({ url, playlist: false, cookieRef: context.cookieRef ?? null, pageUrl: context.pageUrl ?? null, media: [], quick: context.quick });
  const body = [
    el(
      "div",
      { class: "err-box" },
      icon("alert"),
      el("div", null, el("b", { text: wording.title }), wording.hint ? el("span", { text: wording.hint }) : null, el("small", { text: wording.raw })),
    ),
    media.length
      ? [
          label("Videos found on the page"),
          el(
            "div",
            { class: "media-list" },
            media.map((item) =>
              el(
                "div",
                { class: "media-row" },
                icon(item.kind === "audio" ? "music" : "video"),
                el("span", { text: (item.label ? item.label + " — " : "") + item.url, title: item.url }),
                el("button", { type: "button", class: "btn btn-sm", text: "Use this", on: { click: () => useThis(item.url) } }),
              ),
            ),
          ),
        ]
      : null,
  ];
  drawView(() => {
    fill(addUI.body, ...body);
    setFoot(
      cancelButton("Close"),
      el("button", { type: "button", class: "btn btn-primary", on: { click: () => analyze(context) } }, icon("retry"), "Try again"),
    );
  });
}

// ---- Torrents ----

function torrentItem(url) {
  return {
    url,
    title: null,
    thumbnail: null,
    site: "Torrent",
    duration: null,
    kind: "torrent",
    quality: "",
    format: "",
    subs: false,
    dir: null,
    playlist: null,
    referer: null,
    cookieRef: null,
  };
}

async function addTorrents(links) {
  const items = links.map(torrentItem);
  try {
    await call("add_downloads", { items });
  } catch (error) {
    showError(error);
    return;
  }
  toast(links.length === 1 ? "Torrent added" : links.length + " torrents added", { icon: "download" });
  setFilterIfHidden();
}
