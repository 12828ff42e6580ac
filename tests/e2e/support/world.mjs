// A sandbox for the page tests: the program with its web shell in a home of its own (fake engine
// and tools in the tools folder, a recording systemctl on PATH), a loopback file server, and
// Debian's Chromium driven by playwright-core. Nothing here reaches beyond 127.0.0.1.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (error) {
  throw new Error("playwright-core is missing: run scripts/setup (npm ci in tests/e2e). " + error.message);
}

const here = path.dirname(fileURLToPath(import.meta.url));
export const fakesDir = path.resolve(here, "../../fakes");
const programPath = process.env.KIVO_PROGRAM || path.resolve(here, "../../../build/kivo-video-dizadidoru");
const chromiumPath = process.env.KIVO_CHROMIUM || "/usr/bin/chromium";

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// How long a test waits for a state before it gives up. The state usually comes within a second;
// on a small machine kept busy by other work, starting a program, a browser or a page may take
// tens of seconds. A wait ends as soon as its state is there, so a long deadline costs nothing
// but the time a real failure takes to show.
export const STATE_DEADLINE_MS = 120000;

// Waits for `check` to give a truthy value, polling; fails with `what` at the deadline.
export async function until(check, what, timeoutMs = STATE_DEADLINE_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// Waits until the page's list has drawn every change it has heard of: a burst of events is drawn
// at the next frame, a new filter's first step of cards two frames after its first cards, and many
// new cards a window's worth a frame.
export function listDrawn(page) {
  return until(() => page.evaluate(() => !drawPending && !stepPending), "the list drawn");
}

// Puts a recorder in front of the page's native commands. Every call is kept in window.calls as
// [command, args]; window.fake[command] answers in place of the program; a command named in
// window.hold waits until window.release(command); window.settled counts the answers (and failures)
// each command has had, so a test can wait until the page has taken an answer in. Called again, it
// starts a fresh record.
export async function recordCalls(page) {
  await page.evaluate(() => {
    if (!window.realCall) window.realCall = call;
    window.calls = [];
    window.fake = {};
    window.held = {};
    window.hold = new Set();
    window.settled = {};
    window.release = (name) => {
      for (const go of window.held[name] || []) go();
      window.held[name] = [];
    };
    call = async (command, args) => {
      window.calls.push([command, JSON.parse(JSON.stringify(args ?? {}))]);
      if (window.hold.has(command)) await new Promise((go) => (window.held[command] = [...(window.held[command] || []), go]));
      try {
        return await (Object.hasOwn(window.fake, command) ? window.fake[command](args) : window.realCall(command, args));
      } finally {
        window.settled[command] = (window.settled[command] || 0) + 1;
      }
    };
  });
}

// The arguments of the recorded calls of `command`, oldest first.
export function callsOf(page, command) {
  return page.evaluate((c) => window.calls.filter(([name]) => name === c).map(([, args]) => args), command);
}

// How many answers of `command` the page has had since the record began; the page's own handling
// of an answer has run by the time this reads it.
export function settledOf(page, command) {
  return page.evaluate((c) => window.settled[c] || 0, command);
}

// From here on, the page's events `names` are kept in window.heard as [name, payload], oldest
// first, each once the page's own handler has run ("events-resumed" too: it is the shell's own).
export async function keepHeard(page, names) {
  await page.evaluate(async (events) => {
    window.heard = [];
    for (const name of events) await window.kivo.listen(name, (event) => window.heard.push([name, event.payload]));
  }, names);
}

export function heardOf(page) {
  return page.evaluate(() => window.heard || []);
}

// A notice leaves by itself after 6 s unless it was given a lifetime of its own; on a busy machine
// a test may come to read or press it later than that. Notices shown from here on without a
// lifetime of their own stay until they are pressed, dismissed or pushed out by newer ones.
export async function keepNotices(page) {
  await page.evaluate(() => {
    if (window.shortNotice) return;
    window.shortNotice = toast;
    toast = (text, options = {}) => window.shortNotice(text, { timeout: 10 * 60 * 1000, ...options });
  });
}

function firstLine(child, prefix, timeoutMs = STATE_DEADLINE_MS) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error("no '" + prefix + "' line in time")), timeoutMs);
    lines.on("line", (line) => {
      if (!line.startsWith(prefix)) return;
      clearTimeout(timer);
      resolve(line.slice(prefix.length));
    });
    child.once("exit", (code) => reject(new Error("the program ended early with " + code)));
  });
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = once(child, "exit");
  try {
    process.kill(-child.pid, "SIGKILL"); // its own process group: the engine's children go too
  } catch (_) {
    child.kill("SIGKILL");
  }
  await ended;
}

