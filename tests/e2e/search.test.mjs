// The search screen against loopback stand-ins of the searched sites (KIVO_SEARCH_SITES): a search
// per site, paging as the user scrolls, the error and empty blocks, links handed to the add flow,
// stale replies, the suggestion list with its keys, the cards' actions, the start page, and the
// history, prefetch and recommendation rules.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, beforeEach, describe, it } from "node:test";

import { World, callsOf, fakesDir, probeAnswer, recordCalls, until } from "./support/world.mjs";

let world;
let page;

const PICTURE = `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><rect width="320" height="180" fill="#3a6"/></svg>`;
const WEEK = 604800;

// A Dailymotion answer: one item per id.
function dailymotion(ids, hasMore, pageNo = 1) {
  const now = Math.floor(Date.now() / 1000);
  return JSON.stringify({
    page: pageNo,
    has_more: hasMore,
    list: ids.map((id) => ({
      id,
      title: "Clip " + id,
      duration: 125,
      thumbnail_360_url: world.files + "/pic.svg",
      "owner.screenname": "Owner",
      views_total: 4567,
      created_time: now - 3 * WEEK - 100,
      url: "https://www.dailymotion.example/video/" + id,
    })),
  });
}

const pictureRoute = () => ({ path: "/pic.svg", body: PICTURE, headers: [["Content-Type", "image/svg+xml"]] });
const cards = () => page.locator("#searchGrid .scard");
const requests = async () => (await (await fetch(world.files + "/__log")).json()).map((r) => r.path);

before(async () => {
  world = await World.start({
    env: (w) => ({ KIVO_SEARCH_SITES: `youtube=${w.files},thumbnails=${w.files},suggest=${w.files},dailymotion=${w.files}` }),
  });
  page = await world.open();
});
after(async () => {
  await world?.close();
});

// Every command the page sends is recorded (see recordCalls); each test starts on an empty start page.
beforeEach(async () => {
  await recordCalls(page);
  await page.evaluate(() => {
    localStorage.clear();
    $("#toasts").replaceChildren();
    setSearchText("");
    setSearchSite("youtube");
    reco.items = null;
    hideSugg();
    openSearch();
    showSearchHome();
  });
  await fetch(world.files + "/__reset", { method: "POST" });
});

const calls = (command) => callsOf(page, command);

async function searchFor(words) {
  await page.locator("#searchInput").fill(words);
  await page.locator("#searchInput").press("Enter");
}

