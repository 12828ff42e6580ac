// A failed download is headed by what went wrong: the program's own words for a server that has
// no such file, one that refuses access, and a full disk (aria2c's own lines for it, played by the
// fake aria2c) get the page's headings, on the card and in the add dialog. With KIVO_SCREENSHOTS
// set to a folder, the failed cards are pictured there as failures.png.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { World, fakesDir, until } from "./support/world.mjs";

let world;
let page;

// What aria2c 1.36 writes when the download folder's disk fills up, and its exit code for it.
const fullDisk = [
  { err: "12/15 12:53:10 [ERROR] Error when trying to flush write cache" },
  { err: "Exception: [AbstractDiskWriter.cc:453] errNum=28 errorCode=9 Failed to write into the file {dir}/image.iso, cause: No space left on device" },
  { err: "12/15 12:53:10 [ERROR] CUID#7 - Download aborted. URI=http://127.0.0.1/files/image.iso" },
  { err: "Exception: [AbstractCommand.cc:403] errorCode=9 URI=http://127.0.0.1/files/image.iso" },
  { err: "  -> [DownloadCommand.cc:124] errorCode=9 Write disk cache flush failure index=7" },
  { exit: 9 },
];

const failures = [
  { name: "missing.zip", title: "A file the server no longer has", heading: "This video is no longer available", error: "The server refused the download (HTTP 404 Not Found)." },
  { name: "private.zip", title: "A file the server keeps to itself", heading: "The site refused the download", error: "The server refused the download (HTTP 403 Forbidden)." },
  { name: "image.iso", title: "A file too big for the disk", heading: "Your disk is full", error: "aria2c: 9 No space left on the disk." },
];

const cardOf = (title) => page.locator(".card", { has: page.locator(".card-title", { hasText: title }) });

before(async () => {
  world = await World.start({
    before: (w) => fs.symlinkSync(path.join(fakesDir, "fake_aria2c.py"), path.join(w.data, "bin", "aria2c")),
    downloads: { default: fullDisk },
  });
  await world.routes([
    { path: "/files/missing.zip", status: 404 },
    { path: "/files/private.zip", status: 403 },
    { path: "/files/image.iso", size: 4096, headers: [["Content-Type", "application/octet-stream"]] },
  ]);
  page = await world.open();
});
after(async () => {
  await world?.close();
});

describe("failure headings", () => {
  it("a link to a missing file says so in the add dialog", async () => {
    await page.evaluate((url) => openAdd({ url, playlist: false }), world.files + "/files/missing.zip");
    const box = page.locator("#addBody .err-box");
    await box.waitFor();
    assert.equal(await box.locator("b").textContent(), "This video is no longer available");
    assert.equal(await box.locator("small").textContent(), "The server refused the download (HTTP 404 Not Found).");
    await page.keyboard.press("Escape");
    await page.locator("#addOverlay").waitFor({ state: "hidden" });
  });

  it("each failed card names its failure", async () => {
    await world.invoke("add_downloads", {
      items: failures.map((f) => ({ url: world.files + "/files/" + f.name, kind: "file", quality: "", format: path.extname(f.name).slice(1), title: f.title })),
    });
    for (const f of failures) {
      const card = cardOf(f.title);
      await until(async () => (await card.getAttribute("data-status")) === "error", f.title + " failed");
      const line = card.locator(".card-err");
      assert.match(await line.textContent(), new RegExp("^" + f.heading + " — "), f.title);
      assert.equal(await line.getAttribute("title"), f.error, f.title);
    }
    await page.locator(".nav-item[data-filter=failed]").click();
    if (process.env.KIVO_SCREENSHOTS) await page.screenshot({ path: path.join(process.env.KIVO_SCREENSHOTS, "failures.png") });
  });
});
