// The settings dialog, the versions table, the side badge and the update banner: every control
// saves its key (numbers as JSON integers) and shows the record as stored, the versions table for
// online and offline answers, and the banner through the automatic and the user's update.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, it } from "node:test";

import { World, recordCalls, settledOf, until } from "./support/world.mjs";

let world;
let page;

const settingsFile = () => path.join(world.data, "settings.json");
const stored = () => JSON.parse(fs.readFileSync(settingsFile(), "utf8"));
const storedText = () => fs.readFileSync(settingsFile(), "utf8");

async function untilStored(key, value) {
  await until(() => JSON.stringify(stored()[key]) === JSON.stringify(value), key + " = " + JSON.stringify(value));
}

async function openSettings() {
  await page.locator("#btnSettings").click();
  await page.locator("#setOverlay").waitFor();
}

async function closeSettings() {
  await page.keyboard.press("Escape");
  await page.locator("#setOverlay").waitFor({ state: "hidden" });
}

// The next answer of a native command, given by the test instead of the program.
async function answerWith(command, answer) {
  await page.unroute("**/invoke/" + command);
  await page.route("**/invoke/" + command, (route) =>
    route.fulfill({ json: answer instanceof Error ? { ok: false, error: answer.message } : { ok: true, value: answer } }),
  );
}

before(async () => {
  world = await World.start();
  page = await world.open();
});

after(async () => {
  await world?.close();
});