describe("searching", () => {
  it("shows a site's cards and pages on when scrolled near the bottom, without repeating a card", async () => {
    const first = [...Array(20).keys()].map((i) => "d" + (i + 1));
    await world.routes([pictureRoute(), { path: "/videos", once: true, body: dailymotion(first, true) }, { path: "/videos", body: dailymotion(["d20", "d21", "d22"], false, 2) }]);
    await page.locator("#searchSites [data-site=dailymotion]").click();
    assert.equal(await page.locator("#searchGrid h3").textContent(), "Search Dailymotion", "an empty history shows the hint");
    await searchFor("cats");
    await until(async () => (await cards().count()) === 20, "the first page");
    const card = cards().first();
    assert.equal(await card.locator(".sinfo b").textContent(), "Clip d1");
    assert.equal(await card.locator(".sinfo small").textContent(), "Owner · 4.6K views · 3 weeks ago");
    assert.equal(await card.locator(".dur").textContent(), "2:05");
    assert.equal(await card.locator("img").getAttribute("src"), world.files + "/pic.svg");
    assert.equal(await card.locator("img").getAttribute("referrerpolicy"), "no-referrer");
    assert.deepEqual(await card.locator(".sact button").evaluateAll((b) => b.map((x) => x.title || x.textContent)), ["Download", "Download just the sound (MP3)", "Watch on Dailymotion"]);
    assert.equal(await page.locator("#searchMore").textContent(), "Show more");

    await page.locator("#searchScroll").evaluate((s) => (s.scrollTop = s.scrollHeight));
    await until(async () => (await cards().count()) === 22, "the second page");
    assert.equal(await page.locator("#searchMore").textContent(), "", "no more pages");
    const pages = (await requests()).filter((p) => p.startsWith("/videos?"));
    assert.equal(pages.length, 2);
    assert.match(pages[0], /search=cats/);
    assert.match(pages[1], /page=2/);
    assert.deepEqual((await calls("search_videos")).map((a) => a.next), [null, "2"]);
  });

  it("reads the video site's web client: badges, durations, channels and pictures that fail", async () => {
    // Its pictures moved onto the loopback server, where they are missing.
    const fixture = fs.readFileSync(path.join(fakesDir, "search/web_search.json"), "utf8").replaceAll("https://pics.example", world.files);
    await world.routes([{ path: "/youtubei/v1/search?prettyPrint=false", body: fixture }]);
    await searchFor("lo-fi");
    await until(async () => (await cards().count()) > 0, "the cards");
    const answer = await page.evaluate(() => realCall("search_videos", { site: "youtube", query: "lo-fi", next: null }));
    const shown = answer.items.filter((item) => item.url);
    assert.equal(await cards().count(), new Set(shown.map((item) => item.id)).size);
    const first = cards().first();
    assert.equal(await first.locator(".sinfo b").textContent(), "Lo-fi beats");
    assert.equal(await first.locator(".dur").textContent(), "1:02:03");
    assert.equal(await first.locator(".sinfo small").textContent(), ["Chill Channel", shown[0].views, shown[0].published].join(" · "));
    assert.equal(await first.locator("[title^='Follow Chill Channel']").count(), 1);
    await until(() => first.locator(".sthumb > svg.ic").count(), "the video icon in place of the missing picture");
    const live = cards().filter({ hasText: "Live radio" });
    assert.equal(await live.locator(".badge.live").textContent(), "LIVE");
    assert.equal(await live.locator("[title^='Follow']").count(), 0, "a channel path to another host gives no follow button");
    if (shown.some((item) => item.kind === "short")) assert.equal(await page.locator(".badge.short").first().textContent(), "SHORTS");
    assert.equal(await page.locator("#searchMore").textContent(), "Show more");
  });

  it("pages SoundCloud through the engine and says it takes a while", async () => {
    world.setProbes({ by_link: { "scsearch": probeAnswer({ entries: [{ id: "1", title: "Rain sounds", url: "https://soundcloud.com/a/rain" }] }) } });
    await page.evaluate(() => window.hold.add("search_videos"));
    await page.locator("#searchSites [data-site=soundcloud]").click();
    await searchFor("rain");
    assert.equal(await page.locator("#searchMore").textContent(), "SoundCloud takes a few seconds…");
    await page.evaluate(() => window.release("search_videos"));
    await until(async () => (await cards().count()) === 1, "the SoundCloud card");
    assert.equal(await cards().locator(".sthumb.square").count(), 1, "sounds get a square picture");
    assert.equal(await page.evaluate(() => localStorage.getItem("qtl.searchSite")), "soundcloud");
  });

  it("shows No results, and a failed search with its wording and Try again", async () => {
    await world.routes([{ path: "/videos", once: true, body: dailymotion([], false) }, { path: "/videos", once: true, status: 500, body: "down" }, pictureRoute(), { path: "/videos", body: dailymotion(["ok1"], false) }]);
    await page.locator("#searchSites [data-site=dailymotion]").click();
    await searchFor("nothing");
    await until(() => page.locator("#searchGrid .search-empty h3", { hasText: "No results" }).count(), "No results");
    assert.equal(await page.locator("#searchGrid .search-empty p").textContent(), "Try other words, or another site above.");
    await searchFor("broken");
    await until(() => page.locator("#searchGrid h3", { hasText: "Search didn't work" }).count(), "the error hint");
    assert.match(await page.locator("#searchGrid .err").textContent(), /^Download failed|^Network problem|^This video/);
    await page.locator("#searchGrid button", { hasText: "Try again" }).click();
    await until(async () => (await cards().count()) === 1, "the card after Try again");
  });

  it("hands a typed link to the add flow and searches nothing", async () => {
    await searchFor("https://www.dailymotion.example/video/x1");
    await until(() => page.locator("#addOverlay").isVisible(), "the add dialog");
    assert.equal(await page.locator("#searchInput").inputValue(), "");
    assert.deepEqual(await calls("search_videos"), []);
    await page.keyboard.press("Escape");
  });

  it("drops the reply and the failure of a search that a newer one replaced", async () => {
    await page.evaluate(() => {
      window.hold.add("search_videos");
      window.fake.search_videos = ({ query }) => {
        if (query === "old") throw "Could not reach YouTube: old";
        return { items: [{ id: "n1", url: "https://www.youtube.com/watch?v=n1", title: "New" }], next: null };
      };
    });
    await searchFor("old");
    await searchFor("new");
    await page.evaluate(() => window.release("search_videos"));
    await until(async () => (await cards().count()) === 1, "the new search's card");
    assert.equal(await page.locator("#searchGrid .search-empty").count(), 0, "the old failure is not shown");
    assert.equal(await cards().locator(".sinfo b").textContent(), "New");
  });
});

