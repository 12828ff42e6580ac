// Links coming in: a dropped list becomes jobs at once; the clipboard watch offers a copied link
// once (never one of this machine or its network); hand-overs from the browser (a page, a captured
// file, a page's links) and from a diziri: link open the right view, with and without quick add;
// the page-links view counts, selects and adds its selection as one batch.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";

import { World, callsOf, probeAnswer, recordCalls, storedJob, until } from "./support/world.mjs";

let world;
let page;
const at = (name) => world.files + name;
// Copied links must not be of this machine, so they are never read: the page's reading ahead and
// the dialog's reading are answered inside the page for them.
const LISTED = "https://videos.example/watch/listed";
const far = (name) => "https://videos.example" + name;

function clip(url, title) {
  return {
    title,
    uploader: "Tester",
    extractor_key: "Generic",
    webpage_url: url,
    duration: 90,
    formats: [{ format_id: "18", height: 720, vcodec: "avc1", acodec: "mp4a", filesize: 3000000, fps: 30, protocol: "https" }],
  };
}

before(async () => {
  world = await World.start({ jobs: [storedJob("listed", { url: LISTED, title: "Listed" })] });
  await world.routes([{ path: "/files/tool.exe", size: 5000, range: true }]);
  world.setProbes({
    by_link: { "/watch/quick": probeAnswer(clip(world.files + "/watch/quick", "Quick clip")) },
    default: probeAnswer(clip(world.files + "/watch/any", "Any clip")),
  });
  // Downloads wait on a gate that never opens: the jobs stay where the tests put them.
  world.setDownloads({ default: [{ wait_file: world.gate("never") }] });
  page = await world.open();
});
after(async () => {
  await world?.close();
});

// Records every command the page calls (see recordCalls); reading ahead is answered in the page.
beforeEach(async () => {
  await recordCalls(page);
  await page.evaluate(() => {
    window.fake.prefetch = () => null;
    $("#toasts").replaceChildren();
  });
  if (await page.locator("#addOverlay").isVisible()) await page.keyboard.press("Escape");
  await setSettings({ quickAdd: false, watchClipboard: true });
});

async function setSettings(patch) {
  await page.evaluate((p) => saveSettings(p), patch);
}

const calls = (name) => callsOf(page, name);
const toasts = () => page.locator("#toasts .toast");
const addBody = () => page.locator("#addBody");
const addFoot = () => page.locator("#addFoot");

async function jobUrls() {
  return page.evaluate(() => [...state.jobs.values()].map((job) => job.url));
}

async function copy(text) {
  await world.shell("/shell/clipboard", { text });
}

// The watch as the window's focus runs it, waited for.
const watch = () => page.evaluate(() => checkClipboard());

describe("text and drops", () => {
  it("three dropped links become three jobs without a dialog", async () => {
    const links = ["/watch/drop1", "/watch/drop2", "/files/tool.exe"].map(at);
    await page.evaluate((text) => {
      const transfer = new DataTransfer();
      transfer.setData("text/uri-list", text);
      $(".toolbar").dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: transfer }));
    }, links.join("\r\n"));
    await toasts().filter({ hasText: "3 links added" }).waitFor();
    await until(async () => (await jobUrls()).filter((u) => links.includes(u)).length === 3, "three jobs");
    const [items] = await calls("add_downloads");
    assert.deepEqual(
      items.items.map((item) => [item.url, item.kind, item.quality, item.format]),
      [
        [links[0], "video", "1080", "mp4"],
        [links[1], "video", "1080", "mp4"],
        [links[2], "file", "", ""],
      ],
    );
    assert.ok(await page.locator("#addOverlay").isHidden());
  });
});

