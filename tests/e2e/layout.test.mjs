// The page at the window's own sizes, from the smallest it allows up, with the fonts this machine
// has: the side bar whole and its labels uncut, the toolbar on one row, notices clear of an open
// dialog's buttons, time fields as wide as their time, a card's progress bar filled to its job's
// share, its texts and error line following its job; and a failed start that shows its text inside
// the window.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { STATE_DEADLINE_MS, World, listDrawn, probeAnswer, storedJob, until } from "./support/world.mjs";

// The smallest window, a narrow and a wide one at the smallest height, and the window's first size.
const SIZES = [
  { width: 880, height: 600 },
  { width: 1000, height: 600 },
  { width: 1140, height: 760 },
];
const LARGE = { width: 1920, height: 1080 };

let world;
before(async () => {
  world = await World.start();
});
after(async () => {
  await world?.close();
});

// Every shown element under `selector` whose text does not fit its box, as "text (scroll > client)".
function cutTexts(page, selector) {
  return page.locator(selector).evaluateAll((nodes) =>
    nodes
      .filter((n) => n.getClientRects().length > 0)
      .filter((n) => n.scrollWidth > n.clientWidth)
      .map((n) => `${n.textContent.trim()} (${n.scrollWidth} > ${n.clientWidth})`),
  );
}

// How many lines the text of each element under `selector` takes.
function lines(page, selector) {
  return page.locator(selector).evaluateAll((nodes) =>
    nodes.map((n) => {
      const range = document.createRange();
      range.selectNodeContents(n);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    }),
  );
}

// The elements under `selector` that lie partly outside the box of `within`.
function outside(page, selector, within) {
  return page.evaluate(
    ([selector, within]) => {
      const frame = document.querySelector(within).getBoundingClientRect();
      return [...document.querySelectorAll(selector)]
        .filter((n) => n.getClientRects().length > 0)
        .filter((n) => {
          const r = n.getBoundingClientRect();
          return r.top < frame.top || r.bottom > frame.bottom + 0.5 || r.left < frame.left || r.right > frame.right + 0.5;
        })
        .map((n) => n.textContent.trim() || n.id || n.className);
    },
    [selector, within],
  );
}

// Waits until the dialogs and notices stand still: two frames apart they lie in the same place
// (frames come slowly from a software-drawn blur on a busy machine).
async function atRest(page) {
  let last = "";
  await until(async () => {
    const now = await page.evaluate(
      () =>
        new Promise((resolve) =>
          requestAnimationFrame(() =>
            requestAnimationFrame(() =>
              resolve(JSON.stringify([...document.querySelectorAll(".overlay .dialog, .toast")].map((n) => n.getBoundingClientRect()))),
            ),
          ),
        ),
    );
    const same = now === last;
    last = now;
    return same;
  }, "the dialog and the notices at rest");
}

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

