// The add dialog's views and the records they send: single (with parts, later, live, playlist
// note), provisional and its carry-over, the exact answer's redraw keeping what the user is doing
// (focus, caret, a folder being chosen, every touched control), playlist, file, error with page
// media, the add queue, the mended close rule, torrents and batches, and saving the settings one
// change at a time.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";

import { World, callsOf, probeAnswer, probeError, recordCalls, settledOf, until } from "./support/world.mjs";

let world;
let page;
const at = (name) => world.files + name;

function single(url, title, extra = {}) {
  return {
    title,
    uploader: "Tester",
    extractor_key: "Youtube",
    webpage_url: url,
    duration: 200,
    formats: [
      { format_id: "a", height: 1440, vcodec: "avc1", acodec: "mp4a", filesize: 5000000, fps: 30, protocol: "https" },
      { format_id: "b", height: 720, vcodec: "avc1", acodec: "mp4a", filesize: 2000000, fps: 30, protocol: "https" },
    ],
    ...extra,
  };
}

function entries(count, extra = []) {
  return [...Array(count).keys()].map((i) => ({ url: at("/watch/e" + i), title: "Entry " + i, duration: 61 + i })).concat(extra);
}

before(async () => {
  world = await World.start({ settings: { scheduleTime: "03:30" } });
  await world.routes([
    { path: "/files/archive.zip", size: 5000, range: true, headers: [["Content-Type", "application/zip"]] },
  ]);
  const probes = {
    by_link: {
      "/watch/clip": probeAnswer(single(at("/watch/clip"), "Clip")),
      "/watch/live": probeAnswer(single(at("/watch/live"), "Live show", { is_live: true })),
      "/watch/inlist": probeAnswer(single(at("/watch/inlist?list=PL1"), "In a list")),
      "/list/mix": probeAnswer({
        _type: "playlist",
        title: "Mix",
        uploader: "DJ",
        extractor_key: "YoutubeTab",
        entries: entries(4, [{ url: at("/list/sub"), title: "More", _type: "playlist" }]),
      }),
      "/list/empty": probeAnswer({ _type: "playlist", title: "Nothing", extractor_key: "YoutubeTab", entries: [] }),
      "/list/sub": probeAnswer({ _type: "playlist", title: "Sub list", extractor_key: "YoutubeTab", entries: entries(2) }),
      "/watch/broken": probeError("ERROR: Unable to connect: Connection refused"),
    },
    default: probeAnswer(single(at("/watch/other"), "Other")),
  };
  world.setProbes(probes);
  page = await world.open();
});
after(async () => {
  await world?.close();
});

// Records what the page sends (see recordCalls); `hold` keeps named commands waiting until
// window.release(name) is called.
beforeEach(async () => {
  await recordCalls(page);
  await page.evaluate(() => $("#toasts").replaceChildren());
  if (await page.locator("#addOverlay").isVisible()) await page.keyboard.press("Escape");
});

// The items of every add_downloads call, oldest first.
const sent = async () => (await callsOf(page, "add_downloads")).map((args) => args.items);
// Every reading of a link the page asked for has been answered and taken in.
const readingsAnswered = async () => {
  for (const command of ["analyze", "quick_preview"])
    if ((await settledOf(page, command)) < (await callsOf(page, command)).length) return false;
  return true;
};
const body = () => page.locator("#addBody");
const foot = () => page.locator("#addFoot");

async function open(url, context = {}) {
  await page.evaluate((ctx) => openAdd(ctx), { url, ...context });
  // The dialog pops in, growing and sliding a little for a fifth of a second; a click on a busy
  // machine may be aimed while it moves and land beside a small target such as a checkbox.
  await page.waitForFunction(() =>
    ["#addOverlay", "#addOverlay .dialog"].every((at) =>
      document.querySelector(at).getAnimations().every((animation) => animation.playState === "finished"),
    ),
  );
}

async function lastToast() {
  return page.locator("#toasts .toast").last().textContent();
}

