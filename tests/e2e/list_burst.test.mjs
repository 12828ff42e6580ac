// A burst of job events is drawn together: after it the list holds the cards and the side bar the
// counts of the jobs as they then stand, in the order a fresh load of the same list shows them.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { World, listDrawn, storedJob, until } from "./support/world.mjs";

const STORED = 260; // more than the list holds at first
const AHEAD = 32503680000000; // scheduled far ahead: nothing starts
let world;
let page;

const idOf = (n) => "kept" + String(n).padStart(4, "0");

before(async () => {
  const now = Date.now();
  world = await World.start({
    jobs: Array.from({ length: STORED }, (_, n) =>
      storedJob(idOf(n), {
        title: "Recording " + n,
        status: n % 10 === 5 ? "paused" : "done",
        // Newest first, job 0 the newest; jobs created in pairs, as one add makes them.
        created: now - 600000 - Math.floor(n / 2) * 1000,
      }),
    ),
  });
  page = await world.open();
  await listDrawn(page);
});
after(async () => {
  await world?.close();
});

// What the list and the side bar should show for the page's jobs, worked out from the jobs alone:
// newest first, jobs created together in the order the page came to know them.
const expected = () =>
  page.evaluate(() => {
    const jobs = [...state.jobs.values()];
    const ids = jobs
      .map((job, known) => ({ job, known }))
      .sort((a, b) => b.job.created - a.job.created || a.known - b.known)
      .map(({ job }) => job)
      .filter((job) => inFilter(job, state.filter))
      .slice(0, listLimit)
      .map((job) => job.id);
    const count = (test) => String(jobs.filter(test).length);
    return {
      ids,
      counts: {
        all: String(jobs.length),
        active: count((job) => inFilter(job, "active")),
        done: count((job) => job.status === "done"),
        failed: count((job) => inFilter(job, "failed")),
      },
      emptyHidden: ids.length > 0,
    };
  });

const shown = () =>
  page.evaluate(() => ({
    ids: [...document.querySelectorAll("#list .card")].map((card) => card.dataset.id),
    counts: {
      all: $("#c-all").textContent,
      active: $("#c-active").textContent,
      done: $("#c-done").textContent,
      failed: $("#c-failed").textContent,
    },
    emptyHidden: $("#empty").hidden,
  }));

const filterTo = async (filter) => {
  await page.locator(`.nav-item[data-filter=${filter}]`).click();
  await listDrawn(page);
};

describe("a burst of job events", () => {
  it("leaves the cards and counts of the jobs as they stand, under every filter", async () => {
    // One task of events, as one chunk of the event stream brings them.
    await page.evaluate(
      ({ stored, ahead }) => {
        const idOf = (n) => "kept" + String(n).padStart(4, "0");
        const job = (id) => state.jobs.get(id);
        const held = listLimit;
        const newest = job(idOf(0)).created;
        const fresh = (id, fields) => ({ ...job(idOf(1)), id, title: id, ...fields });
        onJob(fresh("top", { created: newest + 5000 }));
        for (let i = 0; i < 3; i += 1) onJob(fresh("together" + i, { created: newest + 1000, status: "scheduled", startAt: ahead }));
        onJob(fresh("besideTwo", { created: job(idOf(2)).created })); // after the two made with it
        onJob(fresh("oldest", { created: job(idOf(stored - 1)).created - 1000 })); // below the held cards
        onJob({ ...job(idOf(3)), title: "Renamed", status: "error", error: "HTTP Error 404" });
        onJob({ ...job(idOf(held + 20)), status: "canceled" }); // below the held cards
        onJobRemoved(idOf(4));
        onJobRemoved(idOf(held + 30));
        onJob(fresh("passing", { created: newest + 7000 }));
        onJobRemoved("passing");
        onJob({ ...job(idOf(6)), status: "paused", progress: 10 });
        onJob({ ...job(idOf(6)), status: "running", progress: 20, speed: 1000 });
        onJob({ ...job(idOf(150)), created: newest + 9000 }); // made anew: now the newest
        onJob({ ...job(idOf(8)), created: job(idOf(held + 40)).created }); // now below the held cards
      },
      { stored: STORED, ahead: AHEAD },
    );
    await listDrawn(page);
    const first = await shown();
    assert.deepEqual(first, await expected());
    assert.deepEqual(first.ids.slice(0, 6), [idOf(150), "top", "together0", "together1", "together2", idOf(0)]);
    assert.equal(first.ids.indexOf("besideTwo"), first.ids.indexOf(idOf(3)) + 1);
    assert.equal(await page.locator(`.card[data-id=${idOf(3)}] .card-title`).textContent(), "Renamed");
    assert.equal(await page.locator(`.card[data-id=${idOf(6)}]`).getAttribute("data-status"), "running");
    assert.ok(await page.locator("#totalSpeed").isVisible());

    for (const filter of ["active", "failed", "done", "all"]) {
      await filterTo(filter);
      assert.deepEqual(await shown(), await expected(), filter);
    }
  });

  it("that empties the filtered list shows the empty text, and counts a job that leaves it", async () => {
    await filterTo("failed");
    await page.evaluate(() => {
      for (const job of [...state.jobs.values()]) if (inFilter(job, "failed")) onJob({ ...job, status: "done", error: "" });
    });
    await listDrawn(page);
    assert.deepEqual(await shown(), await expected());
    assert.equal(await page.locator("#empty h2").textContent(), "Nothing in this list");
    await filterTo("all");
  });

  it("from the program itself draws what a fresh load of the same list then shows", async () => {
    // The page's jobs as the program has them, without the made-up events above.
    await page.reload();
    await page.waitForFunction(() => typeof state === "object" && state.version !== "");
    await listDrawn(page);
    // More jobs in one add than the list holds, all created together; cancels, a removal and a
    // clearing of the finished jobs on their heels.
    const items = Array.from({ length: 230 }, (_, i) => ({
      url: world.files + "/watch/burst" + i,
      title: "Burst " + i,
      kind: "video",
      quality: "best",
      format: "mp4",
      startAt: AHEAD,
    }));
    const added = await world.invoke("add_downloads", { items });
    await world.invoke("cancel", { id: added[1] });
    await world.invoke("remove", { id: idOf(15), deleteFile: false });
    await world.invoke("clear_finished"); // the finished jobs and the one canceled
    await world.invoke("cancel", { id: added[228] });
    const stored = (await world.invoke("get_state")).jobs.map((job) => [job.id, job.status]);
    await until(
      () => page.evaluate((stored) => state.jobs.size === stored.length && stored.every(([id, status]) => state.jobs.get(id)?.status === status), stored),
      "every event taken in",
    );
    await listDrawn(page);
    const live = await shown();
    assert.deepEqual(live, await expected());
    assert.deepEqual(live.ids.slice(0, 3), [added[0], added[2], added[3]]);
    assert.equal(live.counts.failed, "26"); // the paused kept jobs but one, and the one canceled

    await page.reload();
    await page.waitForFunction(() => typeof state === "object" && state.version !== "");
    await listDrawn(page);
    assert.deepEqual(await shown(), live);
  });
});