describe("the window's sizes", () => {
  for (const viewport of SIZES) {
    const size = viewport.width + " x " + viewport.height;

    it(`at ${size} the side bar is whole, the toolbar on one row and no label cut`, async () => {
      const page = await world.open({ viewport });
      try {
        // A running download, so that the side bar shows its speed box too.
        await page.evaluate((job) => {
          state.jobs.set(job.id, job);
          renderList();
        }, storedJob("running", { title: "A download in progress", status: "running", progress: 40, speed: 2500000, eta: 90 }));
        await page.locator("#totalSpeed").waitFor();
        assert.deepEqual(await outside(page, ".side .brand, .side .nav-item, .side .speed, .side .side-link, .side .side-ver", ".side"), []);
        assert.deepEqual(await cutTexts(page, ".side span, .side b, .side em"), []);
        // The longest heading too: the toolbar folds again when the filter changes.
        for (const filter of ["all", "failed"]) {
          await page.locator(`.nav-item[data-filter=${filter}]`).click();
          await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
          assert.deepEqual(await cutTexts(page, ".toolbar h2, .toolbar .btn, .when-done select"), []);
          const middles = await page.locator(".toolbar h2, .toolbar-actions > *").evaluateAll((nodes) =>
            nodes.map((n) => {
              const r = n.getBoundingClientRect();
              return Math.round(r.top + r.height / 2);
            }),
          );
          assert.equal(new Set(middles).size, 1, "one row: " + middles.join(", "));
          assert.deepEqual(await outside(page, ".toolbar-actions > *", ".toolbar"), []);
        }
        // Where the link bar's hint cannot be whole, it ends in an ellipsis rather than mid-word.
        assert.equal(await page.locator("#urlInput").evaluate((input) => getComputedStyle(input).textOverflow), "ellipsis");
      } finally {
        await page.context().close();
      }
    });
  }

  for (const viewport of [SIZES[0], SIZES[2]]) {
    it(`at ${viewport.width} x ${viewport.height} notices leave an open dialog's buttons free`, async () => {
      const page = await world.open({ viewport });
      try {
        const dialogs = [
          ["the converter", () => openConvert({ paths: ["/nowhere/a.mp4", "/nowhere/b.mp4"] }), "#convOverlay"],
          ["the add dialog", () => openAdd({ url: "https://127.0.0.1:9/file.zip", captured: { url: "https://127.0.0.1:9/file.zip", name: "file.zip", size: 0, captured: true } }), "#addOverlay"],
          ["the question", () => { confirmBox("Remove this download?", "It stays on the disk.", [{ label: "Cancel", value: false }, { label: "Remove", value: true, cls: "btn-danger" }]); }, "#confirmOverlay"],
        ];
        for (const [name, show, overlay] of dialogs) {
          for (const count of [1, 4]) {
            await page.evaluate((count) => {
              $("#toasts").replaceChildren();
              for (let i = 0; i < count; i++)
                toast("Enter a start and end time, like 1:20 and 2:45.", { err: true, sub: "A second line of the notice", timeout: 60000 });
            }, count);
            await page.evaluate(`(${show})()`);
            await page.locator(overlay).waitFor();
            await atRest(page);
            const notices = await page.locator("#toasts .toast").evaluateAll((n) => n.map((t) => t.getBoundingClientRect().toJSON()));
            const dialog = await page.locator(overlay + " .dialog").boundingBox();
            for (const notice of notices)
              assert.ok(!overlaps(dialog, notice), `${name}, ${count} notices: the dialog ${JSON.stringify(dialog)} lies under a notice ${JSON.stringify(notice)}`);
            const buttons = page.locator(`${overlay} .dlg-head button, ${overlay} .dlg-foot button, ${overlay} .dialog-confirm button`);
            for (const button of await buttons.all()) {
              const box = await button.boundingBox();
              const label = (await button.textContent()).trim() || (await button.getAttribute("title"));
              for (const notice of notices) assert.ok(!overlaps(box, notice), `${name}, ${count} notices: "${label}" lies under a notice`);
              assert.ok(box.y >= 0 && box.y + box.height <= viewport.height, `${name}: "${label}" is in the window`);
            }
            await page.keyboard.press("Escape");
            await page.locator(overlay).waitFor({ state: "hidden" });
          }
        }
      } finally {
        await page.context().close();
      }
    });
  }
});