export class World {
  // options: settings (settings.json object), jobs (jobs.json array, or a function of the world
  // giving it), downloads / probes (fake engine scenarios, see tests/fakes/fake_common.py), channels
  // (channel listings, see tests/fakes/fake_engine_channel.py), tools
  // (false: leave the tools folder empty), realFfmpeg (the system's ffmpeg and ffprobe as tools),
  // makerServer / makerCa (the origin of a stand-in of the maker's server and its certificate
  // authority), path (the PATH the program gets), env (more variables for the program, or a
  // function of the world giving them), before (a function of the world run once its data folder
  // exists, before the program starts).
  static async start(options = {}) {
    const world = new World();
    try {
      await world.#start(options);
    } catch (error) {
      await world.close();
      throw error;
    }
    return world;
  }

  async #start(options) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-page-"));
    this.server = spawn("python3", [path.join(fakesDir, "file_server.py")], { stdio: ["ignore", "pipe", "inherit"] });
    const port = await new Promise((resolve, reject) => {
      readline.createInterface({ input: this.server.stdout }).once("line", resolve);
      this.server.once("exit", () => reject(new Error("the file server did not start")));
    });
    this.files = "http://127.0.0.1:" + port.trim();

    this.data = path.join(this.home, ".local/share/net.kivo.dizadidoru");
    this.downloads = path.join(this.home, "Downloads/KIVO Video Dizadidoru");
    const bin = path.join(this.data, "bin");
    fs.mkdirSync(bin, { recursive: true });
    if (options.tools !== false) {
      fs.symlinkSync(path.join(fakesDir, "fake_engine.py"), path.join(bin, "yt-dlp"));
      // The converter's tests run the system's ffmpeg; everything else gets a program that does nothing.
      for (const name of ["ffmpeg", "ffprobe"]) fs.symlinkSync(options.realFfmpeg ? "/usr/bin/" + name : "/bin/true", path.join(bin, name));
      fs.symlinkSync("/bin/true", path.join(bin, "deno"));
    }
    const settings = { autostartInitialized: true, turbo: false, ...(options.settings || {}) };
    fs.writeFileSync(path.join(this.data, "settings.json"), JSON.stringify(settings));
    if (options.before) options.before(this);
    const jobs = typeof options.jobs === "function" ? options.jobs(this) : options.jobs;
    if (jobs) fs.writeFileSync(path.join(this.data, "jobs.json"), JSON.stringify(jobs));

    // The power actions run systemctl: a stand-in records them.
    const fakeBin = path.join(this.home, "fake-bin");
    fs.mkdirSync(fakeBin);
    this.systemctlLog = path.join(this.home, "systemctl.log");
    fs.writeFileSync(path.join(fakeBin, "systemctl"), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.systemctlLog}'\n`, { mode: 0o755 });

    this.gates = path.join(this.home, "gates");
    fs.mkdirSync(this.gates);
    const downloads = path.join(this.home, "downloads.json");
    const probes = path.join(this.home, "probes.json");
    this.setDownloads(options.downloads || { default: [] });
    this.setProbes(options.probes || { default: [] });
    this.setChannels(options.channels || {});

