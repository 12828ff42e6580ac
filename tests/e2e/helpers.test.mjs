// The page's pure helpers, evaluated in the page itself (locale en-US, time zone Europe/Berlin),
// and the notice stack and question box, which need no download.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { World } from "./support/world.mjs";

let world;
let page;

before(async () => {
  world = await World.start();
  page = await world.open();
});
after(async () => {
  await world?.close();
});

// Runs helper `name` on each case's input in the page; NaN comes back as the text "NaN".
async function outputs(name, inputs) {
  return page.evaluate(
    ([fn, args]) =>
      args.map((a) => {
        const value = window[fn](...a);
        return typeof value === "number" && Number.isNaN(value) ? "NaN" : value;
      }),
    [name, inputs],
  );
}

async function table(name, cases) {
  const got = await outputs(name, cases.map(([args]) => args));
  cases.forEach(([args, expected], i) => assert.deepEqual(got[i], expected, name + "(" + JSON.stringify(args) + ")"));
}

describe("formatting", () => {
  it("fmtBytes", () =>
    table("fmtBytes", [
      [[undefined], ""],
      [[0], ""],
      [[-5], ""],
      [[1], "1 B"],
      [[1023], "1023 B"],
      [[1024], "1.0 KB"],
      [[1536], "1.5 KB"],
      [[102359], "100.0 KB"],
      [[153600], "150 KB"],
      [[1048576 * 5.25], "5.3 MB"],
      [[1024 ** 4 * 3], "3.0 TB"],
      [[1024 ** 5 * 2], "2048 TB"],
    ]));
  it("fmtSpeed", () =>
    table("fmtSpeed", [
      [[0], ""],
      [[2048], "2.0 KB/s"],
    ]));
  it("fmtTime", () =>
    table("fmtTime", [
      [[0], "0:00"],
      [[59.5], "1:00"],
      [[65], "1:05"],
      [[3723], "1:02:03"],
      [[-1], ""],
      [[undefined], ""],
      [[null], ""],
      [[Infinity], ""],
    ]));
  it("clockText", () =>
    table("clockText", [
      [[65], "1:05"],
      [[3723], "1:02:03"],
      [[0], "0:00"],
      [[59.6], "1:00"],
      [[-3], "0:00"],
      [[36000], "10:00:00"],
    ]));
  it("parseClock", () =>
    table("parseClock", [
      [["1:05"], 65],
      [["1:02:03"], 3723],
      [["90"], 90],
      [["1:30.5"], 90.5],
      [["1:2:3:4"], 223384],
      [[" 1 : 05"], 65],
      [[""], "NaN"],
      [["1:"], "NaN"],
      [["-5"], "NaN"],
      [["+5"], "NaN"],
      [["1a"], "NaN"],
      [[".5"], "NaN"],
      [[undefined], "NaN"],
    ]));
  it("qualityLabel", () =>
    table("qualityLabel", [
      [[4320], "8K"],
      [[2160], "4K"],
      [[1440], "2K"],
      [["1080"], "Full HD"],
      [[720], "HD"],
      [[480], ""],
      [["best"], ""],
    ]));
  it("cmpVer", () =>
    table("cmpVer", [
      [["1.0.10", "1.0.9"], 1],
      [["2026.10.26", "2026.11.02"], -1],
      [["8.1.3-x2", "8.1.3-x1"], 1],
      [["1.0", "1.0.0"], 0],
      [["", undefined], 0],
    ]));
});

