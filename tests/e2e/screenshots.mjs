// Pictures of the page to look at (not a test): jobs in every state, dark and light, the narrow
// layout, the add dialog's views and the following screen, in Debian's Chromium against the web shell.
// Usage: node tests/e2e/screenshots.mjs OUT_DIR
import fs from "node:fs";
import path from "node:path";

import { makeMedia } from "./support/media.mjs";
import { World, probeAnswer, probeError, storedJob, until } from "./support/world.mjs";

const out = path.resolve(process.argv[2] || "screenshots");
fs.mkdirSync(out, { recursive: true });

const picture = (hue) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
  `<stop offset="0" stop-color="hsl(${hue},70%,45%)"/><stop offset="1" stop-color="hsl(${hue + 60},70%,25%)"/></linearGradient></defs>` +
  `<rect width="320" height="180" fill="url(#g)"/><circle cx="160" cy="90" r="40" fill="rgba(255,255,255,.25)"/></svg>`;

const now = Date.now();
const job = (id, fields) => storedJob(id, { created: now - 3600000, ...fields });

const thumb = (world, n) => world.files + `/thumb/${n}.svg`;
const storedJobs = (world) => [
  job("done1", { title: "Mountain timelapse in 4K — a very long title that should be cut with an ellipsis at the end of the line", thumbnail: thumb(world, 1), duration: 754, status: "done", progress: 100, total: 734003200, finished: now - 600000, created: now - 9000000 }),
  job("done2", { title: "Evening playlist", kind: "audio", format: "mp3", quality: "best", status: "done", total: 8123456, finished: now - 500000, created: now - 8000000, playlist: "Chill mix", site: "Soundcloud", thumbnail: thumb(world, 2), duration: 245 }),
  job("err1", { title: "Members-only stream", status: "error", error: "HTTP Error 403: Forbidden", created: now - 7000000, thumbnail: thumb(world, 3), duration: 3723 }),
  job("cancel1", { title: "setup-2.4.1.exe", kind: "file", fileName: "setup-2.4.1.exe", site: "downloads.example.org", status: "canceled", created: now - 6000000, quality: "", format: "exe" }),
  job("paused1", { title: "Lecture 7: compilers", status: "paused", progress: 42.7, downloaded: 123456789, total: 289123456, created: now - 5000000, section: "80.000-165.000", thumbnail: thumb(world, 4), duration: 5400 }),
  job("sched1", { title: "Night download", status: "scheduled", startAt: now + 8 * 3600000, created: now - 4000000, kind: "torrent", site: "Torrent", quality: "", format: "" }),
];

// The following screen with channels in every state: videos queued, nothing new yet, sound only,
// and a channel that can no longer be read.
async function followingPictures() {
  const yt = "https://www.youtube.com/@";
  const follows = await World.start({ downloads: { default: [{ wait_file: "/nonexistent/never" }] } });
  try {
    const listing = (name, from, to) => ({
      name,
      entries: [...Array(to - from + 1).keys()].map((i) => ({ id: name[0] + (to - i), title: name + " " + (to - i), url: follows.files + "/watch/" + name[0] + (to - i) })),
    });
    const channels = {
      [yt + "NatureClips/videos"]: listing("Nature Clips", 1, 4),
      [yt + "latenightradio/videos"]: listing("Late Night Radio", 1, 3),
      [yt + "CookingWithAda/videos"]: listing("Cooking with Ada", 1, 2),
      [yt + "oldarchive/videos"]: listing("old archive", 1, 2),
    };
    follows.setChannels(channels);
    await follows.invoke("follow_add", { url: yt + "NatureClips", kind: "video" });
    await follows.invoke("follow_add", { url: yt + "latenightradio", kind: "audio" });
    await follows.invoke("follow_add", { url: yt + "CookingWithAda", kind: "video" });
    await follows.invoke("follow_add", { url: yt + "oldarchive", kind: "video" });
    channels[yt + "NatureClips/videos"] = listing("Nature Clips", 1, 7);
    delete channels[yt + "oldarchive/videos"];
    follows.setChannels(channels);
    await follows.invoke("follow_check", {});
    for (const colorScheme of ["dark", "light"]) {
      const page = await follows.open({ colorScheme });
      await page.locator(".nav-item[data-filter=follow]").click();
      await until(async () => (await page.locator("#followList .frow").count()) === 4, "four followed channels");
      await page.screenshot({ path: path.join(out, `following-${colorScheme}.png`) });
      await page.context().close();
    }
    const page = await follows.open();
    for (const f of await follows.invoke("follow_list", {})) await follows.invoke("follow_remove", { id: f.id });
    await page.locator(".nav-item[data-filter=follow]").click();
    await page.locator("#followList .search-empty").waitFor();
    await page.screenshot({ path: path.join(out, "following-empty.png") });
  } finally {
    await follows.close();
  }
}

