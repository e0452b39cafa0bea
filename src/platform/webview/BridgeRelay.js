// The bridge's private world (top frame only): the one place that can post to the native
// message handler. It relays the page's call texts and hands the answers back.
(function () {
    "use strict";

    const handlers = window.webkit && window.webkit.messageHandlers;
    const handler = handlers && handlers.ostrevaneBridge;

    if (! handler)
        return;

    function answer (callId, reply) {
        const detail = callId + "\n" + (typeof reply === "string" ? "=" + reply : "!");
        document.dispatchEvent (new CustomEvent ("ostrevane-bridge:from-native", { detail: detail }));
    }

    document.addEventListener ("ostrevane-bridge:to-native", function (event) {
        const text = event.detail;

        if (typeof text !== "string")
            return;

        const split = text.indexOf ("\n");

        if (split < 0)
            return;

        const callId = text.slice (0, split);

        handler.postMessage (text.slice (split + 1)).then (function (reply) {
            if (callId !== "")
                answer (callId, reply);
        }, function () {
            if (callId !== "")
                answer (callId, null);
        });
    });
}) ();
