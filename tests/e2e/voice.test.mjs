// The voice panel: a query spoken by espeak-ng (KIVO_VOICE_WAV) heard through PocketSphinx and
// searched, then the panel's rules with the voice commands answered by the test: languages, done,
// cancel, restart, late partial results, the failure texts and their settings button, and a
// second press while the first is still starting.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";

import { World, callsOf, fakesDir, recordCalls, until } from "./support/world.mjs";

let world;
let page;

// Words spoken the way a microphone gives them to the recogniser: 16 kHz mono, after a moment of quiet.
function spokenWav(out, words) {
  const raw = out + ".raw.wav";
  execFileSync("espeak-ng", ["-v", "en-us", "-s", "130", "-w", raw, words]);
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-i", raw, "-af", "adelay=400", "-ar", "16000", "-ac", "1", "-sample_fmt", "s16", out]);
}

before(async () => {
  world = await World.start({
    env: (w) => {
      const wav = path.join(w.home, "query.wav");
      spokenWav(wav, "play some relaxing piano music");
      return { KIVO_VOICE_WAV: wav, KIVO_SEARCH_SITES: `youtube=${w.files},thumbnails=${w.files},suggest=${w.files},dailymotion=${w.files}` };
    },
  });
  await world.routes([{ path: "/youtubei/v1/search?prettyPrint=false", body: webSearchFixture(world) }]);
  page = await world.open();
});
after(async () => {
  await world?.close();
});

// The web client's answer, its pictures moved onto the loopback server.
function webSearchFixture(w) {
  return fs.readFileSync(path.join(fakesDir, "search/web_search.json"), "utf8").replaceAll("https://pics.example", w.files);
}

const panel = () => page.locator("#voicePanel");
const say = () => page.locator("#voiceSay").textContent();
const heard = () => page.locator("#voiceHeard").textContent();
const box = () => page.locator("#searchInput");

const calls = (command) => callsOf(page, command);

describe("a spoken query", () => {
  it("is heard while it is spoken and then searched", async () => {
    await recordCalls(page);
    // The panel and the mic as listening starts, and what the panel shows after each
    // "voice-partial" event, are kept: both last only while the query is spoken, which a busy
    // machine could poll past.
    await page.evaluate(() => {
      window.fake.voice_listen = (args) => {
        window.atListen = [$("#voicePanel").checkVisibility(), $("#searchMic").title];
        return window.realCall("voice_listen", args);
      };
      window.shownWhileSpeaking = [];
      const show = onVoicePartial;
      onVoicePartial = (payload) => {
        show(payload);
        window.shownWhileSpeaking.push([$("#voiceSay").textContent, $("#voiceHeard").textContent]);
      };
    });
    await page.evaluate(() => openSearch());
    await page.locator("#searchMic").click();
    // The panel opens once the languages have been asked for.
    const atListen = await until(() => page.evaluate(() => window.atListen), "listening");
    assert.deepEqual(atListen, [true, "Stop listening"]);
    const wordsShown = () => page.evaluate(() => window.shownWhileSpeaking.some(([said, words]) => said === "Listening…" && words !== ""));
    await until(wordsShown, "words heard while speaking");
    await until(async () => (await calls("search_videos")).length === 1, "the search for what was heard");
    const query = (await calls("search_videos"))[0].query;
    assert.ok(query.length > 0);
    assert.equal(await box().inputValue(), query);
    assert.ok(await panel().isHidden());
    assert.equal(await page.locator("#searchMic").getAttribute("title"), "Search by voice");
    assert.equal(await page.evaluate(() => searchHistory()[0].q), query);
    assert.deepEqual((await calls("voice_listen"))[0], { lang: "en-US" });
    assert.ok(await page.locator("#voiceLang").isHidden(), "one language needs no choice");
  });
});