describe("settings controls", () => {
  it("save each key as the control gives it, numbers as JSON integers, and show it again after a reload", async () => {
    await openSettings();
    const folder = path.join(world.home, "Elsewhere");
    await world.shell("/shell/pick", { folder });
    await page.locator("#sDir").click();
    await untilStored("downloadDir", folder);
    await until(async () => (await page.locator("#sDirText").textContent()) === folder, "the folder shown");

    const steps = [
      { id: "#sMax", select: "5", key: "maxConcurrent", value: 5 },
      { id: "#sLimit", select: "1024", key: "speedLimitKb", value: 1024 },
      { id: "#sTurbo", check: true, key: "turbo", value: true },
      { id: "#sConn", select: "8", key: "connections", value: 8 },
      { id: "#sFolders", check: false, key: "autoFolders", value: false },
      { id: "#sLater", fill: "23:15", key: "scheduleTime", value: "23:15" },
      { id: "#sKind", select: "audio", key: "defaultKind", value: "audio" },
      { id: "#sQuality", select: "720", key: "defaultQuality", value: "720" },
      { id: "#sVfmt", select: "mkv", key: "videoFormat", value: "mkv" },
      { id: "#sAfmt", select: "m4a", key: "audioFormat", value: "m4a" },
      { id: "#sH264", check: false, key: "preferH264", value: false },
      { id: "#sSubs", type: "de, fr;ja", key: "subLangs", value: "de,frja" },
      { id: "#sCookies", select: "firefox", key: "cookiesBrowser", value: "firefox" },
      { id: "#sQuick", check: true, key: "quickAdd", value: true },
      { id: "#sTray", check: false, key: "closeToTray", value: false },
      { id: "#sClip", check: false, key: "watchClipboard", value: false },
    ];
    for (const step of steps) {
      const control = page.locator(step.id);
      if (step.select !== undefined) await control.selectOption(step.select);
      else if (step.check !== undefined) await control.setChecked(step.check, { force: true });
      else if (step.fill !== undefined) await control.fill(step.fill);
      else {
        await control.fill(step.type);
        await control.press("Enter");
      }
      await untilStored(step.key, step.value);
    }
    const text = storedText();
    for (const [key, value] of [["maxConcurrent", 5], ["speedLimitKb", 1024], ["connections", 8]])
      assert.match(text, new RegExp('"' + key + '":\\s*' + value + "\\s*[,}]"), key + " is written as a number");
    // The page holds the stored record, not its own copy.
    await until(
      async () => JSON.stringify(await page.evaluate(() => state.settings)) === JSON.stringify(stored()),
      "the page holds the stored record",
    );

    await page.reload();
    await page.waitForFunction(() => state.version !== "");
    await openSettings();
    for (const step of steps) {
      const control = page.locator(step.id);
      if (step.check !== undefined) assert.equal(await control.isChecked(), step.value, step.id);
      else assert.equal(await control.inputValue(), String(step.value), step.id);
    }
    assert.equal(await page.locator("#sDirText").textContent(), folder);
    await closeSettings();
  });

  it("switch the start with the session through its own command", async () => {
    const desktopFile = path.join(world.home, ".config/autostart/net.kivo.dizadidoru.desktop");
    fs.rmSync(desktopFile, { force: true });
    await recordCalls(page);
    const answered = (count) => until(async () => (await settledOf(page, "set_autostart")) === count, "the switch's answer " + count);
    await openSettings();
    // A late answer to the reading would turn the switch back under the test's own clicks.
    await until(async () => (await settledOf(page, "get_autostart")) === 1, "the switch reads the state");
    assert.equal(await page.locator("#sAuto").isChecked(), false);
    await page.locator("#sAuto").setChecked(true, { force: true });
    await until(() => fs.existsSync(desktopFile), "the autostart file");
    await answered(1);
    assert.equal(await page.locator("#sAuto").isChecked(), true);
    await page.locator("#sAuto").setChecked(false, { force: true });
    await until(() => !fs.existsSync(desktopFile), "the autostart file gone");
    await answered(2);

    await answerWith("set_autostart", new Error("The autostart folder cannot be written."));
    await page.locator("#sAuto").setChecked(true, { force: true });
    await page.locator(".toast.err", { hasText: "The autostart folder cannot be written." }).waitFor();
    assert.equal(await page.locator("#sAuto").isChecked(), false, "a failed switch shows the state as it is");
    await page.unroute("**/invoke/set_autostart");
    await closeSettings();
  });

  it("show what the native side made of a value, and leave alone what they cannot show", async () => {
    await openSettings();
    await page.locator("#sSubs").fill("");
    await page.locator("#sSubs").press("Enter");
    await untilStored("subLangs", "en.*");
    await until(async () => (await page.locator("#sSubs").inputValue()) === "en.*", "the cleaned text shown");

    const before = stored().scheduleTime;
    await page.locator("#sLater").fill("");
    await page.locator("#sLater").dispatchEvent("change");
    await page.locator("#sMax").selectOption("2");
    await untilStored("maxConcurrent", 2);
    assert.equal(stored().scheduleTime, before, "a cleared time saves nothing");

    await page.locator("#sTurbo").setChecked(false, { force: true });
    await untilStored("turbo", false);
    assert.equal(await page.locator("#sConn").isDisabled(), true);
    await page.locator("#sTurbo").setChecked(true, { force: true });
    await untilStored("turbo", true);
    assert.equal(await page.locator("#sConn").isDisabled(), false);

    // Changing the default video type forgets the type remembered from the add dialog.
    await page.locator("#sVfmt").selectOption("mp4");
    await untilStored("videoFormat", "mp4");
    await page.evaluate(() => {
      state.session.vfmt = "mp4";
      state.session.afmt = "mp3";
    });
    await page.locator("#sVfmt").selectOption("mkv");
    await page.locator("#sAfmt").selectOption("best");
    await untilStored("audioFormat", "best");
    // The file is written before the page has the answer; the page's defaults follow the answer.
    const chosen = () => page.evaluate(() => [defaults().vfmt, defaults().afmt].join(" "));
    await until(async () => (await chosen()) === "mkv best", "the new types as the dialog's defaults");

    assert.equal(
      await page.locator("#sBridge").textContent(),
      "The browser link could not start (port in use). Restart KIVO.",
    );
    await closeSettings();
  });

  it("say why a change could not be saved, and show the settings as stored", async () => {
    await openSettings();
    await page.locator("#sMax").selectOption("3");
    await untilStored("maxConcurrent", 3);
    // A folder at settings.json's name: no save can replace it.
    const aside = settingsFile() + ".aside";
    fs.renameSync(settingsFile(), aside);
    // The program writes its file again when it finds none there: until the folder has the name.
    for (;;) {
      try {
        fs.mkdirSync(path.join(settingsFile(), "inside"), { recursive: true });
        break;
      } catch {
        fs.rmSync(settingsFile(), { force: true });
      }
    }
    try {
      await page.evaluate(() => $("#toasts").replaceChildren());
      await page.locator("#sMax").selectOption("6");
      const notice = page.locator("#toasts .toast.err", { hasText: "Could not save the settings: " });
      await until(async () => (await notice.count()) === 1, "the notice of the failed save");
      await until(async () => (await page.locator("#sMax").inputValue()) === "3", "the stored count shown again");
      assert.equal((await world.invoke("get_state")).settings.maxConcurrent, 3, "the change was not made");
      assert.equal(await page.evaluate(() => state.settings.maxConcurrent), 3);
    } finally {
      fs.rmSync(settingsFile(), { recursive: true, force: true });
      fs.renameSync(aside, settingsFile());
    }
    await closeSettings();
  });

  it("keep a stored speed limit or parallel count that no list entry shows", async () => {
    const other = await World.start({ settings: { speedLimitKb: 300, maxConcurrent: 7 } });
    try {
      const second = await other.open();
      await second.locator("#btnSettings").click();
      assert.equal(await second.locator("#sLimit").inputValue(), "0");
      assert.equal(await second.locator("#sMax").evaluate((list) => list.selectedIndex), -1);
      await second.locator("#sQuick").setChecked(true, { force: true });
      const file = path.join(other.data, "settings.json");
      await until(() => JSON.parse(fs.readFileSync(file, "utf8")).quickAdd === true, "the other key saved");
      const kept = JSON.parse(fs.readFileSync(file, "utf8"));
      assert.equal(kept.speedLimitKb, 300);
      assert.equal(kept.maxConcurrent, 7);
    } finally {
      await other.close();
    }
  });
});

