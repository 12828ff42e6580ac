// The page misses nothing while its event stream is closed: the web shell keeps only the newest
// eight streams, so eight newer ones close the page's; what happens before the page's stream is
// back (a job added, one removed, a browser's hand-over) shows once it is.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { World, recordCalls, settledOf, storedJob, until } from "./support/world.mjs";

let world;
let page;

before(async () => {
  world = await World.start({
    jobs: [storedJob("kept", { title: "Kept" }), storedJob("gone", { title: "Gone" }), storedJob("late", { title: "Late" })],
  });
  page = await world.open();
  await page.locator('#list .card[data-id="gone"]').waitFor();
});
after(async () => {
  await world?.close();
});

const card = (id) => page.locator(`#list .card[data-id="${id}"]`);

describe("a gap in the page's events", () => {
  it("the list shows what changed in the gap once the stream is back", async () => {
    let added;
    await world.withStreamClosed(page, async () => {
      [added] = await world.invoke("add_downloads", {
        items: [{ url: world.files + "/watch/in-the-gap", kind: "video", quality: "best", format: "mp4", startAt: 32503680000000 }],
      });
      await world.invoke("remove", { id: "gone", deleteFile: false });
    });
    await card(added).waitFor();
    await card("gone").waitFor({ state: "detached" });
    assert.ok(await card("kept").isVisible());
    assert.equal(await page.locator("#c-all").textContent(), "3");
    assert.deepEqual(await page.evaluate(() => [...state.jobs.keys()].sort()), [added, "kept", "late"].sort());
  });

  it("a browser's hand-over in the gap opens the add dialog once the stream is back", async () => {
    await world.withStreamClosed(page, () => world.handOver({ url: world.files + "/watch/handed-over" }));
    await page.locator("#addOverlay").waitFor();
  });

  // The state's answer may have been taken before an event the page hears while it waits for it.
  it("an event heard while the state is read again outweighs the state's older copy", async () => {
    await recordCalls(page);
    const older = await page.evaluate(() => window.realCall("get_state"));
    assert.ok(older.jobs.some((job) => job.id === "late"));
    await page.evaluate((snapshot) => {
      window.fake.get_state = async () => snapshot;
      window.hold.add("get_state");
    }, older);
    await world.withStreamClosed(page, async () => {});
    await until(() => page.evaluate(() => window.calls.some(([command]) => command === "get_state")), "the state asked for again");
    await world.invoke("remove", { id: "late", deleteFile: false });
    await card("late").waitFor({ state: "detached" });
    await page.evaluate(() => window.release("get_state"));
    await until(async () => (await settledOf(page, "get_state")) === 1, "the state's answer taken in");
    assert.equal(await page.evaluate(() => state.jobs.has("late")), false);
    assert.equal(await card("late").count(), 0);
  });

  it("a job added before the page's stream first opens shows once it does", async () => {
    let attempts = 0;
    const refuse = (route) => {
      attempts += 1;
      return route.abort();
    };
    await page.route(/\/events\?/, refuse);
    let added;
    try {
      await page.reload();
      // The list is read at the start whether the stream opened or not.
      await card("kept").waitFor();
      await until(() => attempts > 0, "the page's first attempt to open its stream");
      [added] = await world.invoke("add_downloads", {
        items: [{ url: world.files + "/watch/before-the-stream", kind: "video", quality: "best", format: "mp4", startAt: 32503680000000 }],
      });
    } finally {
      await page.unroute(/\/events\?/, refuse);
    }
    await card(added).waitFor();
  });

  it("leaves no error in the page but the test's own refusals of its stream", () => {
    assert.deepEqual(page.errors.filter((text) => text !== "Failed to load resource: net::ERR_FAILED"), []);
  });
});