describe("clipboard watch", () => {
  it("offers a copied link once when the window comes back, reading it ahead; Download opens the dialog", async () => {
    const link = far("/watch/copied");
    await page.evaluate((url) => {
      window.fake.analyze = () => ({ type: "single", url, originalUrl: url, title: "Copied clip", site: "Generic", duration: 60, qualities: [], audioSize: 0, subtitles: [] });
    }, link);
    await copy("see " + link + " there");
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const offer = toasts().filter({ hasText: "Link copied" });
    await offer.waitFor();
    assert.equal(await offer.locator("small").textContent(), link);
    assert.deepEqual(await calls("prefetch"), [{ url: link }]);
    await watch();
    await watch();
    assert.equal(await offer.count(), 1, "the same text is offered once");
    await offer.getByRole("button", { name: "Download" }).click();
    await addBody().locator(".preview h4", { hasText: "Copied clip" }).waitFor();
    assert.deepEqual((await calls("analyze")).map((a) => a.url), [link]);
  });

  it("offers nothing for this machine, its network, or a link already in the list", async () => {
    for (const text of [
      "http://localhost:8080/admin",
      at("/watch/mine"),
      "http://[::1]/x",
      "http://192.168.1.1/setup",
      "http://10.0.0.8/nas",
      "http://169.254.169.254/latest/meta-data",
      "http://printer.local/",
      "copied: " + LISTED,
    ]) {
      await copy(text);
      await watch();
      assert.equal(await page.evaluate(() => state.lastClip), text, "taken: " + text);
    }
    assert.equal(await toasts().count(), 0);
    assert.deepEqual(await calls("prefetch"), []);
  });

  it("waits while the add dialog is open and offers the text once it is closed", async () => {
    await page.evaluate((url) => openAdd({ url }), at("/watch/open"));
    const link = far("/watch/later-copied");
    await copy(link);
    await watch();
    assert.equal(await toasts().count(), 0);
    await page.keyboard.press("Escape");
    await watch();
    await toasts().filter({ hasText: link }).waitFor();
  });

  it("offers a copied magnet as a torrent: no reading ahead, Download adds it", async () => {
    const magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=copied";
    await copy(magnet);
    await watch();
    const offer = toasts().filter({ hasText: "Link copied" });
    await offer.getByRole("button", { name: "Download" }).click();
    await toasts().filter({ hasText: "Torrent added" }).waitFor();
    assert.deepEqual(await calls("prefetch"), []);
    const [sent] = await calls("add_downloads");
    assert.deepEqual(sent.items.map((item) => [item.url, item.kind]), [[magnet, "torrent"]]);
    assert.ok(await page.locator("#addOverlay").isHidden());
  });

  it("reads nothing with the watch turned off", async () => {
    await setSettings({ watchClipboard: false });
    await copy(far("/watch/unwatched"));
    await watch();
    assert.equal(await toasts().count(), 0);
    assert.deepEqual(await calls("read_clipboard"), []);
  });
});

describe("hand-overs", () => {
  it("a diziri: link opens the dialog even with quick add on", async () => {
    await setSettings({ quickAdd: true });
    const links = [at("/watch/deep1"), at("/watch/deep2")];
    await world.startAgain(links.map((link) => "diziri://add?url=" + encodeURIComponent(link) + "&title=Deep"));
    await addBody().locator(".preview h4", { hasText: "Any clip" }).waitFor();
    assert.deepEqual((await calls("analyze")).map((a) => a.url), [links[0]]);
    // The second waits in the add queue and opens when the first is closed.
    await page.keyboard.press("Escape");
    await until(async () => (await calls("analyze")).length === 2, "the second hand-over read");
    assert.deepEqual((await calls("analyze")).map((a) => a.url), links);
    await addBody().locator(".preview h4", { hasText: "Any clip" }).waitFor();
    assert.deepEqual(await calls("add_downloads"), []);
  });

  it("a page from the browser with quick add on is added with the defaults, without the dialog", async () => {
    await setSettings({ quickAdd: true });
    const link = at("/watch/quick");
    await world.handOver({ url: link, pageUrl: at("/page"), title: "Quick" });
    await toasts().filter({ hasText: "Download started" }).waitFor();
    const [sent] = await calls("add_downloads");
    assert.deepEqual(
      sent.items.map((item) => [item.url, item.kind, item.quality, item.format, item.referer]),
      [[link, "video", "720", "mp4", at("/page")]],
    );
    assert.ok(await page.locator("#addOverlay").isHidden());
  });

  it("a captured download shows the file view named after the browser's file", async () => {
    const link = at("/files/tool.exe?session=1");
    await world.handOver({ url: link, capture: { fileName: "C:\\Users\\me\\Downloads\\Tool Setup.exe", size: 5000 } });
    await addBody().locator(".name-input").waitFor();
    assert.equal(await addBody().locator(".name-input").inputValue(), "Tool Setup.exe");
    assert.deepEqual(await addBody().locator(".file-facts .tag").allTextContents(), ["127.0.0.1", "EXE", "4.9 KB", "⚡ Turbo + resume", "From your browser"]);
    assert.deepEqual(await calls("analyze"), [], "the link is not read again");
    await addFoot().getByRole("button", { name: "Download" }).click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const [sent] = await calls("add_downloads");
    assert.deepEqual(sent.items.map((item) => [item.url, item.kind, item.fileName]), [[link, "file", "Tool Setup.exe"]]);
  });

  it("a captured download whose name is longer than the disk holds shows the name its download takes", async () => {
    const stem = "漢".repeat(100); // 300 bytes in UTF-8
    await world.handOver({ url: at("/files/long.exe"), capture: { fileName: "/home/me/Downloads/" + stem + ".exe", size: 5000 } });
    await addBody().locator(".name-input").waitFor();
    const shown = await addBody().locator(".name-input").inputValue();
    assert.ok(shown.endsWith(".exe"), shown);
    assert.ok(stem.startsWith(shown.slice(0, -4)), "cut between characters: " + shown);
    assert.ok(Buffer.byteLength(shown) <= 255 - ".connections".length, Buffer.byteLength(shown) + " bytes");
    await addFoot().getByRole("button", { name: "Download" }).click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const [sent] = await calls("add_downloads");
    assert.equal(sent.items[0].fileName, shown);
  });

  it("a captured download with quick add on is added beside an open dialog, which stays", async () => {
    await setSettings({ quickAdd: true });
    await page.evaluate((url) => openAdd({ url }), at("/watch/busy"));
    await addBody().locator(".preview h4").waitFor();
    await world.handOver({ url: at("/files/"), capture: { size: 0 } });
    await toasts().filter({ hasText: "Download started" }).waitFor();
    const [sent] = await calls("add_downloads");
    assert.deepEqual(sent.items.map((item) => [item.kind, item.fileName]), [["file", "download"]]);
    assert.ok(await page.locator("#addOverlay").isVisible(), "the dialog for another link stays open");
    assert.ok(await addBody().locator(".preview h4").isVisible());
  });
});

