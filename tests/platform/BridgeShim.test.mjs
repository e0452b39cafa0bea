// The page side of the bridge against a fake engine: the page world and the bridge's
// private world are two script contexts sharing one document, as in the real view.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const folder = new URL ("../../src/platform/webview/", import.meta.url);
const shimSource = readFileSync (new URL ("BridgeShim.js", folder), "utf8");
const relaySource = readFileSync (new URL ("BridgeRelay.js", folder), "utf8");

function makeWorld (document, extra) {
    const windowEvents = new EventTarget();
    const world = {
        document, CustomEvent, Event, console, JSON,
        addEventListener: (...args) => windowEvents.addEventListener (...args),
        dispatchEvent: (event) => windowEvents.dispatchEvent (event),
        ...extra
    };
    world.window = world;
    return vm.createContext (world);
}

/** One loaded page: the shim in the page world, the relay beside it, and what the
    fake native handler received (each with its resolve and reject). */
function loadPage () {
    const document = new EventTarget();
    const posted = [];
    const messageHandlers = {
        ostrevaneBridge: {
            postMessage: (text) => new Promise ((resolve, reject) => posted.push ({ text, resolve, reject }))
        }
    };

    const page = makeWorld (document, {});
    const bridgeWorld = makeWorld (document, { webkit: { messageHandlers } });
    vm.runInContext (relaySource, bridgeWorld);
    vm.runInContext (shimSource, page);

    const completions = [];
    page.__JUCE__.backend.addEventListener ("__juce__complete", (event) => completions.push (event));
    return { page, posted, completions };
}

const settle = () => new Promise ((resolve) => setImmediate (resolve));

test ("the page sees the JUCE backend and only the bridge function, not the message handler", () => {
    const { page } = loadPage();
    assert.deepEqual ([...page.__JUCE__.initialisationData.__juce__functions], ["ostrevaneBridge"]);
    assert.equal (page.webkit, undefined);
    for (const name of ["addEventListener", "removeEventListener", "emitEvent", "emitByBackend"])
        assert.equal (typeof page.__JUCE__.backend[name], "function", name);
    assert.equal (typeof page.__JUCE__.postMessage, "function");
});

test ("an invoke reaches the handler and its reply completes the front end's promise", async () => {
    const { page, posted, completions } = loadPage();
    page.__JUCE__.backend.emitEvent ("__juce__invoke", { name: "ostrevaneBridge", params: ["a", 1], resultId: 7 });
    page.__JUCE__.backend.emitEvent ("__juce__invoke", { name: "somethingElse", params: [], resultId: 8 });

    assert.equal (posted.length, 1);
    assert.deepEqual (JSON.parse (posted[0].text), { name: "ostrevaneBridge", params: ["a", 1] });

    posted[0].resolve (JSON.stringify ({ text: "reply \n with a line feed" }));
    await settle();
    assert.deepEqual (JSON.parse (JSON.stringify (completions)), [{ promiseId: 7, result: { text: "reply \n with a line feed" } }]);
});

test ("a call answered with nothing, or twice, completes nothing more", async () => {
    const { page, posted, completions } = loadPage();
    page.__JUCE__.backend.emitEvent ("__juce__invoke", { name: "ostrevaneBridge", params: [], resultId: 1 });
    page.__JUCE__.backend.emitEvent ("__juce__invoke", { name: "ostrevaneBridge", params: [], resultId: 2 });

    posted[0].reject (new Error ("reply released unanswered"));
    posted[1].resolve (undefined);
    await settle();
    assert.deepEqual (completions, []);
});

test ("after a reload the old page's answers reach nobody", async () => {
    const before = loadPage();
    before.page.__JUCE__.backend.emitEvent ("__juce__invoke", { name: "ostrevaneBridge", params: [], resultId: 1 });

    const after = loadPage();
    after.page.__JUCE__.backend.emitEvent ("__juce__invoke", { name: "ostrevaneBridge", params: [], resultId: 1 });

    before.posted[0].resolve ('"old"');
    await settle();
    assert.deepEqual (after.completions, []);

    after.posted[0].resolve ('"new"');
    await settle();
    assert.deepEqual (JSON.parse (JSON.stringify (after.completions)), [{ promiseId: 1, result: "new" }]);
});

test ("native file drops and drag messages go to the drag path", async () => {
    const { page, posted } = loadPage();

    const drop = new Event ("drop");
    Object.assign (drop, { clientX: 3, clientY: 4 });
    page.dispatchEvent (drop);
    page.__JUCE__.postMessage (JSON.stringify ({ __juceNativeFileDrag: { phase: "over" } }));
    page.__JUCE__.postMessage ({ somethingElse: 1 });

    assert.deepEqual (posted.map ((p) => JSON.parse (p.text)), [
        { __juceNativeFileDrag: { phase: "drop", clientX: 3, clientY: 4 } },
        { __juceNativeFileDrag: { phase: "over" } }
    ]);
});

test ("backend events reach listeners until they are removed; context menus are suppressed", () => {
    const { page } = loadPage();
    const seen = [];
    const token = page.__JUCE__.backend.addEventListener ("custom", (payload) => seen.push (payload));
    page.__JUCE__.backend.emitByBackend ("custom", '{"n":1}');
    page.__JUCE__.backend.removeEventListener (token);
    page.__JUCE__.backend.emitByBackend ("custom", '{"n":2}');
    assert.deepEqual (JSON.parse (JSON.stringify (seen)), [{ n: 1 }]);

    const menu = new Event ("contextmenu", { cancelable: true });
    page.dispatchEvent (menu);
    assert.equal (menu.defaultPrevented, true);
});
