// The following screen against the web shell and the fake engine's channel listings: the empty
// screen, the form and its refusals, rows and their order, "Check now", errors on rows, stopping,
// the event's redraw and a search result's bell button.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";

import { World, callsOf, recordCalls, settledOf, until } from "./support/world.mjs";

let world;
let page;

const YT = "https://www.youtube.com/@";
// A channel as the fake engine lists it: entries newest first, links on the loopback server.
function channel(name, ids) {
  return { name, entries: ids.map((id) => ({ id, title: "Video " + id, url: world.files + "/watch/" + id })) };
}

before(async () => {
  world = await World.start();
  page = await world.open();
});
after(async () => {
  await world?.close();
});

// Records the commands the page calls; window.fake answers chosen ones instead of the native side.
beforeEach(async () => {
  await recordCalls(page);
  await page.evaluate(() => $("#toasts").replaceChildren());
});

// The names of the commands called, oldest first.
const calls = () => page.evaluate(() => window.calls.map(([name]) => name));
// The page's own timers (the versions check, say) call too: only the following commands count.
const followCalls = async () => (await calls()).filter((command) => command.startsWith("follow_"));
const toasts = () => page.locator("#toasts .toast").allTextContents();
const rows = () => page.locator("#followList .frow");
const counter = () => page.locator("#c-follow").textContent();

async function submit(link, kind = "video") {
  await page.locator("#followInput").fill(link);
  await page.locator("#followKind").selectOption(kind);
  await page.locator("#btnFollow").click();
}

async function untilToast(text) {
  return until(async () => (await toasts()).some((t) => t.includes(text)), "the notice " + JSON.stringify(text));
}

