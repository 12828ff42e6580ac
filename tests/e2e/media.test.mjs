// The player and the converter on real media made by the system's ffmpeg: finished files play
// through the asset address (byte ranges), an unplayable one offers the system's player, the
// volume is kept; the converter reads a file's facts with ffprobe, sends a part and a preset, and
// the conversion job runs to its end; late answers about a closed converter are dropped; several
// local files convert with one preset.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";

import { makeMedia } from "./support/media.mjs";
import { World, callsOf, recordCalls, settledOf, storedJob, until } from "./support/world.mjs";

let world;
let page;
let media; // the sandbox's media files by name
const assetResponses = [];
before(async () => {
  world = await World.start({
    realFfmpeg: true,
    jobs: (w) => {
      media = makeMedia(w.downloads);
      const done = (id, file, fields) =>
        storedJob(id, { url: w.files + "/watch/" + id, file, fileName: path.basename(file), finished: Date.now() - 60000, ...fields });
      return [
        done("song", media.song, { title: "Song", kind: "audio", format: "mp3", quality: "best", duration: 2 }),
        done("clip", media.clip, { title: "Clip", duration: 2 }),
        done("movie", media.movie, { title: "Movie", duration: 4 }),
        done("long", media.long, { title: "Long film", duration: 30 }),
        done("broken", media.broken, { title: "Broken" }),
        done("gone", path.join(w.downloads, "Gone.mp3"), { title: "Gone", kind: "audio" }),
      ];
    },
  });
  page = await world.open();
  page.on("response", (response) => {
    if (new URL(response.url()).pathname === "/asset") assetResponses.push({ status: response.status(), range: response.request().headers().range });
  });
});
after(async () => {
  await world?.close();
});

beforeEach(async () => {
  await recordCalls(page);
  await page.evaluate(() => $("#toasts").replaceChildren());
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
});

const settled = (name) => settledOf(page, name);

// The finished conversion job whose name starts with `title` (and that `also` accepts).
async function convertedFrom(title, also = () => true) {
  const finished = () =>
    page.evaluate(
      (t) => [...state.jobs.values()].filter((j) => j.kind === "convert" && j.status === "done" && j.title.startsWith(t)),
      title,
    );
  const job = await until(async () => (await finished()).find(also), "the conversion of " + title + " to finish");
  assert.ok(fs.existsSync(job.file), job.file);
  return job;
}