    this.env = {
      PATH: fakeBin + ":" + (options.path ?? "/usr/bin:/bin"),
      HOME: this.home,
      XDG_DATA_HOME: path.join(this.home, ".local/share"),
      XDG_CONFIG_HOME: path.join(this.home, ".config"),
      XDG_CACHE_HOME: path.join(this.home, ".cache"),
      XDG_RUNTIME_DIR: path.join(this.home, "run"),
      LANG: "C.UTF-8",
      KIVO_BRIDGE_PORTS: process.env.KIVO_BRIDGE_PORTS || "none", // the extension's ports stay free
      // The maker's server: a test's stand-in, else a loopback port where nothing listens.
      KIVO_MAKER_SERVER: options.makerServer || "https://127.0.0.1:1",
      ...(options.makerCa ? { KIVO_MAKER_CA: options.makerCa } : {}),
      KIVO_FAKE_SCENARIO: downloads,
      KIVO_FAKE_PROBE_SCENARIO: probes,
      KIVO_FAKE_CHANNELS: path.join(this.home, "channels.json"),
      KIVO_FAKE_LOG: path.join(this.home, "engine.log"),
      ...(typeof options.env === "function" ? options.env(this) : options.env),
    };
    this.program = spawn(programPath, ["--web-shell"], { detached: true, stdio: ["ignore", "pipe", "inherit"], env: this.env });
    this.url = await firstLine(this.program, "web shell: ");
    this.base = this.url.slice(0, this.url.indexOf("/?token="));
    this.token = this.url.slice(this.url.indexOf("/?token=") + 8);

