// The extension as the browser runs it: Debian's Chromium with extension/ loaded unpacked, against
// the program's bridge on its own loopback ports. The extension finds the program, reports its
// installation (the page says so), and its toolbar button hands over a page with the cookie the
// browser holds for it, or a page of file links as links.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { chromium } from "playwright-core";

import { World, until } from "./support/world.mjs";

const extensionDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../../extension");

describe("the extension in Chromium", () => {
  let world;
  let page;
  let profile;
  let context;
  let worker;
  before(async () => {
    world = await World.start({ settings: { extPrompted: true }, env: { KIVO_BRIDGE_PORTS: "47815,47816,47817" } });
    page = await world.open();
    await until(async () => (await world.invoke("get_state")).bridgePort, "the bridge's port");
    profile = fs.mkdtempSync(path.join(os.tmpdir(), "kivo-profile-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.KIVO_CHROMIUM || "/usr/bin/chromium",
      headless: true,
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--disable-sync",
        "--disable-background-networking",
        "--disable-component-update",
        `--disable-extensions-except=${extensionDir}`,
        `--load-extension=${extensionDir}`,
      ],
    });
    worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker", { timeout: 20000 }));
  });
  // What the toolbar button does for the tab showing `url` (a headless browser has no toolbar).
  const pressButton = (url) =>
    worker.evaluate(async (url) => {
      const tab = (await chrome.tabs.query({})).find((t) => t.url === url);
      return handOverTab(tab);
    }, url);
  after(async () => {
    if (context) await context.close().catch(() => {});
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
    if (world) await world.close();
  });

  it("finds the program and reports its installation", async () => {
    await until(() => page.locator(".toast", { hasText: "KIVO button added to" }).count(), "the installation notice", 20000);
    // Headless Chromium may name itself "HeadlessChrome": one browser is reported, whichever.
    const seen = JSON.parse(fs.readFileSync(path.join(world.data, "extensions.json"), "utf8"));
    assert.equal(Object.keys(seen).length, 1);
    // From here on the test takes the hand-overs itself, before an open page would.
    await page.context().close();
  });

  it("hands over the page with its cookie and its video", async () => {
    await world.routes([
      {
        path: "/watch",
        headers: [["Content-Type", "text/html; charset=utf-8"], ["Set-Cookie", "sid=abc; Path=/"]],
        body: "<title>Clip</title><video src='/clip.mp4'></video>",
      },
    ]);
    await world.invoke("take_pending");
    const tab = await context.newPage();
    await tab.goto(world.files + "/watch");
    const answer = await pressButton(world.files + "/watch");
    assert.deepEqual(answer, { ok: true });
    const [record] = await world.invoke("take_pending");
    assert.equal(record.url, world.files + "/watch");
    assert.equal(record.title, "Clip");
    assert.deepEqual(record.media, [{ url: world.files + "/clip.mp4", kind: "video", label: "Clip" }]);
    assert.equal(record.links, null);
    assert.match(record.cookieRef, /^c/);
    await tab.close();
  });

  it("hands over a page of files as its links", async () => {
    const links = ["a.zip", "b.pdf", "notes.html"].map((name) => `<a href='/files/${name}'>${name}</a>`).join(" ");
    await world.routes([{ path: "/files/", headers: [["Content-Type", "text/html"]], body: "<title>Files</title>" + links }]);
    const tab = await context.newPage();
    await tab.goto(world.files + "/files/");
    const answer = await pressButton(world.files + "/files/");
    assert.deepEqual(answer, { ok: true });
    const [record] = await world.invoke("take_pending");
    assert.deepEqual(
      record.links.map((l) => l.url),
      ["a.zip", "b.pdf", "notes.html"].map((name) => world.files + "/files/" + name),
    );
    await tab.close();
  });
});
