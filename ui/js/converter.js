// The converter: a finished download or local media files become another format. The page reads
// the file's facts, offers the presets (with a piece of the file and a size estimate for the two
// fit-in presets) and asks for a conversion job, which then runs in the list like any other job.
//
// `conv.req` numbers every converter shown and every close: an answer about a file is used only
// while its converter is still the one showing.

const MEDIA_EXT = ["mp4", "mkv", "webm", "mov", "avi", "flv", "wmv", "m4v", "3gp", "ts", "mp3", "m4a", "aac", "wav", "flac", "ogg", "opus", "wma"];

const CONV_PRESETS = {
  video: [
    ["mp4", "MP4", "H.264 · plays everywhere"],
    ["mp4_720", "MP4 720p", "Smaller file"],
    ["mp4_480", "MP4 480p", "Much smaller"],
    ["small16", "WhatsApp", "Under 16 MB"],
    ["small100", "Under 100 MB", "Email · uploads"],
    ["gif", "GIF", "Animation · first 10 s or a part"],
    ["3gp", "3GP", "Old phones · 176×144"],
    ["avi", "AVI", "MPEG-4 + MP3"],
    ["mkv", "MKV", "Same quality, new container"],
  ],
  audio: [
    ["mp3_320", "MP3 320k", "Best quality"],
    ["mp3_192", "MP3 192k", "Good, smaller"],
    ["mp3_128", "MP3 128k", "Smallest"],
    ["m4a", "M4A", "AAC"],
    ["wav", "WAV", "Uncompressed"],
    ["flac", "FLAC", "Lossless"],
  ],
};

// The fit-in presets: their limit in MB and the sound's rate in kbit/s.
const FIT_IN = { small16: { limit: 16, audio: 96 }, small100: { limit: 100, audio: 128 } };
const BATCH_NAMES = 50;
const PART_ERROR = "Enter a start and end time, like 1:20 and 2:45.";

const conv = { req: 0 };

function canConvert(job) {
  if (job.status !== "done" || !job.file) return false;
  return job.kind === "video" || job.kind === "audio" || job.kind === "convert" || MEDIA_EXT.includes(pathExt(job.file));
}

async function convertLocalFile() {
  let paths = [];
  try {
    paths = await call("pick_media_files");
  } catch (_) {
    return; // a dialog that fails chose nothing
  }
  if (Array.isArray(paths) && paths.length > 0) openConvert({ paths });
}

function openConvert(source) {
  if (Array.isArray(source.paths)) {
    if (source.paths.length > 1) return openConvertBatch(source.paths);
    if (source.paths.length === 0) return;
    source = { path: source.paths[0] };
  }
  openSingleConvert(source);
}

// Shows the converter's frame for a new request; gives the request's number.
function showConverter(...foot) {
  const req = ++conv.req;
  fill($("#convFoot"), foot);
  $("#convOverlay").hidden = false;
  return req;
}

function isCurrentConverter(req) {
  return req === conv.req && !$("#convOverlay").hidden;
}

function hideConverter() {
  conv.req += 1;
  $("#convOverlay").hidden = true;
}

function convCancel() {
  return el("button", { type: "button", class: "btn", text: "Cancel", on: { click: hideConverter } });
}

function convButton(text) {
  return el("button", { type: "button", class: "btn btn-primary" }, icon("convert"), text);
}

// The preset chips of both groups; `enabled` says per group whether its chips can be chosen.
function presetChoices(choice, enabled, redraw, without = []) {
  const group = (name, title, presets) => [
    el("div", { class: "label", text: title }),
    el(
      "div",
      { class: "chips" },
      presets
        .filter(([id]) => !without.includes(id))
        .map(([id, label, hint]) =>
          el(
            "button",
            {
              type: "button",
              class: choice.preset === id ? "chip on" : "chip",
              disabled: !enabled[name],
              on: {
                click: () => {
                  choice.preset = id;
                  redraw();
                },
              },
            },
            el("b", { text: label }),
            el("small", { text: hint }),
          ),
        ),
    ),
  ];
  return [...group("video", "Video", CONV_PRESETS.video), ...group("audio", "Audio only", CONV_PRESETS.audio)];
}

// The note under the choices: for the fit-in presets, what the piece will weigh.
function sizeNote(preset, seconds) {
  const fit = FIT_IN[preset];
  if (!fit || !(seconds > 0)) return { text: "", warn: false };
  const videoRate = Math.max(100, (fit.limit * 8000 * 0.9) / seconds - fit.audio);
  const estimate = ((videoRate + fit.audio) * seconds) / 8000;
  if (estimate > fit.limit) {
    return {
      text:
        "This is too long for " + fit.limit + " MB (≈ " + Math.round(estimate) + " MB at the lowest quality) — tick \"Only a part\" and pick a shorter piece.",
      warn: true,
    };
  }
  return { text: "About " + Math.max(1, Math.round(estimate)) + " MB.", warn: false };
}

function mediaFacts(info) {
  return [
    info.duration > 0 ? fmtTime(info.duration) : "",
    info.height > 0 ? info.height + "p" : "",
    info.video ? String(info.video).toUpperCase() : "no video",
    info.audio ? String(info.audio).toUpperCase() : "no sound",
    fmtBytes(info.size),
  ]
    .filter(Boolean)
    .join(" · ");
}

