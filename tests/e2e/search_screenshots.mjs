// Pictures of the search screen and the voice panel to look at (not a test): results, the start
// page, suggestions, the voice panel listening and failing, dark and light, in Debian's Chromium
// against the web shell with loopback stand-ins of the sites.
// Usage: node tests/e2e/search_screenshots.mjs OUT_DIR
import fs from "node:fs";
import path from "node:path";

import { World, until } from "./support/world.mjs";

const out = path.resolve(process.argv[2] || "screenshots");
fs.mkdirSync(out, { recursive: true });

const picture = (hue) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
  `<stop offset="0" stop-color="hsl(${hue},70%,45%)"/><stop offset="1" stop-color="hsl(${hue + 60},70%,25%)"/></linearGradient></defs>` +
  `<rect width="320" height="180" fill="url(#g)"/><circle cx="160" cy="90" r="40" fill="rgba(255,255,255,.25)"/></svg>`;

const TITLES = [
  "Lo-fi beats to study and relax to — three hours of calm",
  "Rainy night jazz café ambience",
  "Piano covers of film themes",
  "Live: morning radio",
  "How to brew pour-over coffee",
  "Synthwave drive mix 1985",
  "Acoustic guitar for sleeping",
  "Ocean waves, no music",
  "City walk in Lisbon at dusk",
  "Quick pasta for one",
  "Tiny desk concert",
  "Mountain bike trail cam",
];

const world = await World.start({
  env: (w) => ({ KIVO_SEARCH_SITES: `youtube=${w.files},thumbnails=${w.files},suggest=${w.files},dailymotion=${w.files}` }),
});
try {
  const now = Math.floor(Date.now() / 1000);
  await world.routes([
    ...[...Array(12).keys()].map((n) => ({ path: `/pic/${n}.svg`, body: picture(n * 30), headers: [["Content-Type", "image/svg+xml"]] })),
    {
      path: "/videos",
      body: JSON.stringify({
        page: 1,
        has_more: true,
        list: TITLES.map((title, i) => ({
          id: "x" + i,
          title,
          duration: i === 3 ? 0 : 95 + i * 431,
          thumbnail_360_url: world.files + `/pic/${i}.svg`,
          "owner.screenname": ["Calm Studio", "Night Owl", "Keys", "Radio 5"][i % 4],
          views_total: [1234, 1500000, 87, 45000][i % 4],
          created_time: now - (i + 1) * 86400 * 3,
          url: "https://www.dailymotion.example/video/x" + i,
        })),
      }),
    },
    { path: "/complete/search?client=youtube&ds=yt&hl=en&q=lo", body: `f(["lo",[["lo-fi"],["lofi girl"],["lo-fi hip hop radio"],["lorde"]]])` },
  ]);

  for (const colorScheme of ["dark", "light"]) {
    const page = await world.open({ colorScheme });
    await page.evaluate(() => {
      localStorage.clear();
      openSearch();
    });
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(out, `search-hint-${colorScheme}.png`) });

    await page.locator("#searchSites [data-site=dailymotion]").click();
    await page.locator("#searchInput").fill("lo-fi");
    await page.locator("#searchInput").press("Enter");
    await until(async () => (await page.locator("#searchGrid .scard").count()) === 12, "the cards");
    await page.waitForTimeout(600);
    await page.locator("#searchGrid .scard").nth(1).hover();
    await page.screenshot({ path: path.join(out, `search-results-${colorScheme}.png`) });

    // The start page: recent searches, a watched video and recommendations (answered in the page).
    await page.evaluate((files) => {
      const real = call;
      call = (command, args) => {
        if (command === "search_videos" && args.site === "youtube")
          return Promise.resolve({
            items: ["Study with me", "Deep focus", "Café sounds", "Night drive", "Piano rain", "Forest birds"].map((title, i) => ({
              id: "reco" + i,
              url: "https://www.youtube.com/watch?v=reco" + i,
              title,
              thumbnail: files + `/pic/${(i + 5) % 12}.svg`,
              duration: 600 + i * 300,
              channel: "Channel " + (i + 1),
              views: "2.1M views",
              published: i + 1 + " days ago",
              kind: i === 2 ? "live" : "video",
            })),
            next: null,
          });
        if (command === "search_related") return Promise.resolve({ items: [] });
        return real(command, args);
      };
      addHistory("rain sounds", "soundcloud");
      addHistory("piano covers", "youtube");
      addHistory("lo-fi", "youtube");
      rememberSeen({ id: "abcDEF12345", url: "https://www.youtube.com/watch?v=abcDEF12345", title: "Tiny desk concert", thumbnail: files + "/pic/10.svg", duration: 1250, channel: "NPR", views: 4500000, kind: "video", site: "youtube" });
      setSearchText("");
      showSearchHome();
    }, world.files);
    await until(async () => (await page.locator("#searchHome .scard").count()) > 3, "the recommendations");
    await page.waitForTimeout(600);
    await page.mouse.move(1100, 740);
    await page.screenshot({ path: path.join(out, `search-home-${colorScheme}.png`) });

    await page.locator("#searchInput").focus();
    await page.locator("#searchInput").pressSequentially("lo");
    await until(async () => (await page.locator("#searchSugg .sugg-row").count()) > 2, "the suggestions");
    await page.locator("#searchInput").press("ArrowDown");
    await page.locator("#searchInput").press("ArrowDown");
    await page.screenshot({ path: path.join(out, `search-suggestions-${colorScheme}.png`) });
    await page.locator("#searchInput").press("Escape");

    // The voice panel, listening with words heard, then failing.
    await page.evaluate(() => {
      const real = call;
      call = (command, args) => {
        if (command === "voice_languages")
          return Promise.resolve({ system: "en-US", list: [{ tag: "en-US", name: "English (United States)" }, { tag: "de-DE", name: "German (Germany)" }] });
        if (command === "voice_listen") return new Promise((ok, fail) => (window.answerListen = { ok, fail }));
        if (command === "voice_stop") return Promise.resolve(null);
        return real(command, args);
      };
    });
    await page.locator("#searchMic").click();
    await until(() => page.evaluate(() => Boolean(window.answerListen)), "listening");
    await page.evaluate(() => onVoicePartial("play some relaxing piano"));
    await page.screenshot({ path: path.join(out, `voice-listening-${colorScheme}.png`) });
    await page.evaluate(() => window.answerListen.fail("mic-blocked"));
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(out, `voice-error-${colorScheme}.png`) });
    await page.context().close();
  }
  const narrow = await world.open({ viewport: { width: 900, height: 640 } });
  await narrow.evaluate(() => openSearch());
  await narrow.locator("#searchSites [data-site=dailymotion]").click();
  await narrow.locator("#searchInput").fill("lo-fi");
  await narrow.locator("#searchInput").press("Enter");
  await until(async () => (await narrow.locator("#searchGrid .scard").count()) === 12, "the cards");
  await narrow.waitForTimeout(600);
  await narrow.screenshot({ path: path.join(out, "search-narrow.png") });
  console.log("screenshots in " + out);
} finally {
  await world.close();
}