// A file's length in seconds as the system's ffprobe reads it.
const secondsOf = (file) =>
  Number(execFileSync("ffprobe", ["-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file]).toString());
const calls = (name) => callsOf(page, name);
const cardOf = (title) => page.locator(".card", { has: page.locator(".card-title", { hasText: new RegExp("^" + title + "$") }) });
const conv = () => page.locator("#convBody");
const convFoot = () => page.locator("#convFoot");

// The media element's state, once it has something to show or has failed.
async function mediaState(selector) {
  await page.waitForFunction((s) => {
    const m = document.querySelector(s);
    return m && (m.readyState >= 2 || m.error);
  }, selector);
  return page.evaluate((s) => {
    const m = document.querySelector(s);
    return { ready: m.readyState, error: m.error ? m.error.code : 0, width: m.videoWidth || 0, src: new URL(m.src).pathname, volume: m.volume };
  }, selector);
}

describe("player", () => {
  it("plays a finished MP3 through the asset address, with the stored volume", async () => {
    await page.evaluate(() => localStorage.setItem("qtl.volume", "0.35"));
    await cardOf("Song").getByTitle("Play").click();
    await page.locator("#playOverlay").waitFor();
    assert.equal(await page.locator("#playTitle").textContent(), "Song");
    const sound = await mediaState("#playBody .play-audio audio");
    assert.deepEqual([sound.error, sound.src, sound.volume], [0, "/asset", 0.35]);
    assert.ok(sound.ready >= 2);
    assert.deepEqual(await page.locator("#playFoot .btn").allTextContents(), ["Default player", "Folder", "Convert"]);
    assert.equal(await page.locator("#playFoot .grow span").textContent(), "Song.mp3");

    await page.evaluate(() => {
      document.querySelector("#playBody audio").volume = 0.8;
    });
    await until(() => page.evaluate(() => localStorage.getItem("qtl.volume") === "0.8"), "the volume stored");
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#playOverlay").isHidden());
    assert.equal(await page.locator("#playBody").evaluate((n) => n.childElementCount), 0, "closing removes the media");
  });

  it("plays a finished video with byte ranges; a stored volume that is not a number is ignored", async () => {
    await page.evaluate(() => localStorage.setItem("qtl.volume", "loud"));
    const before = assetResponses.length;
    await cardOf("Clip").getByTitle("Play").click();
    const video = await mediaState("#playBody video");
    assert.deepEqual([video.error, video.width, video.volume], [0, 320, 1]);
    const seen = assetResponses.slice(before);
    assert.ok(seen.some((r) => r.status === 206 && /^bytes=\d+-/.test(r.range || "")), JSON.stringify(seen));
    const log = await world.log();
    assert.ok(log.some((e) => e.call === "allow_asset" && e.args[0] === media.clip));
  });

  // The next videos the player shows are handed one by one to the `touches`, each as soon as it
  // is in the page, before it has loaded anything; the page keeps the first as window.lastVideo
  // and each in window.players.
  const onNextVideo = (...touches) =>
    page.evaluate((sources) => {
      const touchers = sources.map((source) => new Function("video", source));
      window.lastVideo = null;
      window.players = [];
      const watch = new MutationObserver(() => {
        const video = document.querySelector("#playBody video");
        if (!video || window.players.includes(video)) return;
        window.players.push(video);
        window.lastVideo ??= video;
        if (window.players.length === touchers.length) watch.disconnect();
        touchers[window.players.length - 1](video);
      });
      watch.observe(document.querySelector("#playBody"), { childList: true, subtree: true });
    }, touches);
  // A touch: the film's time stands still once it has passed `seconds`, and nothing is said, as
  // the system's web view on Linux now and then does; the page keeps where as window.stoodAt.
  const standStillPast = (seconds) => `
      window.stoodAt = null;
      const stop = () => {
        if (video.currentTime < ${seconds}) return;
        video.removeEventListener("timeupdate", stop);
        window.stoodAt = video.currentTime;
        video.playbackRate = 0;
      };
      video.addEventListener("timeupdate", stop);`;
  const lastVideo = () =>
    page.evaluate(() => {
      const video = window.lastVideo;
      return video
        ? { time: video.currentTime, paused: video.paused, width: video.videoWidth, shown: video.isConnected, source: video.getAttribute("src") }
        : { time: 0 };
    });

  it("a film whose picture size is known only after its metadata plays on", async () => {
    // The system's web view may announce the metadata while the picture's size is still 0.
    await onNextVideo('video.dispatchEvent(new Event("loadedmetadata"));');
    await cardOf("Clip").getByTitle("Play").click();
    await until(async () => (await lastVideo()).time >= 0.8, "the film to play on");
    const film = await lastVideo();
    assert.deepEqual([film.width, film.shown], [320, true]);
    assert.equal(await page.locator("#playBody .play-err").count(), 0);
  });

  it("a film whose time stops while it plays, with no event, gives way to a new player that goes on from there", async () => {
    await onNextVideo(
      standStillPast(0.5) +
        // Media events do not bubble: the new player's first seek is caught on its way down.
        'window.resumedAt = null; document.addEventListener("seeked", (event) => (window.resumedAt ??= event.target.currentTime), true);',
    );
    await cardOf("Clip").getByTitle("Play").click();
    const seen = await until(
      () =>
        page.evaluate(() => {
          const shown = document.querySelector("#playBody video");
          if (!shown || shown === window.lastVideo || !shown.ended) return null;
          const old = window.lastVideo;
          return { stoodAt: window.stoodAt, resumedAt: window.resumedAt, players: document.querySelectorAll("#playBody video").length, oldShown: old.isConnected, oldSource: old.getAttribute("src") };
        }),
      "a new player to play the film to its end",
    );
    assert.ok(seen.stoodAt >= 0.5 && Math.abs(seen.resumedAt - seen.stoodAt) < 0.1, JSON.stringify(seen));
    assert.deepEqual([seen.players, seen.oldShown, seen.oldSource], [1, false, null], "the stalled player let go of its file");
    assert.equal(await page.locator("#playBody .play-err").count(), 0);
  });

  it("a film that stalls again after it played on gets a new player each time", async () => {
    // The first player stands still at once; the second plays on for 25 seconds and then
    // stands still; the two after it stand still at once. Each plays at four times the speed.
    const fast = "video.defaultPlaybackRate = 4; video.playbackRate = 4;";
    await onNextVideo(fast + standStillPast(0), fast + standStillPast(25), fast + standStillPast(0), fast + standStillPast(0), fast);
    await cardOf("Long film").getByTitle("Play").click();
    const seen = await until(
      () =>
        page.evaluate(() => {
          const last = window.players[4];
          if (document.querySelector("#playBody .play-err")) return { failed: true };
          return last?.ended ? { failed: false, shown: last.isConnected, players: document.querySelectorAll("#playBody video").length } : null;
        }),
      "the fifth player to play the film to its end",
    );
    assert.deepEqual(seen, { failed: false, shown: true, players: 1 });
  });

  it("a player that takes over from a stalled one is judged by the seconds it played, not by where it starts", async () => {
    // The first player stands still past a second and a half; the one after it starts there and
    // does not know its picture's size yet.
    await onNextVideo(standStillPast(1.5), 'Object.defineProperty(video, "videoWidth", { get: () => 0 });');
    await cardOf("Clip").getByTitle("Play").click();
    const seen = await until(
      () =>
        page.evaluate(() => {
          const next = window.players[1];
          if (document.querySelector("#playBody .play-err")) return { failed: true, at: next?.currentTime };
          return next?.ended ? { failed: false, stoodAt: window.stoodAt, shown: next.isConnected } : null;
        }),
      "the new player to play the film to its end, or the failure view",
    );
    assert.deepEqual(seen, { failed: false, stoodAt: seen.stoodAt, shown: true }, JSON.stringify(seen));
    assert.ok(seen.stoodAt >= 1.5, JSON.stringify(seen));
  });

  it("a film whose picture cannot be decoded shows the failure view once it has played a second and a half", async () => {
    // Where the film stood when the page paused it: letting go of the file then puts it back at 0.
    await onNextVideo(`
      Object.defineProperty(video, "videoWidth", { get: () => 0 });
      window.pausedAt = null;
      const pause = video.pause;
      video.pause = function () {
        window.pausedAt ??= this.currentTime;
        return pause.call(this);
      };`);
    await cardOf("Clip").getByTitle("Play").click();
    await page.locator("#playBody .play-err").waitFor();
    const film = await lastVideo();
    assert.ok(film.paused && !film.shown && film.source === null, "paused, gone and without its file: " + JSON.stringify(film));
    const pausedAt = await page.evaluate(() => window.pausedAt);
    assert.ok(pausedAt >= 1.5, "judged after a second and a half, at " + pausedAt);
  });

  // The media the player showed, with what shows whether it still holds its file: one that let go
  // has no source, nothing loaded and no load under way.
  const heldMedia = (name) =>
    page.evaluate((n) => {
      const media = window[n];
      const loading = media.networkState === HTMLMediaElement.NETWORK_LOADING || media.networkState === HTMLMediaElement.NETWORK_IDLE;
      return { shown: media.isConnected, source: media.getAttribute("src"), ready: media.readyState, loading };
    }, name);
  const released = { shown: false, source: null, ready: 0, loading: false };

  it("a closed player, or one that shows another file, lets go of the film it played", async () => {
    await onNextVideo("");
    await cardOf("Clip").getByTitle("Play").click();
    await until(async () => (await lastVideo()).time >= 0.2, "the film to play");
    await page.evaluate(() => playJob(state.jobs.get("song")));
    const sound = page.locator("#playBody audio");
    await sound.waitFor();
    assert.deepEqual(await heldMedia("lastVideo"), released, "the film the song replaced");
    await sound.evaluate((audio) => (window.lastAudio = audio));
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#playOverlay").isHidden());
    assert.deepEqual(await heldMedia("lastAudio"), released, "the song the close ended");
  });

  it("a player closed, or asked for another file, before the program answers stays so", async () => {
    await page.evaluate(() => window.hold.add("play_file"));
    await cardOf("Clip").getByTitle("Play").click();
    await until(async () => (await calls("play_file")).length === 1, "the film asked for");
    await page.keyboard.press("Escape");
    await page.evaluate(() => window.release("play_file"));
    await until(async () => (await settled("play_file")) === 1, "the late answer");
    assert.ok(await page.locator("#playOverlay").isHidden(), "the closed player opened");
    assert.equal(await page.locator("#playBody").evaluate((n) => n.childElementCount), 0);

    // The song is held; the film asked for after it is answered, then the song's answer comes.
    await cardOf("Song").getByTitle("Play").click();
    await until(async () => (await calls("play_file")).length === 2, "the song asked for");
    await page.evaluate(() => window.hold.delete("play_file"));
    await cardOf("Clip").getByTitle("Play").click();
    await page.locator("#playBody video").waitFor();
    await page.evaluate(() => window.release("play_file"));
    await until(async () => (await settled("play_file")) === 3, "the song's late answer");
    assert.equal(await page.locator("#playTitle").textContent(), "Clip");
    assert.deepEqual([await page.locator("#playBody video").count(), await page.locator("#playBody audio").count()], [1, 0]);
  });

  it("a file the web view cannot play offers the default player, which opens it", async () => {
    await cardOf("Broken").getByTitle("Play").click();
    const failure = page.locator("#playBody .play-err");
    await failure.waitFor();
    assert.equal(await failure.locator("b").textContent(), "This file's format can't play inside KIVO.");
    await failure.getByRole("button", { name: "Play in the default player" }).click();
    assert.ok(await page.locator("#playOverlay").isHidden());
    await until(async () => (await world.log()).some((e) => e.call === "open_path" && e.args[0] === media.broken), "opened outside");
  });

  it("a file that is gone gives the program's text and opens nothing", async () => {
    await cardOf("Gone").getByTitle("Play").click();
    await page.locator("#toasts .toast.err", { hasText: "The file was moved or deleted." }).waitFor();
    assert.ok(await page.locator("#playOverlay").isHidden());
  });
});

describe("converter", () => {
  it("reads a finished video's facts and converts a part of it to MP3; the job runs to its end", async () => {
    await cardOf("Movie").getByTitle("Convert to MP4, MP3, 3GP…").click();
    await conv().locator(".conv-src > div > b", { hasText: "Movie.mp4" }).waitFor();
    assert.equal(await conv().locator(".conv-src .conv-note").textContent(), "0:04 · 180p · H264 · AAC · " + (await page.evaluate((n) => fmtBytes(n), fs.statSync(media.movie).size)));
    assert.equal(await conv().locator(".chip.on b").textContent(), "MP4");
    assert.equal(await conv().locator(".clock-input").nth(1).inputValue(), "0:04");
    assert.ok(await conv().locator(".clock-input").first().isDisabled());

    await conv().locator(".chip", { hasText: "MP3 320k" }).click();
    await conv().getByText("Only a part").click();
    await conv().locator(".clock-input").first().fill("0:01");
    await conv().locator(".clock-input").nth(1).fill("0:03");
    await convFoot().getByRole("button", { name: "Convert" }).click();
    await page.locator("#convOverlay").waitFor({ state: "hidden" });
    await page.locator("#toasts .toast", { hasText: "Converting…" }).waitFor();
    assert.deepEqual(await calls("convert_media"), [{ id: "movie", path: null, preset: "mp3_320", section: "1-3" }]);
    const job = await convertedFrom("Movie");
    assert.equal(path.extname(job.file), ".mp3");
    assert.equal(path.dirname(job.file), world.downloads);
    const seconds = secondsOf(job.file);
    assert.ok(seconds > 1.5 && seconds < 2.5, "a two-second part, got " + seconds);
    await until(async () => (await page.locator(`.card[data-id="${job.id}"]`).getAttribute("data-status")) === "done", "its card done");
  });

  it("a local file: the WhatsApp size note, the part check, and the video chips off for a sound", async () => {
    await world.shell("/shell/pick", { files: [media.movie] });
    await page.locator("#btnConvertFile").click();
    await conv().locator(".conv-src > div > b", { hasText: "Movie.mp4" }).waitFor();
    await conv().locator(".chip", { hasText: "WhatsApp" }).click();
    assert.equal(await conv().locator(".conv-size").textContent(), "About 14 MB.");
    await conv().getByText("Only a part").click();
    await conv().locator(".clock-input").nth(1).fill("");
    await convFoot().getByRole("button", { name: "Convert" }).click();
    await page.locator("#toasts .toast.err", { hasText: "Enter a start and end time, like 1:20 and 2:45." }).waitFor();
    assert.deepEqual(await calls("convert_media"), []);
    await conv().locator(".clock-input").nth(1).fill("0:02.5");
    await convFoot().getByRole("button", { name: "Convert" }).click();
    await page.locator("#convOverlay").waitFor({ state: "hidden" });
    assert.deepEqual(await calls("convert_media"), [{ id: null, path: media.movie, preset: "small16", section: "0-2.5" }]);
    const small = await convertedFrom("Movie", (j) => j.section === "0.000-2.500");
    const smallSeconds = secondsOf(small.file);
    assert.ok(smallSeconds > 2 && smallSeconds < 3, "a part of two and a half seconds, got " + smallSeconds);
    assert.ok(fs.statSync(small.file).size < 16 * 1024 * 1024);

    await world.shell("/shell/pick", { files: [media.quiet] });
    await page.locator("#btnConvertFile").click();
    await conv().locator(".conv-src > div > b", { hasText: "Quiet.m4a" }).waitFor();
    assert.equal(await conv().locator(".chip.on b").textContent(), "MP3 320k");
    assert.equal(await conv().locator(".chip:disabled").count(), 9, "no video chip can be chosen");
    assert.equal(await conv().locator(".conv-src .conv-note").textContent(), "0:01 · no video · AAC · " + (await page.evaluate((n) => fmtBytes(n), fs.statSync(media.quiet).size)));

    await page.evaluate((file) => openConvert({ paths: [file] }), path.join(world.downloads, "Moved.mp4"));
    await conv().locator(".err-box", { hasText: "The file was moved or deleted." }).waitFor();
    assert.deepEqual(await convFoot().locator(".btn").allTextContents(), ["Cancel"]);
  });

  it("drops a late answer about a converter that was closed or replaced", async () => {
    await page.evaluate(() => window.hold.add("media_info"));
    await page.evaluate((file) => openConvert({ path: file }), media.song);
    await conv().locator(".loading").waitFor();
    await page.keyboard.press("Escape");
    await page.evaluate(() => {
      window.hold.delete("media_info");
      window.release("media_info");
    });
    await until(async () => (await settled("media_info")) === 1, "the late answer");
    assert.ok(await page.locator("#convOverlay").isHidden());
    assert.equal(await conv().locator(".loading").count(), 1, "nothing drawn for a closed converter");

    // A is held; B replaces it and is answered; A's answer then comes and changes nothing.
    await page.evaluate(() => window.hold.add("media_info"));
    await page.evaluate((file) => openConvert({ path: file }), media.song);
    await page.evaluate(() => window.hold.delete("media_info"));
    await page.evaluate((file) => openConvert({ path: file }), media.movie);
    await conv().locator(".conv-src > div > b", { hasText: "Movie.mp4" }).waitFor();
    await page.evaluate(() => window.release("media_info"));
    await until(async () => (await settled("media_info")) === 3, "the replaced converter's answer");
    assert.equal(await conv().locator(".conv-src > div > b").textContent(), "Movie.mp4");
    await convFoot().getByRole("button", { name: "Convert" }).click();
    await page.locator("#convOverlay").waitFor({ state: "hidden" });
    assert.deepEqual((await calls("convert_media")).map((c) => c.path), [media.movie]);
  });

  it("converts several local files with one preset, one after another; a failure is left out of the count", async () => {
    const missing = path.join(world.downloads, "Missing.mp4");
    await world.shell("/shell/pick", { files: [media.song, missing, media.quiet] });
    await page.locator("#btnConvertFile").click();
    await conv().locator(".conv-src > div > b", { hasText: "3 files" }).waitFor();
    assert.deepEqual(await conv().locator(".conv-batch div").allTextContents(), ["Song.mp3", "Missing.mp4", "Quiet.m4a"]);
    assert.equal(await conv().locator(".chip", { hasText: "GIF" }).count(), 0);
    assert.equal(await conv().locator(".chip:disabled").count(), 0);
    await conv().locator(".chip", { hasText: "FLAC" }).click();
    await convFoot().getByRole("button", { name: "Convert all" }).click();
    await page.locator("#toasts .toast", { hasText: "Converting 2 files…" }).waitFor();
    assert.ok(await page.locator("#convOverlay").isHidden());
    assert.deepEqual(
      (await calls("convert_media")).map((c) => [path.basename(c.path), c.preset, c.id, c.section]),
      [["Song.mp3", "flac", null, null], ["Missing.mp4", "flac", null, null], ["Quiet.m4a", "flac", null, null]],
    );
  });
});