describe("single view", () => {
  it("sends the chosen quality, file type, subtitles flag, folder and no part", async () => {
    await open(at("/watch/clip"), { pageUrl: "https://page.example/a" });
    await body().locator(".preview h4", { hasText: "Clip" }).waitFor();
    assert.deepEqual(await body().locator(".card-meta").allTextContents(), ["YouTubeTester"]);
    assert.equal(await body().locator(".chip.on b").textContent(), "720p", "1080 wanted: 720 is the highest not above it");
    await body().locator(".chip", { hasText: "1440p" }).click();
    await body().locator("select").selectOption("mkv");
    await foot().getByRole("button", { name: "Download" }).click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const [[job]] = await sent();
    const downloadDir = await page.evaluate(() => state.settings.downloadDir);
    assert.deepEqual(job, {
      url: at("/watch/clip"),
      title: "Clip",
      thumbnail: "",
      site: "Youtube",
      duration: 200,
      kind: "video",
      quality: "1440",
      format: "mkv",
      subs: false,
      dir: downloadDir,
      playlist: null,
      referer: "https://page.example/a",
      cookieRef: null,
      infoRef: job.infoRef,
      section: null,
      startAt: null,
    });
    assert.match(job.infoRef, /^[A-Za-z0-9]+\.json$/);
    assert.match(await lastToast(), /Download started/);
    assert.equal(await page.evaluate(() => defaults().vfmt), "mkv", "the file type is remembered");
    await page.evaluate(() => (state.session.vfmt = null));
  });

  it("accepts a part only when its end is more than 0.2 s after its start", async () => {
    await open(at("/watch/clip"));
    await body().locator(".cut-row").waitFor();
    const [from, to] = [body().locator(".clock-input").first(), body().locator(".clock-input").last()];
    assert.equal(await to.inputValue(), "3:20");
    await body().locator(".cut-row input[type=checkbox]").check();
    for (const [a, b] of [["2:00", "1:00"], ["1:00", ""], ["1:00", "1:00.2"], ["x", "1:00"]]) {
      await from.fill(a);
      await to.fill(b);
      await foot().getByRole("button", { name: "Download" }).click();
      assert.match(await lastToast(), /Enter a start and end time, like 1:20 and 2:45\./, a + " to " + b);
    }
    assert.deepEqual(await sent(), []);
    await from.fill("1:20");
    await to.fill("2:45");
    await foot().getByRole("button", { name: "Download" }).click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    assert.equal((await sent())[0][0].section, "80-165");
  });

  it("schedules with the Later control", async () => {
    await open(at("/watch/clip"));
    await foot().getByRole("button", { name: "Later" }).click();
    assert.equal(await foot().locator(".time-input").inputValue(), "03:30");
    assert.equal(await page.evaluate(() => document.activeElement.className), "time-input");
    await foot().getByRole("button", { name: "Schedule" }).click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const [[job]] = await sent();
    const expected = await page.evaluate(() => nextAt("03:30"));
    assert.equal(job.startAt, expected);
    assert.match(await lastToast(), /^Scheduled for (today|tomorrow) 03:30 AM/);
    const card = page.locator(".card", { has: page.locator(".card-title", { hasText: "Clip" }) }).first();
    await until(async () => (await card.getAttribute("data-status")) === "scheduled", "a scheduled card");
    assert.match(await card.locator(".st").textContent(), /^Starts (today|tomorrow) 03:30 AM$/);
    assert.deepEqual(await card.locator(".card-actions button").evaluateAll((b) => b.map((x) => x.title)), ["Start now", "Cancel"]);
  });

  it("a chip or kind pressed from the keyboard keeps the focus", async () => {
    await open(at("/watch/clip"));
    await body().locator(".chip", { hasText: "1440p" }).focus();
    await page.keyboard.press("Space");
    assert.equal(await focused(), "quality:1440");
    assert.match(await body().locator(".chip.on b").textContent(), /^1440p/);
    await body().locator(".seg button", { hasText: "Audio only" }).focus();
    await page.keyboard.press("Enter");
    assert.equal(await focused(), "kind:audio");
    assert.match(await body().locator(".chip.on").textContent(), /^MP3/);
  });

  it("a live stream shows its tag and note and offers no part", async () => {
    await open(at("/watch/live"));
    await body().locator(".preview h4", { hasText: "Live show" }).waitFor();
    assert.deepEqual(await body().locator(".preview .tag").allTextContents(), ["YouTube", "LIVE"]);
    assert.match(await body().textContent(), /This is a live stream\. KIVO records it until the stream ends or you press pause\./);
    assert.equal(await body().locator(".cut-row").count(), 0);
  });

  it("a video in a playlist offers the whole playlist", async () => {
    await open(at("/watch/inlist?list=PL1"));
    await body().getByRole("button", { name: "Get the whole playlist" }).waitFor();
    world.addProbes({ "/watch/inlist": probeAnswer({ _type: "playlist", title: "Whole", extractor_key: "YoutubeTab", entries: entries(2) }) });
    await body().getByRole("button", { name: "Get the whole playlist" }).click();
    await page.locator("#addTitle", { hasText: "Playlist" }).waitFor();
    assert.equal(await body().locator(".pl-head h4").textContent(), "Whole");
  });
});

