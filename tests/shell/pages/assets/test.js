// Test page: reports to the test through the bridge and acts on the events it receives.
const page = location.pathname;
const bridge = (cmd, args) => window.webkit.messageHandlers.qm.postMessage({ cmd, args: args || {} });
const errorText = (e) => (typeof e === "string" ? e : e && typeof e.message === "string" ? e.message : String(e));

document.addEventListener("securitypolicyviolation", (e) => {
  bridge("csp_violation", { page, directive: e.violatedDirective, blocked: e.blockedURI });
});

window.__QM__ = {
  dispatch(name, payload) {
    if (name === "tick") {
      window.__QM_TICKS__ = (window.__QM_TICKS__ || 0) + 1;  // counted only
      return;
    }
    if (payload && payload.only && payload.only !== page) return;
    if (name === "navigate") {
      location.href = payload.url;
      return;
    }
    if (name === "call") {
      bridge(payload.cmd, payload.args).then(
        (value) => bridge("result", { page, id: payload.id, ok: true, value }),
        (e) => bridge("result", { page, id: payload.id, ok: false, error: errorText(e) }),
      );
      return;
    }
    if (name === "raw") {
      window.webkit.messageHandlers.qm.postMessage(payload.message).then(
        (value) => bridge("result", { page, id: payload.id, ok: true, value }),
        (e) => bridge("result", { page, id: payload.id, ok: false, error: errorText(e) }),
      );
      return;
    }
    if (name === "store") {
      localStorage.setItem("qm-test", payload.value);
      bridge("stored", { page });
      return;
    }
    if (name === "open") {
      const w = window.open(payload.url);
      bridge("opened", { page, none: w === null });
      return;
    }
    if (name === "fetch") {
      fetch(payload.url).then(
        () => bridge("fetched", { page, ok: true }),
        () => bridge("fetched", { page, ok: false }),
      );
      return;
    }
    bridge("got_event", { page, name, payload });
  },
};

let stored = null;
try {
  stored = localStorage.getItem("qm-test");
} catch (e) {
  stored = "error: " + errorText(e);
}
bridge("page_ready", { page, uri: location.href, stored });