const world = await World.start({ settings: { maxConcurrent: 2 }, jobs: storedJobs });
try {
  await world.routes([
    ...[1, 2, 3, 4, 5, 6].map((n) => ({ path: `/thumb/${n}.svg`, body: picture(n * 50), headers: [["Content-Type", "image/svg+xml"]] })),
    { path: "/files/report-2024.pdf", size: 2500000, range: true, headers: [["Content-Type", "application/pdf"]] },
  ]);
  world.setDownloads({
    by_link: {
      "/watch/run": [
        { out: "[qtltitle] A video downloading right now" },
        { out: "[qtlfmt] 137|52428800" },
        { out: "[qtl] downloading|18874368|52428800|NA|3355443|10" },
        { wait_file: world.gate("all") },
      ],
      "/watch/proc": [
        { out: "[qtltitle] Song being converted" },
        { out: "[qtl] finished|1000|1000|NA|NA|NA" },
        { out: "[qtlpp] started|ExtractAudio" },
        { wait_file: world.gate("all") },
      ],
    },
    default: [{ wait_file: world.gate("all") }],
  });
  world.setProbes({
    by_link: {
      "/watch/clip": probeAnswer({
        title: "A clip with chapters and subtitles",
        uploader: "Channel name",
        extractor_key: "Youtube",
        webpage_url: world.files + "/watch/clip",
        thumbnail: thumb(world, 5),
        duration: 1325,
        formats: [2160, 1440, 1080, 720, 480].map((h, i) => ({ format_id: "f" + h, height: h, vcodec: "avc1", acodec: "mp4a", filesize: 90000000 / (i + 1), fps: h >= 1080 ? 60 : 30, protocol: "https" })),
        subtitles: { en: [{}], de: [{}], fr: [{}], es: [{}], it: [{}], pt: [{}], ja: [{}] },
      }),
      "/list/mix": probeAnswer({
        _type: "playlist",
        title: "Road trip mix",
        uploader: "DJ",
        extractor_key: "YoutubeTab",
        entries: [...Array(9).keys()].map((i) => ({ url: world.files + "/watch/e" + i, title: "Track number " + (i + 1), duration: 180 + i * 7, thumbnail: thumb(world, (i % 6) + 1) })),
      }),
      "/watch/broken": probeError("ERROR: [generic] Unable to connect: Connection refused"),
    },
  });
  await world.invoke("add_downloads", {
    items: [
      { url: world.files + "/watch/run", kind: "video", quality: "1080", format: "mp4", thumbnail: thumb(world, 6), duration: 612 },
      { url: world.files + "/watch/proc", kind: "audio", quality: "best", format: "mp3" },
      { url: world.files + "/watch/wait", kind: "video", quality: "best", format: "mkv", title: "Waiting for a free slot" },
    ],
  });

  for (const colorScheme of ["dark", "light"]) {
    const page = await world.open({ colorScheme });
    await until(async () => (await page.locator(".card[data-status=processing]").count()) === 1, "a processing card");
    await page.waitForTimeout(500);
    await page.screenshot({ path: path.join(out, `list-${colorScheme}.png`) });
    if (colorScheme === "dark") {
      await page.setViewportSize({ width: 900, height: 640 });
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(out, "list-narrow.png") });
      await page.setViewportSize({ width: 1140, height: 760 });
      await page.evaluate(() => toast("Download started", { icon: "download", sub: "A clip with chapters" }));
      await page.evaluate(() => allDone("sleep"));
      await page.locator(".nav-item[data-filter=failed]").click();
      await page.screenshot({ path: path.join(out, "list-failed-notices.png") });
      await page.locator(".nav-item[data-filter=all]").click();
    }
    const views = [
      ["single", world.files + "/watch/clip", ".preview h4"],
      ["playlist", world.files + "/list/mix", ".pl-row", true],
      ["file", world.files + "/files/report-2024.pdf", ".name-input"],
      ["error", world.files + "/watch/broken", ".err-box"],
    ];
    for (const [name, url, ready, playlist] of views) {
      await page.evaluate(([u, p]) => openAdd({ url: u, playlist: p }), [url, Boolean(playlist)]);
      await page.locator("#addBody " + ready).first().waitFor();
      if (name === "single") {
        await page.locator("#addBody .cut-row input[type=checkbox]").check();
        await page.locator("#addFoot").getByRole("button", { name: "Later" }).click();
      }
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(out, `add-${name}-${colorScheme}.png`) });
      if (name === "single") {
        await page.locator("#addBody .seg button", { hasText: "Audio only" }).click();
        await page.screenshot({ path: path.join(out, `add-single-audio-${colorScheme}.png`) });
      }
      await page.keyboard.press("Escape");
    }
    await page.locator("#addBody").evaluate(() => {
      openAdd({ url: "https://example.invalid/reading" });
    });
    await page.waitForTimeout(300); // the dialog fades in
    await page.screenshot({ path: path.join(out, `add-reading-${colorScheme}.png`) });
    await page.keyboard.press("Escape");
    await page.locator(".card", { hasText: "Evening playlist" }).getByTitle("Remove").click();
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, `confirm-${colorScheme}.png`) });
    await page.keyboard.press("Escape");
    // The settings with an update offered, and the banner of an automatic update.
    await page.route("**/invoke/version_info", (route) =>
      route.fulfill({
        json: {
          ok: true,
          value: {
            online: true,
            app: { installed: "1.0.18", latest: "1.0.19", notes: "Faster downloads and a fix for long playlists.", date: "2026-01-02" },
            tools: [
              { id: "yt-dlp", name: "yt-dlp", installed: "2026.01.10", latest: "2026.02.01" },
              { id: "ffmpeg", name: "ffmpeg", installed: "7.1", latest: "7.1" },
              { id: "deno", name: "deno", installed: "2.1.4", latest: "2.1.4" },
              { id: "aria2", name: "aria2", installed: null, latest: "1.37.0" },
            ],
            checkedAt: Date.now(),
          },
        },
      }),
    );
    await page.locator("#btnSettings").click();
    await until(async () => (await page.locator("#sAppUpd").textContent()) === "Update now", "the versions");
    await page.screenshot({ path: path.join(out, `settings-${colorScheme}.png`) });
    await page.locator("#secVersions").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(out, `settings-versions-${colorScheme}.png`) });
    await page.keyboard.press("Escape");
    await page.evaluate(() => onAutoUpdate({ phase: "waiting", version: "1.0.19" }));
    await page.screenshot({ path: path.join(out, `update-banner-${colorScheme}.png`) });
    await page.context().close();
  }
  await mediaScreens();
  await followingPictures();
  const empty = await World.start();
  try {
    const page = await empty.open();
    await page.screenshot({ path: path.join(out, "empty-dark.png") });
  } finally {
    await empty.close();
  }
  console.log("screenshots in " + out);
} finally {
  world.openGate("all");
  await world.close();
}