describe("provisional view", () => {
  it("shows the quick preview, keeps the choices when the exact answer comes", async () => {
    await page.evaluate(() => {
      window.fake.quick_preview = async () => ({ title: "Quick title", uploader: 7, thumbnail: "javascript:alert(1)" });
      window.hold.add("analyze");
    });
    await open(at("/watch/clip"));
    await body().locator(".preview h4", { hasText: "Quick title" }).waitFor();
    const chips = await body().locator(".chip b").allTextContents();
    assert.deepEqual(chips, ["Best available", "1080pFull HD", "720p", "480p", "360p"]);
    assert.equal(await body().locator(".preview img").count(), 0, "only http(s) pictures");
    assert.match(await body().locator(".note").last().textContent(), /Reading exact qualities and sizes… you can already press Download\./);

    await body().locator(".seg button", { hasText: "Audio only" }).click();
    await body().locator(".chip", { hasText: "M4A" }).click();
    await body().locator(".cut-row input[type=checkbox]").check();
    await body().locator(".clock-input").first().fill("1:00");
    await body().locator(".clock-input").last().fill("2:00");
    await page.evaluate(() => window.release("analyze"));

    await body().locator(".preview h4", { hasText: "Clip" }).waitFor();
    assert.equal(await body().locator(".seg button.on").textContent(), "Audio only");
    assert.match(await body().locator(".chip.on").textContent(), /^M4A/);
    assert.ok(await body().locator(".cut-row input[type=checkbox]").isChecked());
    assert.deepEqual([await body().locator(".clock-input").first().inputValue(), await body().locator(".clock-input").last().inputValue()], ["1:00", "2:00"]);
    assert.equal(await body().locator(".note .spinner").count(), 0);
    await body().locator(".seg button", { hasText: "Video" }).click();
    assert.equal(await body().locator(".chip.on b").textContent(), "720p", "the provisional 1080 maps onto the exact list");
  });

  it("Download in the provisional view adds without the exact answer", async () => {
    await page.evaluate(() => {
      window.fake.quick_preview = async () => ({ title: "Quick title", uploader: "U", thumbnail: null });
      window.hold.add("analyze");
    });
    await open(at("/watch/clip"));
    await body().locator(".preview h4", { hasText: "Quick title" }).waitFor();
    await foot().getByRole("button", { name: "Download" }).click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    await page.evaluate(() => window.release("analyze"));
    const [[job]] = await sent();
    assert.equal(job.infoRef, null);
    assert.equal(job.quality, "1080");
    assert.equal(job.duration, 0);
    await until(readingsAnswered, "the late exact answer");
    assert.ok(await page.locator("#addOverlay").isHidden(), "the late exact answer opens nothing");
  });

  it("the Later field opened in the provisional view stays as it was when the exact answer comes", async () => {
    await page.evaluate(() => {
      window.fake.quick_preview = async () => ({ title: "Quick title", uploader: "U", thumbnail: null });
      window.hold.add("analyze");
    });
    await open(at("/watch/clip"));
    await body().locator(".preview h4", { hasText: "Quick title" }).waitFor();
    await foot().getByRole("button", { name: "Later" }).click();
    await foot().locator(".time-input").fill("04:15");
    await page.evaluate(() => window.release("analyze"));
    await body().locator(".preview h4", { hasText: "Clip" }).waitFor();
    assert.equal(await foot().locator(".time-input").inputValue(), "04:15");
    assert.equal(await page.evaluate(() => document.activeElement.className), "time-input");
    await foot().getByRole("button", { name: "Schedule" }).click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const [[job]] = await sent();
    assert.equal(job.startAt, await page.evaluate(() => nextAt("04:15")));
    assert.notEqual(job.infoRef, null, "the exact answer's record");
  });
});

