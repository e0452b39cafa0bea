// The page side of the native bridge, in the page's own script world, top frame only.
//
// The front end calls native functions the JUCE way: it reads their names from
// window.__JUCE__.initialisationData.__juce__functions, emits "__juce__invoke"
// {name, params, resultId} and waits for the backend event "__juce__complete"
// {promiseId, result}. Calls and native file drops travel to the relay in the bridge's
// private world as DOM events carrying text ("<call id>\n<JSON>"); answers come back the
// same way ("<call id>\n=<reply JSON>", or "<call id>\n!" when there is none).
(function () {
    "use strict";

    if (window.__JUCE__ !== undefined)
        return;

    const toNative = "ostrevane-bridge:to-native";
    const fromNative = "ostrevane-bridge:from-native";
    const functionName = "ostrevaneBridge";

    const listeners = new Map();        // event id -> Map (listener id -> function)
    const pendingCalls = new Map();     // call id -> the front end's result id
    let nextListenerId = 0;
    let nextCallId = 0;

    function emitToListeners (eventId, payload) {
        const forEvent = listeners.get (eventId);

        if (forEvent === undefined)
            return;

        for (const listener of Array.from (forEvent.values())) {
            try {
                listener (payload);
            } catch (error) {
                console.error (error);
            }
        }
    }

    function send (callId, message) {
        document.dispatchEvent (new CustomEvent (toNative, { detail: callId + "\n" + JSON.stringify (message) }));
    }

    function asObject (message) {
        if (typeof message !== "string")
            return message;

        try {
            return JSON.parse (message);
        } catch (error) {
            return null;
        }
    }

    function invoke (payload) {
        if (payload === null || typeof payload !== "object" || payload.name !== functionName)
            return;

        const callId = String (++nextCallId);
        pendingCalls.set (callId, payload.resultId);
        send (callId, { name: payload.name, params: Array.isArray (payload.params) ? payload.params : [] });
    }

    function postMessage (message) {
        const object = asObject (message);

        if (object !== null && typeof object === "object" && object.__juceNativeFileDrag !== undefined)
            send ("", { __juceNativeFileDrag: object.__juceNativeFileDrag });
    }

    document.addEventListener (fromNative, function (event) {
        const text = event.detail;

        if (typeof text !== "string")
            return;

        const split = text.indexOf ("\n");
        const callId = text.slice (0, split);

        if (split < 0 || ! pendingCalls.has (callId))
            return;

        const resultId = pendingCalls.get (callId);
        pendingCalls.delete (callId);

        if (text.charAt (split + 1) !== "=")
            return;

        let result;

        try {
            result = JSON.parse (text.slice (split + 2));
        } catch (error) {
            return;
        }

        emitToListeners ("__juce__complete", { promiseId: resultId, result: result });
    });

    const backend = {
        addEventListener (eventId, listener) {
            if (! listeners.has (eventId))
                listeners.set (eventId, new Map());

            const listenerId = ++nextListenerId;
            listeners.get (eventId).set (listenerId, listener);
            return [eventId, listenerId];
        },

        removeEventListener (token) {
            if (! Array.isArray (token))
                return;

            const forEvent = listeners.get (token[0]);

            if (forEvent !== undefined)
                forEvent.delete (token[1]);
        },

        emitEvent (eventId, payload) {
            if (eventId === "__juce__invoke")
                invoke (payload);
            else
                postMessage (payload);
        },

        emitByBackend (eventId, payload) {
            emitToListeners (eventId, asObject (payload));
        }
    };

    window.__JUCE__ = {
        initialisationData: { __juce__functions: [functionName] },
        backend: backend,
        postMessage: postMessage
    };

    // Native file drops: the native side attaches the dropped files' paths.
    window.addEventListener ("drop", function (event) {
        postMessage ({ __juceNativeFileDrag: { phase: "drop", clientX: event.clientX, clientY: event.clientY } });
    }, true);

    // No engine context menu: the front end draws its own.
    window.addEventListener ("contextmenu", function (event) {
        event.preventDefault();
    }, true);
}) ();