    this.browser = await chromium.launch({ executablePath: chromiumPath, args: CHROMIUM_ARGS, headless: true });
  }

  // What the fake engine does for a download, and answers to a probe, picked by link (see
  // tests/fakes/fake_common.py); read by every run of the engine.
  setDownloads(scenario) {
    fs.writeFileSync(path.join(this.home, "downloads.json"), JSON.stringify(scenario));
  }

  setProbes(scenario) {
    this.probes = scenario;
    fs.writeFileSync(path.join(this.home, "probes.json"), JSON.stringify(scenario));
  }

  // The channels the fake engine lists, by the link it is given; read by every listing.
  setChannels(byLink) {
    fs.writeFileSync(path.join(this.home, "channels.json"), JSON.stringify(byLink));
  }

  // Adds or replaces the answers for some links, keeping the others.
  addProbes(byLink) {
    this.setProbes({ ...this.probes, by_link: { ...(this.probes.by_link || {}), ...byLink } });
  }

  // A fresh page on the program, with the locale and time zone pinned; `beforeLoad`, given the page,
  // runs before it loads (to route its requests, say).
  async open(options = {}) {
    const context = await this.browser.newContext({
      locale: "en-US",
      timezoneId: "Europe/Berlin",
      colorScheme: options.colorScheme || "dark",
      viewport: options.viewport || { width: 1140, height: 760 },
    });
    if (options.clock) await context.clock.install(options.clock);
    // Playwright's own waits (a click waiting for its button, a locator waiting for its element,
    // a navigation) get the same deadline as the tests' waits, not its 30 s.
    context.setDefaultTimeout(STATE_DEADLINE_MS);
    const page = await context.newPage();
    // How many answers of a native command have reached the page, counted from its first load on.
    const answers = {};
    page.answered = (command) => answers[command] || 0;
    page.on("requestfinished", (request) => {
      const command = /\/invoke\/([^/?]+)$/.exec(new URL(request.url()).pathname)?.[1];
      if (command) answers[command] = (answers[command] || 0) + 1;
    });
    page.errors = [];
    page.on("pageerror", (error) => page.errors.push(String(error)));
    page.on("console", (message) => {
      // Chromium asks for a favicon on its own; the page table has none.
      if (message.type() === "error" && !message.location().url.endsWith("/favicon.ico")) page.errors.push(message.text());
    });
    if (options.beforeLoad) await options.beforeLoad(page);
    await page.goto(this.url);
    await page.waitForFunction(() => typeof state === "object" && state.version !== "");
    await keepNotices(page);
    return page;
  }

  // A fresh page (see open) whose first get_state answer, made as soon as the page asks for it,
  // reaches the page only once `meanwhile(page)` has run: what happens meanwhile comes to the page
  // while the answer travels. Later answers pass.
  async openWithStateHeld(meanwhile, options = {}) {
    let asked = false;
    let failure = null;
    const page = await this.open({
      ...options,
      beforeLoad: (page) =>
        page.route(/\/invoke\/get_state$/, async (route) => {
          if (asked) return route.continue();
          asked = true;
          const response = await route.fetch();
          try {
            await meanwhile(page);
          } catch (error) {
            failure = error;
          }
          await route.fulfill({ response });
        }),
    });
    if (failure) {
      await page.context().close();
      throw failure;
    }
    return page;
  }

  // Runs `inGap` while the page's event stream is closed and kept from coming back, then lets it
  // back: the program keeps only the newest eight streams, so eight of the test's own, each taken
  // in, close the page's older one.
  async withStreamClosed(page, inGap) {
    let attempts = 0;
    const refuse = (route) => {
      attempts += 1;
      return route.abort();
    };
    await page.route(/\/events\?/, refuse);
    const streams = [];
    try {
      for (let i = 0; i < 8; i += 1) {
        const controller = new AbortController();
        streams.push(controller);
        const response = await fetch(this.base + "/events?token=" + this.token, { signal: controller.signal });
        if (response.status !== 200) throw new Error("a stream of the test's own: HTTP " + response.status);
      }
      // The page tries to open its stream again: the program has closed it.
      await until(() => attempts > 0, "the page's attempt to open its stream again");
      await inGap();
    } finally {
      streams.forEach((controller) => controller.abort());
      await page.unroute(/\/events\?/, refuse);
    }
  }

  // A native command called as the page would, outside the page.
  async invoke(command, args = {}) {
    const response = await fetch(this.base + "/invoke/" + command, {
      method: "POST",
      headers: { "X-Kivo-Token": this.token, "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const answer = await response.json();
    if (!answer.ok) throw new Error(command + ": " + answer.error);
    return answer.value;
  }

  async shell(route, body) {
    const response = await fetch(this.base + route, {
      method: "POST",
      headers: { "X-Kivo-Token": this.token, "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(route + ": HTTP " + response.status);
  }

  // A second start of the program with these arguments: it hands them to the running one and ends.
  async startAgain(args) {
    const child = spawn(programPath, args, { stdio: ["ignore", "ignore", "inherit"], env: this.env });
    const [code] = await once(child, "exit");
    if (code !== 0) throw new Error("the second start ended with " + code);
  }

  // A hand-over as the browser extension sends it (the body of the bridge's POST /add).
  async handOver(body) {
    await this.shell("/shell/handover", body);
  }

  // Ends the program (and its children) while the rest of the sandbox stays.
  async stopProgram() {
    await stop(this.program);
  }

  // The stand-ins' call log.
  async log() {
    const response = await fetch(this.base + "/shell/log", { headers: { "X-Kivo-Token": this.token } });
    return response.json();
  }

  async routes(list) {
    await fetch(this.files + "/__routes", { method: "POST", body: JSON.stringify(list) });
  }

  // Lets a fake download that waits on this gate go on.
  openGate(name) {
    fs.writeFileSync(path.join(this.gates, name), "");
  }

  gate(name) {
    return path.join(this.gates, name);
  }

  systemctlCalls() {
    return fs.existsSync(this.systemctlLog) ? fs.readFileSync(this.systemctlLog, "utf8").trim().split("\n").filter(Boolean) : [];
  }

  async close() {
    if (this.browser) await this.browser.close().catch(() => {});
    await stop(this.program);
    await stop(this.server);
    if (this.home) fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// A job as jobs.json keeps it: a finished video unless `fields` say otherwise.
export function storedJob(id, fields = {}) {
  return {
    id,
    url: "https://www.youtube.com/watch?v=" + id,
    title: "",
    thumbnail: "",
    site: "Youtube",
    duration: 0,
    kind: "video",
    quality: "1080",
    format: "mp4",
    playlist: "",
    status: "done",
    stage: "",
    progress: 0,
    downloaded: 0,
    total: 0,
    speed: 0,
    eta: -1,
    file: "",
    error: "",
    created: Date.now() - 3600000,
    finished: 0,
    fileName: "",
    section: "",
    startAt: 0,
    ...fields,
  };
}

// The engine's answer to a probe ("-J"): one JSON line, or an error line and a failing exit.
export function probeAnswer(info) {
  return [{ out: JSON.stringify(info) }];
}

export function probeError(line) {
  return [{ err: line }, { exit: 1 }];
}