// The quick preview answers at once and the exact reading waits for window.release("analyze").
async function openProvisional(link) {
  await page.evaluate(() => {
    window.fake.quick_preview = async () => ({ title: "Quick title", uploader: "U", thumbnail: null });
    window.hold.add("analyze");
  });
  await open(at(link));
  await body().locator(".preview h4", { hasText: "Quick title" }).waitFor();
}

// What holds the focus: its data-keep name, the dialog itself, or something else's class.
const focused = () =>
  page.evaluate(() => {
    const node = document.activeElement;
    if (node.dataset.keep) return node.dataset.keep;
    return node.classList.contains("dialog-add") ? "the dialog" : node.localName + "." + node.className;
  });

describe("the exact answer redraws the provisional view", () => {
  // The user types in the part's "to" field when the exact answer comes. The field keeps the focus,
  // its text and its selection, so the next key goes on with what was typed; when the exact answer
  // has no part row (a live stream), the dialog holds the focus and the keys add nothing.
  for (const [link, kept] of [
    ["/watch/clip", true],
    ["/watch/live", false],
  ]) {
    it(`keeps the part's field being typed in (${link})`, async () => {
      await openProvisional(link);
      await body().locator(".cut-row input[type=checkbox]").check();
      await body().locator(".clock-input").first().fill("0:10");
      await body().locator(".clock-input").last().click();
      await page.keyboard.type("1:29");
      await page.keyboard.press("Shift+ArrowLeft");
      await page.evaluate(() => window.release("analyze"));
      await until(async () => (await settledOf(page, "analyze")) === 1, "the exact answer");
      if (kept) {
        assert.equal(await focused(), "cut-to");
        const field = await page.evaluate(() => {
          const node = document.activeElement;
          return [node.value, node.selectionStart, node.selectionEnd, node.selectionDirection];
        });
        assert.deepEqual(field, ["1:29", 3, 4, "backward"]);
        assert.equal(await body().locator(".preview h4").textContent(), "Clip");
      } else {
        assert.equal(await body().locator(".cut-row").count(), 0);
        assert.equal(await focused(), "the dialog");
      }
      await page.keyboard.type("5");
      await page.keyboard.press("Enter");
      if (!kept) {
        assert.deepEqual(await sent(), [], "keys typed on after the row went add nothing");
        return;
      }
      await page.locator("#addOverlay").waitFor({ state: "hidden" });
      const [[job]] = await sent();
      assert.equal(job.section, "10-85", "the typed 1:25, not the text before the redraw");
      assert.notEqual(job.infoRef, null, "the exact answer's record");
    });
  }

  // The picker is open when the exact answer comes: the folder goes to the view showing when the
  // picker answers, and that view's download goes there, whether the answer is the single view or
  // (a link that is a list) the playlist view.
  for (const [link, shown] of [
    ["/watch/clip", ".preview h4"],
    ["/list/mix", ".pl-head h4"],
  ]) {
    it(`a folder chosen while the exact answer comes goes to the view showing then (${link})`, async () => {
      const picked = path.join(world.home, "Picked " + path.basename(link));
      fs.mkdirSync(picked, { recursive: true });
      await openProvisional(link);
      await page.evaluate((picked) => {
        window.fake.pick_folder = async () => picked;
        window.hold.add("pick_folder");
      }, picked);
      await foot().getByRole("button", { name: "Change" }).click();
      await page.evaluate(() => window.release("analyze"));
      await body().locator(shown, { hasNotText: "Quick title" }).waitFor();
      await page.evaluate(() => window.release("pick_folder"));
      await foot().locator(".grow span", { hasText: picked }).waitFor();
      await foot().locator(".btn-primary").click();
      await page.locator("#addOverlay").waitFor({ state: "hidden" });
      const [items] = await sent();
      assert.ok(items.length > 0);
      for (const item of items) assert.equal(item.dir, picked);
    });
  }

  it("keeps every control touched before it, and Enter in the Later field schedules", async () => {
    const picked = path.join(world.home, "Picked early");
    fs.mkdirSync(picked, { recursive: true });
    await openProvisional("/watch/clip");
    await page.evaluate((picked) => (window.fake.pick_folder = async () => picked), picked);
    await foot().getByRole("button", { name: "Change" }).click();
    await foot().locator(".grow span", { hasText: picked }).waitFor();
    await body().locator("select").selectOption("mkv");
    await body().locator(".cut-row input[type=checkbox]").check();
    await body().locator(".clock-input").first().fill("0:05");
    await foot().getByRole("button", { name: "Later" }).click();
    await foot().locator(".time-input").fill("05:45");
    await page.evaluate(() => window.release("analyze"));
    await body().locator(".preview h4", { hasText: "Clip" }).waitFor();

    assert.equal(await body().locator("select").inputValue(), "mkv");
    assert.ok(await body().locator(".cut-row input[type=checkbox]").isChecked());
    const [from, to] = [body().locator(".clock-input").first(), body().locator(".clock-input").last()];
    assert.deepEqual([await from.inputValue(), await to.inputValue()], ["0:05", "3:20"], "the untouched end follows the exact duration");
    assert.equal(await foot().locator(".grow span").textContent(), picked);
    assert.equal(await focused(), "later-time");
    assert.equal(await foot().locator(".time-input").inputValue(), "05:45");
    await page.keyboard.press("Enter");
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const [[job]] = await sent();
    assert.deepEqual([job.format, job.section, job.dir], ["mkv", "5-200", picked]);
    assert.equal(job.startAt, await page.evaluate(() => nextAt("05:45")));
    await page.evaluate(() => (state.session.vfmt = null));
  });
});