describe("the panel's rules", () => {
  // voice_listen waits until the test answers it (window.answerListen) or voice_stop ends it with
  // "canceled", as the native side does.
  beforeEach(async () => {
    // A real recognition left running by an earlier test would take the next press as "done".
    await page.evaluate(() => voice.on && stopVoice("cancel"));
    await until(() => page.evaluate(() => !voice.on), "no recognition under way");
    await recordCalls(page);
    await page.evaluate(() => {
      voice.langs = null;
      localStorage.clear();
      voicePanel("closed");
      setSearchText("");
      openSearch();
      window.fake.voice_languages = () => ({ system: "en-US", list: [{ tag: "en-US", name: "English (United States)" }] });
      window.fake.voice_listen = () => new Promise((ok, fail) => (window.answerListen = { ok, fail }));
      window.fake.voice_stop = () => {
        const pending = window.answerListen;
        window.answerListen = null;
        pending?.fail("canceled");
        return null;
      };
      window.fake.search_videos = () => ({ items: [], next: null });
    });
  });

  const listening = () => until(() => page.evaluate(() => Boolean(window.answerListen) && voice.on && !voice.starting), "listening");
  const answer = (how, value) =>
    page.evaluate(([h, v]) => {
      const pending = window.answerListen;
      window.answerListen = null;
      pending[h](v);
    }, [how, value]);
  const searched = async () => (await calls("search_videos")).map((a) => a.query);

  it("searches the heard words without a trailing mark, and the last partial words when pressed done", async () => {
    await page.locator("#searchMic").click();
    await listening();
    assert.equal(await say(), "Listening… speak now");
    await answer("ok", "  Funny cats! ");
    await until(async () => (await searched()).length === 1, "the search");
    assert.deepEqual(await searched(), ["Funny cats"]);

    await page.locator("#searchMic").click();
    await listening();
    await page.evaluate(() => onVoicePartial("cat videos"));
    assert.equal(await box().inputValue(), "cat videos");
    assert.equal(await heard(), "cat videos");
    await page.locator("#voiceOrb").click();
    await until(async () => (await searched()).length === 2, "the second search");
    assert.deepEqual((await searched())[1], "cat videos");
    assert.equal((await calls("voice_stop")).length, 1);
    await page.evaluate(() => onVoicePartial("late words"));
    assert.equal(await box().inputValue(), "cat videos", "a partial result after the end changes nothing");
  });

  it("says it heard nothing when done comes before any word, and shows each failure", async () => {
    await box().fill("before");
    await page.locator("#searchMic").click();
    await listening();
    await page.locator("#voiceOrb").click();
    await until(async () => (await say()) === "Didn't hear anything", "the silence message");
    assert.equal(await heard(), "Press the mic and say what you are looking for.");
    assert.equal(await box().inputValue(), "before");
    assert.ok(await page.locator("#voiceFix").isHidden());
    assert.equal(await page.locator("#voiceOrb").getAttribute("title"), "Try again");
    assert.ok(await panel().evaluate((p) => p.classList.contains("err")));

    // Each failure in this desktop's words: none names Windows.
    const cases = [
      ["privacy", "Voice search is turned off in the system settings", "speech"],
      ["mic-blocked", "The sound system is blocking the microphone", "mic"],
      ["no-mic", "No microphone found", null],
      ["Voice search didn't work (the recogniser crashed).", "Voice search didn't work", null],
    ];
    assert.deepEqual(await page.evaluate(() => Object.values(VOICE_ERRORS).flatMap((row) => [row.title, row.text]).filter((t) => t.includes("Windows"))), []);
    for (const [failure, title, which] of cases) {
      await page.locator("#voiceOrb").click();
      await listening();
      await answer("fail", failure);
      await until(async () => (await say()) === title, title);
      assert.doesNotMatch(await panel().textContent(), /Windows/, title);
      assert.equal(await page.locator("#voiceFix").isVisible(), which !== null, title);
      if (which) {
        await page.evaluate(() => (window.fake.voice_settings = () => Promise.reject("The sound settings could not be opened: none found")));
        await page.locator("#voiceFix").click();
        assert.deepEqual((await calls("voice_settings")).at(-1), { which });
        await until(() => page.locator("#toasts .toast.err", { hasText: "The sound settings could not be opened" }).count(), "the settings error");
      }
    }
    assert.equal(await heard(), "Voice search didn't work (the recogniser crashed).");
    // Out of sight in the list view, the message leaves Escape to the dialogs.
    await page.evaluate(() => setFilter("all"));
    await page.evaluate(() => openAdd({ url: "https://example.invalid/v" }));
    await page.keyboard.press("Escape");
    await until(() => page.locator("#addOverlay").isHidden(), "the add dialog closed by Escape");
    await page.evaluate(() => openSearch());
    assert.ok(await panel().isVisible(), "the message is still there");
    await box().pressSequentially("x");
    assert.ok(await panel().isHidden(), "typing closes the message");
  });

  it("puts the box back on Escape, which no other handler sees, and on the close button", async () => {
    await box().fill("my words");
    await page.evaluate(() => {
      window.seenKeys = 0;
      $("#searchInput").addEventListener("keydown", () => (window.seenKeys += 1));
      document.addEventListener("keydown", () => (window.seenKeys += 1));
    });
    await page.locator("#searchMic").click();
    await listening();
    await page.evaluate(() => onVoicePartial("half a"));
    await box().focus();
    await page.keyboard.press("Escape");
    await until(() => panel().isHidden(), "the panel closed");
    assert.equal(await box().inputValue(), "my words");
    assert.equal(await page.evaluate(() => window.seenKeys), 0);
    assert.deepEqual(await searched(), []);

    await page.locator("#searchMic").click();
    await listening();
    await page.locator("#voiceCancel").click();
    await until(() => panel().isHidden(), "the panel closed by its button");
    assert.equal(await box().inputValue(), "my words");
    assert.equal(await page.evaluate(() => voice.on), false);
  });

  it("picks the stored or the system language and restarts in a language chosen while listening", async () => {
    await page.evaluate(() => {
      localStorage.setItem("qtl.voiceLang", "fr-FR");
      window.fake.voice_languages = () => ({ system: "de-DE", list: [{ tag: "en-US", name: "English" }, { tag: "de-DE", name: "" }] });
    });
    await page.locator("#searchMic").click();
    await listening();
    const select = page.locator("#voiceLang");
    assert.ok(await select.isVisible());
    assert.deepEqual(await select.locator("option").allTextContents(), ["English", "de-DE"]);
    assert.equal(await select.inputValue(), "de-DE", "a stored tag no longer listed gives way to the system's");
    await page.evaluate(() => onVoicePartial("ein Lied"));
    await select.selectOption("en-US");
    await until(async () => (await calls("voice_listen")).length === 2, "listening again");
    assert.deepEqual(await calls("voice_listen"), [{ lang: "de-DE" }, { lang: "en-US" }]);
    assert.equal(await page.evaluate(() => localStorage.getItem("qtl.voiceLang")), "en-US");
    assert.equal(await box().inputValue(), "ein Lied", "the box keeps what it showed");
    await answer("ok", "a song");
    await until(async () => (await searched()).length === 1, "the search");
    assert.deepEqual(await searched(), ["a song"]);

    await select.evaluate((s) => {
      s.value = "de-DE";
      s.dispatchEvent(new Event("change"));
    });
    assert.equal((await calls("voice_listen")).length, 2, "a choice while not listening is only stored");
    assert.equal(await page.evaluate(() => localStorage.getItem("qtl.voiceLang")), "de-DE");
    assert.equal((await calls("voice_languages")).length, 1, "the languages are asked for once");
  });

  it("asks once for languages that fail, listens with no language, and ignores a second press while starting", async () => {
    await page.evaluate(() => {
      window.fake.voice_languages = () => new Promise((_, fail) => (window.failLanguages = () => fail("no sound server")));
    });
    await page.locator("#searchMic").click();
    await page.locator("#searchMic").click();
    await page.evaluate(() => window.failLanguages());
    await listening();
    assert.deepEqual(await calls("voice_listen"), [{ lang: null }]);
    assert.equal((await calls("voice_stop")).length, 0, "the second press neither stopped nor started anything");
    assert.ok(await page.locator("#voiceLang").isHidden());
    assert.equal(await page.locator("#voiceLang option").count(), 0);
    await answer("ok", "rain");
    await until(async () => (await searched()).length === 1, "the search");

    await page.locator("#searchMic").click();
    await listening();
    assert.equal((await calls("voice_languages")).length, 1, "not asked again in this page's life");
    await page.keyboard.press("Escape");
    await until(() => panel().isHidden(), "closed");
  });
});
