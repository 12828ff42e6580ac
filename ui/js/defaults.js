// What a new download starts from, the switch of the list to where new downloads show, clock texts,
// planned start times and the "Later" control of the add dialog.

// An empty text counts as missing; works before the settings have arrived.
function defaults() {
  const s = state.settings || {};
  return {
    kind: s.defaultKind || "video",
    quality: s.defaultQuality || "1080",
    vfmt: state.session.vfmt || s.videoFormat || "mp4",
    afmt: state.session.afmt || s.audioFormat || "mp3",
  };
}

// After an add: a list filter that might not show the new downloads goes back to "all".
function setFilterIfHidden() {
  if (state.view !== "list") return;
  if (state.filter !== "all" && state.filter !== "active") setFilter("all");
}

function clockText(seconds) {
  let t = Math.round(Number(seconds));
  if (!(t > 0)) t = 0;
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const s = String(t % 60).padStart(2, "0");
  return h > 0 ? h + ":" + String(m).padStart(2, "0") + ":" + s : m + ":" + s;
}

// "1:05" is 65, "1:02:03" is 3723, "1:30.5" is 90.5; anything else is NaN.
function parseClock(text) {
  let value = 0;
  for (const raw of String(text ?? "").trim().split(":")) {
    const part = raw.trim();
    if (!/^\d+(\.\d+)?$/.test(part)) return NaN;
    value = value * 60 + Number(part);
  }
  return value;
}

const DEFAULT_LATER = "02:00";
const LATER_MARGIN_MS = 60000;

// The next moment the clock shows "HH:MM" (local time), at least a minute away.
function nextAt(hhmm) {
  const [hours, minutes] = String(hhmm || DEFAULT_LATER).split(":");
  const number = (text) => {
    const n = Number(text);
    return Number.isFinite(n) ? n : 0;
  };
  const at = new Date();
  at.setHours(number(hours), number(minutes), 0, 0);
  if (at.getTime() <= Date.now() + LATER_MARGIN_MS) at.setDate(at.getDate() + 1);
  return at.getTime();
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Made once: each card of a scheduled job writes its time, and a formatter made anew for each
// (as toLocaleTimeString makes one) costs about a millisecond.
let whenFormats = null;

function fmtWhen(ms) {
  if (!(ms > 0)) return "later";
  if (!whenFormats) {
    whenFormats = {
      time: new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" }),
      day: new Intl.DateTimeFormat(undefined, { dateStyle: "short" }),
    };
  }
  const when = new Date(ms);
  const time = whenFormats.time.format(when);
  const today = new Date();
  if (sameDay(when, today)) return "today " + time;
  const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);
  if (sameDay(when, tomorrow)) return "tomorrow " + time;
  return whenFormats.day.format(when) + " " + time;
}

// A keydown listener that runs `run` for Enter in place of what Enter would do.
function onEnter(run) {
  return (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    run();
  };
}

// "Later", then a time field and "Schedule"; the dialog is redrawn or closed rather than reset.
// `kept.later` holds the field's time while it is open, so that a view drawn in place of the one
// showing (the exact reading turning the quick view into the file view) opens it again as the user
// left it.
function laterControl(onSchedule, kept) {
  const box = el("span", { class: "later-box" });
  const open = () => {
    const input = el("input", {
      type: "time",
      class: "time-input",
      "data-keep": "later-time",
      value: kept?.later ?? ((state.settings && state.settings.scheduleTime) || DEFAULT_LATER),
      on: {
        input: () => kept && (kept.later = input.value),
        // Enter ends the time typed, as in the dialog's other fields.
        keydown: onEnter(() => schedule.click()),
      },
    });
    if (kept) kept.later = input.value;
    const schedule = el(
      "button",
      { type: "button", class: "btn btn-sm", "data-keep": "schedule", on: { click: () => onSchedule(nextAt(input.value)) } },
      icon("clock"),
      "Schedule",
    );
    fill(box, input, schedule);
    input.focus();
  };
  box.append(
    el(
      "button",
      { type: "button", class: "btn btn-ghost", title: "Start this download at a set time", "data-keep": "later", on: { click: open } },
      icon("clock"),
      "Later",
    ),
  );
  if (kept?.later != null) open();
  return box;
}
