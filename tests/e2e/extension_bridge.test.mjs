// The extension as the browser runs it: Debian's Chromium with this account's copy of the extension
// folder (the program writes it, with the pairing key) loaded unpacked, against the program's bridge
// on the extension's own ports, in a network namespace of the test's own. Another account listens
// on the first port and answers like the program, without the key. The extension finds the
// program, reports its installation (the page says so), its toolbar button hands over a page with
// the cookie the browser holds for it or a page of file links as links, the Download button over a
// video hands over that video while the page sees nothing of the press (by mouse, touch or keyboard)
// nor of the focus it takes, a Tab passes it by, a drag begun on it, its hover after a right click
// on the page and the wheel over it stay the button's, and the stranger gets nothing but pings.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, it } from "node:test";

import { chromium } from "playwright-core";

import { canActAsAnotherAccount, inOwnNetwork } from "./support/own_network.mjs";
import { STATE_DEADLINE_MS, World, fakesDir, until } from "./support/world.mjs";

// The stranger on 47815, as the nobody account when the test may act as another account; it
// prints every request it gets.
async function startStranger() {
  const python = fs.existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const command = [python, path.join(fakesDir, "stranger_bridge.py"), "47815"];
  const asNobody = canActAsAnotherAccount() ? ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] : [];
  const [program, ...args] = [...asNobody, ...command];
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"] });
  child.requests = [];
  const lines = readline.createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      if (line === "listening") return resolve();
      child.requests.push(JSON.parse(line));
    });
    child.once("exit", (code) => reject(new Error("the stranger did not start: " + code)));
  });
  return child;
}

// The script of a page that listens for these events as early and as widely as a page can: on its
// window and document, in both phases, from its first script. Each event is noted in window.pageSaw
// with what it was aimed at (and its key or pointer type).
function listening(types) {
  const listen = (types) => {
    window.pageSaw = [];
    for (const [where, target] of [["window", window], ["document", document]])
      for (const type of types)
        for (const phase of ["capture", "bubble"])
          target.addEventListener(type, (event) => {
            const aim = event.target;
            const at = aim.localName === "kivo-download-button" ? "the button" : aim.id || aim.nodeName || "window";
            const more = { ...(event.key ? { key: event.key } : {}), ...(event.pointerType ? { pointerType: event.pointerType } : {}) };
            window.pageSaw.push({ type, where, phase, at, ...more });
          }, phase === "capture");
  };
  return `<script>(${listen})(${JSON.stringify(types)})</script>`;
}

