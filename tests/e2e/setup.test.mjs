// The first-run screen in Chromium: a first start with no tools installs them from a TLS stand-in
// of the maker's server with one row per tool, a failed setup shows its error and "Try again", a
// setup that leaves a needed program missing is no success, and a machine with the distribution's
// programs but no server becomes ready on its own.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, it } from "node:test";

import { World, fakesDir, until } from "./support/world.mjs";

// The stand-in of the maker's server: tests/fakes/file_server.py over TLS, with a certificate
// authority made for this test file alone.
class MakerServer {
  static async start() {
    const server = new MakerServer();
    server.folder = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-maker-"));
    server.child = spawn("python3", [path.join(fakesDir, "file_server.py"), "--tls", server.folder], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    const port = await new Promise((resolve, reject) => {
      readline.createInterface({ input: server.child.stdout }).once("line", resolve);
      server.child.once("exit", () => reject(new Error("the maker's stand-in did not start")));
    });
    server.origin = "https://localhost:" + port.trim();
    server.ca = path.join(server.folder, "ca.pem");
    server.routes = [];
    return server;
  }

  // Builds a package, serves it and gives its manifest entry.
  add(id, version, entries, files, extra = {}, route = {}) {
    const zip = path.join(this.folder, id + "-" + version + ".zip");
    const made = spawnSync("python3", [path.join(fakesDir, "make_zip.py"), zip, JSON.stringify(entries)]);
    assert.equal(made.status, 0, String(made.stderr));
    const bytes = fs.readFileSync(zip);
    const url = "/pkg/" + id + "-" + version + ".zip";
    this.routes.push({ path: url, file: zip, ...route });
    return {
      id,
      version,
      url: this.origin + url,
      sha256: crypto.createHash("sha256").update(bytes).digest("hex"),
      size: bytes.length,
      files,
      ...extra,
    };
  }

  // Serves `manifest` (an object, or a route such as {status: 500}) at /tools/manifest2.json.
  async serve(manifest) {
    const route = manifest.tools ? { body: JSON.stringify(manifest) } : manifest;
    const table = [...this.routes, { path: "/tools/manifest2.json", ...route }];
    await new Promise((resolve, reject) => {
      const request = https.request(this.origin + "/__routes", { method: "POST", ca: fs.readFileSync(this.ca) }, (answer) => {
        answer.resume();
        answer.on("end", resolve);
      });
      request.on("error", reject);
      request.end(JSON.stringify(table));
    });
  }

  close() {
    this.child.kill("SIGKILL");
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

const script = (text) => ({ text: "#!/bin/sh\necho " + text + "\n", mode: 0o755 });

async function rows(page) {
  return page.$$eval("#setupTools .tool-row", (list) =>
    list.map((row) => ({
      label: row.querySelector("b").textContent,
      value: row.querySelector("span").textContent,
      width: row.querySelector(".bar i").style.width,
      done: row.classList.contains("done"),
    })),
  );
}

describe("the first-run screen", () => {
  let maker;
  let world;
  let page;

  before(async () => {
    maker = await MakerServer.start();
  });
  after(async () => {
    if (world) await world.close();
    maker.close();
  });

  it("installs the tools with a row each, shows a failure with Try again, and gives way once ready", async () => {
    // ffmpeg's package comes in paced pieces, the last held back until the test has seen the row
    // count the bytes.
    const gate = path.join(maker.folder, "ffmpeg-gate");
    const ffmpeg = maker.add("ffmpeg", "7.1", [{ name: "ffmpeg-7.1/bin/ffmpeg", size: 400000, mode: 0o755 },
      { name: "ffmpeg-7.1/bin/ffprobe", ...script("ffprobe") }], ["ffmpeg", "ffprobe"], { name: "FFmpeg" },
      { chunked: true, piece: 40000, pace: 0.25, hold: gate });
    const good = maker.add("deno", "2.1", [{ name: "deno", ...script("deno") }], ["deno"]);
    const engine = maker.add("yt-dlp", "2025.02.01", [{ name: "yt-dlp", ...script("2025.02.01") }], ["yt-dlp"],
      { kind: "dir" });
    await maker.serve({ tools: [ffmpeg, { ...good, sha256: "0".repeat(64) }, engine] });

    world = await World.start({ tools: false, path: "", makerServer: maker.origin, makerCa: maker.ca });
    page = await world.open();
    await page.locator("#setup").waitFor();
    assert.equal(await page.locator("#setup h2").textContent(), "Setting up KIVO");

    // While ffmpeg arrives its row shows the bytes so far against the whole.
    await until(async () => /^\d.* \/ \d/.test((await rows(page))[0]?.value ?? ""), "ffmpeg's row with bytes received");
    fs.writeFileSync(gate, "");

    await page.locator("#setupErr").waitFor();
    assert.equal(await page.locator("#setupErr").textContent(),
      "deno failed the security check (checksum mismatch). Please try again.");
    assert.ok(await page.locator("#setupRetry").isVisible());
    // The rows follow the "tools" events, which travel apart from the setup's answer and may come
    // after it.
    await until(async () => (await rows(page))[1]?.value === "Checking…" && (await rows(page))[0].done, "the rows of the failed setup");
    let seen = await rows(page);
    assert.deepEqual(seen.map((r) => [r.label, r.done]), [["FFmpeg 7.1", true], ["deno 2.1", false]]);
    assert.equal(seen[0].value, "Ready");
    assert.equal(seen[0].width, "100%");
    assert.equal(seen[1].value, "Checking…");

    await maker.serve({ tools: [ffmpeg, good, engine] });
    await page.locator("#setupRetry").click();
    await page.locator("#setup").waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => state.ready), true);
    await until(async () => (await rows(page)).length === 3 && (await rows(page)).every((r) => r.done), "every row done");
    seen = await rows(page);
    assert.deepEqual(seen.map((r) => [r.label, r.value, r.done]), [
      ["FFmpeg 7.1", "Ready", true],
      ["deno 2.1", "Ready", true],
      ["yt-dlp 2025.02.01", "Ready", true],
    ]);
    assert.equal((await world.invoke("get_state")).ready, true);
    assert.deepEqual(page.errors, []);
  });

  it("shows each record's values as the row rules say", async () => {
    const shown = await page.evaluate(() => {
      const out = [];
      const show = (p) => {
        onToolProgress({ id: "probe", name: "Probe", version: "1", index: 0, count: 1, ...p });
        const row = setupRows.get("probe");
        out.push([row.value.textContent, row.fill.style.width]);
      };
      show({ phase: "download", received: 0, total: 94371840 });
      show({ phase: "download", received: 5 * 1048576, total: 0 });
      show({ phase: "download", received: 200, total: 100 });
      show({ phase: "install", received: 100, total: 100 });
      return out;
    });
    assert.deepEqual(shown, [
      [" / 90.0 MB", "0%"],
      ["5.0 MB", "0%"],
      ["200 B / 100 B", "100%"],
      ["Installing…", "100%"],
    ]);
  });
});

describe("a setup that leaves a needed program missing", () => {
  let maker;
  let world;

  before(async () => {
    maker = await MakerServer.start();
  });
  after(async () => {
    if (world) await world.close();
    maker.close();
  });

  it("is no success: the error and Try again stay", async () => {
    const engine = maker.add("yt-dlp", "2025.02.01", [{ name: "yt-dlp", ...script("2025.02.01") }], ["yt-dlp"]);
    await maker.serve({ tools: [engine] });
    world = await World.start({ tools: false, path: "", makerServer: maker.origin, makerCa: maker.ca });
    const page = await world.open();
    await page.locator("#setupErr").waitFor();
    assert.equal(await page.locator("#setupErr").textContent(),
      "The setup finished, but some of the programs KIVO needs are still missing.");
    assert.ok(await page.locator("#setupRetry").isVisible());
    assert.ok(await page.locator("#setup").isVisible());
    assert.equal(await page.evaluate(() => state.ready), false);
  });
});

describe("a new machine with the distribution's programs and no server", () => {
  let world;
  after(async () => {
    if (world) await world.close();
  });

  it("becomes ready with the system's programs linked in", async () => {
    world = await World.start({ tools: false, path: "/usr/local/bin:/usr/bin:/bin" });
    const page = await world.open();
    await until(() => page.evaluate(() => state.ready), "the page to become ready");
    await page.locator("#setup").waitFor({ state: "hidden" });
    for (const name of ["yt-dlp", "ffmpeg", "ffprobe", "deno"])
      assert.ok(fs.lstatSync(path.join(world.data, "bin", name)).isSymbolicLink(), name);
    assert.deepEqual(page.errors, []);
  });
});