describe("links and labels", () => {
  it("isUrl", () =>
    table("isUrl", [
      [["ftp://example.com/a"], false],
      [["http://"], false],
      [["magnet:?xt=urn:btih:abc"], true],
      [["MAGNET:?xt=urn:btih:abc"], true],
      [["  https://example.com/watch?v=1  "], true],
      [["words only"], false],
      [[""], false],
    ]));
  it("isTorrent", () =>
    table("isTorrent", [
      [["magnet:?xt=urn:btih:abc"], true],
      [["https://example.com/a/file.torrent"], true],
      [["https://example.com/a/FILE.TORRENT?x=1"], true],
      [["https://example.com/a/file.torrents"], false],
      [[" https://example.com/file.torrent"], false],
      [["https://example.com/watch"], false],
    ]));
  it("host, firstUrl and allUrls", async () => {
    await table("host", [
      [["https://www.example.com/a"], "example.com"],
      [["http://sub.example.org:8080/"], "sub.example.org"],
      [["not a link"], ""],
    ]);
    await table("firstUrl", [
      [["look at https://a.example/1 and https://b.example/2"], "https://a.example/1"],
      [["nothing here"], null],
    ]);
    await table("allUrls", [
      [["https://a.example/1 x https://a.example/1\nmagnet:?xt=urn:btih:z https://b.example/2"], ["https://a.example/1", "magnet:?xt=urn:btih:z", "https://b.example/2"]],
    ]);
  });
  it("siteLabel", () =>
    table("siteLabel", [
      [["Youtube", ""], "YouTube"],
      [["YoutubeTab", ""], "YouTube"],
      [["Twitter", ""], "X / Twitter"],
      [["Soundcloud", ""], "SoundCloud"],
      [["Generic", "https://www.files.example/a.zip"], "files.example"],
      [["Generic", ""], "Web"],
      [["", "https://clips.example/1"], "clips.example"],
      [["Bandcamp", "https://x.example"], "Bandcamp"],
    ]));
  it("extOf and fileColor", async () => {
    await table("extOf", [
      [["setup.exe"], "EXE"],
      [["movie.Mp4"], "MP4"],
      [["archive.tar.gz"], "GZ"],
      [["no extension"], "FILE"],
      [["x.verylongext"], "FILE"],
      [[undefined], "FILE"],
    ]);
    await table("fileColor", [
      [["EXE"], "#7c3aed"],
      [["zip"], "#b45309"],
      [["pdf"], "#dc2626"],
      [["mp3"], "#db2777"],
      [["weird"], "#475569"],
    ]);
  });
});