const TOOLS = [
  { id: "yt-dlp", name: "yt-dlp", installed: "2026.01.10", latest: "2026.02.01" },
  { id: "ffmpeg", name: "ffmpeg", installed: "7.1", latest: "7.1" },
  { id: "deno", name: "deno", installed: null, latest: "2.1.4" },
  { id: "aria2", name: "aria2", installed: "1.37.0", latest: null },
  { id: "extra", name: "Extra helper", installed: "1", latest: "1" },
];

function answer(online, latest, notes) {
  return {
    online,
    app: online ? { installed: "1.0.18", latest, notes, date: "2026-01-02" } : { installed: "1.0.18", latest: null, notes: null, date: null },
    tools: online ? TOOLS : [],
    checkedAt: Date.UTC(2026, 0, 2, 13, 5),
  };
}

async function tableRows() {
  return page.evaluate(() => {
    const cells = [...document.querySelectorAll("#verTable > div")].map((cell) => cell.textContent);
    const rows = [];
    for (let i = 4; i < cells.length; i += 4) rows.push(cells.slice(i, i + 4));
    return { head: cells.slice(0, 4), rows };
  });
}

describe("versions", () => {
  it("show a newer program with its notes and offer to install it", async () => {
    await answerWith("version_info", answer(true, "1.0.19", "Faster downloads."));
    await openSettings();
    await until(async () => (await page.locator("#sAppUpd").textContent()) === "Update now", "the install button");
    const { head, rows } = await tableRows();
    assert.deepEqual(head, ["Component", "Installed", "Latest", ""]);
    assert.deepEqual(rows, [
      ["KIVO Video Dizadidoru", "1.0.18", "1.0.19", "Update available"],
      ["Video engine (yt-dlp)", "2026.01.10", "2026.02.01", "Update available"],
      ["FFmpeg", "7.1", "7.1", "✓ Latest"],
      ["Deno (YouTube)", "—", "2.1.4", "Missing"],
      ["aria2 (Turbo)", "1.37.0", "—", "Unknown"],
      ["Extra helper", "1", "1", "✓ Latest"],
    ]);
    assert.equal(await page.locator("#verNotes").textContent(), "Coming in v1.0.19: Faster downloads.");
    assert.equal(await page.locator("#verNotes b").textContent(), "Coming in v1.0.19: ");
    assert.equal(await page.locator("#verChecked").textContent(), "Checked 02:05 PM");
    assert.equal(await page.locator("#sideVerState").textContent(), "v1.0.19 available");
    assert.equal(await page.locator("#sideVer").getAttribute("class"), "side-ver new");
    await closeSettings();
  });

  it("show the running program as the latest, and say so on Check now", async () => {
    await answerWith("version_info", answer(true, "1.0.18", "Fixes."));
    await openSettings();
    await until(async () => (await page.locator("#sAppUpd").textContent()) === "Check now", "the check button");
    assert.deepEqual((await tableRows()).rows[0], ["KIVO Video Dizadidoru", "1.0.18", "1.0.18", "✓ Latest"]);
    assert.equal(await page.locator("#verNotes").textContent(), "What's new in v1.0.18: Fixes.");
    assert.equal(await page.locator("#sideVerState").textContent(), "✓ Latest");
    await page.locator("#sAppUpd").click();
    await page.locator(".toast", { hasText: "You have the latest version" }).locator("small", { hasText: "v1.0.18" }).waitFor();
    assert.equal(await page.locator("#sAppUpd").isDisabled(), false);
    await closeSettings();
  });

  it("show the offline state when the maker's server cannot be reached", async () => {
    await answerWith("version_info", { ...answer(false), host: "updates.example.test" });
    await openSettings();
    await until(async () => (await page.locator("#verChecked").textContent()) === "Could not reach updates.example.test", "the offline line");
    assert.deepEqual((await tableRows()).rows, [["KIVO Video Dizadidoru", "1.0.18", "—", "Unknown"]]);
    assert.equal(await page.locator("#verNotes").isHidden(), true);
    assert.equal(await page.locator("#sideVerState").textContent(), "Offline");
    // A failed refresh keeps the answer it had.
    await answerWith("version_info", new Error("The task could not run."));
    await page.evaluate(() => loadVersions());
    assert.equal(await page.locator("#verChecked").textContent(), "Could not reach updates.example.test");
    // Without a first answer there is no server named by the program: its own default stands in.
    await page.evaluate(() => { ver.info = null; });
    await page.evaluate(() => loadVersions());
    assert.equal(await page.locator("#verChecked").textContent(), "Could not reach kivo.net");
    await closeSettings();
  });

  it("open the versions from the side badge", async () => {
    await page.locator("#sideVer").click();
    await page.locator("#setOverlay").waitFor();
    await until(
      () =>
        page.evaluate(() => {
          // As far up as the dialog can scroll it: the section is the last one.
          const body = $("#setBody");
          const top = $("#secVersions").getBoundingClientRect().top - body.getBoundingClientRect().top + body.scrollTop;
          const goal = Math.min(top, body.scrollHeight - body.clientHeight);
          return body.scrollTop > 0 && Math.abs(body.scrollTop - goal) < 2;
        }),
      "the versions scrolled to the top",
    );
    await closeSettings();
  });

  it("update the engine and report its answer", async () => {
    await answerWith("update_engine", "2026.02.01");
    await openSettings();
    await page.locator("#sEngineUpd").click();
    await page.locator(".toast", { hasText: "Engine updated" }).locator("small", { hasText: "2026.02.01" }).waitFor();
    await answerWith("update_engine", new Error("The engine could not be updated."));
    await page.locator("#sEngineUpd").click();
    await page.locator(".toast.err", { hasText: "Engine update failed" }).locator("small", { hasText: "could not be updated" }).waitFor();
    assert.equal(await page.locator("#sEngineUpd").isDisabled(), false);
    await closeSettings();
  });
});

