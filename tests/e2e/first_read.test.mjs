// The page's first reading of the list. The page listens before it asks for the state, so what
// happens to a job while the answer travels (it ends, it goes, it comes) reaches the page before
// the answer, whose copy of the job is older. Once the page has drawn, its cards and the side
// bar's counters are those of get_state. Each case holds the page's first answer, made as soon as
// the page asks for it, until the page has heard what the case did meanwhile.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { World, heardOf, keepHeard, listDrawn, recordCalls, settledOf, storedJob, until } from "./support/world.mjs";

const AHEAD = 32503680000000; // scheduled far ahead: nothing starts
let world;

// A song that downloads until its gate opens, then finishes.
function song(title, gate) {
  return [
    { out: "[qtltitle] " + title },
    { out: "[qtlfmt] 251|1000" },
    { out: "[qtl] downloading|400|1000|NA|2000|3" },
    { wait_file: gate, timeout: 600 },
    { write_file: title + ".MP3", bytes: 1000 },
    { out: "[qtl] finished|1000|1000|NA|NA|NA" },
    { out: "[qtlpp] started|ExtractAudio" },
    { out: "[qtlfile] {dir}/" + title + ".MP3" },
  ];
}

const item = (name, fields = {}) => ({ url: world.files + "/watch/" + name, kind: "audio", quality: "best", format: "mp3", ...fields });

before(async () => {
  world = await World.start({
    // The end of the last download asks for a countdown: its "all-done" comes while the answer travels.
    settings: { afterDone: "sleep" },
    jobs: [
      storedJob("stored", { title: "Stored" }),
      storedJob("later", { title: "Later", status: "scheduled", startAt: AHEAD }),
      storedJob("gap", { title: "Gone in a gap" }),
    ],
  });
  world.setDownloads({
    default: [],
    by_link: { "/watch/ends": song("Ends", world.gate("ends")), "/watch/cancels": song("Cancels", world.gate("cancels")) },
  });
});
after(async () => {
  await world?.close();
});

const jobOf = async (id) => (await world.invoke("get_state")).jobs.find((job) => job.id === id);
const heardJob = (events, id, status) => events.some(([name, job]) => name === "job" && job.id === id && (!status || job.status === status));

const CASES = [
  {
    name: "a job that ends done meanwhile shows done, in its add's order, under the countdown its end asked for",
    async prepare(c) {
      // One add: a job scheduled far ahead, then one that downloads until its gate opens.
      [c.waits, c.ends] = await world.invoke("add_downloads", { items: [item("waits", { startAt: AHEAD }), item("ends")] });
      await until(async () => (await jobOf(c.ends))?.progress > 0, "the download at its gate");
    },
    meanwhile: () => world.openGate("ends"),
    heard: (c, events) => heardJob(events, c.ends, "done") && events.some(([name]) => name === "all-done"),
    async shows(c, page) {
      assert.equal(await page.locator(`#list .card[data-id="${c.ends}"] .st`).textContent(), "Completed");
      await page.locator("#toasts .toast", { hasText: "Going to sleep in" }).waitFor();
    },
  },
  {
    name: "a job removed meanwhile stays removed",
    meanwhile: () => world.invoke("remove", { id: "later", deleteFile: false }),
    heard: (c, events) => events.some(([name, id]) => name === "job-removed" && id === "later"),
  },
  {
    name: "a job added after the answer was made shows",
    async meanwhile(c) {
      [c.added] = await world.invoke("add_downloads", { items: [item("added", { startAt: AHEAD })] });
    },
    heard: (c, events) => heardJob(events, c.added),
  },
  {
    // The page reads again once the first answer is in: that answer may be as old as the gap.
    name: "a job removed in a gap of the events while the answer travels is gone once the page has read again",
    async meanwhile(c, page) {
      await recordCalls(page); // counts the page's reads after the first
      await world.withStreamClosed(page, () => world.invoke("remove", { id: "gap", deleteFile: false }));
    },
    heard: (c, events) => events.some(([name]) => name === "events-resumed"),
    settled: (page) => until(async () => (await settledOf(page, "get_state")) === 1, "the page's second read taken in"),
  },
  {
    // Saved before the settings are in, the choice would go out with defaults for every other key.
    name: "the countdown's Cancel pressed while the answer travels clears the choice once the settings are in",
    async prepare(c) {
      const { settings } = await world.invoke("get_state");
      await world.invoke("save_settings", { settings: { ...settings, afterDone: "sleep" } });
      [c.cancels] = await world.invoke("add_downloads", { items: [item("cancels")] });
      await until(async () => (await jobOf(c.cancels))?.progress > 0, "the download at its gate");
    },
    async meanwhile(c, page) {
      await world.openGate("cancels");
      await until(async () => (await heardOf(page)).some(([name]) => name === "all-done"), "the page hearing all-done");
      await page.locator("#toasts .toast", { hasText: "Going to sleep in" }).getByRole("button", { name: "Cancel" }).click();
    },
    heard: (c, events) => heardJob(events, c.cancels, "done"),
    async shows(c, page) {
      await until(async () => (await world.invoke("get_state")).settings.afterDone === "", "the choice cleared");
      assert.equal(await page.locator("#toasts .toast", { hasText: "Going to sleep in" }).count(), 0);
      assert.equal(await page.locator("#toasts .toast.err").count(), 0);
      assert.equal(await page.locator("#afterDone").inputValue(), "");
    },
  },
];

const ACTIVE = ["queued", "running", "processing", "scheduled"];
const FAILED = ["error", "canceled", "paused"];

// The cards and the side bar's counters as get_state says they are: newest first, jobs created
// together in the answer's order.
function due(snapshot) {
  const jobs = snapshot.jobs
    .map((job, at) => ({ job, at }))
    .sort((a, b) => b.job.created - a.job.created || a.at - b.at)
    .map(({ job }) => job);
  const count = (test) => String(jobs.filter(test).length);
  return {
    cards: jobs.map((job) => [job.id, job.status]),
    counts: {
      all: String(jobs.length),
      active: count((job) => ACTIVE.includes(job.status)),
      done: count((job) => job.status === "done"),
      failed: count((job) => FAILED.includes(job.status)),
    },
  };
}

const shown = (page) =>
  page.evaluate(() => ({
    cards: [...document.querySelectorAll("#list .card")].map((card) => [card.dataset.id, card.dataset.status]),
    counts: {
      all: $("#c-all").textContent,
      active: $("#c-active").textContent,
      done: $("#c-done").textContent,
      failed: $("#c-failed").textContent,
    },
  }));

describe("the page's first reading of the list", () => {
  for (const c of CASES) {
    it(c.name, async () => {
      const context = {};
      if (c.prepare) await c.prepare(context);
      const page = await world.openWithStateHeld(async (page) => {
        await keepHeard(page, ["job", "job-removed", "all-done", "events-resumed"]);
        await c.meanwhile(context, page);
        await until(async () => c.heard(context, await heardOf(page)), "the page hearing what happened meanwhile");
      });
      try {
        if (c.settled) await c.settled(page);
        await listDrawn(page);
        const snapshot = await world.invoke("get_state");
        assert.deepEqual(await shown(page), due(snapshot));
        assert.deepEqual(
          await page.evaluate(() => Object.fromEntries(state.jobs)),
          Object.fromEntries(snapshot.jobs.map((job) => [job.id, job])),
          "the page holds the jobs as get_state has them",
        );
        if (c.shows) await c.shows(context, page);
        assert.deepEqual(page.errors.filter((text) => text !== "Failed to load resource: net::ERR_FAILED"), []);
      } finally {
        await page.context().close();
      }
    });
  }
});