describe("following screen", () => {
  it("opens from the side bar, empty: no counter and the empty block", async () => {
    await page.locator('.nav-item[data-filter="follow"]').click();
    assert.equal(await page.evaluate(() => state.view), "follow");
    assert.ok(await page.locator(".main.following #followView").isVisible());
    assert.ok(!(await page.locator(".main > .list").isVisible()));
    assert.deepEqual(await page.locator(".nav-item.active").evaluateAll((n) => n.map((e) => e.dataset.filter)), ["follow"]);
    await page.locator("#followList .search-empty h3", { hasText: "Not following anyone yet" }).waitFor();
    assert.equal(
      await page.locator("#followList .search-empty p").textContent(),
      "Paste a YouTube channel link above — or press the bell on a search result.",
    );
    assert.equal(await counter(), "");
  });

  it("refuses a text that is not a link before calling anything, and keeps it", async () => {
    await submit("just words");
    await untilToast("Paste the link of a channel, e.g. https://www.youtube.com/@name");
    assert.ok(await page.locator("#toasts .toast.err").count());
    assert.equal(await page.locator("#followInput").inputValue(), "just words");
    assert.deepEqual(await followCalls(), []);
  });

  it("follows a channel: notice, emptied field, row and counter", async () => {
    world.setChannels({ [YT + "beta/videos"]: channel("beta", ["b2", "b1"]) });
    await submit("  " + YT + "beta  ", "audio");
    await untilToast("Following beta");
    const notice = page.locator("#toasts .toast", { hasText: "Following beta" });
    assert.equal(await notice.locator("small").textContent(), "New videos will download by themselves.");
    assert.equal(await notice.locator("button.btn").textContent(), "See list");
    assert.ok(!(await toasts()).some((t) => t.includes("Reading the channel…")), "the reading notice is gone");
    await until(async () => (await rows().count()) === 1, "one row");
    assert.equal(await page.locator("#followInput").inputValue(), "");
    assert.ok(await page.locator("#btnFollow").isEnabled());
    assert.equal(await counter(), "1");
    const row = rows().first();
    assert.equal(await row.locator(".fav").textContent(), "B");
    assert.equal(await row.locator("b").textContent(), "beta");
    assert.deepEqual(await row.locator("small").allTextContents(), [YT + "beta", "Audio only · checked just now · nothing new yet"]);
    assert.equal(await row.locator("small").first().getAttribute("title"), YT + "beta");
  });

  it("a failed follow shows the native text and empties the field all the same", async () => {
    await submit(YT + "nobody");
    await untilToast("[generic] Unable to download webpage: HTTP Error 404: Not Found");
    assert.equal(await page.locator("#followInput").inputValue(), "");
    assert.equal(await counter(), "1");
    await submit(YT + "Beta/");
    await untilToast("You already follow this channel.");
  });

  it("Check now counts what was queued, and shows a channel's error on its row", async () => {
    world.setChannels({ [YT + "beta/videos"]: channel("beta", ["b4", "b3", "b2", "b1"]) });
    await page.locator("#btnFollowCheck").click();
    await untilToast("2 new videos added");
    await until(async () => (await rows().first().locator("small").nth(1).textContent()).includes("2 downloaded"), "2 downloaded");
    assert.ok(await page.locator("#btnFollowCheck").isEnabled());

    world.setChannels({});
    await page.locator("#btnFollowCheck").click();
    await untilToast("Nothing new");
    const error = rows().first().locator(".ferr", { hasText: "[generic] Unable to download webpage" });
    await error.waitFor();
    const [color, errColor] = await error.evaluate((node) => {
      const probe = document.body.appendChild(document.createElement("i"));
      probe.style.color = "var(--err)";
      const colors = [getComputedStyle(node).color, getComputedStyle(probe).color];
      probe.remove();
      return colors;
    });
    assert.equal(color, errColor, "the error line is drawn in the error colour");
    // The reason is read whole, even in the smallest window: it wraps instead of ending in "…".
    const reason =
      "[generic] Unable to download webpage: <urlopen error [Errno 111] Connection refused> " +
      "(caused by URLError(ConnectionRefusedError(111, 'Connection refused')))";
    await page.evaluate(
      (text) =>
        (window.fake.follow_list = () => [
          { id: "f1", url: "https://a.test/gone", name: "gone", kind: "video", lastCheck: 0, downloaded: 0, error: text },
        ]),
      reason,
    );
    const size = page.viewportSize();
    await page.setViewportSize({ width: 880, height: 600 });
    try {
      await page.evaluate(() => renderFollows());
      const long = rows().first().locator(".ferr", { hasText: "Connection refused')))" });
      await long.waitFor();
      assert.equal(await long.textContent(), reason);
      assert.ok(await long.evaluate((n) => n.scrollWidth <= n.clientWidth), "the reason is not cut");
    } finally {
      await page.evaluate(() => delete window.fake.follow_list);
      await page.setViewportSize(size);
    }
  });

  it("Check now: one video, a failure, and a check already running", async () => {
    const expected = [["1 new video added"], ["The engine broke.", "Nothing new"], ["Nothing new"]];
    for (const [i, texts] of expected.entries()) {
      await page.evaluate((which) => {
        $("#toasts").replaceChildren();
        window.fake.follow_check = [() => 1, () => Promise.reject("The engine broke."), () => 0][which];
      }, i);
      await page.locator("#btnFollowCheck").click();
      await until(async () => (await toasts()).length === texts.length, texts.join(", "));
      assert.deepEqual((await toasts()).map((t) => t.trim()), texts);
    }
  });

  it("draws rows by name in locale order with their badges and facts", async () => {
    const now = Date.now();
    await page.evaluate((records) => (window.fake.follow_list = () => records), [
      { id: "f1", url: "https://a.test/z", name: "zulu", kind: "video", lastCheck: 0, downloaded: 0, error: "" },
      { id: "f2", url: "https://a.test/e", name: "", kind: "audio", lastCheck: now - 3 * 86400000, downloaded: 7, error: "" },
      { id: "f3", url: "https://a.test/a", name: "Ärger", kind: "video", lastCheck: now - 90000, downloaded: 1, error: "Gone" },
      { id: "f4", url: "https://a.test/b", name: "  bravo", kind: "Audio", lastCheck: now, downloaded: 0, error: "" },
    ]);
    await page.evaluate(() => renderFollows());
    await until(async () => (await rows().count()) === 4, "four rows");
    assert.deepEqual(await rows().locator(".fav").allTextContents(), ["?", "B", "Ä", "Z"]);
    assert.deepEqual(await rows().locator("b").allTextContents(), ["", "  bravo", "Ärger", "zulu"]);
    const facts = await rows().evaluateAll((list) => list.map((r) => [...r.querySelectorAll("small")].map((s) => s.textContent)));
    assert.deepEqual(facts, [
      ["https://a.test/e", "Audio only · checked 3 days ago · 7 downloaded"],
      ["https://a.test/b", "Videos · checked just now · nothing new yet"],
      ["https://a.test/a", "Videos · checked 1 minute ago · 1 downloaded", "Gone"],
      ["https://a.test/z", "Videos · nothing new yet"],
    ]);
    assert.equal(await counter(), "4");
    await page.evaluate(() => (window.fake.follow_list = () => Promise.reject("no list")));
    await page.evaluate(() => renderFollows());
    await page.locator("#followList .search-empty").waitFor();
    assert.equal(await counter(), "");
    assert.deepEqual(await toasts(), [], "a failed list is not shown");
  });

  it("keeps a row whose removal could not be saved, and says why", async () => {
    await page.evaluate(() => renderFollows());
    await until(async () => (await rows().count()) === 1, "the real row");
    // A folder at follows.json's name: no save can replace it.
    const file = path.join(world.data, "follows.json");
    const aside = file + ".aside";
    fs.renameSync(file, aside);
    // The program writes its file again when it finds none there: until the folder has the name.
    for (;;) {
      try {
        fs.mkdirSync(path.join(file, "inside"), { recursive: true });
        break;
      } catch {
        fs.rmSync(file, { force: true });
      }
    }
    try {
      await rows().first().getByTitle("Stop following").click();
      const notice = page.locator("#toasts .toast.err", { hasText: "Could not save the followed channels: " });
      await until(async () => (await notice.count()) === 1, "the notice of the failed removal");
      // The redraw after the removal has taken the list in.
      await until(async () => (await followCalls()).slice(-2).join() === "follow_remove,follow_list", "the redraw");
      const listed = (await callsOf(page, "follow_list")).length;
      await until(async () => (await settledOf(page, "follow_list")) >= listed, "the list drawn");
      assert.equal(await rows().count(), 1, "the row kept");
      assert.equal(await counter(), "1");
      assert.equal((await world.invoke("follow_list")).length, 1, "the channel is still followed");
    } finally {
      fs.rmSync(file, { recursive: true, force: true });
      fs.renameSync(aside, file);
    }
  });

  it("opens the channel and stops following without a question", async () => {
    await page.evaluate(() => renderFollows());
    await until(async () => (await rows().count()) === 1, "the real row");
    await rows().first().getByTitle("Open channel").click();
    await until(async () => (await calls()).includes("open_url"), "open_url");
    await rows().first().getByTitle("Stop following").click();
    await page.locator("#followList .search-empty").waitFor();
    assert.equal(await counter(), "");
    assert.deepEqual(await world.invoke("follow_list"), []);
  });

  it("follows-changed redraws the shown screen", async () => {
    await page.evaluate(() => onFollowsChanged(3));
    await untilToast("3 new videos from channels you follow");
    await until(async () => (await calls()).includes("follow_list"), "a redraw");
  });
});

describe("the bell of a search result", () => {
  it("stays disabled after a follow and is enabled again after a failure; See list opens the screen", async () => {
    world.setChannels({ [YT + "gamma/videos"]: channel("gamma", ["g1"]) });
    await page.evaluate(() => setFilter("all"));
    await page.evaluate(() => {
      window.bell = document.createElement("button");
      document.body.append(window.bell);
    });
    await page.evaluate((url) => followChannel(url, "video", window.bell), YT + "nobody");
    assert.equal(await page.evaluate(() => window.bell.disabled), false);
    await page.evaluate((url) => followChannel(url, "video", window.bell), YT + "gamma");
    assert.equal(await page.evaluate(() => window.bell.disabled), true);
    await until(async () => (await counter()) === "1", "the counter, updated while the screen is hidden");
    assert.equal(await page.evaluate(() => state.view), "list");
    await page.locator("#toasts .toast", { hasText: "Following gamma" }).getByRole("button", { name: "See list" }).click();
    assert.ok(await page.locator(".main.following").count());
    await until(async () => (await rows().count()) === 1, "gamma's row");
    assert.deepEqual(page.errors, []);
  });
});