describe("link intake, page links, player and converter", () => {
  it("isLocalAddress: loopback, link-local and private hosts in any spelling", () =>
    table("isLocalAddress", [
      [["http://localhost:8080/a"], true],
      [["https://LOCALHOST./a"], true],
      [["http://app.localhost/"], true],
      [["http://printer.local/"], true],
      [["http://127.0.0.1/"], true],
      [["http://127.1/"], true],
      [["http://0x7f000001/"], true],
      [["http://2130706433/"], true],
      [["http://0.0.0.0/"], true],
      [["http://10.1.2.3/"], true],
      [["http://172.16.0.1/"], true],
      [["http://172.31.255.255/"], true],
      [["http://172.32.0.1/"], false],
      [["http://192.168.1.1/"], true],
      [["http://169.254.169.254/latest"], true],
      [["http://[::1]/"], true],
      [["http://[::ffff:192.168.0.5]/"], true],
      [["http://[::ffff:8.8.8.8]/"], false],
      [["http://[fd12:3456::1]/"], true],
      [["http://[fe80::1]/"], true],
      [["http://[2001:db8::1]/"], false],
      [["https://www.youtube.com/watch?v=abc"], false],
      [["https://10.example.com/"], false],
      [["magnet:?xt=urn:btih:abc"], false],
    ]));
  it("linkType sorts torrents, files, video pages and other pages", () =>
    table("linkType", [
      [["magnet:?xt=urn:btih:abc"], "torrent"],
      [["https://x.example/a.torrent?dl=1"], "torrent"],
      [["https://x.example/setup.EXE"], "file"],
      [["https://x.example/song.mp3?sig=1"], "file"],
      [["https://x.example/notes.txt"], "page"],
      [["https://x.example/a.zip/more"], "page"],
      [["https://www.youtube.com/watch?v=abcdef"], "video"],
      [["https://youtube.com/shorts/abcdef"], "video"],
      [["https://youtu.be/abcdef"], "video"],
      [["https://www.youtube.com/@channel"], "page"],
      [["https://vimeo.com/12345"], "video"],
      [["https://vimeo.com/channels"], "page"],
      [["https://www.dailymotion.com/video/x7"], "video"],
      [["https://www.facebook.com/someone/videos/123"], "video"],
      [["https://www.instagram.com/reel/abc/"], "video"],
      [["https://www.tiktok.com/@name/video/1"], "video"],
      [["https://twitter.com/name/status/1"], "video"],
      [["https://x.com/name/status/1"], "video"],
      [["https://soundcloud.com/artist/track"], "video"],
      [["https://soundcloud.com/artist/sets/list"], "page"],
    ]));
  it("linkName: the text, else the last segment, else the whole link; a broken escape shows as it came", () =>
    table("linkName", [
      [["https://x.example/a/b.zip", "  The archive \n"], "The archive"],
      [["https://x.example/a/My%20File.zip?token=1", undefined], "My File.zip"],
      [["https://x.example/a/100%25.zip", ""], "100%.zip"],
      [["https://x.example/a/bad%E0%A4%A.zip", null], "bad%E0%A4%A.zip"],
      [["https://x.example/dir/", null], "https://x.example/dir/"],
      [["https://x.example/d%C3%A9j%C3%A0/", null], "https://x.example/déjà/"],
      [["https://x.example", null], "https://x.example"],
      [["magnet:?xt=urn:btih:abc&dn=a%20b", null], "magnet:?xt=urn:btih:abc&dn=a b"],
    ]));
  it("embedUrl: YouTube's privacy-enhanced player, SoundCloud's widget, nothing else", () =>
    table("embedUrl", [
      [[{ url: "https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=5" }], "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1&rel=0&modestbranding=1"],
      [[{ url: "https://youtube.com/shorts/abc_-12" }], "https://www.youtube-nocookie.com/embed/abc_-12?autoplay=1&rel=0&modestbranding=1"],
      [[{ url: "https://youtu.be/abcdef" }], "https://www.youtube-nocookie.com/embed/abcdef?autoplay=1&rel=0&modestbranding=1"],
      [[{ url: "https://youtu.be/abc" }], null],
      [[{ url: "https://YOUTUBE.com/watch?v=abcdefg" }], null],
      [[{ url: "https://SoundCloud.com/a/b" }], "https://w.soundcloud.com/player/?url=https%3A%2F%2FSoundCloud.com%2Fa%2Fb&auto_play=true&visual=true&show_comments=false"],
      [[{ url: "https://www.dailymotion.com/video/x7" }], null],
    ]));
  it("sizeNote: the estimate for the fit-in presets, the warning when even the lowest quality is too big", () =>
    table("sizeNote", [
      [["small16", 300], { text: "About 14 MB.", warn: false }],
      [["small16", 1200], { text: 'This is too long for 16 MB (≈ 29 MB at the lowest quality) — tick "Only a part" and pick a shorter piece.', warn: true }],
      [["small16", 653], { text: "About 16 MB.", warn: false }],
      [["small16", 588], { text: "About 14 MB.", warn: false }],
      [["small100", 600], { text: "About 90 MB.", warn: false }],
      [["small100", 7200], { text: 'This is too long for 100 MB (≈ 205 MB at the lowest quality) — tick "Only a part" and pick a shorter piece.', warn: true }],
      [["small16", 0], { text: "", warn: false }],
      [["mp4", 300], { text: "", warn: false }],
    ]));
  it("isPlayable, canConvert and the facts line", async () => {
    const done = (file, kind = "file") => ({ status: "done", file, kind });
    await table("isPlayable", [
      [[done("/d/Clip.MP4")], true],
      [[done("/d/song.opus")], true],
      [[done("/d/old.avi")], false],
      [[{ ...done("/d/Clip.mp4"), status: "running" }], false],
      [[done("")], false],
    ]);
    await table("canConvert", [
      [[done("/d/old.avi")], true],
      [[done("/d/a.WMA")], true],
      [[done("/d/setup.exe")], false],
      [[done("/d/page", "video")], true],
      [[done("/d/out.gif", "convert")], true],
      [[{ ...done("/d/a.mp4"), status: "error" }], false],
    ]);
    await table("mediaFacts", [
      [[{ duration: 125.4, height: 720, video: "h264", audio: "aac", size: 1536000 }], "2:05 · 720p · H264 · AAC · 1.5 MB"],
      [[{ duration: 0, height: 0, video: "", audio: "mp3", size: 0 }], "no video · MP3"],
      [[{ duration: 0, height: 0, video: "", audio: "", size: 10 }], "no video · no sound · 10 B"],
    ]);
  });
});