// The player, the converter, the page-links view, a captured file and the clipboard's offer.
async function mediaScreens() {
  let media;
  const w = await World.start({
    realFfmpeg: true,
    jobs: (world) => {
      media = makeMedia(world.downloads);
      const done = (id, file, fields) => job(id, { file, fileName: path.basename(file), finished: now - 60000, url: world.files + "/watch/" + id, ...fields });
      return [
        done("song", media.song, { title: "Song of the test tone", kind: "audio", format: "mp3", quality: "best", duration: 2 }),
        done("clip", media.clip, { title: "Test picture", duration: 2 }),
        done("movie", media.movie, { title: "Movie with a long name for the converter", duration: 4 }),
        done("broken", media.broken, { title: "Broken file" }),
      ];
    },
  });
  try {
    const page = await w.open();
    const shot = async (name) => {
      await page.waitForTimeout(400);
      await page.screenshot({ path: path.join(out, name + ".png") });
    };
    const card = (title) => page.locator(".card", { hasText: title });
    await card("Test picture").getByTitle("Play").click();
    await page.waitForFunction(() => document.querySelector("#playBody video")?.readyState >= 2);
    await page.evaluate(() => document.querySelector("#playBody video").pause());
    await shot("player-video");
    await page.keyboard.press("Escape");
    await card("Song of the test tone").getByTitle("Play").click();
    await page.locator("#playBody audio").waitFor();
    await shot("player-audio");
    await page.keyboard.press("Escape");
    await card("Broken file").getByTitle("Play").click();
    await page.locator("#playBody .play-err").waitFor();
    await shot("player-error");
    await page.keyboard.press("Escape");

    const links = [];
    for (let i = 0; i < 6; i += 1) links.push({ url: w.files + "/files/installer-" + i + ".exe", text: i ? "" : "Installer (latest)" });
    links.push({ url: "magnet:?xt=urn:btih:abcdef&dn=Linux%20image", text: "Linux image" });
    for (let i = 0; i < 4; i += 1) links.push({ url: "https://www.youtube.com/watch?v=video" + i, text: "A video on the page " + i });
    links.push({ url: w.files + "/about/team/", text: "" }, { url: w.files + "/docs/Guide%20for%20users.pdf", text: "" });
    await page.evaluate((ctx) => openAdd(ctx), { url: w.files + "/downloads", links, pageTitle: "Downloads — Example project", cookieRef: null });
    await page.locator("#addBody .links-list").waitFor();
    await shot("links-files");
    await page.locator("#addBody .seg button", { hasText: "All" }).click();
    await shot("links-all");
    await page.keyboard.press("Escape");
    await page.evaluate(() => openCaptured({ url: "https://downloads.example/setup.exe", capture: { fileName: "C:\\Users\\me\\Downloads\\setup-2.4.1.exe", size: 73400320 } }));
    await page.locator("#addBody .name-input").waitFor();
    await shot("captured-file");
    await page.keyboard.press("Escape");
    await page.evaluate(() => {
      const real = call;
      call = (command, args) => (command === "prefetch" ? Promise.resolve(null) : real(command, args));
    });
    await w.shell("/shell/clipboard", { text: "https://videos.example/watch?v=copied" });
    await page.evaluate(() => checkClipboard());
    await shot("clipboard-offer");
    await page.evaluate(() => $("#toasts").replaceChildren());
    // The facts as the program reads them (duration, picture height, codecs, size).
    const facts = {
      [media.movie]: { path: media.movie, name: "Movie.mp4", size: fs.statSync(media.movie).size, duration: 754, video: "h264", audio: "aac", height: 720 },
    };
    await page.evaluate((known) => {
      const real = call;
      call = (command, args) =>
        command === "media_info" && known[args.path] ? real(command, args).catch(() => known[args.path]) : real(command, args);
    }, facts);
    await card("Movie with a long name").getByTitle("Convert to MP4, MP3, 3GP…").click();
    await page.locator("#convBody .conv-src").waitFor();
    await page.locator("#convBody .chip", { hasText: "WhatsApp" }).click();
    await shot("convert-too-long");
    await page.locator("#convBody").getByText("Only a part", { exact: true }).click();
    await page.locator("#convBody .clock-input").nth(1).fill("5:00");
    await shot("convert-single");
    await page.keyboard.press("Escape");
    await page.evaluate((paths) => openConvert({ paths }), [media.song, media.movie, media.quiet]);
    await shot("convert-batch");
    await page.keyboard.press("Escape");

  } finally {
    await w.close();
  }
}
