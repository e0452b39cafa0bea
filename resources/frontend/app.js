(function () {
  "use strict";
  const { call, onEvent } = window.ostrevane;
  const show = (id, value) => { document.getElementById(id).textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2); };

  const loggedEvents = new Set();

  onEvent((envelope) => {
    // The native log shows the first event of each kind the page received.
    if (!loggedEvents.has(envelope.event)) {
      loggedEvents.add(envelope.event);
      call("app.log", { message: "page received event " + envelope.event }).catch(() => {});
    }
    const item = document.createElement("li");
    item.textContent = JSON.stringify(envelope);
    const list = document.getElementById("events");
    list.prepend(item);
    while (list.children.length > 200) list.lastChild.remove();
    if (envelope.event === "transportState") show("transport", envelope.data);
    if (envelope.event === "trackList") refreshTracks();
  });

  async function refreshTracks() { show("tracks", await call("tracks.getAll")); }

  async function boot() {
    await call("app.frontendReady");
    const startup = await call("app.getStartupProjectPath");
    show("status", startup && startup.path ? "ready: " + startup.path : "ready");
    show("transport", await call("transport.getState"));
    await refreshTracks();
  }

  boot().catch((error) => show("status", "bridge unavailable: " + error.message));
})();