describe("friendlyError", () => {
  it("takes the first matching rule, plain substrings, any letter case", async () => {
    const cases = [
      ["This video is DRM protected and private", "This video is DRM-protected"],
      ["ERROR: Unsupported URL: https://x.example", "No downloadable video found at this link"],
      // "age" counts only as a word: not inside "webpage", "usage", "message" or "storage".
      ["Unable to download webpage: HTTP Error 500", "Download failed"],
      ["Usage: yt-dlp [OPTIONS] URL [URL...]", "Download failed"],
      ["No message from the storage server", "Download failed"],
      ["Sign in to confirm your age", "This video needs you to be logged in"],
      ["This video is age-restricted", "This video needs you to be logged in"],
      ["AGE RESTRICTED", "This video needs you to be logged in"],
      // The installed engine's own words for a port where nothing listens.
      [
        "[generic] Unable to download webpage: [Errno 111] Connection refused (caused by TransportError('[Errno 111] Connection refused'))",
        "Network problem",
      ],
      ["Sign in to confirm you're not a bot", "This video needs you to be logged in"],
      ["The uploader has not made this video available in your country", "Not available in your country"],
      ["HTTP Error 404: Not Found", "This video is no longer available"],
      ["Video unavailable. This video is private", "This video needs you to be logged in"],
      ["HTTP Error 403: Forbidden", "The site refused the download"],
      ["HTTP Error 429: Too Many Requests", "The site is limiting downloads"],
      ["[Errno -2] getaddrinfo failed", "Network problem"],
      // The installed engine's words for a search on a computer without a network.
      [
        "Unable to download API page: [Errno -3] Temporary failure in name resolution (caused by TransportError('[Errno -3] Temporary failure in name resolution'))",
        "Network problem",
      ],
      ["Unable to download API page: [Errno -2] Name or service not known", "Network problem"],
      ["[Errno 28] No space left on device", "Your disk is full"],
      // The program's own words for a direct file's failures.
      ["The server refused the download (HTTP 404 Not Found).", "This video is no longer available"],
      ["The server refused the download (HTTP 403 Forbidden).", "The site refused the download"],
      ["The server refused the download (HTTP 429 Too Many Requests).", "The site is limiting downloads"],
      ["aria2c: 22 The server refused the download (HTTP 403 Forbidden).", "The site refused the download"],
      ["aria2c: 3 Resource not found", "This video is no longer available"],
      ["aria2c: 9 No space left on the disk.", "Your disk is full"],
      ["This live event has not started yet", "This live stream hasn't started yet"],
      ["Something odd", "Download failed"],
    ];
    const got = await page.evaluate((list) => list.map(([m]) => friendlyError(m)), cases);
    cases.forEach(([message, title], i) => {
      assert.equal(got[i].title, title, message);
      assert.equal(got[i].raw, message);
    });
    assert.equal(got[cases.findIndex(([m]) => m.startsWith("HTTP Error 403"))].hint, "Try again in a minute. If it keeps happening, open Settings and press “Update engine”.");
    assert.deepEqual(await page.evaluate(() => friendlyError(undefined)), { title: "Download failed", hint: "", raw: "" });
  });
});

describe("add defaults", () => {
  it("pickHeight", async () => {
    const q = (...heights) => heights.map((height) => ({ height, size: 0, fps: 0 }));
    await table("pickHeight", [
      [[[], "1080"], "best"],
      [[q(1440, 720), "best"], "1440"],
      [[q(2160, 1440, 1080, 720), "1080"], "1080"],
      [[q(720, 480), "1080"], "720"],
      [[q(1440), "720"], "1440"],
      [[q("best", 1080, 720, 480, 360), "1080"], "1080"],
      [[q("best", 1080, 720, 480, 360), "best"], "best"],
      [[q("best", 1080, 720, 480, 360), "240"], "360"],
    ]);
  });
  it("defaults before and after the settings, and the remembered file types", async () => {
    const got = await page.evaluate(() => {
      const saved = state.settings;
      state.settings = null;
      const before = defaults();
      state.settings = saved;
      state.session.vfmt = "mkv";
      const remembered = defaults();
      state.session.vfmt = null;
      return [before, remembered];
    });
    assert.deepEqual(got[0], { kind: "video", quality: "1080", vfmt: "mp4", afmt: "mp3" });
    assert.equal(got[1].vfmt, "mkv");
  });
});