describe("suggestions", () => {
  it("lists recent searches, then the site's suggestions, and moves with the arrow keys", async () => {
    await world.routes([{ path: "/complete/search?client=youtube&ds=yt&hl=en&q=lo", body: `f(["lo",[["lo-fi"],["lofi girl"],["LO-FI BEATS"]]])` }]);
    await page.evaluate(() => {
      localStorage.setItem(
        "qtl.searchHistory",
        JSON.stringify([
          { q: "lo-fi beats", site: "youtube", t: 3 },
          { q: "jazz", site: "youtube", t: 2 },
          { q: "chill lounge", site: "youtube", t: 1 },
        ]),
      );
    });
    const input = page.locator("#searchInput");
    await input.focus();
    await input.pressSequentially("lo");
    const rows = page.locator("#searchSugg .sugg-row");
    await until(async () => (await rows.count()) === 4, "recent rows and remote rows");
    assert.deepEqual(await rows.allTextContents(), ["lo-fi beats", "chill lounge", "lo-fi", "lofi girl"]);
    assert.deepEqual(await rows.evaluateAll((r) => r.map((x) => x.classList.contains("recent"))), [true, true, false, false]);
    assert.equal(await rows.first().locator("b").textContent(), "-fi beats", "what follows the typed words is bold");
    assert.equal(await input.getAttribute("aria-expanded"), "true");

    await input.press("ArrowUp");
    assert.equal(await input.inputValue(), "lofi girl", "up from nothing picks the last row");
    await input.press("ArrowDown");
    assert.equal(await input.inputValue(), "lo-fi beats", "down from the last row wraps to the first");
    await input.press("Delete");
    assert.deepEqual(await page.evaluate(() => searchHistory().map((e) => e.q)), ["jazz", "chill lounge"]);

    await input.press("Escape");
    assert.ok(await page.locator("#searchSugg").isHidden());
    assert.equal(await input.getAttribute("aria-expanded"), "false");

    await input.fill("");
    await input.pressSequentially("lo");
    await until(async () => (await rows.count()) === 4, "the rows again, the removed search among the site's");
    await rows.filter({ hasText: "lofi girl" }).dispatchEvent("mousedown");
    assert.equal((await calls("search_videos")).at(-1).query, "lofi girl");
    assert.ok((await calls("search_suggest")).every((a) => a.query === "l" || a.query === "lo"), "fetched for the words typed");
  });
});

describe("suggestions after a search", () => {
  it("stay closed when their answer comes after the search started", async () => {
    await page.evaluate(() => {
      addHistory("late answer", "youtube");
      window.hold.add("search_suggest");
      window.fake.search_suggest = () => ["late answer two"];
      window.fake.search_videos = () => ({ items: [], next: null });
    });
    await page.locator("#searchInput").focus();
    await page.locator("#searchInput").pressSequentially("late");
    // Keys that come further apart than the page's short pause (a busy machine) fetch for the
    // shorter words too: the fetch that matters is the one for the whole word.
    await until(async () => (await calls("search_suggest")).some((a) => a.query === "late"), "the suggestion fetch");
    await page.locator("#searchInput").press("Enter");
    await page.evaluate(() => window.release("search_suggest"));
    await until(async () => (await calls("search_videos")).length === 1, "the search");
    assert.ok(await page.locator("#searchSugg").isHidden());
  });
});

