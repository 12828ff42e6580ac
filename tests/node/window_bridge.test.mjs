// The window's bridge script (src/shells/linux/page_bridge.js) run against a stand-in of the web
// view's message channel: the shell hands it a run of events (and at most one reply, last) as one
// list, and the page must take each of them, in order, as it takes one alone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = readFileSync(path.resolve(here, "../../src/shells/linux/page_bridge.js"), "utf8")
  .replace('"@TOKEN@"', '"token"')
  .replace('"@MEDIA@"', '"http://127.0.0.1:9/media?path="')
  .replace('"@CHANNEL@"', '"kivo"');

// A fresh bridge: its window, and the calls it posted.
function bridge() {
  const posted = [];
  const window = { webkit: { messageHandlers: { kivo: { postMessage: (text) => posted.push(JSON.parse(text)) } } }, console };
  window.window = window;
  vm.runInNewContext(source, window);
  return { window, posted };
}

const event = (name, payload) => ({ kind: "event", event: name, payload });
// Each text comes as a task of its own, as the web view hands them over.
const nextTask = () => new Promise((resolve) => setImmediate(resolve));

test("a run of messages is taken in order, as each alone would be", async () => {
  const cases = [
    { what: "one event alone", texts: [event("job", { id: "a" })], heard: ["job a"] },
    {
      what: "events and a reply in one list",
      texts: [[event("job", { id: "a" }), event("job-removed", "a"), { kind: "reply", id: 1, ok: true, value: 7 }], [event("job", { id: "b" })]],
      heard: ["job a", "job-removed a", "answer 7", "job b"],
    },
    {
      what: "a failed reply, and a list with items that are no messages",
      texts: [[null, 5, event("job", { id: "c" }), { kind: "reply", id: 1, ok: false, error: "Not found" }]],
      heard: ["job c", "failure Not found"],
    },
    { what: "a text that is no JSON", texts: ["[{", [event("job", { id: "d" }), event("job", { id: "e" })]], heard: ["job d", "job e"] },
  ];
  for (const c of cases) {
    const { window, posted } = bridge();
    const heard = [];
    await window.kivo.listen("job", ({ payload }) => heard.push("job " + payload.id));
    await window.kivo.listen("job-removed", ({ payload }) => heard.push("job-removed " + payload));
    window.kivo.invoke("get_state", {}).then(
      (value) => heard.push("answer " + value),
      (error) => heard.push("failure " + error),
    );
    assert.deepEqual(posted.map(({ id, command }) => [id, command]), [[1, "get_state"]]);
    for (const text of c.texts) {
      window.__kivoDeliver(typeof text === "string" ? text : JSON.stringify(text));
      await nextTask();
    }
    assert.deepEqual(heard, c.heard, c.what);
  }
});