describe("the list after a read of the state", () => {
  // Jobs written "id:copy"; the page's jobs and the answer's, the ids heard of while the answer
  // travelled, and the jobs kept.
  it("keptJobs: the answer's jobs in its order, but the page's copies of those heard of meanwhile", async () => {
    const cases = [
      // Nothing heard: the answer's list, a job it lacks gone.
      [["a:page", "x:page"], ["b:answer", "a:answer"], [], ["b:answer", "a:answer"]],
      // A job heard of keeps the page's copy, at the answer's place.
      [["a:heard", "b:page"], ["b:answer", "a:answer", "c:answer"], ["a"], ["b:answer", "a:heard", "c:answer"]],
      // Heard removed: it stays removed.
      [[], ["a:answer", "b:answer"], ["a"], ["b:answer"]],
      // Heard and not in the answer (added after it was made): after the answer's, in the order heard.
      [["n1:heard", "n2:heard"], ["a:answer"], ["n1", "n2"], ["a:answer", "n1:heard", "n2:heard"]],
      // The first read: the page holds only what it heard.
      [["b:heard", "n:heard"], ["a:answer", "r:answer", "b:answer", "c:answer"], ["b", "r", "n"], ["a:answer", "b:heard", "c:answer", "n:heard"]],
    ];
    const got = await page.evaluate((all) => {
      const job = (text) => ({ id: text.split(":")[0], copy: text.split(":")[1] });
      return all.map(([known, answer, heard]) => {
        const kept = keptJobs(new Map(known.map(job).map((j) => [j.id, j])), answer.map(job), new Set(heard));
        return [...kept].map(([id, j]) => (id === j.id ? id + ":" + j.copy : "wrong key " + id));
      });
    }, cases);
    cases.forEach(([known, answer, heard, expected], i) => assert.deepEqual(got[i], expected, JSON.stringify({ known, answer, heard })));
  });

  it("keptJobs passes over what in the answer is not a job", async () => {
    const got = await page.evaluate(() => [...keptJobs(new Map(), [null, { id: 7 }, { id: "a" }], new Set()).keys()]);
    assert.deepEqual(got, ["a"]);
  });
});

describe("elements", () => {
  it("el and fill skip null, undefined and false, and set outside text as text", async () => {
    const got = await page.evaluate(() => {
      const node = el("div", { class: "a", title: "<b>t</b>", hidden: false, dataset: { id: "7" } }, null, "x", [false, "<i>y</i>", 3], undefined);
      const box = fill(el("p"), null, [el("span", { text: "<script>" })], false);
      return [node.outerHTML, box.innerHTML];
    });
    assert.equal(got[0], '<div class="a" title="&lt;b&gt;t&lt;/b&gt;" data-id="7">x&lt;i&gt;y&lt;/i&gt;3</div>');
    assert.equal(got[1], "<span>&lt;script&gt;</span>");
  });
});

describe("notices and questions", () => {
  it("a fifth notice drops the oldest, but never a countdown", async () => {
    const got = await page.evaluate(() => {
      $("#toasts").replaceChildren();
      allDone("shutdown");
      for (let i = 1; i <= 5; i += 1) toast("n" + i, { timeout: 60000 });
      const texts = [...$("#toasts").children].map((n) => $("span", n).firstChild.textContent);
      const countdownHasCancel = [...$("#toasts").children][0].textContent.includes("Cancel");
      $("#toasts").replaceChildren();
      return { texts, countdownHasCancel };
    });
    assert.deepEqual(got.texts, ["Shutting down in 30 s", "n3", "n4", "n5"]);
    assert.ok(got.countdownHasCancel);
  });

  it("an unknown or empty after-done action shows nothing", async () => {
    const count = await page.evaluate(() => {
      for (const action of ["", "reboot", null, "SLEEP"]) allDone(action);
      return $("#toasts").childElementCount;
    });
    assert.equal(count, 0);
  });

  it("a notice has its sub line, actions and dismiss button", async () => {
    await page.evaluate(() => {
      window.pressed = 0;
      toast("Link copied", { icon: "link", sub: "https://x.example", actions: [{ label: "Download", primary: true, fn: () => (window.pressed += 1) }] });
    });
    const notice = page.locator("#toasts .toast").last();
    assert.equal(await notice.locator("small").textContent(), "https://x.example");
    await notice.getByRole("button", { name: "Download" }).click();
    assert.equal(await page.evaluate(() => window.pressed), 1);
    assert.equal(await page.locator("#toasts .toast").count(), 0);
  });

  it("Escape answers the question box with null and closes no other dialog", async () => {
    await page.evaluate(() => {
      $("#setOverlay").hidden = false;
      window.answer = confirmBox("Remove this download?", "<b>Title</b>", [
        { label: "Cancel", value: null },
        { label: "Remove from list", value: "list", cls: "btn-primary" },
      ]);
    });
    assert.equal(await page.locator("#confirmText").textContent(), "<b>Title</b>");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Remove from list");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => window.answer), null);
    assert.ok(await page.locator("#confirmOverlay").isHidden());
    assert.ok(await page.locator("#setOverlay").isVisible(), "the settings stay open");
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#setOverlay").isHidden(), "the next Escape closes them");
  });

  it("the context menu is kept only in fields and error texts", async () => {
    const got = await page.evaluate(() =>
      ["#list", "#urlInput", ".toolbar h2"].map((selector) => {
        const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        $(selector).dispatchEvent(event);
        return event.defaultPrevented;
      }),
    );
    assert.deepEqual(got, [true, false, true]);
  });
});

