// The desktop shell's bridge: gives the page window.kivo (invoke, listen, assetUrl). Injected into
// the top frame at document start. The shell fills in the token, the media server's address and
// the channel's name as JSON strings.
// The page's calls go out through the message channel; answers come back through
// window.__kivoDeliver, which neither the page nor a frame can replace.
(() => {
  "use strict";
  const token = "@TOKEN@";
  const mediaBase = "@MEDIA@";
  const channel = window.webkit.messageHandlers["@CHANNEL@"];
  const waiting = new Map();
  const listeners = new Map();
  let next = 1;
  const take = (message) => {
    if (!message || typeof message !== "object") return;
    if (message.kind === "reply") {
      const call = waiting.get(message.id);
      if (!call) return;
      waiting.delete(message.id);
      if (message.ok) call.resolve(message.value);
      else call.reject(message.error);
    } else if (message.kind === "event") {
      const handlers = listeners.get(message.event);
      if (!handlers) return;
      for (const handler of [...handlers]) {
        try {
          handler({ event: message.event, payload: message.payload });
        } catch (error) {
          console.error(error);
        }
      }
    }
  };
  // A run of messages comes as one list, in order.
  const deliver = (text) => {
    let message;
    try {
      message = JSON.parse(String(text));
    } catch (_) {
      return;
    }
    if (Array.isArray(message)) message.forEach(take);
    else take(message);
  };
  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      const id = next++;
      waiting.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ token, id, command: String(command), args: args === undefined ? {} : args }));
      } catch (error) {
        waiting.delete(id);
        reject(String(error && error.message ? error.message : error));
      }
    });
  const listen = async (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (message) => handler(message);
    listeners.get(name).add(entry);
    return () => {
      const handlers = listeners.get(name);
      if (handlers) handlers.delete(entry);
    };
  };
  const assetUrl = (path) => mediaBase + encodeURIComponent(String(path));
  Object.defineProperty(window, "__kivoDeliver", { value: deliver });
  Object.defineProperty(window, "kivo", { value: Object.freeze({ invoke, listen, assetUrl }), enumerable: true });
})();