describe("page links", () => {
  // 30 records: 12 files (2 repeated), 3 torrents, 8 video pages, 7 other pages.
  function pageRecords() {
    const records = [];
    for (let i = 0; i < 10; i += 1) records.push({ url: at("/files/part" + i + ".zip"), text: i === 0 ? "First part" : "" });
    records.push({ url: at("/files/part1.zip"), text: "again" }, { url: at("/files/part2.zip") });
    records.push({ url: "magnet:?xt=urn:btih:aaaa&dn=one", text: "Magnet one" }, { url: at("/t/two.torrent"), text: "" });
    records.push({ url: "magnet:?xt=urn:btih:bbbb", text: "Magnet two" });
    for (let i = 0; i < 8; i += 1) records.push({ url: "https://www.youtube.com/watch?v=video" + i, text: "Video " + i });
    for (let i = 0; i < 5; i += 1) records.push({ url: at("/about/" + i), text: "" });
    records.push({ url: "javascript:void(0)", text: "not a link" }, { url: "", text: "empty" });
    return records;
  }

  it("shows Files, Videos and All with repeated addresses counted once, and adds the selection as one batch", async () => {
    await setSettings({ quickAdd: true }); // a page's links are always shown
    await world.handOver({ url: at("/page"), pageUrl: at("/page"), title: "Downloads page", links: pageRecords() });
    await page.locator("#addTitle", { hasText: "Links on this page" }).waitFor();
    assert.equal(await addBody().locator(".note").textContent(), "Downloads page — 26 links");
    const seg = addBody().locator(".seg button");
    assert.deepEqual(await seg.allTextContents(), ["Files (13)", "Videos (8)", "All (26)"]);
    assert.equal(await seg.locator("xpath=self::*[contains(@class,'on')]").textContent(), "Files (13)");
    assert.equal(await addBody().locator(".links-list .lt").count(), 13);
    assert.deepEqual((await addBody().locator(".links-list .lt b").allTextContents()).slice(0, 3), ["First part", "part1.zip", "part2.zip"]);
    assert.deepEqual(await addBody().locator(".links-list .lt .tag").allTextContents().then((t) => [...new Set(t)]), ["ZIP", "TORRENT"]);
    assert.equal(await addFoot().locator(".btn-primary").textContent(), "Download 13");

    await seg.filter({ hasText: "Videos" }).click();
    assert.equal(await addFoot().locator(".btn-primary").textContent(), "Download 8");
    assert.equal(await page.evaluate(() => (document.activeElement === document.body ? "the page" : document.activeElement.textContent)), "Videos (8)", "the pressed button keeps the focus");
    await seg.filter({ hasText: "All" }).click();
    assert.equal(await addBody().locator(".links-tools .muted").textContent(), "0 selected");
    assert.ok(await addFoot().locator(".btn-primary").isDisabled());
    await addBody().getByRole("button", { name: "Select all / none" }).click();
    assert.equal(await addBody().locator(".links-tools .muted").textContent(), "26 selected");
    await addBody().getByRole("button", { name: "Select all / none" }).click();
    assert.equal(await addBody().locator(".links-tools .muted").textContent(), "0 selected");

    // Back to Files: a first press is refused by the program, the second goes through; the
    // torrents travel with the rest each time, so nothing is added twice.
    await seg.filter({ hasText: "Files" }).click();
    await addBody().locator(".lt", { hasText: "part9.zip" }).locator("input").uncheck();
    assert.equal(await addFoot().locator(".btn-primary").textContent(), "Download 12");
    const before = (await jobUrls()).length;
    await page.evaluate(() => {
      window.fake.add_downloads = () => {
        delete window.fake.add_downloads;
        return Promise.reject("Not a web link: refused for the test");
      };
    });
    await addFoot().locator(".btn-primary").click();
    await toasts().filter({ hasText: "refused for the test" }).waitFor();
    assert.equal((await jobUrls()).length, before, "a refused batch adds nothing, torrents included");
    assert.ok(await addFoot().locator(".btn-primary").isEnabled());
    await addFoot().locator(".btn-primary").click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    await toasts().filter({ hasText: "12 downloads added" }).waitFor();

    const batches = await calls("add_downloads");
    assert.equal(batches.length, 2);
    assert.deepEqual(batches[0], batches[1]);
    const items = batches[1].items;
    assert.deepEqual(
      items.map((item) => [item.url.replace(world.files, ""), item.kind]),
      [...[0, 1, 2, 3, 4, 5, 6, 7, 8].map((i) => ["/files/part" + i + ".zip", "file"]), ["magnet:?xt=urn:btih:aaaa&dn=one", "torrent"], ["/t/two.torrent", "torrent"], ["magnet:?xt=urn:btih:bbbb", "torrent"]],
    );
    const downloadDir = await page.evaluate(() => state.settings.downloadDir);
    assert.deepEqual(items[0], {
      url: at("/files/part0.zip"),
      title: null,
      thumbnail: null,
      site: null,
      duration: null,
      kind: "file",
      quality: "",
      format: "",
      subs: false,
      dir: downloadDir,
      playlist: null,
      referer: at("/page"),
      cookieRef: null,
      fileName: null,
    });
    await until(async () => (await jobUrls()).length === before + 12, "twelve new jobs");
  });

  it("opens on All with only torrents and pages, adds pages with the defaults, and a torrent-only press", async () => {
    await world.handOver({
      url: at("/other"),
      links: [{ url: "magnet:?xt=urn:btih:cccc", text: "" }, { url: "https://www.youtube.com/@somebody", text: "Channel" }],
    });
    await page.locator("#addTitle", { hasText: "Links on this page" }).waitFor();
    assert.equal(await addBody().locator(".note").textContent(), "127.0.0.1 — 2 links");
    assert.equal(await addBody().locator(".seg .on").textContent(), "All (2)");
    assert.equal(await addBody().locator(".lt b").first().textContent(), "magnet:?xt=urn:btih:cccc");
    await addBody().locator(".lt", { hasText: "Channel" }).locator("input").check();
    await addFoot().locator(".btn-primary").click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    const [sent] = await calls("add_downloads");
    assert.deepEqual(sent.items.map((item) => [item.url, item.kind, item.quality, item.format, item.referer]), [
      ["https://www.youtube.com/@somebody", "video", "1080", "mp4", at("/other")],
    ]);

    await world.handOver({ url: at("/torrents"), links: [{ url: at("/t/only.torrent"), text: "Only" }] });
    await page.locator("#addTitle", { hasText: "Links on this page" }).waitFor();
    await addBody().locator(".seg button", { hasText: "Files (1)" }).click();
    await addFoot().locator(".btn-primary").click();
    await toasts().filter({ hasText: "Torrent added" }).waitFor();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
  });

  it("an empty list shows its note and nothing in every segment", async () => {
    await page.evaluate((url) => openAdd({ url, links: [], pageTitle: null, cookieRef: null }), at("/empty"));
    assert.equal(await addBody().locator(".note").textContent(), "127.0.0.1 — 0 links");
    for (const name of ["Files (0)", "Videos (0)", "All (0)"]) {
      await addBody().locator(".seg button", { hasText: name }).click();
      assert.equal(await addBody().locator(".links-list").textContent(), "Nothing of this kind on the page.");
    }
  });
});