// What a hint says is read whole: the link bar's (that words search YouTube), the add dialog's
// chips (sizes and what each sound format is), and the first-run screen's "about 90 MB" on one line.
describe("hints read whole", () => {
  before(() => {
    world.setProbes({
      default: probeAnswer({
        title: "Clip",
        extractor_key: "Youtube",
        webpage_url: "https://127.0.0.1:9/watch/clip",
        duration: 200,
        formats: [
          { format_id: "v", height: 1080, vcodec: "avc1", acodec: "mp4a", filesize: 1181116006, fps: 60, protocol: "https" },
          { format_id: "w", height: 720, vcodec: "avc1", acodec: "mp4a", filesize: 2000000, fps: 30, protocol: "https" },
          { format_id: "a", vcodec: "none", acodec: "mp4a", filesize: 3040870, protocol: "https" },
        ],
      }),
    });
  });

  for (const viewport of [SIZES[0], SIZES[2], LARGE]) {
    it(`at ${viewport.width} x ${viewport.height}`, async () => {
      const page = await world.open({ viewport });
      try {
        // A field draws its hint in the font of its ::placeholder, inside its content box.
        const hint = await page.locator("#urlInput").evaluate((input) => {
          const style = getComputedStyle(input);
          const pen = document.createElement("canvas").getContext("2d");
          pen.font = getComputedStyle(input, "::placeholder").font;
          const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return { needs: Math.ceil(pen.measureText(input.placeholder).width), room };
        });
        assert.ok(hint.needs <= hint.room, "the link bar's hint: " + JSON.stringify(hint));

        await page.evaluate(() => openAdd({ url: "https://127.0.0.1:9/watch/clip" }));
        await page.locator("#addBody .chip").first().waitFor();
        assert.deepEqual(await cutTexts(page, "#addBody .chip small"), [], "the quality chips");
        await page.locator("#addBody .seg button", { hasText: "Audio only" }).click();
        assert.deepEqual(
          await page.locator("#addBody .chip small").allTextContents(),
          ["≈ 5.8 MB · Plays everywhere", "≈ 2.9 MB · AAC", "≈ 2.9 MB · No conversion"],
        );
        assert.deepEqual(await cutTexts(page, "#addBody .chip small"), [], "the audio chips");
        assert.deepEqual(await lines(page, "#addBody .chip small"), [1, 1, 1], "each audio hint on one line");
        await page.keyboard.press("Escape");

        const size = await page.evaluate(() => {
          $("#setup").hidden = false;
          const text = $("#setupText").firstChild;
          const found = /about\s90\sMB/.exec(text.data);
          const range = document.createRange();
          range.setStart(text, found.index);
          range.setEnd(text, found.index + found[0].length);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        });
        assert.equal(size, 1, "about 90 MB on one line");
      } finally {
        await page.context().close();
      }
    });
  }
});

describe("time fields", () => {
  it("are as wide as a 12-hour time needs (en-US shows AM/PM)", async () => {
    const page = await world.open({ viewport: SIZES[0] });
    try {
      // Each field against a copy of itself that takes the width of its content.
      const fits = (field) =>
        field.evaluate((node) => {
          const copy = node.cloneNode();
          copy.style.cssText = "position:absolute;width:max-content;min-width:0";
          node.after(copy);
          const needs = copy.offsetWidth;
          copy.remove();
          return { has: node.offsetWidth, needs };
        });
      await page.evaluate(() => openAdd({ url: "https://127.0.0.1:9/a.zip", captured: { url: "https://127.0.0.1:9/a.zip", name: "a.zip", size: 0, captured: true } }));
      await page.locator("#addFoot").getByRole("button", { name: "Later" }).click();
      const later = await fits(page.locator("#addFoot .time-input"));
      assert.ok(later.has >= later.needs, "the Later control's field: " + JSON.stringify(later));
      await page.keyboard.press("Escape");
      await page.locator("#btnSettings").click();
      const setting = await fits(page.locator("#sLater"));
      assert.ok(setting.has >= setting.needs, "the settings' field: " + JSON.stringify(setting));
    } finally {
      await page.context().close();
    }
  });
});

describe("a card's progress bar", () => {
  // The fill is drawn by moving layers rather than by its width: what shows of it must still end at
  // the job's share of the bar, with the colour under all of it, after each change has eased in.
  it("shows each job's share, from none to whole, and follows a change", async () => {
    const page = await world.open({ viewport: SIZES[2] });
    try {
      const shown = (id) =>
        page.evaluate((id) => {
          for (const animation of document.getAnimations()) if (!animation.animationName) animation.finish();
          const card = cards.get(id);
          const bar = card.querySelector(".bar").getBoundingClientRect();
          const edge = card.querySelector(".bar i").getBoundingClientRect().right;
          const tint = card.querySelector(".bar b").getBoundingClientRect();
          const part = (x) => Math.round((1000 * (Math.min(Math.max(x, bar.left), bar.right) - bar.left)) / bar.width) / 10;
          return { edge: part(edge), tint: [part(tint.left), part(tint.right)] };
        }, id);
      const cases = [
        ["running", 0],
        ["running", 0.5],
        ["running", 37.5],
        ["paused", 42.7],
        ["processing", 100],
      ];
      for (const [status, progress] of cases) {
        const id = status + progress;
        await page.evaluate((job) => onJob(job), storedJob(id, { title: id, status, progress, downloaded: 1, total: 2 }));
        await listDrawn(page);
        assert.deepEqual(await shown(id), { edge: progress, tint: [0, progress] }, `${status} at ${progress}%`);
      }
      await page.evaluate(() => onJob({ ...state.jobs.get("running37.5"), progress: 81 }));
      await listDrawn(page);
      assert.deepEqual(await shown("running37.5"), { edge: 81, tint: [0, 81] }, "moved from 37.5% to 81%");
    } finally {
      await page.context().close();
    }
  });
});

