// A user's road through the list: a pasted link is read, downloaded as MP3 by the fake engine and
// lands in Music; cards follow their jobs through pause, resume, cancel and removal (a cancel stays
// a cancel while aria2c takes its time to end); filters and counters agree with the list; keys,
// drops and the after-done countdown with its power action.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { World, fakesDir, listDrawn, probeAnswer, recordCalls, settledOf, until } from "./support/world.mjs";

let world;
let page;
let link;

// A song in two progress steps; `gate` holds it after the first until the test opens it.
function song(title, gate) {
  return [
    { out: "[qtltitle] " + title },
    { out: "[qtlfmt] 251|1000" },
    { out: "[qtl] downloading|400|1000|NA|2000|3" },
    ...(gate ? [{ wait_file: gate }] : [{ sleep: 0.3 }]),
    { write_file: title + ".MP3", bytes: 1000 },
    { out: "[qtl] finished|1000|1000|NA|NA|NA" },
    { out: "[qtlpp] started|ExtractAudio" },
    { out: "[qtlfile] {dir}/" + title + ".MP3" },
  ];
}

function clip(url, title) {
  return {
    title,
    uploader: "Tester",
    extractor_key: "Generic",
    webpage_url: url,
    duration: 200,
    formats: [
      { format_id: "18", height: 720, width: 1280, vcodec: "avc1.42001E", acodec: "mp4a.40.2", filesize: 3000000, fps: 30, protocol: "https" },
      { format_id: "22", height: 1080, width: 1920, vcodec: "avc1.64001F", acodec: "none", filesize: 9000000, fps: 60, protocol: "https" },
      { format_id: "140", vcodec: "none", acodec: "mp4a.40.2", filesize: 400000, abr: 128, protocol: "https" },
    ],
    subtitles: { en: [{ ext: "vtt" }], de: [{ ext: "vtt" }] },
  };
}

const cardOf = (title) => page.locator(".card", { has: page.locator(".card-title", { hasText: title }) });
const statusOf = (title) => cardOf(title).locator(".st").textContent();

async function jobsByTitle() {
  return page.evaluate(() => Object.fromEntries([...state.jobs.values()].map((j) => [j.title, j])));
}

async function untilStatus(title, status) {
  await until(async () => (await jobsByTitle())[title]?.status === status, title + " " + status);
  await until(async () => (await cardOf(title).getAttribute("data-status")) === status, "the card of " + title + " " + status);
}

async function addThroughDialog(url, kind) {
  await page.locator("#urlInput").fill(url);
  await page.locator("#btnGo").click();
  await page.locator("#addBody .preview").waitFor();
  if (kind === "audio") await page.locator("#addBody .seg button", { hasText: "Audio only" }).click();
  await page.locator("#addFoot .btn-primary").click();
  await page.locator("#addOverlay").waitFor({ state: "hidden" });
}

// A direct file's aria2c that ends only when killed outright, as one still saving its part may take
// the three seconds the program gives it: it plays the steps in aria2c.json (in the home).
function slowToEnd(w) {
  fs.writeFileSync(
    path.join(w.data, "bin", "aria2c"),
    `#!/bin/sh\ntrap '' TERM\nexport KIVO_FAKE_ARIA2C_SCENARIO='${path.join(w.home, "aria2c.json")}'\nexec '${path.join(fakesDir, "fake_aria2c.py")}' "$@"\n`,
    { mode: 0o755 },
  );
}

before(async () => {
  world = await World.start({ settings: { maxConcurrent: 4, afterDone: "sleep" }, before: slowToEnd });
  link = world.files + "/watch/song";
  await world.routes([]);
  const probes = { by_link: {}, default: [] };
  const downloads = { by_link: {}, default: [] };
  for (const name of ["song", "slow", "doomed", "later"]) {
    const url = world.files + "/watch/" + name;
    const title = name[0].toUpperCase() + name.slice(1);
    probes.by_link["/watch/" + name] = probeAnswer(clip(url, title));
    downloads.by_link["/watch/" + name] = song(title, name === "song" ? null : world.gate(name));
  }
  world.setProbes(probes);
  world.setDownloads(downloads);
  page = await world.open();
});
after(async () => {
  await world?.close();
});

