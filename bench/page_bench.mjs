// The page in Debian's Chromium against the web shell with the fake engine.
// With 2,000 jobs:
//   1. from the get_state answer to the list drawn (the first frame that shows the list's first
//      cards), and the same counted from the request;
//   2. main-thread time per "job" event while 8 downloads report progress (Chromium's own task
//      time over the whole run, divided by the events received), the page's own handling of
//      the events (storing each job, drawing the changed cards once a frame), and how many frames
//      the events fell into; beside it the floor: the same events drawn by a bare page, one line of
//      text per job;
//   3. main-thread time per key typed in the link bar, painting included, against a bare input
//      added to the same page.
// One large add (30,000 jobs, PAGE_BENCH_ADD to change), into a page open on an empty list:
//   4. from the add sent until the page shows it all, beside a fresh load of the same list until it
//      shows it; meanwhile the longest task of the page's main thread and the slowest round trip
//      into the page; the same with the page's own get_state asked while the jobs come in; beside
//      it the floor, a bare page taking in the same add's events. Each add in a program of its own.
// Usage (after scripts/build and scripts/setup): node bench/page_bench.mjs [list | add]
// (the first three, or the large add alone). Prints figures; asserts nothing.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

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

async function listBench() {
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
    // The page draws the events that arrive between two frames once, in the next frame: its own
    // handling is the noting of each event plus that drawing, and the count of such frames says how
    // many drawings the events took.
    await page.evaluate(() => {
      const draw = renderOne;
      const drawFrame = drawChanges;
      drawChanges = () => {
        const start = performance.now();
        drawFrame();
        window.bench.handling += performance.now() - start;
      };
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
}

const ADD = Number(process.env.PAGE_BENCH_ADD) || 30000;
const LOADS = 3;

// Chromium driven through its own DevTools pipe, asked for nothing but navigation, scripts and the
// console. playwright-core records every message of a page's event stream for its network events:
// on the 30,000 messages of a large add that recording alone kept the page's main thread busier
// than the page's own work, and a bare page's taking in of the same stream three times slower.
class BarePage {
  static async open() {
    const page = new BarePage();
    page.profile = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-bench-chromium-"));
    page.browser = spawn(
      process.env.KIVO_CHROMIUM || "/usr/bin/chromium",
      ["--headless=new", "--remote-debugging-pipe", "--user-data-dir=" + page.profile, "--window-size=1140,760",
        "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--no-first-run", "about:blank"],
      { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
    );
    page.next = 0;
    page.waiting = new Map();
    page.errors = [];
    let pending = "";
    page.browser.stdio[4].on("data", (chunk) => {
      pending += chunk.toString("utf8");
      for (let end = pending.indexOf("\0"); end >= 0; end = pending.indexOf("\0")) {
        page.receive(JSON.parse(pending.slice(0, end)));
        pending = pending.slice(end + 1);
      }
    });
    const { targetId } = await page.send("Target.createTarget", { url: "about:blank" });
    page.session = (await page.send("Target.attachToTarget", { targetId, flatten: true })).sessionId;
    await page.send("Page.enable", {}, page.session);
    await page.send("Log.enable", {}, page.session);
    await page.send("Runtime.enable", {}, page.session);
    return page;
  }

  receive(message) {
    const call = this.waiting.get(message.id);
    if (call) {
      this.waiting.delete(message.id);
      if (message.error) call.reject(new Error(message.error.message));
      else call.resolve(message.result);
    } else if (message.method === "Log.entryAdded" && message.params.entry.level === "error") {
      // Chromium asks for a favicon on its own; the page table has none.
      if (!String(message.params.entry.url).endsWith("/favicon.ico")) this.errors.push(message.params.entry.text);
    } else if (message.method === "Runtime.exceptionThrown") {
      this.errors.push(message.params.exceptionDetails.exception?.description || message.params.exceptionDetails.text);
    }
  }

  send(method, params = {}, sessionId) {
    return new Promise((resolve, reject) => {
      const id = (this.next += 1);
      this.waiting.set(id, { resolve, reject });
      this.browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + "\0");
    });
  }

  // The value of `fn` called with `arg` in the page.
  async evaluate(fn, arg) {
    const { result, exceptionDetails } = await this.send(
      "Runtime.evaluate",
      { expression: `(${fn})(${JSON.stringify(arg)})`, awaitPromise: true, returnByValue: true },
      this.session,
    );
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description || exceptionDetails.text);
    return result.value;
  }

  // Waits for `fn` to give a truthy value; also gives the slowest of its round trips.
  async until(fn, arg, what) {
    const deadline = Date.now() + 600000;
    let slowest = 0;
    let trips = 0;
    for (;;) {
      const start = Date.now();
      const value = await this.evaluate(fn, arg);
      slowest = Math.max(slowest, Date.now() - start);
      trips += 1;
      if (value) return { value, slowest, trips };
      if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  async goto(url) {
    await this.send("Page.navigate", { url }, this.session);
  }

  async everyLoad(fn, arg) {
    await this.send("Page.addScriptToEvaluateOnNewDocument", { source: `(${fn})(${JSON.stringify(arg)})` }, this.session);
  }

  // Chromium asked to close ends its helper processes too, which a kill would leave writing into
  // the profile for a while; killed only when it does not end in time.
  async close() {
    if (this.browser.exitCode === null && this.browser.signalCode === null) {
      const ended = new Promise((resolve) => this.browser.once("exit", resolve));
      this.send("Browser.close").catch(() => {});
      const timer = setTimeout(() => this.browser.kill("SIGKILL"), 10000);
      await ended;
      clearTimeout(timer);
    }
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
}

// The same add's events taken in by a bare page on the program's origin: an event stream that
// parses each job and keeps it, which is what any page that shows them has to do in this browser.
// Gives when the first and the last came (Date.now()) and the longest task meanwhile.
async function bareIntake(items) {
  const world = await World.start({ jobs: [] });
  let page;
  try {
    page = await BarePage.open();
    await page.goto(world.base + "/app.css");
    await page.until(() => document.readyState === "complete", null, "the bare page");
    await page.evaluate(
      ({ token }) =>
        new Promise((resolve) => {
          const bare = (window.bare = { jobs: new Map(), first: 0, last: 0, longest: 0 });
          new PerformanceObserver((list) => {
            for (const entry of list.getEntries()) bare.longest = Math.max(bare.longest, entry.duration);
          }).observe({ type: "longtask" });
          const source = new EventSource("/events?token=" + encodeURIComponent(token));
          source.addEventListener("job", (message) => {
            const job = JSON.parse(message.data);
            bare.jobs.set(job.id, job);
            bare.last = Date.now();
            if (!bare.first) bare.first = bare.last;
          });
          source.addEventListener("open", () => resolve(), { once: true });
        }),
      { token: world.token },
    );
    const sent = Date.now();
    await world.invoke("add_downloads", { items });
    const { value } = await page.until(
      (total) => window.bare.jobs.size >= total && { first: window.bare.first, last: window.bare.last, longest: window.bare.longest },
      items.length,
      "the bare page's events",
    );
    return { first: value.first - sent, last: value.last - sent, longest: value.longest };
  } finally {
    try {
      await page?.close();
    } finally {
      await world.close();
    }
  }
}

// The add as the add dialog sends a long playlist, every job scheduled a year ahead so none starts.
function playlistItems() {
  const startAt = Date.now() + 365 * 24 * 3600 * 1000;
  return Array.from({ length: ADD }, (_, i) => ({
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
}

// Watches, from the page's first script on, for the list showing `total` jobs: the side bar counts
// them all and the list's first card is the job of `firstUrl`. Keeps the time it first does and
// the time the first job came (Date.now()), the longest task of the main thread from
// `window.addBench.from` on, and with `askState`, once the first job has come, asks get_state as
// the page does and keeps how that went.
function watchList({ total, firstUrl, askState }) {
  const bench = (window.addBench = { from: 0, longest: 0, came: 0, shown: 0, asked: null });
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries())
      if (entry.startTime >= bench.from && entry.duration > bench.longest) bench.longest = entry.duration;
  }).observe({ type: "longtask", buffered: true });
  const check = () => {
    if (!bench.came && typeof state === "object" && state.jobs.size > 0) bench.came = Date.now();
    if (askState && !bench.asked && bench.came) {
      const start = performance.now();
      bench.asked = { pending: true };
      call("get_state").then(
        (value) => (bench.asked = { ms: performance.now() - start, jobs: value.jobs.length }),
        (error) => (bench.asked = { ms: performance.now() - start, error: String(error) }),
      );
    }
    const first = document.querySelector("#list .card");
    const all = document.getElementById("c-all");
    if (all && all.textContent === String(total) && first && first.parts && first.parts.job.url === firstUrl) bench.shown = Date.now();
    else requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
}

// One add of `items` into a page open on an empty list, in a program of its own; with `askState`
// the page asks get_state once the first jobs have come. Then `loads` fresh loads of the same list.
async function pageAdd(items, { askState, loads }) {
  const world = await World.start({ jobs: [] });
  let page;
  try {
    page = await BarePage.open();
    const watched = { total: items.length, firstUrl: items[0].url };
    await page.goto(world.url);
    await page.until(() => typeof state === "object" && state.version !== "", null, "the page");
    await page.evaluate(watchList, { ...watched, askState });
    await page.evaluate(() => (window.addBench.from = performance.now()));

    const sent = Date.now();
    let answered = 0;
    const adding = world.invoke("add_downloads", { items }).then(() => (answered = Date.now()));
    // Round trips into the page while it takes the jobs in.
    const { slowest, trips } = await page.until(() => window.addBench.shown, null, "the add shown");
    await adding;
    if (askState) await page.until(() => window.addBench.asked && !window.addBench.asked.pending, null, "the page's get_state");
    const added = await page.evaluate(() => window.addBench);
    const figures = {
      shown: added.shown - sent,
      answered: answered - sent,
      came: added.came - sent,
      longest: added.longest,
      slowest,
      trips,
      asked: added.asked,
      loads: [],
      loadTasks: [],
    };
    // The same list loaded afresh, from the start of the page's load until it shows the list.
    if (loads > 0) await page.everyLoad(watchList, { ...watched, askState: false });
    for (let i = 0; i < loads; i += 1) {
      await page.goto(world.url);
      const { value } = await page.until(
        () => window.addBench && window.addBench.shown && { ms: window.addBench.shown - performance.timeOrigin, longest: window.addBench.longest },
        null,
        "the list loaded afresh",
      );
      figures.loads.push(value.ms);
      figures.loadTasks.push(value.longest);
    }
    figures.errors = page.errors;
    return figures;
  } finally {
    try {
      await page?.close();
    } finally {
      await world.close();
    }
  }
}

async function addBench() {
  const items = playlistItems();
  const plain = await pageAdd(items, { askState: false, loads: LOADS });
  // The page's own get_state while the jobs come is a second answer of the whole list the program
  // writes meanwhile: timed apart.
  const asking = await pageAdd(items, { askState: true, loads: 0 });
  const bare = await bareIntake(items);
  const fresh = median(plain.loads);
  console.log(`an add of ${ADD} jobs into an empty list: all shown ${plain.shown} ms after it was sent (its answer came after ` +
    `${plain.answered} ms, its first job ${plain.came} ms); a fresh load of the same list shows it after ${fresh.toFixed(0)} ms ` +
    `(median of ${plain.loads.map((v) => v.toFixed(0)).join(", ")}): ${(plain.shown / fresh).toFixed(2)}x (aim: at most about 3x)`);
  console.log(`  while the add came in: the longest main-thread task ${plain.longest.toFixed(0)} ms (a fresh load's: ` +
    `${median(plain.loadTasks).toFixed(0)} ms), the slowest of ${plain.trips} round trips into the page ${plain.slowest} ms`);
  const asked = asking.asked.error ? `failed after ${asking.asked.ms.toFixed(0)} ms: ${asking.asked.error}` :
    `was answered in ${asking.asked.ms.toFixed(0)} ms with ${asking.asked.jobs} jobs`;
  console.log(`  with the page's own get_state asked once the first jobs had come: it ${asked}; all shown ${asking.shown} ms ` +
    `after the add was sent; the longest main-thread task ${asking.longest.toFixed(0)} ms, the slowest of ${asking.trips} ` +
    `round trips into the page ${asking.slowest} ms`);
  console.log(`  the floor, a bare page taking in the same add's events (each parsed and kept): the first came ${bare.first} ms ` +
    `after the add was sent, the last ${bare.last} ms; its longest task ${bare.longest.toFixed(0)} ms`);
  const errors = [...plain.errors, ...asking.errors];
  if (errors.length > 0) console.log(`  the page's errors: ${errors.join("; ")}`);
}

// `list` runs the first three, `add` the large add; without either, all run.
const only = process.argv[2];
if (only !== "add") await listBench();
if (only !== "list") await addBench();