if (inOwnNetwork()) {
  describe("the extension in Chromium", () => {
    let world;
    let page;
    let profile;
    let context;
    let worker;
    let stranger;
    before(async () => {
      stranger = await startStranger();
      world = await World.start({ settings: { extPrompted: true }, env: { KIVO_BRIDGE_PORTS: "47815,47816,47817" } });
      page = await world.open();
      assert.equal(await until(async () => (await world.invoke("get_state")).bridgePort, "the bridge's port"), 47816);
      const extensionDir = await world.invoke("copy_extension_path");
      assert.equal(extensionDir, path.join(world.data, "extension"));
      assert.equal(fs.statSync(path.join(extensionDir, "pairing.key")).mode & 0o777, 0o600);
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
      context.setDefaultTimeout(STATE_DEADLINE_MS);
      worker = context.serviceWorkers()[0] ?? (await context.waitForEvent("serviceworker"));
    });
    // What the toolbar button does for the tab showing `url` (a headless browser has no toolbar).
    const pressButton = (url) =>
      worker.evaluate(async (url) => {
        const tab = (await chrome.tabs.query({})).find((t) => t.url === url);
        return handOverTab(tab);
      }, url);
    // Everything the stranger got apart from pings: nothing, ever.
    const strangerGotOnlyPings = () => {
      assert.ok(stranger.requests.length > 0, "the extension tried the first port");
      for (const request of stranger.requests) {
        assert.equal(request.method, "GET", JSON.stringify(request));
        assert.match(request.target, /^\/ping\?challenge=[0-9a-f]{32}$/);
        assert.equal(request.body, "");
      }
    };
    after(async () => {
      if (context) await context.close().catch(() => {});
      if (profile) fs.rmSync(profile, { recursive: true, force: true });
      if (world) await world.close();
      if (stranger) stranger.kill("SIGKILL");
    });

    it("finds the program and reports its installation", async () => {
      await until(() => page.locator(".toast", { hasText: "KIVO button added to" }).count(), "the installation notice");
      // Headless Chromium may name itself "HeadlessChrome": one browser is reported, whichever.
      const seen = JSON.parse(fs.readFileSync(path.join(world.data, "extensions.json"), "utf8"));
      assert.equal(Object.keys(seen).length, 1);
      // From here on the test takes the hand-overs itself, before an open page would.
      await page.context().close();
    });

    it("hands over the page with its cookie and its video, and the stranger gets nothing", async () => {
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
      strangerGotOnlyPings();
      assert.ok(!JSON.stringify(stranger.requests).includes("sid"), "no cookie reached the stranger");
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

    it("puts a Download button over each video, one added later too, that hands over that video", async () => {
      // A page that listens for every event of a press, of a key and of the focus; it keeps its
      // focus in a field.
      const listeners = listening(["pointerdown", "pointerup", "pointercancel", "mousedown", "mouseup", "click", "dblclick",
        "auxclick", "contextmenu", "touchstart", "touchend", "touchcancel", "keydown", "keypress", "keyup",
        "focus", "blur", "focusin", "focusout"]);
      await world.routes([
        {
          path: "/player",
          headers: [["Content-Type", "text/html; charset=utf-8"]],
          body:
            `<title>Player</title>${listeners}<body style='margin:0'>` +
            "<video src='/first.mp4' width='480' height='270' style='display:block;background:#000'></video>" +
            "<input id='field'></body>",
        },
      ]);
      const tab = await context.newPage();
      await tab.goto(world.files + "/player");
      await tab.focus("#field");
      await tab.evaluate(() => (window.pageSaw = []));
      const button = tab.locator("kivo-download-button");
      // Nothing shows until the pointer is over a video.
      await tab.mouse.move(600, 500);
      assert.equal(await button.isVisible(), false);

      // Presses the button over `selector` with the mouse, or with a finger (a touch the browser
      // turns into a click); the page sees nothing of it and keeps its focus. Or from the
      // keyboard, `how` being "Tab+Space": a Tab from the page's field passes the button by (it is
      // not in the page's order) and the key is the page's own; "focus+Space": the button is
      // focused as a screen reader may focus it, and its key press hands over the video while the
      // page sees nothing of the key nor of the focus the button took.
      const touch = await context.newCDPSession(tab);
      const focusButton = async () => {
        const { root } = await touch.send("DOM.getDocument", { depth: -1, pierce: true });
        const find = (node, inHost) => {
          if (inHost && node.nodeName === "BUTTON") return node;
          for (const child of [...(node.shadowRoots ?? []), ...(node.children ?? [])]) {
            const found = find(child, inHost || node.nodeName === "KIVO-DOWNLOAD-BUTTON");
            if (found) return found;
          }
          return null;
        };
        await touch.send("DOM.focus", { nodeId: find(root, false).nodeId });
      };
      const pressOver = async (selector, how) => {
        const box = await tab.locator(selector).boundingBox();
        await tab.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await until(() => button.isVisible(), "the button over " + selector);
        const at = await button.boundingBox();
        assert.ok(at.x >= box.x && at.x + at.width <= box.x + box.width + 1, "inside the video's width");
        assert.ok(at.y >= box.y && at.y < box.y + box.height / 3, "at the video's top");
        const [x, y] = [at.x + at.width / 2, at.y + at.height / 2];
        const [way, key] = how.split("+");
        if (way === "mouse") {
          await tab.mouse.click(x, y);
        } else if (way === "touch") {
          await touch.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [{ x, y }] });
          await touch.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
        } else {
          if (way === "Tab") await tab.keyboard.press("Tab");
          else await focusButton();
          await tab.keyboard.press(key);
        }
        const aimedAtTheButton = (seen) => seen.filter((event) => event.at === "the button");
        if (way === "Tab") {
          // Once the key's release reached the page.
          const pressed = { Space: " ", Enter: "Enter" }[key];
          const seen = await until(async () => {
            const seen = await tab.evaluate(() => window.pageSaw);
            return seen.some((event) => event.type === "keyup" && event.key === pressed) ? seen : null;
          }, `the ${key} after the Tab`);
          assert.deepEqual(aimedAtTheButton(seen), [], `the page saw nothing aimed at the button by the ${how}`);
          assert.equal(await tab.evaluate(() => document.activeElement.id), "next", "Tab went on to the page's next field");
          const atWindow = seen.filter((event) => event.key === pressed && event.where === "window" && event.phase === "capture");
          assert.deepEqual(atWindow.map((event) => [event.type, event.at]), [["keydown", "next"], ["keypress", "next"], ["keyup", "next"]],
            `the ${key} was the page's own`);
          return [];
        }
        const taken = await until(async () => {
          const taken = await world.invoke("take_pending");
          return taken.length > 0 ? taken : null;
        }, "the hand-over of " + selector);
        const seen = await tab.evaluate(() => window.pageSaw);
        if (way === "focus") {
          assert.deepEqual(aimedAtTheButton(seen), [], `the page saw nothing aimed at the button by the ${how}`);
          return taken;
        }
        assert.deepEqual(seen, [], `the page saw nothing of the ${how}'s press`);
        assert.equal(await tab.evaluate(() => document.activeElement.id), "field", "the page kept its focus");
        return taken;
      };

      const [first] = await pressOver("video", "mouse");
      assert.equal(first.url, world.files + "/first.mp4");
      assert.equal(first.pageUrl, world.files + "/player");
      assert.equal(first.title, "Player");
      assert.deepEqual(first.media, [{ url: world.files + "/first.mp4", kind: "video", label: "Player" }]);

      // A drag belongs to where it began: from the button onto the video it is the button's and
      // hands over nothing (no click on the button); from the video onto the button it is the
      // page's, its release and click too.
      const onButton = await button.boundingBox();
      const onVideo = await tab.locator("video").boundingBox();
      const drag = async (from, to) => {
        await tab.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
        await tab.mouse.down();
        await tab.mouse.move(to.x + to.width / 2, to.y + to.height / 2, { steps: 4 });
        await tab.mouse.up();
        return tab.evaluate(() =>
          window.pageSaw.filter((seen) => seen.where === "window" && seen.phase === "capture").map((seen) => seen.type));
      };
      assert.deepEqual(await drag(onButton, onVideo), [], "a drag off the button");
      const pageDrag = await drag(onVideo, onButton);
      for (const type of ["pointerdown", "mousedown", "pointerup", "mouseup", "click"])
        assert.ok(pageDrag.includes(type), `the page's drag: ${type} in ${pageDrag}`);
      await tab.focus("#field");
      await tab.evaluate(() => (window.pageSaw = []));

      await tab.evaluate(() => {
        const video = document.createElement("video");
        video.id = "later";
        video.width = 400;
        video.height = 225;
        video.style.cssText = "display:block;background:#222;margin-top:20px";
        const source = document.createElement("source");
        source.src = "/later.webm";
        video.append(source);
        document.body.append(video);
      });
      const handedOver = await pressOver("#later", "touch");
      assert.equal(handedOver.length, 1, "the drags handed over nothing");
      const [later] = handedOver;
      assert.equal(later.url, world.files + "/later.webm");
      assert.deepEqual(later.media.map((m) => m.url), [world.files + "/later.webm"]);

      // From the keyboard, with a field of the page's after the button.
      await tab.evaluate(() => {
        const next = document.createElement("input");
        next.id = "next";
        document.body.append(next);
      });
      for (const how of ["Tab+Space", "Tab+Enter", "focus+Space", "focus+Enter"]) {
        await tab.focus("#field");
        await tab.evaluate(() => (window.pageSaw = []));
        const taken = await pressOver("#later", how);
        if (how.startsWith("Tab")) continue;
        assert.deepEqual(taken.map((record) => record.url), [world.files + "/later.webm"], how);
      }
      strangerGotOnlyPings();
      await tab.close();
    });

    it("keeps every event of a press begun on the button, its hover and the wheel over it from the page", async () => {
      // A page that listens for every event a pointer, a finger or the wheel makes; tall, so that the
      // wheel scrolls it (a finger does not: its moves stay pointer events to the end).
      const listeners = listening(["pointerdown", "pointerup", "pointercancel", "pointermove", "pointerover", "pointerout",
        "pointerenter", "pointerleave", "gotpointercapture", "lostpointercapture", "mousedown", "mouseup", "mousemove",
        "mouseover", "mouseout", "mouseenter", "mouseleave", "click", "dblclick", "auxclick", "contextmenu",
        "touchstart", "touchmove", "touchend", "touchcancel", "wheel", "mousewheel"]);
      await world.routes([
        {
          path: "/presses",
          headers: [["Content-Type", "text/html; charset=utf-8"]],
          body:
            `<html style='touch-action:none'><title>Presses</title>${listeners}<body style='margin:0'>` +
            "<video id='clip' src='/clip.mp4' width='480' height='270' style='display:block;background:#000'></video>" +
            "<div id='below' style='height:3000px'></div></body>",
        },
      ]);
      await world.invoke("take_pending");
      const tab = await context.newPage();
      await tab.goto(world.files + "/presses");
      const button = tab.locator("kivo-download-button");
      const cdp = await context.newCDPSession(tab);
      const mouseEvent = (type, [x, y], button, buttons) =>
        cdp.send("Input.dispatchMouseEvent", { type, x, y, button, buttons, clickCount: type === "mouseMoved" ? 0 : 1 });
      const touchEvent = (type, points) =>
        cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points.map(([x, y]) => ({ x, y })) });
      const seen = () => tab.evaluate(() => window.pageSaw);
      const forget = () => tab.evaluate(() => (window.pageSaw = []));
      // Where the pointer rests over the button, over the video away from it, and over the page below.
      const places = async () => {
        await tab.evaluate(() => window.scrollTo(0, 0));
        const video = await tab.locator("#clip").boundingBox();
        await tab.mouse.move(video.x + video.width / 2, video.y + video.height / 2);
        await until(async () => (await button.isVisible()) && (await button.boundingBox()).y < video.y + video.height / 3, "the button over the video");
        const at = await button.boundingBox();
        return {
          button: [at.x + at.width / 2, at.y + at.height / 2],
          video: [video.x + 40, video.y + video.height - 40],
          page: [video.x + 40, video.y + video.height + 200],
        };
      };
      const moveTo = ([x, y], steps = 1) => tab.mouse.move(x, y, { steps });

      // Each row: what the user does, and which of the events the page saw would be the button's:
      // every event from the moment the pointer rests over the button, or those aimed at the button
      // and those of the wheel or the finger (the page keeps its own events on its own elements, such
      // as the hover a scroll moves). A row may give the events it judges itself. The press rows
      // come last: they hand the video over.
      const all = () => true;
      const aimedAtIt = (event) => event.at === "the button";
      const dragFrom = (button) => async (at) => {
        await moveTo(at.button);
        await forget();
        await tab.mouse.down({ button });
        await moveTo(at.video, 4);
        await moveTo(at.page, 4);
        await tab.mouse.up({ button });
      };
      const rows = [
        ["a drag begun on the button, let go over the page", dragFrom("left"), all],
        ["a right press begun on the button, let go over the page", dragFrom("right"), all],
        [
          "a hover over the button after a right click on the page",
          async (at) => {
            await moveTo(at.video);
            await forget();
            await tab.mouse.click(...at.video, { button: "right" });
            const own = (await seen()).filter((event) => event.where === "window" && event.phase === "capture").map((event) => event.type);
            for (const type of ["pointerdown", "mousedown", "contextmenu", "pointerup", "mouseup", "auxclick"])
              assert.ok(own.includes(type), `the page's right click: ${type} in ${own}`);
            await moveTo(at.button, 4);
            await moveTo([at.button[0] + 3, at.button[1]]);
          },
          aimedAtIt,
        ],
        [
          "a hover over the button after a right press whose release the page never got (a menu took it)",
          async (at) => {
            await moveTo(at.video);
            await forget();
            await mouseEvent("mousePressed", at.video, "right", 2);
            await mouseEvent("mouseMoved", at.button, "none", 0);
            await mouseEvent("mouseMoved", [at.button[0] + 3, at.button[1]], "none", 0);
            const events = await seen();
            await mouseEvent("mouseReleased", at.button, "right", 0);
            return events;
          },
          aimedAtIt,
        ],
        [
          "the wheel over the button",
          async (at) => {
            await moveTo(at.button);
            await forget();
            await tab.mouse.wheel(0, 200);
            await until(() => tab.evaluate(() => window.scrollY > 0), "the page to scroll under the wheel");
          },
          (event) => aimedAtIt(event) || event.type.endsWith("wheel"),
        ],
        [
          "a touch begun on the button, moved off and lifted over the page",
          async (at) => {
            await moveTo(at.button);
            await forget();
            await touchEvent("touchStart", [at.button]);
            for (const y of [at.button[1] + 60, at.button[1] + 200, at.page[1]]) await touchEvent("touchMove", [[at.page[0], y]]);
            await touchEvent("touchEnd", []);
          },
          (event) => aimedAtIt(event) || event.type.startsWith("touch") || event.pointerType === "touch",
        ],
        [
          "a press of the mouse on the button",
          async (at) => {
            await moveTo(at.button);
            await forget();
            await tab.mouse.click(...at.button);
          },
          all,
        ],
      ];
      for (const [how, act, buttons] of rows) {
        const at = await places();
        const events = (await act(at)) ?? (await seen());
        assert.deepEqual(events.filter(buttons), [], how);
      }
      const taken = await until(async () => {
        const taken = await world.invoke("take_pending");
        return taken.length > 0 ? taken : null;
      }, "the hand-over of the press");
      assert.deepEqual(taken.map((record) => record.media.map((m) => m.url)), [[world.files + "/clip.mp4"]], "one hand-over: the press's");
      strangerGotOnlyPings();
      await tab.close();
    });

    it("says the program is not running when only the stranger answers", async () => {
      await world.routes([{ path: "/alone", headers: [["Content-Type", "text/html"]], body: "<title>Alone</title>" }]);
      const tab = await context.newPage();
      await tab.goto(world.files + "/alone");
      await world.stopProgram();
      const answer = await pressButton(world.files + "/alone");
      assert.deepEqual(answer, { ok: false, error: "not running" });
      const title = await worker.evaluate(async (url) => {
        const tab = (await chrome.tabs.query({})).find((t) => t.url === url);
        return chrome.action.getTitle({ tabId: tab.id });
      }, world.files + "/alone");
      assert.equal(title, "KIVO Video Dizadidoru is not running. Start it and try again.");
      strangerGotOnlyPings();
      await tab.close();
    });
  });
}