describe("the update banner", () => {
  const bannerText = () => page.locator("#updateText").textContent();

  it("follows the automatic update through its phases", async () => {
    await page.evaluate(() => onAutoUpdate({ phase: "error", error: "Could not reach the update feed" }));
    assert.equal(await page.locator("#updateBanner").isHidden(), true, "a failed automatic update is not shown");

    await page.evaluate(() => onAutoUpdate({ phase: "download", version: "1.2.0" }));
    assert.equal(await page.locator("#updateBanner").isVisible(), true);
    assert.equal(await bannerText(), "Downloading KIVO 1.2.0…");
    assert.equal(await page.locator("#btnUpdateNow").isHidden(), true);
    assert.equal(await page.locator("#sideVerState").textContent(), "Downloading v1.2.0");

    await page.evaluate(() => onAutoUpdate({ phase: "waiting", version: "1.2.0" }));
    assert.equal(
      await bannerText(),
      "KIVO 1.2.0 is ready. It installs by itself when your downloads finish (they continue afterwards).",
    );
    assert.equal(await page.locator("#btnUpdateNow").textContent(), "Install now");
    assert.equal(await page.locator("#btnUpdateNow").isVisible(), true);
    assert.equal(await page.locator("#sideVerState").textContent(), "v1.2.0 ready");

    await page.locator("#btnUpdateLater").click();
    assert.equal(await page.locator("#updateBanner").isHidden(), true);
    await page.evaluate(() => onAutoUpdate({ phase: "install", version: "1.2.0" }));
    assert.equal(await page.locator("#updateBanner").isVisible(), true, "the next event shows it again");
    assert.equal(await bannerText(), "Installing KIVO 1.2.0… the app restarts in a moment and your downloads continue.");
    assert.equal(await page.locator("#btnUpdateNow").isHidden(), true);
    assert.equal(await page.locator("#sideVerState").textContent(), "Installing…");
    assert.equal(await page.locator("#sideVer").getAttribute("class"), "side-ver new");
  });

  it("shows the user's own update with its progress, and its failure", async () => {
    await page.evaluate(() => onAutoUpdate({ phase: "waiting", version: "1.2.0" }));
    await page.route("**/invoke/install_app_update", async (route) => {
      await until(() => page.evaluate(() => $("#updateText").textContent.startsWith("Downloading update… 1.5")), "progress shown").catch(() => {});
      await route.fulfill({ json: { ok: false, error: "You already have the latest version." } });
    });
    await page.locator("#btnUpdateNow").click();
    assert.equal(await page.locator("#btnUpdateNow").isDisabled(), true);
    await page.evaluate(() => onUpdateProgress({ received: 4000, total: 10000 }));
    assert.equal(await bannerText(), "Downloading update… 40%");
    await page.evaluate(() => onUpdateProgress({ received: 9999, total: 10000 }));
    assert.equal(await bannerText(), "Downloading update… 99%");
    await page.evaluate(() => onUpdateProgress({ received: 1536, total: null }));
    assert.equal(await bannerText(), "Downloading update… 1.5 KB");
    await until(async () => (await bannerText()) === "Update failed: You already have the latest version.", "the failure");
    assert.equal(await page.locator("#btnUpdateNow").isDisabled(), false);
    await page.unroute("**/invoke/install_app_update");
  });

  it("starts from the settings' Update now", async () => {
    await answerWith("version_info", answer(true, "1.0.19", "Faster downloads."));
    await answerWith("install_app_update", new Error("The update download answered HTTP 404."));
    await page.locator("#updateBanner").evaluate((banner) => {
      banner.hidden = true;
    });
    await openSettings();
    await until(async () => (await page.locator("#sAppUpd").textContent()) === "Update now", "the install button");
    await page.locator("#sAppUpd").click();
    await page.locator("#setOverlay").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#updateBanner").isVisible(), true);
    await until(async () => (await bannerText()) === "Update failed: The update download answered HTTP 404.", "the failure");
    assert.equal(await page.locator("#sAppUpd").isDisabled(), true, "the settings' button stays disabled");
    assert.deepEqual(page.errors, []);
  });
});