describe("cards", () => {
  const item = { id: "abcDEF12345", url: "https://www.youtube.com/watch?v=abcDEF12345", title: "Piano study", thumbnail: "", duration: 185, channel: "Calm", channelUrl: "https://www.youtube.com/@calm", views: 0, published: "", timestamp: 0, kind: "video" };

  beforeEach(async () => {
    await page.evaluate((it) => {
      window.fake.search_videos = () => ({ items: [it, { ...it, id: "noUrl000001", url: "" }], next: null });
      window.fake.open_url = () => null;
      window.fake.prefetch = () => null;
    }, item);
    await searchFor("piano");
    await until(async () => (await cards().count()) === 1, "one card (the one without a link is left out)");
  });

  it("downloads just the sound in one click, and remembers the card as seen", async () => {
    assert.equal(await cards().locator(".sinfo small").textContent(), "Calm", "no views part for 0 views, no time without one");
    await cards().getByTitle("Download just the sound (MP3)").click();
    await until(() => cards().locator("button.added").count(), "the Added state");
    assert.equal(await cards().locator("button.added").textContent(), "Added");
    assert.deepEqual((await calls("add_downloads"))[0].items, [
      { url: item.url, title: "Piano study", thumbnail: null, duration: 185, site: null, kind: "audio", quality: "best", format: "mp3", subs: false, dir: null, playlist: null, referer: null, cookieRef: null },
    ]);
    const notice = page.locator("#toasts .toast").last();
    assert.equal(await notice.locator("span").textContent(), "Downloading MP3Piano study");
    await notice.getByRole("button", { name: "See downloads" }).click();
    assert.equal(await page.evaluate(() => state.view), "list");
    const seen = await page.evaluate(() => searchSeen());
    assert.equal(seen.length, 1);
    assert.deepEqual(Object.keys(seen[0]).sort(), ["channel", "channelUrl", "duration", "id", "kind", "published", "site", "t", "thumbnail", "title", "url", "views"]);
    assert.equal(seen[0].site, "youtube");
  });

  it("re-enables the sound button when the add fails, and opens the add dialog and the site", async () => {
    await page.evaluate(() => (window.fake.add_downloads = () => Promise.reject("The download folder is not writable.")));
    await cards().getByTitle("Download just the sound (MP3)").click();
    await until(() => page.locator("#toasts .toast.err").count(), "the error notice");
    assert.equal(await page.locator("#toasts .toast.err span").textContent(), "The download folder is not writable.");
    assert.ok(await cards().getByTitle("Download just the sound (MP3)").isEnabled());

    await cards().getByTitle("Watch on YouTube").click();
    assert.deepEqual(await calls("open_url"), [{ url: item.url }]);
    await cards().getByRole("button", { name: "Download", exact: true }).click();
    await until(() => page.locator("#addOverlay").isVisible(), "the add dialog");
    await page.keyboard.press("Escape");
  });

  it("the bell follows the card's channel through the native side and stays pressed", async () => {
    const entries = [{ id: "c1", title: "Video c1", url: world.files + "/watch/c1" }];
    world.setChannels({ "https://www.youtube.com/@calm/videos": { name: "Calm", entries } });
    const bell = cards().getByTitle("Follow Calm — new videos download by themselves");
    await bell.click();
    await page.locator("#toasts .toast", { hasText: "Following Calm" }).waitFor();
    assert.deepEqual(await calls("follow_add"), [{ url: item.channelUrl, kind: "video" }]);
    assert.ok(await bell.isDisabled());
    await until(async () => (await page.locator("#c-follow").textContent()) === "1", "the side-bar counter");
    const [follow] = await world.invoke("follow_list");
    assert.equal(follow.url, item.channelUrl);
    await world.invoke("follow_remove", { id: follow.id });
  });

  it("prefetches a rested-on card's link once, at most three in ten seconds", async () => {
    await page.mouse.move(1, 1);
    await page.evaluate(() => {
      search.prefetched.clear();
      search.prefetchTimes = [];
      window.calls = [];
    });
    await cards().hover();
    await until(async () => (await calls("prefetch")).length === 1, "the prefetch after resting");
    const sent = await page.evaluate(() => {
      window.calls = [];
      for (const url of ["https://a.example/1", "https://a.example/2", "https://a.example/3", "https://a.example/1"]) prefetchResult(url);
      const first = window.calls.map(([, a]) => a.url);
      search.prefetchTimes = search.prefetchTimes.map((t) => t - 10001);
      prefetchResult("https://a.example/3");
      prefetchResult("https://a.example/4");
      return [first, window.calls.map(([, a]) => a.url).slice(first.length)];
    });
    assert.deepEqual(sent, [["https://a.example/1", "https://a.example/2"], ["https://a.example/3", "https://a.example/4"]]);
  });
});