describe("time helpers on a set clock", () => {
  it("nextAt and fmtWhen", async () => {
    const clocked = await world.open({ clock: { time: new Date("2025-03-10T01:59:00+01:00") } });
    try {
      const at = (text) => new Date(text).getTime();
      await clocked.clock.setFixedTime(new Date("2025-03-10T01:59:00+01:00"));
      let got = await clocked.evaluate(() => [nextAt("02:00"), nextAt(""), nextAt(undefined), nextAt("x:5")]);
      assert.deepEqual(got, [at("2025-03-11T02:00:00+01:00"), at("2025-03-11T02:00:00+01:00"), at("2025-03-11T02:00:00+01:00"), at("2025-03-10T00:05:00+01:00") + 86400000]);
      await clocked.clock.setFixedTime(new Date("2025-03-10T01:58:59+01:00"));
      got = await clocked.evaluate(() => nextAt("02:00"));
      assert.equal(got, at("2025-03-10T02:00:00+01:00"));
      // The current minute is tomorrow; the change to summer time keeps the clock time.
      await clocked.clock.setFixedTime(new Date("2025-03-29T14:30:20+01:00"));
      got = await clocked.evaluate(() => [nextAt("14:30"), nextAt("14:32")]);
      assert.deepEqual(got, [at("2025-03-30T14:30:00+02:00"), at("2025-03-29T14:32:00+01:00")]);

      await clocked.clock.setFixedTime(new Date("2025-03-10T12:00:00+01:00"));
      got = await clocked.evaluate(
        (times) => times.map((t) => fmtWhen(t)),
        [0, -5, at("2025-03-10T23:30:00+01:00"), at("2025-03-11T00:10:00+01:00"), at("2025-03-14T09:05:00+01:00")],
      );
      assert.deepEqual(got, ["later", "later", "today 11:30 PM", "tomorrow 12:10 AM", "3/14/25 09:05 AM"]);
    } finally {
      await clocked.context().close();
    }
  });

  it("ago", async () => {
    const clocked = await world.open({ clock: { time: new Date("2025-03-10T12:00:00Z") } });
    try {
      await clocked.clock.setFixedTime(new Date("2025-03-10T12:00:00Z"));
      const now = Date.parse("2025-03-10T12:00:00Z") / 1000;
      const cases = [
        [0, ""],
        [-1, ""],
        [undefined, ""],
        [now + 5, ""],
        [now, "just now"],
        [now - 59, "just now"],
        [now - 90, "1 minute ago"],
        [now - 7199, "1 hour ago"],
        [now - 2 * 86400, "2 days ago"],
        [now - 3 * 604800, "3 weeks ago"],
        [now - 2592000, "1 month ago"],
        [now - 2 * 31536000 - 5, "2 years ago"],
      ];
      const got = await clocked.evaluate((inputs) => inputs.map((ts) => ago(ts)), cases.map(([ts]) => ts));
      cases.forEach(([ts, expected], i) => assert.equal(got[i], expected, "ago(" + ts + ")"));
    } finally {
      await clocked.context().close();
    }
  });
});