describe("a card's texts", () => {
  // A "job" event writes its new texts into the card's existing nodes: what shows must be the new
  // job's, and the error line must come and go with the failure.
  it("follow a job that fails, is tried again and fails otherwise", async () => {
    const page = await world.open({ viewport: SIZES[2] });
    try {
      const card = (id) =>
        page.evaluate((id) => {
          const node = cards.get(id);
          const err = node.querySelector(".card-err");
          return { stat: [...node.querySelector(".card-stat").children].map((item) => item.textContent).join(" "), err: err.hidden ? null : err.textContent };
        }, id);
      const steps = [
        [{ status: "running", progress: 10, downloaded: 1000, total: 10000, speed: 2048, eta: 9 }, "Downloading 10% 1000 B of 9.8 KB 2.0 KB/s 0:09 left", null],
        [{ status: "running", progress: 20, downloaded: 2000, total: 10000, speed: 1024, eta: 8 }, "Downloading 20% 2.0 KB of 9.8 KB 1.0 KB/s 0:08 left", null],
        [{ status: "error", error: "HTTP Error 403: Forbidden" }, "Failed", "The site refused the download"],
        [{ status: "running", progress: 30, downloaded: 3000, total: 10000, speed: 512, eta: 14, error: "" }, "Downloading 30% 2.9 KB of 9.8 KB 512 B/s 0:14 left", null],
        [{ status: "error", error: "No space left on device" }, "Failed", "Your disk is full"],
      ];
      let job = storedJob("texts", { title: "Texts" });
      for (const [change, stat, err] of steps) {
        job = { ...job, ...change };
        await page.evaluate((job) => onJob(job), job);
        await listDrawn(page);
        const shown = await card("texts");
        assert.equal(shown.stat, stat, JSON.stringify(change));
        if (err === null) assert.equal(shown.err, null, JSON.stringify(change));
        else assert.ok(shown.err && shown.err.startsWith(err), `${JSON.stringify(change)}: ${shown.err}`);
      }
    } finally {
      await page.context().close();
    }
  });
});

describe("a failed start", () => {
  it("shows its text in red inside the window and leaves the page wired", async () => {
    const context = await world.browser.newContext({ viewport: SIZES[0], colorScheme: "dark" });
    context.setDefaultTimeout(STATE_DEADLINE_MS);
    try {
      const page = await context.newPage();
      await page.route("**/invoke/get_state", (route) =>
        route.fulfill({ json: { ok: false, error: "Could not read the downloads list: Permission denied" } }),
      );
      await page.goto(world.url);
      const text = page.locator("pre", { hasText: "Could not read the downloads list: Permission denied" });
      await text.waitFor();
      assert.equal(await text.evaluate((n) => getComputedStyle(n).color), "rgb(255, 85, 85)");
      const box = await text.boundingBox();
      assert.ok(box.y >= 0 && box.y + box.height <= SIZES[0].height, "inside the window: " + JSON.stringify(box));
      assert.equal(await page.evaluate(({ x, y }) => document.elementFromPoint(x, y).tagName, { x: box.x + 30, y: box.y + box.height / 2 }), "PRE");
      await page.locator(".nav-item[data-filter=done]").click();
      assert.equal(await page.locator("#listTitle").textContent(), "Completed");
    } finally {
      await context.close();
    }
  });
});