describe("start page", () => {
  it("shows recent searches and videos; a chip searches on its site, its button only removes it", async () => {
    await page.evaluate(() => {
      window.fake.search_videos = ({ site, query }) => ({ items: [{ id: site + "1", url: "https://x.example/" + site, title: query + " on " + site }], next: null });
      window.fake.search_related = () => ({ items: [] });
      addHistory("rain", "soundcloud");
      addHistory("piano", "youtube");
      rememberSeen({ id: "abcDEF12345", url: "https://www.youtube.com/watch?v=abcDEF12345", title: "Seen one", kind: "video", site: "youtube" });
      showSearchHome();
    });
    const home = page.locator("#searchHome");
    assert.deepEqual(await home.locator(".shome-sec h3").allTextContents(), ["Recent searchesClear", "Recent videosClear", "Recommended for youRefresh"]);
    assert.deepEqual(await home.locator(".hchip").allTextContents(), ["piano", "rainSoundCloud"]);
    assert.equal(await home.locator(".hchip").first().getAttribute("title"), "Search piano");
    assert.equal(await home.locator(".shome-sec").nth(1).locator(".scard .sinfo b").textContent(), "Seen one");
    await until(() => home.locator(".shome-sec").nth(2).locator(".scard").count(), "the recommendations");

    await home.locator(".hchip", { hasText: "piano" }).getByTitle("Remove from history").click();
    assert.deepEqual(await home.locator(".hchip").allTextContents(), ["rainSoundCloud"]);

    await home.locator(".hchip", { hasText: "rain" }).click();
    await until(async () => (await cards().count()) === 1, "the chip's search");
    assert.equal(await page.evaluate(() => search.site), "soundcloud");
    assert.ok(await page.locator("#searchSites [data-site=soundcloud]").evaluate((b) => b.classList.contains("on")));

    await page.locator("#searchInput").fill("");
    assert.ok(await home.isVisible(), "emptying the box brings the start page back");
    await home.locator(".shome-sec", { hasText: "Recent searches" }).getByRole("button", { name: "Clear" }).click();
    await home.locator(".shome-sec", { hasText: "Recent videos" }).getByRole("button", { name: "Clear" }).click();
    assert.equal(await page.locator("#searchGrid h3").textContent(), "Search SoundCloud");
  });
});

