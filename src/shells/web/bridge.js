// The web shell's bridge: gives the page window.kivo (invoke, listen, assetUrl) over fetch and
// server-sent events. Served inline at the top of the page's head and let in by its hash; the
// shell fills in the token as a JSON string. Answers are JSON data only: the script
// never evaluates text it receives.
(() => {
  "use strict";
  const token = "@TOKEN@";
  // Not a native event: heard when the stream opens again after it was closed (the shell keeps
  // only the newest streams and drops one whose reader fell behind), so that the page can read
  // again what it may have missed meanwhile.
  const RESUMED = "events-resumed";
  const resumed = new Set();
  let source = null;
  let opened = null;
  let broken = false; // the stream failed since it was last open, or before it first opened

  const stream = () => {
    if (!source) {
      source = new EventSource("/events?token=" + encodeURIComponent(token));
      // Handlers are in place once the stream is open; a failed attempt is retried by
      // EventSource itself and must not leave callers waiting.
      opened = new Promise((resolve) => {
        source.addEventListener("open", () => resolve(), { once: true });
        source.addEventListener("error", () => resolve(), { once: true });
      });
      source.addEventListener("error", () => (broken = true));
      source.addEventListener("open", () => {
        if (!broken) return;
        broken = false;
        for (const handler of [...resumed]) {
          try {
            handler({ event: RESUMED, payload: null });
          } catch (error) {
            console.error(error);
          }
        }
      });
    }
    return opened;
  };
  const invoke = async (command, args) => {
    let response;
    try {
      response = await fetch("/invoke/" + command, {
        method: "POST",
        cache: "no-store",
        headers: { "X-Kivo-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify(args === undefined ? {} : args),
      });
    } catch (error) {
      throw String(error && error.message ? error.message : error);
    }
    if (!response.ok) throw "HTTP " + response.status;
    const answer = await response.json();
    if (!answer.ok) throw answer.error;
    return answer.value;
  };
  const listen = async (event, handler) => {
    const ready = stream();
    if (event === RESUMED) {
      const entry = (message) => handler(message);
      resumed.add(entry);
      return () => resumed.delete(entry);
    }
    const receive = (message) => {
      let payload = null;
      try {
        payload = JSON.parse(message.data);
      } catch (_) {}
      handler({ event, payload });
    };
    source.addEventListener(event, receive);
    await ready;
    return () => source.removeEventListener(event, receive);
  };
  const assetUrl = (path) =>
    new URL("/asset?path=" + encodeURIComponent(path) + "&token=" + encodeURIComponent(token),
            window.location.origin).href;
  Object.defineProperty(window, "kivo", {
    value: Object.freeze({ invoke, listen, assetUrl }),
    enumerable: true,
  });
})();
