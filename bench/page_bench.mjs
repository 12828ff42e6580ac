// The page with 2,000 jobs, in Debian's Chromium against the web shell with the fake engine:
//   1. from the get_state answer to the list drawn (the first frame that shows the list's first
//      cards), and the same counted from the request;
//   2. main-thread time per "job" event while 8 downloads report progress (Chromium's own task
//      time over the whole run, divided by the events received), the page's own handling of
//      one event (storing the job and drawing its card), and how many frames the events fell into;
//      beside it the floor: the same events drawn by a bare page, one line of text per job;
//   3. main-thread time per key typed in the link bar, painting included, against a bare input
//      added to the same page.
// Usage (after scripts/build and scripts/setup): node bench/page_bench.mjs
// Prints figures; asserts nothing.
import { World } from "../tests/e2e/support/world.mjs";

const JOBS = 2000;
const RELOADS = 5;
const RUNNERS = 8;
const PROGRESS_ROUNDS = 3;
const STATUSES = ["done", "done", "done", "paused", "error", "canceled"];
const KINDS = ["video", "audio", "file", "video"];

function storedJobs() {
  const now = Date.now();
  return Array.from({ length: JOBS }, (_, i) => {
    const status = STATUSES[i % STATUSES.length];
    const kind = KINDS[i % KINDS.length];
    return {
      id: "bench" + String(i).padStart(5, "0"),
      url: "http://127.0.0.1:9/watch/" + i,
      title: "A recorded video number " + i + " with a title of ordinary length",
      thumbnail: "",
      site: i % 2 ? "Youtube" : "Generic",
      duration: 60 + (i % 3000),
      kind,
      quality: "1080",
      format: kind === "audio" ? "mp3" : kind === "file" ? "zip" : "mp4",
      playlist: i % 7 ? "" : "A playlist",
      status,
      stage: "",
      progress: status === "done" ? 100 : 37.5,
      downloaded: 12345678,
      total: 45678901,
      speed: 0,
      eta: -1,
      file: "",
      error: status === "error" ? "HTTP Error 403: Forbidden" : "",
      created: now - (JOBS - i) * 60000,
      finished: status === "done" ? now - (JOBS - i) * 30000 : 0,
      fileName: kind === "file" ? "archive-" + i + ".zip" : "",
      section: i % 11 ? "" : "80.000-165.000",
      startAt: 0,
    };
  });
}

