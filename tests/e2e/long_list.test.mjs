// A long list: it holds its newest cards first and brings the rest as it is scrolled near its end;
// a job below the cards it holds changes the counters without a card; a filter starts again at the top.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { World, listDrawn, storedJob, until } from "./support/world.mjs";

const JOBS = 450;
let world;
let page;

// Newest first: job 0 is the newest.
const idOf = (n) => "long" + String(n).padStart(4, "0");

before(async () => {
  const now = Date.now();
  world = await World.start({
    jobs: Array.from({ length: JOBS }, (_, n) =>
      storedJob(idOf(n), { title: "Recording " + n, created: now - 60000 - n * 1000, finished: now - 60000 })),
  });
  page = await world.open();
  await page.locator("#list .card").first().waitFor();
});
after(async () => {
  await world?.close();
});

const cardIds = () => page.evaluate(() => [...document.querySelectorAll("#list .card")].map((card) => card.dataset.id));
const newestFirst = (count) => Array.from({ length: count }, (_, n) => idOf(n));
// The list starts with a window's worth of cards and takes the rest of its first step two frames later.
const firstStep = async () => {
  const held = await page.evaluate(() => LIST_STEP);
  await until(async () => (await cardIds()).length === held, "the first step of cards");
  return held;
};

describe("a long list", () => {
  it("holds its newest cards and brings the rest, in order, as it is scrolled to the end", async () => {
    const held = await firstStep();
    assert.ok(held < JOBS);
    assert.deepEqual(await cardIds(), newestFirst(held));
    assert.equal(await page.locator("#c-all").textContent(), String(JOBS));
    assert.equal(await page.locator("#c-done").textContent(), String(JOBS));

    await until(async () => {
      await page.evaluate(() => {
        const list = $("#list");
        list.scrollTop = list.scrollHeight;
      });
      return (await cardIds()).length === JOBS;
    }, "every card after scrolling to the end");
    assert.deepEqual(await cardIds(), newestFirst(JOBS));
  });

  it("counts a change below the held cards without a card, and a filter starts at the top again", async () => {
    await page.locator(".nav-item[data-filter=done]").click();
    const held = await firstStep();
    assert.deepEqual(await cardIds(), newestFirst(held), "a new filter holds the first cards again");
    await page.locator(".nav-item[data-filter=all]").click();
    await firstStep();
    assert.deepEqual(await cardIds(), newestFirst(held));

    const last = idOf(JOBS - 1);
    await page.evaluate((id) => onJob({ ...state.jobs.get(id), status: "error", error: "HTTP Error 404" }), last);
    await listDrawn(page);
    assert.deepEqual(await cardIds(), newestFirst(held), "no card out of order");
    assert.equal(await page.locator("#c-failed").textContent(), "1");
    assert.equal(await page.locator("#c-done").textContent(), String(JOBS - 1));

    await page.locator(".nav-item[data-filter=failed]").click();
    assert.deepEqual(await cardIds(), [last]);
    await page.locator(".nav-item[data-filter=all]").click();
  });

  it("a new job comes in at the top of a full list", async () => {
    const held = await page.evaluate(() => LIST_STEP);
    await page.evaluate(() => onJob({ ...state.jobs.get("long0001"), id: "fresh", title: "Fresh", created: Date.now() }));
    await listDrawn(page);
    const ids = await cardIds();
    assert.equal(ids[0], "fresh");
    assert.deepEqual(ids.slice(1), newestFirst(held - 1), "the held count stays");
  });
});