describe("playlist view", () => {
  it("ticks every entry, counts lists, sends the others in one call", async () => {
    await open(at("/list/mix"), { playlist: true });
    await page.locator("#addTitle", { hasText: "Playlist" }).waitFor();
    await body().locator(".pl-row").first().waitFor();
    assert.match(await body().locator(".pl-head .card-meta").textContent(), /YouTube5 itemsDJ/);
    const go = foot().locator(".btn-primary");
    assert.equal(await go.textContent(), "Download 5 items");
    const all = body().locator(".pl-tools input");
    await all.uncheck();
    assert.equal(await go.textContent(), "Download 0 items");
    assert.ok(await go.isDisabled());
    await body().locator(".pl-row input").nth(1).check();
    assert.equal(await go.textContent(), "Download 1 item");
    assert.ok(await all.evaluate((box) => box.indeterminate));
    await all.check();
    assert.equal(await body().locator(".pl-row .d").first().textContent(), "1:01");

    await body().locator(".seg button", { hasText: "Audio only" }).click();
    await go.click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const [items] = await sent();
    assert.equal(items.length, 4);
    assert.deepEqual(items[0], {
      url: at("/watch/e0"),
      title: "Entry 0",
      thumbnail: "",
      site: "YoutubeTab",
      duration: 61,
      kind: "audio",
      quality: "best",
      format: "mp3",
      subs: false,
      dir: await page.evaluate(() => state.settings.downloadDir),
      playlist: "Mix",
      referer: null,
      cookieRef: null,
    });
    assert.match(await lastToast(), /4 downloads added/);
  });

  it("opens an entry that is itself a list as a playlist", async () => {
    await open(at("/list/mix"), { playlist: true });
    await body().locator(".pl-row").last().getByRole("button", { name: "Open" }).click();
    await body().locator(".pl-head h4", { hasText: "Sub list" }).waitFor();
    assert.equal(await foot().locator(".btn-primary").textContent(), "Download 2 items");
  });

  it("an empty playlist says so", async () => {
    await open(at("/list/empty"), { playlist: true });
    await body().locator(".note", { hasText: "This playlist is empty or private." }).waitFor();
    assert.equal(await foot().locator(".btn-primary").textContent(), "Download 0 items");
    assert.ok(await foot().locator(".btn-primary").isDisabled());
  });
});

