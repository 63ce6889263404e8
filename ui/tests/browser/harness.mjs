// Test harness for the built pages: a static server on 127.0.0.1 that answers like the native shell
// (strict policy, style nonce filled in), headless Chromium from the system, and a fake bridge.
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { after, before } from "node:test";
import { chromium } from "playwright-core";
import { serviceHosts } from "../../src/lib/service-hosts.mjs";

const here = import.meta.dirname;
export const DIST = resolve(process.env.QM_UI_DIST_DIR || join(here, "../../dist"));
// The program embeds its icon images beside the built pages; the build draws them into this folder.
export const ICONS = resolve(process.env.QM_UI_ICON_DIR || join(here, "../../../build/test/generated/icon-images"));
export const OUTPUT = resolve(process.env.QM_UI_TEST_OUTPUT || join(tmpdir(), "qm-ui-test-output"));
export const CHROMIUM = "/usr/bin/chromium";

/** The web host the no-credits text names, for the service settings the pages were built with. */
export function expectedWebHost() {
  return serviceHosts(process.env.QM_API_BASE).webHost;
}

/** The service origin the build names (the plan page opens it). */
export function expectedOrigin() {
  return serviceHosts(process.env.QM_API_BASE).origin;
}

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

function scriptHashes() {
  const dir = join(DIST, "assets");
  return readdirSync(dir)
    .filter((f) => f.endsWith(".js"))
    .sort()
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(join(dir, f))).digest("base64")}'`);
}

export const BLANK_PATH = "/__blank.html";

/** Serves the built pages; answers each page with the policy the shell would send. */
export async function startServer() {
  statSync(join(DIST, "recording.html"));
  const hashes = scriptHashes();
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    requests.push(url.pathname);
    if (url.pathname === BLANK_PATH) {
      res.writeHead(200, { "content-type": TYPES[".html"] });
      res.end("<!doctype html><html><head><title>blank</title></head><body></body></html>");
      return;
    }
    const rel = normalize(decodeURIComponent(url.pathname)).replace(/^[/\\]+/, "") || "index.html";
    const file = ["icon.png", "icon-transparent.png"].includes(rel) ? join(ICONS, rel) : join(DIST, rel);
    if (!file.startsWith(DIST) && !file.startsWith(ICONS)) {
      res.writeHead(403).end();
      return;
    }
    let body;
    try {
      body = readFileSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    const headers = { "content-type": TYPES[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) {
      const nonce = BigInt(`0x${randomBytes(8).toString("hex")}`).toString(10);
      const text = body.toString("utf8");
      const filled = text.replaceAll("__QM_STYLE_NONCE__", nonce);
      const styleSrc = ["'self'", "'unsafe-inline'"];
      if (filled !== text) styleSrc.push(`'nonce-${nonce}'`);
      headers["content-security-policy"] = [
        "default-src 'self'",
        `style-src ${styleSrc.join(" ")}`,
        "img-src 'self' data: https:",
        `script-src 'self' ${hashes.join(" ")}`,
      ].join("; ");
      body = filled;
    }
    res.writeHead(200, headers);
    res.end(body);
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, requests, close: () => new Promise((ok) => server.close(ok)) };
}

/**
 * The stand-in for the shell's message handler: records each call and answers from a table. An answer is
 * {value}, {error} (a refusal with that text), or {defer: true}: the call waits until the test settles it
 * with `window.__qmTest.settle(cmd, {value} | {error})` (the oldest waiting call of that name first). A test
 * may change `window.__qmTest.answers` at any time.
 */
function fakeBridge({ lang, theme, answers }) {
  const log = {
    calls: [],
    violations: [],
    answers: answers ?? {},
    pending: [],
    settle(cmd, outcome) {
      const i = log.pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`no waiting call of ${cmd}`);
      const [p] = log.pending.splice(i, 1);
      if ("error" in outcome) p.reject(new Error(outcome.error));
      else p.resolve(outcome.value ?? null);
    },
    waiting: (cmd) => log.pending.filter((p) => p.cmd === cmd).length,
  };
  Object.defineProperty(window, "__qmTest", { value: log, enumerable: false });
  localStorage.clear();
  if (lang !== undefined) localStorage.setItem("ui_lang", lang);
  if (theme !== undefined) localStorage.setItem("theme", theme);
  document.addEventListener("securitypolicyviolation", (e) => {
    log.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  const qm = {
    postMessage(message) {
      log.calls.push(JSON.parse(JSON.stringify(message)));
      const a = log.answers[message.cmd];
      if (a && a.defer) return new Promise((resolve, reject) => log.pending.push({ cmd: message.cmd, resolve, reject }));
      if (a && "error" in a) return Promise.reject(new Error(a.error));
      return Promise.resolve(a ? a.value : null);
    },
  };
  Object.defineProperty(window, "webkit", { value: { messageHandlers: { qm } }, enumerable: false });
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "qm-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 280, height: 50 },
    deviceScaleFactor: 2,
    serviceWorkers: "block",
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A fresh page with the fake bridge; every request outside the server is refused and recorded. */
export async function openPage(context, origin, path, { lang, theme, answers, clock, viewport } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const outside = [];
  const consoleErrors = [];
  await page.route("**/*", (route) => {
    const url = route.request().url();
    if (url.startsWith(`${origin}/`)) return route.continue();
    outside.push(url);
    return route.abort();
  });
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => consoleErrors.push(String(e)));
  if (clock) await page.clock.install({ time: clock });
  await page.addInitScript(fakeBridge, { lang, theme, answers });
  await page.goto(`${origin}${path}`, { waitUntil: "load" });
  return { page, outside, consoleErrors };
}

/**
 * The test file's server and browser: started before its tests, stopped after them. `open(path, options)`
 * is openPage on them.
 */
export function useBrowser() {
  const env = {
    server: undefined,
    browser: undefined,
    open: (path, options) => openPage(env.browser.context, env.server.origin, path, options),
  };
  before(async () => {
    env.server = await startServer();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

/** Polls from outside the page (the page's own timers may be stopped by the fake clock). */
export async function until(fn, what, timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} (last: ${String(last)})`);
    await new Promise((ok) => setTimeout(ok, 20));
  }
}

export function screenshotPath(name) {
  mkdirSync(OUTPUT, { recursive: true });
  return join(OUTPUT, `${name}.png`);
}

/** Delivers an event to the page as the shell does. */
export const dispatch = (page, name, payload = null) =>
  page.evaluate(([n, p]) => window.__QM__.dispatch(n, p), [name, payload]);

/** The commands the page has called, in order, with their arguments. */
export const calls = (page) => page.evaluate(() => window.__qmTest.calls);

/** The names of the commands the page has called, in order. */
export const callNames = async (page) => (await calls(page)).map((c) => c.cmd);

/** Settles the oldest waiting call of a command (see fakeBridge). */
export const settle = (page, cmd, outcome) =>
  page.evaluate(([c, o]) => window.__qmTest.settle(c, o), [cmd, outcome]);
