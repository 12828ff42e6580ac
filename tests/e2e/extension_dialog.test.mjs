// The browser extension dialog: the installed browsers (stand-in programs under a system root of
// the test's own) with their status, the store and developer-mode steps after "Add" and "Full
// version", the by-hand steps without a browser, and the one-time prompt.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { World, fakesDir, until } from "./support/world.mjs";

const DAY = 24 * 60 * 60 * 1000;

// A machine with Edge and Vivaldi installed; Vivaldi's extension reported 29 days ago.
async function machine(options = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-root-"));
  for (const program of options.browsers ?? ["opt/microsoft/msedge/microsoft-edge", "opt/vivaldi/vivaldi"]) {
    fs.mkdirSync(path.dirname(path.join(root, program)), { recursive: true });
    fs.copyFileSync(path.join(fakesDir, "fake_browser.sh"), path.join(root, program));
    fs.chmodSync(path.join(root, program), 0o755);
  }
  const world = await World.start({
    settings: { extPrompted: options.prompted ?? true },
    env: (w) => ({ KIVO_SYSTEM_ROOT: root, KIVO_STORE_INFO_URL: w.files + "/downloads/info.json" }),
    before: (w) => fs.writeFileSync(path.join(w.data, "extensions.json"), JSON.stringify({ vivaldi: Date.now() - 29 * DAY })),
  });
  world.root = root;
  await world.routes([{ path: "/downloads/info.json", body: JSON.stringify({ stores: { edge: "https://store.example/edge" } }) }]);
  return world;
}

function rows(page) {
  return page.$$eval("#extBody .br-row", (list) => list.map((row) => row.innerText.replace(/\s+/g, " ").trim()));
}

describe("the browser extension dialog", () => {
  let world;
  let page;
  before(async () => {
    world = await machine();
    page = await world.open();
  });
  after(async () => {
    await world.close();
    fs.rmSync(world.root, { recursive: true, force: true });
  });

  it("lists the browsers with their status and buttons", async () => {
    await page.click("#btnExtension");
    await until(async () => (await rows(page)).length === 2, "the browser rows");
    assert.deepEqual(await rows(page), ["E Microsoft Edge Not added yet Full version Add", "V Vivaldi ✓ Added Add again"]);
    assert.equal(await page.locator("#extBody .ext-steps").count(), 0);
  });

  it("shows the store steps after Add and the developer steps after Full version", async () => {
    await page.locator(".br-row", { hasText: "Microsoft Edge" }).getByRole("button", { name: "Add", exact: true }).click();
    await until(() => page.locator(".ext-steps", { hasText: "the store page just opened" }).count(), "the store steps");
    const store = await page.locator(".ext-steps").innerText();
    assert.match(store, /Finish in Microsoft Edge — the store page just opened/);
    assert.match(store, /Click Get/);
    assert.match(store, /Waiting for Microsoft Edge…/);
    assert.equal(await page.locator(".br-row.active").count(), 1);

    await page.getByRole("button", { name: "Full version" }).click();
    await until(() => page.locator(".ext-steps", { hasText: "a new window just opened" }).count(), "the developer steps");
    const dev = await page.locator(".ext-steps").innerText();
    assert.match(dev, /opens edge:\/\/extensions \(already copied\)/);
    assert.match(dev, /switch at the bottom of the left menu/);
    assert.match(dev, /Load unpacked/);
    const folder = await page.locator(".ext-steps .ext-path code").nth(1).innerText();
    assert.ok(folder.endsWith("/extension"), folder);
    // The browser is started and left to run: its log line may come after the answer.
    const logFile = path.join(world.root, "opt/microsoft/msedge/microsoft-edge.log");
    const logged = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, "utf8").trim().split("\n") : []);
    await until(() => logged().length >= 2, "both starts of Edge");
    assert.deepEqual(logged(), ["https://store.example/edge", "--new-window"]);

    // After a developer-mode add, Vivaldi (no store page) takes the developer way too.
    await page.locator(".br-row", { hasText: "Vivaldi" }).getByRole("button", { name: "Add again" }).click();
    await until(() => page.locator(".ext-steps", { hasText: "Finish in Vivaldi" }).count(), "Vivaldi's steps");
    assert.match(await page.locator(".ext-steps").innerText(), /opens vivaldi:\/\/extensions \(already copied\)/);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#extOverlay").isHidden(), true);
  });
});

describe("without a browser", () => {
  it("shows the note and the steps by hand, and never prompts", async () => {
    const world = await machine({ browsers: [], prompted: false });
    try {
      const page = await world.open();
      // The prompt marks itself done, then looks at the browsers: past that, it has decided.
      const settings = () => JSON.parse(fs.readFileSync(path.join(world.data, "settings.json"), "utf8"));
      await until(() => settings().extPrompted === true, "the prompt's moment");
      await until(() => page.answered("browser_list") >= 1, "the prompt's look at the browsers");
      assert.equal(await page.locator("#extOverlay").isHidden(), true);
      await page.click("#btnExtension");
      await until(() => page.locator("#extBody .note").count(), "the note");
      const body = await page.locator("#extBody").innerText();
      assert.match(body, /No supported browser found/);
      assert.match(body, /Add it by hand/);
      assert.match(body, /opens chrome:\/\/extensions \(already copied\)/);
      assert.equal(await page.locator("#extBody .ext-path").count(), 2);
    } finally {
      await world.close();
      fs.rmSync(world.root, { recursive: true, force: true });
    }
  });
});

describe("the one-time prompt", () => {
  it("opens the dialog once when no browser has the button", async () => {
    const world = await machine({ browsers: ["opt/google/chrome/google-chrome"], prompted: false });
    try {
      const page = await world.open();
      await until(async () => !(await page.locator("#extOverlay").isHidden()), "the prompt");
      await until(async () => (await rows(page)).length === 1, "the row");
      assert.deepEqual(await rows(page), ["C Google Chrome Not added yet Add"]);
    } finally {
      await world.close();
      fs.rmSync(world.root, { recursive: true, force: true });
    }
  });
});