describe("file view", () => {
  it("shows the file's facts and sends the typed name, or the found one when cleared", async () => {
    await open(at("/files/archive.zip"));
    await body().locator(".name-input").waitFor();
    assert.deepEqual(await body().locator(".file-facts .tag").allTextContents(), ["127.0.0.1", "ZIP", "4.9 KB", "⚡ Turbo + resume"]);
    assert.equal(await body().locator(".ftile").textContent(), "ZIP");
    await body().locator(".name-input").fill("");
    await body().locator(".name-input").press("Enter");
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const [[job]] = await sent();
    assert.deepEqual(job, {
      url: at("/files/archive.zip"),
      title: "archive.zip",
      thumbnail: null,
      site: "127.0.0.1",
      duration: null,
      kind: "file",
      quality: "",
      format: "zip",
      subs: false,
      dir: await page.evaluate(() => state.settings.downloadDir),
      playlist: null,
      referer: null,
      cookieRef: null,
      fileName: "archive.zip",
      startAt: null,
    });
    const card = page.locator(".card", { has: page.locator(".card-title", { hasText: "archive.zip" }) }).first();
    await card.waitFor();
    assert.equal(await card.locator(".ftile").textContent(), "ZIP");
    assert.equal(await card.locator(".thumb.file").evaluate((n) => n.style.getPropertyValue("--ftc")), "#b45309");
  });
});

describe("one add at a time", () => {
  // The views with a Later control: a refused add frees both starting buttons; a double click on
  // Schedule while the add runs makes one scheduled job, and holds Download as well.
  for (const [view, link, shown] of [
    ["single", "/watch/clip", ".preview h4"],
    ["file", "/files/archive.zip", ".name-input"],
  ]) {
    it(`a double click on Schedule in the ${view} view schedules one download`, async () => {
      const scheduled = async () =>
        (await world.invoke("get_state")).jobs.filter((job) => job.url === at(link) && job.status === "scheduled").length;
      const before = await scheduled();
      await open(at(link));
      await body().locator(shown).waitFor();
      await foot().getByRole("button", { name: "Later" }).click();
      const schedule = foot().getByRole("button", { name: "Schedule" });
      const download = foot().getByRole("button", { name: "Download" });

      await page.evaluate(() => {
        window.fake.add_downloads = async () => {
          throw "Not a web link: x";
        };
      });
      await schedule.click();
      await until(async () => (await settledOf(page, "add_downloads")) === 1, "the refused add");
      assert.ok((await schedule.isEnabled()) && (await download.isEnabled()), "a refused add frees both buttons");

      await page.evaluate(() => {
        delete window.fake.add_downloads;
        window.hold.add("add_downloads");
      });
      await schedule.dblclick();
      assert.ok((await schedule.isDisabled()) && (await download.isDisabled()), "both wait while the add runs");
      await page.evaluate(() => window.release("add_downloads"));
      await page.locator("#addOverlay").waitFor({ state: "hidden" });
      assert.equal((await sent()).length, 2, "the refused add and one more");
      assert.equal((await scheduled()) - before, 1);
    });
  }
});

describe("error view", () => {
  it("explains the failure, offers the page's other media, and tries again", async () => {
    const media = [
      { url: at("/watch/broken"), kind: "video", label: "itself" },
      { kind: "video", label: "no link" },
      ...[...Array(14).keys()].map((i) => ({ url: at("/watch/m" + i), kind: i ? "video" : "audio", label: i ? "" : "Song" })),
    ];
    await open(at("/watch/broken"), { media });
    await body().locator(".err-box").waitFor();
    assert.equal(await body().locator(".err-box b").textContent(), "Network problem");
    assert.match(await body().locator(".err-box").textContent(), /Check your internet connection and try again\.Unable to connect: Connection refused/);
    const rows = body().locator(".media-row");
    assert.equal(await rows.count(), 12);
    assert.equal(await rows.first().locator("span").textContent(), "Song — " + at("/watch/m0"));

    world.addProbes({ "/watch/broken": probeAnswer(single(at("/watch/broken"), "Fixed")) });
    await foot().getByRole("button", { name: "Try again" }).click();
    await body().locator(".preview h4", { hasText: "Fixed" }).waitFor();
  });
});