describe("the download road", () => {
  it("starts empty", async () => {
    assert.equal(await page.locator("#empty h2").textContent(), "Nothing here yet");
    assert.ok(await page.locator("#empty").isVisible());
    assert.equal(await page.locator("#c-all").textContent(), "0");
    assert.ok(await page.locator(".when-done").evaluate((node) => node.classList.contains("on")));
    assert.equal(await page.locator("#afterDone").inputValue(), "sleep");
  });

  it("a pasted link is read, downloaded as MP3 and lands in Music, then the after-done countdown runs", async () => {
    await world.shell("/shell/clipboard", { text: "look: " + link });
    await page.locator("#list").click();
    await page.keyboard.press("Control+V");
    await page.locator("#addBody .preview h4", { hasText: "Song" }).waitFor();

    // The single view: qualities highest first with their sizes, subtitles, the part row.
    const chips = await page.locator("#addBody .chips .chip").allTextContents();
    assert.deepEqual(chips, ["1080pFull HD≈ 9.0 MB · 60fps", "720p≈ 2.9 MB"]);
    assert.equal(await page.locator("#addBody .chip.on b").textContent(), "1080pFull HD");
    assert.match(await page.locator("#addBody .check", { hasText: "Subtitles" }).textContent(), /\(de, en\)/);
    assert.ok(await page.locator("#addBody .cut-row .clock-input").first().isDisabled());

    await page.locator("#addBody .seg button", { hasText: "Audio only" }).click();
    const audio = await page.locator("#addBody .chips .chip").allTextContents();
    assert.deepEqual(audio, ["MP3≈ 5.8 MB · Plays everywhere", "M4A≈ 391 KB · AAC", "Original≈ 391 KB · No conversion"]);
    await page.locator("#addBody .chip", { hasText: "MP3" }).click();
    await page.locator("#addFoot .btn-primary", { hasText: "Download" }).click();
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
    assert.ok(await page.locator("#toasts .toast", { hasText: "Download started" }).isVisible());

    await untilStatus("Song", "done");
    const card = cardOf("Song");
    assert.deepEqual(await card.locator(".card-meta .tag").allTextContents(), ["MP3"]);
    assert.match(await card.locator(".card-stat").textContent(), /^Completed1000 B/);
    assert.ok(fs.existsSync(path.join(world.downloads, "Music", "Song.MP3")));
    assert.equal(await page.locator("#c-done").textContent(), "1");
    assert.equal(await page.evaluate(() => state.session.afmt), "mp3");

    // Every download is done: the countdown stands, "Now" runs the action at once.
    const countdown = page.locator("#toasts .toast", { hasText: "Going to sleep in" });
    await countdown.waitFor();
    assert.match(await countdown.textContent(), /All downloads are finished\./);
    await countdown.getByRole("button", { name: "Now" }).click();
    await until(() => world.systemctlCalls().length === 1, "systemctl");
    assert.deepEqual(world.systemctlCalls(), ["suspend"]);
    await until(async () => (await world.invoke("get_state")).settings.afterDone === "", "afterDone cleared");
    await until(async () => !(await page.locator(".when-done").evaluate((n) => n.classList.contains("on"))), "the toolbar");
    assert.equal(await page.locator("#afterDone").inputValue(), "");
  });

  it("cards follow pause, resume and cancel, and the counters and filters agree", async () => {
    await addThroughDialog(world.files + "/watch/slow", "audio");
    await addThroughDialog(world.files + "/watch/doomed", "audio");
    await until(async () => (await jobsByTitle()).Slow?.progress > 0, "Slow running");
    await until(async () => (await jobsByTitle()).Doomed?.progress > 0, "Doomed running");
    await until(async () => /40%/.test(await cardOf("Slow").locator(".card-stat").textContent()), "Slow at 40%");
    // The page draws what it has heard at its next frame: the counters then count both.
    await listDrawn(page);
    assert.match(await cardOf("Slow").locator(".card-stat").textContent(), /40%400 B of 1000 B2\.0 KB\/s0:03 left/);
    assert.equal(await page.locator("#c-active").textContent(), "2");
    assert.ok(await page.locator("#totalSpeed").isVisible());
    assert.equal(await page.locator("#totalSpeed span").textContent(), "3.9 KB/s");

    await cardOf("Slow").getByTitle("Pause").click();
    await untilStatus("Slow", "paused");
    assert.deepEqual(await cardOf("Slow").locator(".card-actions button").evaluateAll((b) => b.map((x) => x.title)), ["Resume", "Cancel"]);
    assert.match(await cardOf("Slow").locator(".card-stat").textContent(), /^Paused/);

    await cardOf("Doomed").getByTitle("Cancel").click();
    await untilStatus("Doomed", "canceled");
    assert.deepEqual(await cardOf("Doomed").locator(".card-actions button").evaluateAll((b) => b.map((x) => x.title)), ["Try again", "Remove from list"]);
    assert.ok(await page.locator("#totalSpeed").isHidden());

    // Counters: all 3, active 0, done 1, failed 2 (paused and canceled).
    const counts = await page.locator("#c-all, #c-active, #c-done, #c-failed").allTextContents();
    assert.deepEqual(counts, ["3", "0", "1", "2"]);
    const shown = async (filter) => {
      await page.locator(`.nav-item[data-filter="${filter}"]`).click();
      return page.locator("#list .card-title").allTextContents();
    };
    assert.deepEqual(await shown("failed"), ["Doomed", "Slow"]);
    assert.equal(await page.locator("#listTitle").textContent(), "Stopped / failed");
    assert.deepEqual(await shown("done"), ["Song"]);
    assert.deepEqual(await shown("active"), []);
    assert.equal(await page.locator("#empty h2").textContent(), "Nothing in this list");
    assert.deepEqual(await shown("files"), []);
    assert.deepEqual(await shown("audio"), ["Doomed", "Slow", "Song"]);

    // Resumed while the list shows "active": the card comes back and finishes, leaving the list.
    await shown("all");
    await cardOf("Slow").getByTitle("Resume").click();
    await cardOf("Doomed").getByTitle("Try again").click();
    await shown("active");
    await until(async () => (await page.locator("#list .card-title").allTextContents()).length === 2, "two active cards");
    world.openGate("slow");
    world.openGate("doomed");
    await until(async () => (await page.locator("#list .card").count()) === 0, "the active list empties");
    assert.deepEqual(await shown("all"), ["Doomed", "Slow", "Song"]);
    await untilStatus("Slow", "done");
  });

  it("a canceled download stays canceled, its card offering nothing while its aria2c ends", async () => {
    fs.writeFileSync(
      path.join(world.home, "aria2c.json"),
      JSON.stringify([{ out: "[#a1b2c3 400KiB/1000KiB(40%) CN:1 DL:2.0KiB ETA:5m]" }, { wait_file: world.gate("going"), timeout: 600 }]),
    );
    await world.routes([{ path: "/files/going.bin", size: 1024000, range: true }]);
    await world.invoke("add_downloads", { items: [{ url: world.files + "/files/going.bin", kind: "file", quality: "", format: "bin", title: "Going" }] });
    await until(async () => (await jobsByTitle()).Going?.progress > 0, "Going fetching");
    await recordCalls(page);
    await cardOf("Going").getByTitle("Cancel").click();
    await until(async () => (await settledOf(page, "cancel")) === 1, "the cancel answered");
    await listDrawn(page);
    // Until aria2c has ended the job is still at work: its card says it goes and has no button.
    const shown = await page.evaluate(() => {
      const job = [...state.jobs.values()].find((j) => j.title === "Going");
      const parts = cards.get(job.id).parts;
      return { active: inFilter(job, "active"), stat: parts.stat.textContent, buttons: [...parts.actions.children].map((b) => b.title) };
    });
    if (shown.active) assert.deepEqual([shown.stat, shown.buttons], ["Canceling…", []]);
    else assert.deepEqual(shown.buttons, ["Try again", "Remove from list"]);
    // The toolbar's "Pause all" meanwhile leaves it as asked.
    await page.locator("#btnPauseAll").click();
    await untilStatus("Going", "canceled");
    assert.deepEqual(await cardOf("Going").locator(".card-actions button").evaluateAll((b) => b.map((x) => x.title)), ["Try again", "Remove from list"]);
    await cardOf("Going").getByTitle("Remove from list").click();
    await until(async () => (await cardOf("Going").count()) === 0, "the card leaves");
  });

  it("removing a finished download asks first and can delete its file", async () => {
    const file = path.join(world.downloads, "Music", "Slow.MP3");
    assert.ok(fs.existsSync(file));
    await cardOf("Slow").getByTitle("Remove").click();
    await page.locator("#confirmOverlay").waitFor();
    assert.equal(await page.locator("#confirmTitle").textContent(), "Remove this download?");
    assert.equal(await page.locator("#confirmText").textContent(), "Slow");
    await page.getByRole("button", { name: "Delete file too" }).click();
    await until(async () => (await cardOf("Slow").count()) === 0, "the card leaves");
    await until(() => !fs.existsSync(file), "the file is deleted");
    assert.equal(await page.locator("#c-all").textContent(), "2");

    await cardOf("Doomed").getByTitle("Remove").click();
    await page.getByRole("button", { name: "Remove from list" }).click();
    await until(async () => (await cardOf("Doomed").count()) === 0, "the second card leaves");
    assert.ok(fs.existsSync(path.join(world.downloads, "Music", "Doomed.MP3")), "its file stays");
  });

  it("a double click plays a finished download; buttons do not", async () => {
    await cardOf("Song").dblclick();
    await page.locator("#playOverlay").waitFor();
    await page.keyboard.press("Escape");
    await page.locator("#playOverlay").waitFor({ state: "hidden" });
    await cardOf("Song").getByTitle("Show in folder").click();
    const shellLog = async () => (await fetch(world.base + "/shell/log", { headers: { "X-Kivo-Token": world.token } })).json();
    const revealed = (log) => log.some((e) => e.call === "reveal_path" && e.args[0].endsWith("Song.MP3"));
    await until(async () => revealed(await shellLog()), "the folder shown");
    const log = await shellLog();
    assert.ok(log.some((e) => e.call === "allow_asset" && e.args[0].endsWith("Song.MP3")), "handed to the player");
    assert.equal(log.filter((e) => e.call === "open_path").length, 0);
  });
});

