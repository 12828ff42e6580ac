// Measurements only (KIVO_REPORT_LOAD): puts the page's performance marks and measures on the
// console, which WebKit then writes to the program's standard error, with each mark's time as
// milliseconds since the epoch. Once the list is drawn, with "@ROUNDS@" above zero, it also times that many rounds of
// get_state through the window's bridge (and counts the jobs its answer brought), the command the
// page sends right after it (take_pending), and the same command alone. The player's media element
// reports what the web view made of its file: its metadata, the start of play, each whole second
// played, a pause or a wait for data, a seek, a new load, its end, and a failure (an error, or the
// player's failure view).
// With "@ADD@" above zero, once the list is drawn, the page sends one add of that many jobs (a long
// playlist, each scheduled a year ahead) and reports when it shows them all, the longest a timer
// of the page waited meanwhile and the slowest round trip of a command; it then loads again and
// reports when it shows the same list afresh.
(() => {
  "use strict";
  const rounds = Number("@ROUNDS@") || 0;
  const adding = Number("@ADD@") || 0;
  const pause = () => new Promise((resolve) => setTimeout(resolve, 150));
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)].toFixed(1);
  const timeBridge = async () => {
    const invoke = window.kivo.invoke;
    const state = [];
    const after = [];
    const alone = [];
    let jobs = 0;
    for (let i = 0; i < rounds; i += 1) {
      await pause();
      let start = performance.now();
      await invoke("take_pending");
      alone.push(performance.now() - start);
      await pause();
      start = performance.now();
      const answer = await invoke("get_state");
      const answered = performance.now();
      jobs = answer.jobs.length;
      await invoke("take_pending");
      state.push(answered - start);
      after.push(performance.now() - answered);
    }
    console.log(
      `kivo-report: bridge get_state ${median(state)} ms (${jobs} jobs), take_pending right after it ${median(after)} ms, ` +
        `alone ${median(alone)} ms (medians of ${rounds})`,
    );
  };
  // The page's load after the add is told apart by the name of its window, which a load keeps.
  const ADDED = "kivo-report-added";
  const timeAdd = async () => {
    const invoke = window.kivo.invoke;
    const count = () => document.getElementById("c-all").textContent;
    const total = String(Number(count()) + adding);
    const startAt = Date.now() + 365 * 24 * 3600 * 1000;
    const items = Array.from({ length: adding }, (_, i) => ({
      url: "http://127.0.0.1:9/watch?v=" + String(i).padStart(11, "0"),
      title: "Video " + (i + 1) + " of a long playlist",
      playlist: "A long playlist",
      site: "Youtube",
      duration: 60 + (i % 600),
      kind: "video",
      quality: "1080",
      format: "mp4",
      startAt,
    }));
    const start = performance.now();
    const added = invoke("add_downloads", { items }).then(() => performance.now() - start);
    let shown = 0;
    let timerWait = 0;
    const tick = (due) => {
      if (shown) return;
      timerWait = Math.max(timerWait, performance.now() - due);
      const next = performance.now() + 20;
      setTimeout(() => tick(next), 20);
    };
    tick(performance.now());
    // Round trips of a command, one after another, while the jobs come in.
    const trips = (async () => {
      let count = 0;
      let slowest = 0;
      while (!shown) {
        const sent = performance.now();
        await invoke("take_pending");
        slowest = Math.max(slowest, performance.now() - sent);
        count += 1;
      }
      return { count, slowest };
    })();
    await new Promise((resolve) => {
      const check = () => {
        const first = document.querySelector("#list .card");
        if (count() === total && first && first.parts && first.parts.job.url === items[0].url) {
          shown = performance.now() - start;
          resolve();
        } else {
          requestAnimationFrame(check);
        }
      };
      requestAnimationFrame(check);
    });
    const { count: tripCount, slowest } = await trips;
    const answered = await added;
    console.log(
      `kivo-report: add of ${adding} jobs shown after ${shown.toFixed(0)} ms (answered after ${answered.toFixed(0)} ms), ` +
        `a timer waited at most ${timerWait.toFixed(0)} ms, the slowest of ${tripCount} round trips ${slowest.toFixed(0)} ms`,
    );
    window.name = ADDED;
    location.reload();
  };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      if (entry.entryType === "mark") {
        console.log(`kivo-report: mark ${entry.name} at ${(performance.timeOrigin + entry.startTime).toFixed(1)}`);
        if (entry.name === "list drawn" && rounds > 0) timeBridge().catch((error) => console.log("kivo-report: " + error));
        if (entry.name === "list drawn" && adding > 0) {
          if (window.name !== ADDED) timeAdd().catch((error) => console.log("kivo-report: " + error));
          else console.log(`kivo-report: the list loaded afresh, drawn ${entry.startTime.toFixed(0)} ms after the page's start`);
        }
      } else {
        console.log(`kivo-report: measure ${entry.name} ${entry.duration.toFixed(1)} ms`);
      }
    }
  }).observe({ entryTypes: ["mark", "measure"] });

  // Media events do not bubble: they are caught on their way down. The file is named by the last
  // part of the path in its address.
  const fileOf = (media) => {
    const path = new URL(media.currentSrc || media.src, location.href).searchParams.get("path") || "";
    return path.split("/").pop();
  };
  const seconds = new WeakMap();
  const report = (media, what) =>
    console.log(
      `kivo-report: media ${what} ${media.localName} "${fileOf(media)}" at ${media.currentTime.toFixed(2)} s ` +
        `(${media.videoWidth || 0}x${media.videoHeight || 0})`,
    );
  document.addEventListener("loadedmetadata", (event) => report(event.target, "metadata"), true);
  document.addEventListener("playing", (event) => report(event.target, "playing"), true);
  document.addEventListener("ended", (event) => report(event.target, "ended"), true);
  // What stops the time running on (a pause, a wait for data), each start of a load, and the end
  // of a seek, after which the whole seconds are counted again from where it went.
  for (const what of ["pause", "waiting", "stalled", "loadstart", "seeked"])
    document.addEventListener(what, (event) => report(event.target, what), true);
  document.addEventListener("seeked", (event) => seconds.delete(event.target), true);
  document.addEventListener(
    "error",
    (event) => {
      const media = event.target;
      if (!(media instanceof HTMLMediaElement)) return;
      report(media, `error ${media.error ? media.error.code + " " + media.error.message : "?"}`);
    },
    true,
  );
  // The player's failure view, once it replaces the media.
  document.addEventListener("DOMContentLoaded", () => {
    const body = document.getElementById("playBody");
    if (!body) return;
    new MutationObserver(() => {
      if (body.querySelector(".play-err")) console.log("kivo-report: media failure view");
    }).observe(body, { childList: true });
  });
  document.addEventListener(
    "timeupdate",
    (event) => {
      const media = event.target;
      const whole = Math.floor(media.currentTime);
      if (whole <= (seconds.get(media) ?? 0)) return;
      seconds.set(media, whole);
      report(media, "time");
    },
    true,
  );
})();