describe("the add queue", () => {
  it("opens queued requests one after another, in order", async () => {
    await page.evaluate((urls) => urls.forEach((url) => openAdd({ url })), [at("/watch/q1"), at("/watch/q2"), at("/watch/q3")]);
    for (const n of [1, 2, 3]) {
      await body().locator(".preview h4", { hasText: "Other" }).waitFor();
      assert.equal(await page.evaluate(() => state.addQueue.length), 3 - n);
      await page.locator("#addOverlay [data-close]").click();
      if (n < 3) await page.locator("#addOverlay").waitFor({ state: "visible" });
    }
    await until(readingsAnswered, "the closed dialogs' answers");
    assert.ok(await page.locator("#addOverlay").isHidden());
  });

  it("an answer that comes after the dialog closed is dropped", async () => {
    await page.evaluate(() => window.hold.add("analyze"));
    await open(at("/watch/clip"));
    await page.keyboard.press("Escape");
    await page.evaluate(() => window.release("analyze"));
    await until(readingsAnswered, "the late answer");
    assert.ok(await page.locator("#addOverlay").isHidden());
    assert.equal(await page.evaluate(() => addUI.view), "closed");
  });

  it("an add that succeeds after its dialog was closed leaves the next dialog open", async () => {
    await open(at("/watch/clip"));
    await body().locator(".preview h4", { hasText: "Clip" }).waitFor();
    await page.evaluate((next) => {
      window.hold.add("add_downloads");
      openAdd({ url: next });
    }, at("/watch/live"));
    await foot().getByRole("button", { name: "Download" }).click();
    await page.keyboard.press("Escape");
    await body().locator(".preview h4", { hasText: "Live show" }).waitFor();
    await page.evaluate(() => window.release("add_downloads"));
    await page.locator("#toasts .toast", { hasText: "Download started" }).waitFor();
    assert.ok(await page.locator("#addOverlay").isVisible());
    assert.equal(await body().locator(".preview h4").textContent(), "Live show");
  });
});

describe("links from text", () => {
  it("torrents at once, one link to the dialog, several as one batch, words to the search", async () => {
    await page.evaluate(() => addFromText("magnet:?xt=urn:btih:aaa " + "magnet:?xt=urn:btih:bbb"));
    await page.locator("#toasts .toast", { hasText: "2 torrents added" }).waitFor();
    const [torrents] = await sent();
    assert.deepEqual(torrents[0], {
      url: "magnet:?xt=urn:btih:aaa",
      title: null,
      thumbnail: null,
      site: "Torrent",
      duration: null,
      kind: "torrent",
      quality: "",
      format: "",
      subs: false,
      dir: null,
      playlist: null,
      referer: null,
      cookieRef: null,
    });

    await page.evaluate((text) => addFromText(text), `${at("/a.zip")} ${at("/watch/v1")}\n${at("/watch/v1")} ${at("/doc.PDF?x=1")}`);
    await page.locator("#toasts .toast", { hasText: "3 links added" }).waitFor();
    const batch = (await sent())[1];
    assert.deepEqual(batch.map((item) => [item.kind, item.quality, item.format]), [["file", "", ""], ["video", "1080", "mp4"], ["file", "", ""]]);

    await page.evaluate(() => addFromText("x"));
    await page.locator("#toasts .toast.err", { hasText: "That doesn't look like a web link." }).waitFor();
    // Words without a link are searched (answered here: this program has no stand-ins of the sites).
    await page.evaluate(() => {
      window.fake.search_videos = () => ({ items: [], next: null });
      window.fake.search_suggest = () => {
        window.suggested = true;
        return [];
      };
      addFromText("cat videos");
    });
    await page.locator("#searchGrid h3", { hasText: "No results" }).waitFor();
    assert.equal(await page.locator("#searchInput").inputValue(), "cat videos");
    await page.waitForFunction(() => window.suggested === true);
    await page.evaluate(() => setFilter("all"));
  });
});

describe("saving the settings", () => {
  it("two quick changes both stick; a save while the page holds no settings is refused", async () => {
    await page.evaluate(() => Promise.all([saveSettings({ afterDone: "close" }), saveSettings({ quickAdd: true })]));
    const stored = (await world.invoke("get_state")).settings;
    assert.equal(stored.afterDone, "close");
    assert.equal(stored.quickAdd, true);
    assert.equal(await page.locator("#afterDone").inputValue(), "close");
    await page.evaluate(() => saveSettings({ afterDone: "" }));

    const refused = await page.evaluate(async () => {
      const saved = state.settings;
      state.settings = null;
      try {
        await saveSettings({ afterDone: "sleep" });
        return "saved";
      } catch (error) {
        return error;
      } finally {
        state.settings = saved;
      }
    });
    assert.equal(refused, "The settings have not been loaded yet.");
    assert.equal((await world.invoke("get_state")).settings.afterDone, "");
  });

  it("nothing went wrong in the page", () => {
    assert.deepEqual(page.errors, []);
  });
});