describe("keys, drops and the toolbar", () => {
  it("Ctrl+V pastes inside the link field; Escape closes the add dialog; Ctrl+K asks for the search", async () => {
    await world.shell("/shell/clipboard", { text: link });
    await page.locator("#urlInput").click();
    await page.keyboard.press("Control+V");
    assert.ok(await page.locator("#addOverlay").isHidden(), "no dialog while typing");
    await page.locator("#urlInput").fill("");

    await page.locator(".toolbar h2").click();
    await page.keyboard.press("Control+v");
    await page.locator("#addOverlay").waitFor();
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#addOverlay").isHidden());
    assert.equal(await page.evaluate(() => state.addOpen), false);

    await page.keyboard.press("Control+K");
    await page.locator("#searchInput").waitFor();
    assert.equal(await page.evaluate(() => state.view), "search");
    await page.locator(".nav-item[data-filter=all]").click();
  });

  it("an empty paste points at the link field", async () => {
    await world.shell("/shell/clipboard", { text: "no link here" });
    await page.locator("#btnPaste").click();
    await page.locator("#toasts .toast.err", { hasText: "Copy a video link first, then press Paste." }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), "urlInput");
  });

  it("a link dragged onto the window shows the hint and opens the dialog when dropped", async () => {
    const hint = await page.evaluate((url) => {
      const fire = (type, target, data) => {
        const transfer = new DataTransfer();
        if (data) transfer.setData("text/uri-list", data);
        target.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
      };
      fire("dragenter", $("#list"));
      fire("dragenter", $(".toolbar"));
      fire("dragleave", $("#list"));
      const stillOn = $("#drop").classList.contains("on");
      fire("drop", $(".toolbar"), url);
      return [stillOn, $("#drop").classList.contains("on")];
    }, link);
    assert.deepEqual(hint, [true, false]);
    await page.locator("#addBody .preview h4", { hasText: "Song" }).waitFor();
    await page.locator("#addOverlay [data-close]").click();
  });

  it("the after-done list is saved", async () => {
    await page.locator("#afterDone").selectOption("shutdown");
    await until(async () => (await world.invoke("get_state")).settings.afterDone === "shutdown", "saved");
    assert.ok(await page.locator(".when-done").evaluate((n) => n.classList.contains("on")));
    await page.locator("#afterDone").selectOption("");
    await until(async () => (await world.invoke("get_state")).settings.afterDone === "", "cleared");
  });

  it("a countdown that is canceled clears the action and runs nothing", async () => {
    const before = world.systemctlCalls().length;
    await page.evaluate(() => saveSettings({ afterDone: "shutdown" }));
    await page.evaluate(() => allDone("shutdown"));
    const countdown = page.locator("#toasts .toast", { hasText: "Shutting down in" });
    await countdown.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await countdown.count(), 0);
    await until(async () => (await world.invoke("get_state")).settings.afterDone === "", "cleared");
    assert.equal(world.systemctlCalls().length, before);
  });

  it("a countdown left alone asks for the action at 0", async () => {
    const clocked = await world.open({ clock: { time: Date.now() } });
    try {
      // Held still, so a busy machine cannot move the count on between the steps below.
      await clocked.clock.pauseAt(Date.now() + 5000);
      await clocked.evaluate(() => allDone("shutdown"));
      const countdown = clocked.locator("#toasts .toast", { hasText: "Shutting down in" });
      await clocked.clock.runFor(1000);
      assert.match(await countdown.textContent(), /Shutting down in 29 s/);
      await clocked.clock.runFor(29000);
      await until(() => world.systemctlCalls().includes("poweroff"), "poweroff");
      assert.equal(await countdown.count(), 0);
    } finally {
      await clocked.context().close();
    }
  });

  it("nothing went wrong in the page", () => {
    assert.deepEqual(page.errors, []);
  });
});