// Each runner reports progress for about 6 seconds, then finishes.
function progressScenario() {
  const steps = [{ out: "[qtltitle] Runner" }, { out: "[qtlfmt] 18|100000000" }];
  for (let k = 1; k <= 80; k += 1) {
    steps.push({ out: `[qtl] downloading|${k * 1000000}|100000000|NA|${2000000 + k * 1000}|${80 - k}` });
    steps.push({ sleep: 0.075 });
  }
  return steps;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Chromium's running totals of main-thread time, in seconds.
async function mainThread(session) {
  const { metrics } = await session.send("Performance.getMetrics");
  const value = (name) => metrics.find((m) => m.name === name).value;
  return { task: value("TaskDuration"), script: value("ScriptDuration"), layout: value("LayoutDuration"), style: value("RecalcStyleDuration") };
}

const world = await World.start({
  jobs: storedJobs(),
  settings: { maxConcurrent: RUNNERS },
  downloads: { default: progressScenario() },
});
try {
  const page = await world.open();
  await page.addInitScript(
    ({ jobs }) => {
      window.bench = {};
      const json = Response.prototype.json;
      Response.prototype.json = async function () {
        const value = await json.call(this);
        if (this.url.endsWith("/invoke/get_state")) window.bench.answered = performance.now();
        return value;
      };
      const fetchFn = window.fetch;
      window.fetch = (url, init) => {
        if (String(url).endsWith("/invoke/get_state")) window.bench.asked = performance.now();
        return fetchFn(url, init);
      };
      const watch = () => {
        // The list's first frame holds the cards the tallest window shows (FIRST_CARDS); the rest of
        // its first step comes two frames later.
        const first = typeof FIRST_CARDS === "number" ? Math.min(jobs, FIRST_CARDS) : jobs;
        if (document.querySelectorAll("#list .card").length >= first) window.bench.drawn = performance.now();
        else requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    },
    { jobs: JOBS },
  );

  const fromAnswer = [];
  const fromRequest = [];
  for (let i = 0; i < RELOADS; i += 1) {
    await page.reload();
    await page.waitForFunction(() => window.bench && window.bench.drawn, null, { timeout: 60000 });
    const b = await page.evaluate(() => window.bench);
    fromAnswer.push(b.drawn - b.answered);
    fromRequest.push(b.drawn - b.asked);
  }
  console.log(`list of ${JOBS} jobs (its first cards) drawn after the get_state answer: median ${median(fromAnswer).toFixed(1)} ms ` +
    `(runs: ${fromAnswer.map((v) => v.toFixed(0)).join(", ")}); counted from the request: ${median(fromRequest).toFixed(1)} ms`);

  const session = await page.context().newCDPSession(page);
  await session.send("Performance.enable");

  // Progress events of 8 downloads at once, measured before the keys below: once the page has been
  // clicked and typed into, Chromium spends about 3 ms more on every later event, on a bare page
  // too. In rounds of 8 new downloads each: the page's own drawing, then the floor, the same events
  // drawn by a bare page (the program's page hidden; each event writes its job's numbers into one
  // line of text), which is what any drawing of these events costs in this browser.
  // The web view draws whatever changed before a frame in that one frame: the events that arrive
  // between two frames share it, and the count of such frames says how much drawing the changed
  // cards once per frame could save.
  await page.evaluate(() => {
    const draw = renderOne;
    const lines = new Map();
    let waiting = false;
    // Writes one line of text per job into a plain block, the floor's whole drawing.
    const bare = (job) => {
      let line = lines.get(job.id);
      if (!line) {
        line = document.createElement("div");
        document.getElementById("benchFloor").append(line);
        lines.set(job.id, line);
      }
      line.textContent = `${job.title} ${job.status} ${job.progress}% ${job.downloaded}/${job.total} ${job.speed} B/s ${job.eta} s`;
    };
    window.bench.round = (floor) => {
      window.bench.events = 0;
      window.bench.handling = 0;
      window.bench.frames = 0;
      window.bench.floor = floor;
      if (!document.getElementById("benchFloor")) {
        document.body.append(Object.assign(document.createElement("div"), { id: "benchFloor" }));
        document.head.append(Object.assign(document.createElement("style"), { id: "benchHide" }));
      }
      document.getElementById("benchHide").textContent = floor ? "body > :not(#benchFloor) { display: none !important; }" : "#benchFloor { display: none; }";
    };
    renderOne = (job) => {
      const start = performance.now();
      (window.bench.floor ? bare : draw)(job);
      window.bench.handling += performance.now() - start;
      window.bench.events += 1;
      if (!waiting) {
        waiting = true;
        window.bench.frames += 1;
        requestAnimationFrame(() => (waiting = false));
      }
    };
  });
  // PAGE_BENCH_TRACE=1 adds where the main thread's time went in the page's first round
  // (Chromium's timeline events).
  const tracing = process.env.PAGE_BENCH_TRACE === "1";
  const traceEvents = [];
  let downloads = 0;
  const round = async (floor, trace) => {
    await page.evaluate((f) => window.bench.round(f), floor);
    await page.waitForTimeout(500);
    if (trace) {
      session.on("Tracing.dataCollected", ({ value }) => traceEvents.push(...value));
      await session.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
    }
    const before = await mainThread(session);
    const items = Array.from({ length: RUNNERS }, () => ({
      url: "http://127.0.0.1:9/run/" + (downloads += 1),
      kind: "video",
      quality: "1080",
      format: "mp4",
    }));
    await world.invoke("add_downloads", { items });
    await page.waitForFunction(
      (urls) => [...state.jobs.values()].filter((j) => urls.includes(j.url) && j.status !== "queued" && j.status !== "running").length === urls.length,
      items.map((item) => item.url),
      { timeout: 60000, polling: 250 },
    );
    const after = await mainThread(session);
    if (trace) {
      const done = new Promise((resolve) => session.once("Tracing.tracingComplete", resolve));
      await session.send("Tracing.end");
      await done;
    }
    const b = await page.evaluate(() => window.bench);
    const per = (key) => ((after[key] - before[key]) * 1000) / b.events;
    return { task: per("task"), script: per("script"), style: per("style"), layout: per("layout"), handling: b.handling / b.events, events: b.events, frames: b.frames };
  };
  const pageRounds = [];
  const floorRounds = [];
  for (let i = 0; i < PROGRESS_ROUNDS; i += 1) {
    pageRounds.push(await round(false, tracing && i === 0));
    floorRounds.push(await round(true, false));
  }
  await page.evaluate(() => window.bench.round(false));
  if (tracing) {
    const main = traceEvents.find((e) => e.name === "thread_name" && e.args.name === "CrRendererMain");
    const totals = new Map();
    for (const e of traceEvents) {
      if (!main || e.pid !== main.pid || e.tid !== main.tid || e.ph !== "X" || !e.dur) continue;
      totals.set(e.name, (totals.get(e.name) || 0) + e.dur / 1000);
    }
    const top = [...totals].sort((x, y) => y[1] - x[1]).slice(0, Number(process.env.PAGE_BENCH_TRACE_TOP || 14));
    console.log("main thread, ms over the page's first round: " + top.map(([name, ms]) => `${name} ${ms.toFixed(0)}`).join(", "));
  }
  // The round with the median main-thread time stands for the page, and likewise for the floor.
  const middle = (rounds) => [...rounds].sort((x, y) => x.task - y.task)[Math.floor(rounds.length / 2)];
  const p = middle(pageRounds);
  const f = middle(floorRounds);
  console.log(`${p.events} "job" events from ${RUNNERS} downloads: main-thread time ${p.task.toFixed(2)} ms per event ` +
    `(rounds: ${pageRounds.map((r) => r.task.toFixed(1)).join(", ")}; script ${p.script.toFixed(2)}, style ${p.style.toFixed(2)}, ` +
    `layout ${p.layout.toFixed(2)}; all of Chromium's tasks, the bench's polling included); the page's own handling ` +
    `${p.handling.toFixed(2)} ms per event (aim: at most 5 ms per event in all); the events fell into ${p.frames} frames`);
  console.log(`the same events drawn by a bare page (one line of text per job): ${f.task.toFixed(2)} ms per event ` +
    `(rounds: ${floorRounds.map((r) => r.task.toFixed(1)).join(", ")}; ${f.frames} frames); the page's cards cost ` +
    `${(p.task - f.task).toFixed(2)} ms per event above it`);
  // Keys typed into the link bar and into a bare input on the same page, the list drawn behind.
  const KEYS = "http://127.0.0.1:9/watch?v=abcdefghij";
  const typing = async (selector) => {
    await page.click(selector);
    await page.waitForTimeout(300);
    const start = await mainThread(session);
    await page.keyboard.type(KEYS, { delay: 50 });
    await page.waitForTimeout(200);
    const end = await mainThread(session);
    await page.fill(selector, "");
    return ((end.task - start.task) * 1000) / KEYS.length;
  };
  await page.evaluate(() => {
    const bare = document.createElement("input");
    bare.id = "benchBare";
    bare.style.cssText = "position:fixed;left:4px;top:4px;z-index:100;width:300px";
    document.body.append(bare);
  });
  const barKeys = [];
  const bareKeys = [];
  for (let i = 0; i < 3; i += 1) {
    barKeys.push(await typing("#urlInput"));
    bareKeys.push(await typing("#benchBare"));
  }
  await page.evaluate(() => document.getElementById("benchBare").remove());
  const bar = median(barKeys);
  const bare = median(bareKeys);
  console.log(`a key typed in the link bar: main-thread time ${bar.toFixed(2)} ms per key, a bare input on the same page ` +
    `${bare.toFixed(2)} ms (${(bar / bare).toFixed(2)}x; aim: at most 2x)`);

} finally {
  await world.close();
}
