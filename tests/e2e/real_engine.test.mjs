// A new user's first minutes with the programs scripts/setup installs: the first-run setup adopts
// the system's engine, ffmpeg and deno into an empty tools folder (the maker's server out of
// reach), a page with a video served on 127.0.0.1 is pasted, its qualities are offered, and it is
// downloaded as MP4 and as MP3; a link where nothing listens reads as a network problem.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, it } from "node:test";

import { World, fakesDir, until } from "./support/world.mjs";

const SYSTEM_PROGRAMS = ["/usr/bin/yt-dlp", "/usr/bin/ffmpeg", "/usr/bin/ffprobe", "/usr/local/bin/deno"];
const missing = SYSTEM_PROGRAMS.filter((p) => !fs.existsSync(p));

let world;
let page;
let site;
let server;
let siteUrl;

function clip(file, size) {
  execFileSync("/usr/bin/ffmpeg", ["-hide_banner", "-nostdin", "-y", "-loglevel", "error",
    "-f", "lavfi", "-i", `smptebars=s=${size}:r=10:d=2`, "-f", "lavfi", "-i", "sine=f=440:sample_rate=22050:d=2",
    "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "48k", "-shortest", file]);
}

// A loopback port where nothing listens: taken from the system, then let go.
async function closedPort() {
  const probe = net.createServer();
  await new Promise((resolve) => probe.listen(0, "127.0.0.1", resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

async function jobDone(predicate, what) {
  return until(async () => {
    const jobs = await page.evaluate(() => [...state.jobs.values()]);
    const job = jobs.find(predicate);
    if (job?.status === "error") throw new Error(what + " failed: " + job.error);
    return job?.status === "done" ? job : null;
  }, what, 180000);
}

describe("the real engine as a new user has it", { skip: missing.length ? "missing: " + missing.join(", ") : false }, () => {
  before(async () => {
    world = await World.start({ tools: false, settings: { turbo: false }, path: "/usr/bin:/usr/local/bin:/bin" });
    site = path.join(world.home, "site");
    fs.mkdirSync(site);
    clip(path.join(site, "clip.mp4"), "160x120");
    clip(path.join(site, "small.mp4"), "80x60");
    fs.writeFileSync(path.join(site, "watch.html"),
      "<!DOCTYPE html><html><head><title>Loopback Clip</title></head><body><video controls>" +
      '<source src="clip.mp4" type="video/mp4" res="120" label="120p">' +
      '<source src="small.mp4" type="video/mp4" res="60" label="60p"></video></body></html>');
    server = spawn("python3", [path.join(fakesDir, "serve_folder.py"), site], { detached: true, stdio: ["ignore", "pipe", "inherit"] });
    const port = await new Promise((resolve) => readline.createInterface({ input: server.stdout }).once("line", resolve));
    siteUrl = "http://127.0.0.1:" + port.trim();
    page = await world.open();
  });

  after(async () => {
    if (server) {
      try {
        process.kill(-server.pid, "SIGKILL");
      } catch (_) {}
    }
    if (world) await world.close();
  });

  it("sets up from the system's programs, offers the page's qualities and downloads MP4 and MP3", async () => {
    await page.locator("#setup").waitFor({ state: "hidden", timeout: 120000 });
    const bin = path.join(world.data, "bin");
    for (const name of ["yt-dlp", "ffmpeg", "ffprobe", "deno"]) assert.ok(fs.existsSync(path.join(bin, name)), name);

    const link = siteUrl + "/watch.html";
    await page.locator("#urlInput").fill(link);
    await page.locator("#btnGo").click();
    await page.locator("#addBody .preview").waitFor({ timeout: 120000 });
    assert.deepEqual(await page.locator("#addBody .chip b").allTextContents(), ["120p", "60p"]);
    await page.locator("#addFoot .btn-primary").click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const video = await jobDone((j) => j.kind === "video", "the MP4");
    assert.equal(path.dirname(video.file), path.join(world.downloads, "Videos"));
    assert.match(video.file, /\.mp4$/);

    await page.locator("#urlInput").fill(link);
    await page.locator("#btnGo").click();
    await page.locator("#addBody .preview").waitFor({ timeout: 120000 });
    await page.locator("#addBody .seg button", { hasText: "Audio only" }).click();
    await page.locator("#addFoot .btn-primary").click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const audio = await jobDone((j) => j.kind === "audio", "the MP3");
    assert.equal(path.dirname(audio.file), path.join(world.downloads, "Music"));
    assert.match(audio.file, /\.mp3$/);
    assert.ok(fs.statSync(audio.file).size > 1000);
  });

  it("shows a link where nothing listens as a network problem", async () => {
    await page.locator("#urlInput").fill("http://127.0.0.1:" + (await closedPort()) + "/watch.html");
    await page.locator("#btnGo").click();
    await page.locator("#addBody .err-box").waitFor({ timeout: 120000 });
    assert.equal(await page.locator("#addBody .err-box b").textContent(), "Network problem");
    assert.match(await page.locator("#addBody .err-box small").textContent(), /Connection refused/);
  });
});