async function openSingleConvert(source) {
  const req = showConverter(convCancel());
  fill($("#convBody"), el("div", { class: "loading" }, el("div", { class: "spinner" }), el("div", { text: "Reading the file…" })));
  let info;
  try {
    info = await call("media_info", { path: source.path });
  } catch (error) {
    if (!isCurrentConverter(req)) return;
    fill($("#convBody"), el("div", { class: "err-box" }, icon("alert"), el("div", null, el("span", { text: error }))));
    return;
  }
  // An answer for a converter that was closed or replaced meanwhile is not shown.
  if (!isCurrentConverter(req) || !info) return;
  renderConvert(req, source, info);
}

function renderConvert(req, source, info) {
  const hasVideo = Boolean(info.video);
  const hasAudio = Boolean(info.audio);
  const length = info.duration > 0 ? info.duration : source.duration > 0 ? source.duration : 0;
  const choice = { preset: hasVideo ? "mp4" : "mp3_320" };
  const name = String(info.name || baseName(source.path));

  const partBox = el("input", { type: "checkbox" });
  const fromField = el("input", { type: "text", class: "clock-input", spellcheck: "false", title: "From (m:ss)", value: "0:00", disabled: true });
  const toField = el("input", {
    type: "text",
    class: "clock-input",
    spellcheck: "false",
    title: "To (m:ss)",
    placeholder: "m:ss",
    value: length > 0 ? clockText(length) : "",
    disabled: true,
  });
  const piece = () => {
    const start = parseClock(fromField.value);
    const end = parseClock(toField.value);
    return start >= 0 && end > start ? { start, end } : null;
  };

  const choices = el("div");
  const sizeLine = el("div", { class: "conv-size" });
  const redraw = () => {
    fill(choices, presetChoices(choice, { video: hasVideo, audio: hasAudio }, redraw));
    const part = partBox.checked ? piece() : null;
    const size = sizeNote(choice.preset, part ? part.end - part.start : length);
    sizeLine.textContent = size.text;
    sizeLine.style.color = size.warn ? "var(--warn)" : "";
    sizeLine.hidden = !size.text;
  };
  partBox.addEventListener("change", () => {
    fromField.disabled = !partBox.checked;
    toField.disabled = !partBox.checked;
    redraw();
  });
  fromField.addEventListener("input", redraw);
  toField.addEventListener("input", redraw);
  redraw();

  const picture = thumbEl(source.thumbnail, source.duration > 0 ? source.duration : info.duration, source.thumbnail ? "video" : "file", extOf(name));
  fill(
    $("#convBody"),
    el(
      "div",
      { class: "conv-src" },
      picture,
      el("div", null, el("b", { text: name, title: source.path }), el("div", { class: "conv-note", text: mediaFacts(info) })),
    ),
    choices,
    el(
      "div",
      { class: "cut-row" },
      el("label", { class: "check" }, partBox, icon("scissors"), "Only a part"),
      el("span", { class: "muted", text: "from" }),
      fromField,
      el("span", { class: "muted", text: "to" }),
      toField,
    ),
    sizeLine,
    el("div", { class: "conv-note", text: "The original file is kept. The new file is saved in the same folder." }),
  );

  const go = convButton("Convert");
  go.addEventListener("click", async () => {
    let section = null;
    if (partBox.checked) {
      const part = piece();
      if (!part) {
        toast(PART_ERROR, { err: true });
        return;
      }
      section = part.start + "-" + part.end;
    }
    go.disabled = true;
    const id = typeof source.id === "string" ? source.id : null;
    try {
      await call("convert_media", { id, path: id ? null : source.path, preset: choice.preset, section });
    } catch (error) {
      go.disabled = false;
      showError(error);
      return;
    }
    if (isCurrentConverter(req)) hideConverter();
    toast("Converting…", { sub: name, icon: "convert" });
    setFilterIfHidden();
  });
  fill($("#convFoot"), convCancel(), go);
  go.focus();
}

function openConvertBatch(paths) {
  const choice = { preset: "mp4" };
  const go = convButton("Convert all");
  const req = showConverter(convCancel(), go);
  const choices = el("div");
  const redraw = () => fill(choices, presetChoices(choice, { video: true, audio: true }, redraw, ["gif"]));
  redraw();
  fill(
    $("#convBody"),
    el(
      "div",
      { class: "conv-src" },
      fileTile(String(paths.length)),
      el(
        "div",
        null,
        el("b", { text: paths.length + " files" }),
        el("div", { class: "conv-batch conv-note" }, paths.slice(0, BATCH_NAMES).map((path) => el("div", { text: baseName(path) }))),
      ),
    ),
    choices,
    el("div", { class: "conv-note", text: "Files without video are skipped for video formats. The originals are kept; new files go next to them." }),
  );
  go.addEventListener("click", async () => {
    go.disabled = true;
    const preset = choice.preset;
    let started = 0;
    // One after another, so the jobs queue in the order of the chosen files.
    for (const path of paths) {
      try {
        await call("convert_media", { id: null, path, preset, section: null });
        started += 1;
      } catch (_) {
        // left out of the count
      }
    }
    if (isCurrentConverter(req)) hideConverter();
    toast("Converting " + started + " file" + (started === 1 ? "" : "s") + "…", { icon: "convert" });
    setFilterIfHidden();
  });
  go.focus();
}
