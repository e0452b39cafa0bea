// The page's side of the native bridge: one native function, "ostrevaneBridge", called
// with a request text and answered with a reply text; pushed events arrive through
// window.__ostrevane_push__. Large results come back as snapshot references whose text
// is read from the resource provider.
(function () {
  "use strict";
  let nextResultId = 1;
  const pending = new Map();
  const listeners = new Set();

  function backend() {
    return window.__JUCE__ && window.__JUCE__.backend;
  }

  if (backend()) {
    backend().addEventListener("__juce__complete", (event) => {
      const resolve = pending.get(event.promiseId);
      if (resolve) { pending.delete(event.promiseId); resolve(event.result); }
    });
  }

  function callNative(name, ...params) {
    return new Promise((resolve, reject) => {
      if (!backend()) { reject(new Error("no native backend")); return; }
      const resultId = nextResultId++;
      pending.set(resultId, resolve);
      backend().emitEvent("__juce__invoke", { name, params, resultId });
    });
  }

  let nextRequestId = 1;

  async function call(method, params) {
    const id = String(nextRequestId++);
    const replyText = await callNative("ostrevaneBridge", JSON.stringify({ method, id, params: params || {} }));
    let reply;
    try { reply = JSON.parse(replyText); } catch (e) { return replyText; }
    const result = reply.result;
    if (result && typeof result === "object" && typeof result.resourcePath === "string") {
      const response = await fetch(result.resourcePath);
      return response.ok ? JSON.parse(await response.text()) : null;
    }
    return result;
  }

  window.__ostrevane_push__ = (envelope) => {
    for (const listener of listeners) listener(envelope);
  };

  window.ostrevane = { call, onEvent: (listener) => listeners.add(listener) };
})();