describe("rules", () => {
  it("ago, compact and wordsOf", async () => {
    const got = await page.evaluate(() => {
      const now = Date.now() / 1000;
      return {
        ago: [now - 90, now - 2 * 86400, now - 30, now - 3 * 604800, now - 400 * 86400, 0, now + 60].map(ago),
        compact: [1234, 1500000, 999, 0].map(compact),
        words: wordsOf("The Official LO-FI Hip-Hop Mix — chillhop Café 2024 ft me"),
      };
    });
    assert.deepEqual(got.ago, ["1 minute ago", "2 days ago", "just now", "3 weeks ago", "1 year ago", "", ""]);
    assert.deepEqual(got.compact, ["1.2K", "1.5M", "999", "0"]);
    assert.deepEqual(got.words, ["hip", "hop", "mix", "chillhop", "café", "2024"]);
  });

  it("keeps one history entry per words ignoring case, newest first, at most 40", async () => {
    const got = await page.evaluate(() => {
      localStorage.setItem("qtl.searchHistory", JSON.stringify([...Array(40).keys()].map((i) => ({ q: "old " + i, site: "youtube", t: i }))));
      addHistory("new words", "youtube");
      const capped = searchHistory();
      addHistory("lo-fi", "youtube");
      addHistory("Lo-Fi", "dailymotion");
      localStorage.setItem("qtl.searchSeen", "not json");
      return { capped: [capped.length, capped[0].q, capped.at(-1).q], top: searchHistory().slice(0, 2).map((e) => [e.q, e.site]), seen: searchSeen() };
    });
    assert.deepEqual(got.capped, [40, "new words", "old 38"]);
    assert.deepEqual(got.top, [["Lo-Fi", "dailymotion"], ["new words", "youtube"]]);
    assert.deepEqual(got.seen, []);
  });

  it("recommends from three searches and related videos, pass by pass, without shorts or videos already had", async () => {
    const got = await page.evaluate(async () => {
      const v = (id, extra) => ({ id, url: "https://www.youtube.com/watch?v=" + id, title: "t " + id, channel: "", kind: "video", ...extra });
      window.fake.search_videos = ({ query }) =>
        ({
          "q one": { items: [v("aaaaaa1"), v("aaaaaa2", { kind: "short" }), v("aaaaaa3")] },
          "q two": { items: [v("bbbbbb1"), v("bbbbbb2")] },
          "q three": { items: [v("cccccc1"), v("aaaaaa1")] },
        })[query] || { items: [v("zzzzzz9")] };
      window.fake.search_related = () => ({
        items: [v("rrrrrr1"), v("rrrrrr2"), v("rrrrrr3"), v("rrrrrr4"), v("rrrrrr5", { title: "Rock concert" }), v("rrrrrr6", { title: "Ambient piano for study" })],
      });
      localStorage.setItem("qtl.searchHistory", JSON.stringify(["q one", "q two", "q three", "q four", "q five"].map((q) => ({ q, site: "youtube", t: 1 }))));
      const fromSearches = (await buildReco()).map((i) => i.id);
      const searches = window.calls.filter(([c]) => c === "search_videos").map(([, a]) => [a.site, a.query, a.next]);

      localStorage.setItem("qtl.searchHistory", JSON.stringify([{ q: "q two", site: "youtube", t: 1 }, { q: "rain", site: "soundcloud", t: 1 }]));
      localStorage.setItem("qtl.searchSeen", JSON.stringify([{ id: "seenVid01", url: "https://www.youtube.com/watch?v=seenVid01", title: "Piano study", channel: "Calm", site: "youtube" }]));
      state.jobs.set("j1", { id: "j1", url: "https://youtu.be/bbbbbb2?t=3" });
      window.calls = [];
      const mixed = await buildReco();
      state.jobs.delete("j1");
      return { fromSearches, searches, mixed: mixed.map((i) => i.id), sites: [...new Set(mixed.map((i) => i.site))], related: window.calls.filter(([c]) => c === "search_related").map(([, a]) => a.id) };
    });
    assert.deepEqual(got.searches, [["youtube", "q one", null], ["youtube", "q two", null], ["youtube", "q three", null]]);
    assert.deepEqual(got.fromSearches, ["aaaaaa1", "bbbbbb1", "cccccc1", "aaaaaa3", "bbbbbb2"]);
    assert.deepEqual(got.related, ["seenVid01"]);
    assert.deepEqual(got.mixed, ["bbbbbb1", "rrrrrr1", "rrrrrr2", "rrrrrr3", "rrrrrr4", "rrrrrr6"]);
    assert.deepEqual(got.sites, ["youtube"]);
  });

  it("shows at most 48 recommendations and the note when there are none", async () => {
    const got = await page.evaluate(async () => {
      window.fake.search_videos = ({ query }) => ({ items: [...Array(30).keys()].map((i) => ({ id: query + "-vid" + i, url: "https://x.example/" + query + i, kind: "video" })) });
      localStorage.setItem("qtl.searchHistory", JSON.stringify(["aa", "bb"].map((q) => ({ q, site: "youtube", t: 1 }))));
      const many = (await buildReco()).length;
      window.fake.search_videos = () => Promise.reject("offline");
      const grid = el("div");
      document.body.append(grid);
      await loadReco(grid, true);
      const note = grid.textContent;
      grid.remove();
      return { many, note };
    });
    assert.equal(got.many, 48);
    assert.equal(got.note, "Nothing to recommend right now — try Refresh in a moment.");
  });
});
