// The overlay page in headless Chromium, served from the built pages with a fake bridge.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { BLANK_PATH, expectedWebHost, screenshotPath, until, useBrowser } from "./harness.mjs";

const T0 = new Date("2026-03-01T08:00:00Z").getTime();

const env = useBrowser();

const dispatch = (page, name, payload = null) =>
  page.evaluate(([n, p]) => window.__QM__.dispatch(n, p), [name, payload]);
const calls = (page) => page.evaluate(() => window.__qmTest.calls);
const violations = (page) => page.evaluate(() => window.__qmTest.violations);
const pillState = (page) => page.getAttribute('[data-testid="pill"]', "data-state");
const statusText = (page) => page.textContent('[data-testid="status"]');
const timerText = (page) => page.textContent('[data-testid="timer"]');

async function overlay(options = {}) {
  const opened = await env.open("/recording.html", options);
  await until(() => opened.page.$('[data-testid="pill"]'), "the pill");
  return opened;
}

/** Colour and alpha of one point of the waveform surface, in CSS pixels. */
function pixel(page, x, y) {
  return page.evaluate(
    ([px, py]) => {
      const canvas = document.querySelector('[data-testid="waveform"]');
      const scale = canvas.width / canvas.getBoundingClientRect().width;
      const [r, g, b, a] = canvas.getContext("2d").getImageData(Math.floor(px * scale), Math.floor(py * scale), 1, 1).data;
      return { r, g, b, a };
    },
    [x, y],
  );
}

async function startRecording(page) {
  await dispatch(page, "state_changed", "recording");
  await dispatch(page, "recording_reset");
  await until(() => page.$('[data-testid="waveform"]'), "the waveform");
}

describe("overlay page", () => {
  it("loads as the dark overlay, turns the shadow off once and stays inside the policy", async () => {
    const { page, outside, consoleErrors } = await overlay();
    assert.equal(await page.title(), "Quillmoran - 录音中");
    // The document's language is that of its texts: English when none is stored.
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.equal(await page.getAttribute("html", "class"), "dark");
    await until(async () => (await calls(page)).length >= 1, "the shadow call");
    await page.waitForTimeout(200);
    assert.deepEqual(await calls(page), [{ cmd: "plugin:window|set_shadow", args: { value: false } }]);

    // Transparent document, no scroll bars, the pill 6 px inside the window.
    const layout = await page.evaluate(() => {
      const pill = document.querySelector('[data-testid="pill"]').getBoundingClientRect();
      const cs = (el) => getComputedStyle(el);
      return {
        html: cs(document.documentElement).backgroundColor,
        body: cs(document.body).backgroundColor,
        root: cs(document.getElementById("root")).backgroundColor,
        overflow: cs(document.body).overflow,
        scroll: [document.documentElement.scrollWidth, document.documentElement.scrollHeight],
        pill: [pill.left, pill.top, pill.width, pill.height],
        styleNonce: document.querySelector("style").nonce !== "__QM_STYLE_NONCE__" && document.querySelector("style").nonce !== "",
      };
    });
    assert.deepEqual([layout.html, layout.body, layout.root], Array(3).fill("rgba(0, 0, 0, 0)"));
    assert.equal(layout.overflow, "hidden");
    assert.deepEqual(layout.scroll, [280, 50]);
    assert.deepEqual(layout.pill, [6, 6, 268, 38]);
    assert.equal(layout.styleNonce, true);

    // The page's fonts are the embedded ones.
    const fonts = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replaceAll('"', ""));
    });
    assert.ok(fonts.some((f) => f === "Geist Variable"), `fonts loaded: ${fonts}`);

    assert.equal(await pillState(page), "idle");
    assert.equal(await statusText(page), "Processing…");
    assert.deepEqual(await violations(page), []);
    assert.deepEqual(consoleErrors, []);
    assert.deepEqual(outside, []);
    await page.screenshot({ path: screenshotPath("overlay-idle") });
    await page.close();
  });

  it("adds nothing global but the event entry point", async () => {
    const { page } = await overlay();
    const own = await page.evaluate(() => Object.getOwnPropertyNames(window));
    const blank = await env.browser.context.newPage();
    await blank.goto(`${env.server.origin}${BLANK_PATH}`);
    const base = new Set(await blank.evaluate(() => Object.getOwnPropertyNames(window)));
    const added = own.filter((n) => !base.has(n) && n !== "webkit" && n !== "__qmTest");
    assert.deepEqual(added, ["__QM__"]);
    await blank.close();
    await page.close();
  });

  it("shows microphone, waveform and a running timer while recording", async () => {
    const { page } = await overlay({ clock: T0 });
    await page.clock.pauseAt(T0 + 60_000);
    await startRecording(page);
    assert.ok(await page.$('[data-testid="mic"] svg'));
    assert.equal(await timerText(page), "0:00");
    const timerStyle = await page.evaluate(() => {
      const cs = getComputedStyle(document.querySelector('[data-testid="timer"]'));
      return [cs.color, cs.fontSize, cs.fontVariantNumeric, cs.fontFamily.split(",")[0].trim()];
    });
    assert.deepEqual(timerStyle, ["rgb(245, 163, 20)", "12px", "tabular-nums", '"JetBrains Mono Variable"']);
    const halo = await page.evaluate(() => {
      const cs = getComputedStyle(document.querySelector('[data-testid="mic"] > span'));
      return [cs.animationDuration, cs.animationIterationCount, cs.backgroundColor];
    });
    assert.deepEqual(halo.slice(0, 2), ["1s", "infinite"]);
    assert.match(halo[2], /\/ 0\.3\)$|, 0\.3\)$/, `halo colour ${halo[2]}`);
    await page.screenshot({ path: screenshotPath("overlay-recording-start") });

    await page.clock.runFor(7000);
    await until(async () => (await timerText(page)) === "0:07", "0:07");
    await page.clock.runFor(52_000);
    await until(async () => (await timerText(page)) === "0:59", "0:59");
    await page.clock.runFor(1000);
    await until(async () => (await timerText(page)) === "1:00", "1:00");
    await page.clock.runFor(5000);
    await until(async () => (await timerText(page)) === "1:05", "1:05");

    // A new recording starts at 0:00 again.
    await dispatch(page, "state_changed", "transcribing");
    await dispatch(page, "state_changed", "recording");
    await dispatch(page, "recording_reset");
    await until(async () => (await timerText(page)) === "0:00", "0:00 after reset");
    await page.clock.runFor(4503_000);
    await until(async () => (await timerText(page)) === "75:03", "75:03");
    await page.close();
  });

  it("draws the waveform in the accent colour, flat until the first samples", async () => {
    const { page } = await overlay();
    await startRecording(page);
    // Flat: 3 px high bars (12.5..15.5) at half opacity; nothing above them.
    const flat = await pixel(page, 2.6, 14);
    assert.deepEqual([flat.r, flat.g, flat.b], [245, 163, 20]);
    assert.ok(Math.abs(flat.a - 128) <= 2, `alpha ${flat.a}`);
    assert.equal((await pixel(page, 2.6, 8)).a, 0);
    await page.screenshot({ path: screenshotPath("overlay-recording-flat") });

    // 100 samples of 0.5: every level becomes 0.1, far above 1/60, so full bars at full opacity.
    await dispatch(page, "audio_data", Array.from({ length: 100 }, (_, i) => (i % 2 ? 0.5 : -0.5)));
    for (const bar of [0, 15, 31]) {
      const x = bar * 5.25 + 0.5 + 2.125;
      assert.deepEqual(await pixel(page, x, 14), { r: 245, g: 163, b: 20, a: 255 }, `bar ${bar} centre`);
      assert.deepEqual(await pixel(page, x, 3), { r: 245, g: 163, b: 20, a: 255 }, `bar ${bar} top`);
      assert.equal((await pixel(page, x, 1)).a, 0, `above bar ${bar}`);
    }
    // The gap between two bars stays clear.
    assert.equal((await pixel(page, 5.25 * 4 + 0.2, 14)).a, 0);
    await page.screenshot({ path: screenshotPath("overlay-recording-loud") });

    // Samples only on the left half: the right bars decay from full (0.08 -> still full at x60).
    await dispatch(page, "audio_data", Array.from({ length: 64 }, (_, i) => (i < 32 ? 0.004 : 0)));
    const right = await pixel(page, 31 * 5.25 + 2.6, 3);
    assert.equal(right.a, 255);

    // Out of "recording" the page stops listening: the picture is kept as it was.
    await dispatch(page, "state_changed", "transcribing");
    await until(async () => (await pillState(page)) === "transcribing", "transcribing");
    assert.equal(await page.$('[data-testid="waveform"]'), null);
    await page.close();
  });

  it("shows a spinner and the state's text after the recording", async () => {
    const { page } = await overlay();
    await startRecording(page);
    const expect = [
      ["transcribing", "Transcribing…"],
      ["inputting", "Typing…"],
      ["idle", "Processing…"],
      ["error", ""],
    ];
    for (const [state, text] of expect) {
      await dispatch(page, "state_changed", state);
      await until(async () => (await pillState(page)) === state, state);
      assert.equal(await statusText(page), text, state);
      const spin = await page.evaluate(() => {
        const cs = getComputedStyle(document.querySelector('[data-testid="spinner"]'));
        return [cs.animationDuration, cs.animationTimingFunction, cs.width, cs.borderTopWidth];
      });
      assert.deepEqual(spin, ["1s", "linear", "14px", "2px"], `${state} spinner`);
      assert.equal(await page.$('[data-testid="timer"]'), null);
      await page.screenshot({ path: screenshotPath(`overlay-${state}`) });
    }
    const colour = await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="status"]')).color);
    assert.equal(colour, "rgb(245, 163, 20)");
    await page.close();
  });

  it("shows the Chinese texts when the stored language is zh", async () => {
    const { page } = await overlay({ lang: "zh" });
    await dispatch(page, "state_changed", "transcribing");
    await until(async () => (await statusText(page)) === "正在转录…", "zh transcribing");
    assert.equal(await page.getAttribute("html", "lang"), "zh-CN");
    await page.screenshot({ path: screenshotPath("overlay-transcribing-zh") });
    await dispatch(page, "recording_blocked", "no credits");
    await until(async () => (await pillState(page)) === "blocked", "blocked");
    assert.equal(await statusText(page), `额度不足 — 请前往 ${expectedWebHost()} 充值`);
    await page.screenshot({ path: screenshotPath("overlay-blocked-zh") });
    await page.close();
  });

  for (const event of ["recording_blocked", "credits_exhausted"]) {
    it(`${event} shows the notice and hides the window 2.5 s later`, async () => {
      const { page } = await overlay({ clock: T0 });
      await page.clock.pauseAt(T0 + 60_000);
      await dispatch(page, event, event === "recording_blocked" ? "No credits" : null);
      await until(async () => (await pillState(page)) === "blocked", "blocked");
      assert.equal(await statusText(page), `No credits — top up at ${expectedWebHost()}`);
      assert.ok(await page.$('[data-testid="coin-off"]'));
      const colour = await page.evaluate(() => getComputedStyle(document.querySelector('[data-testid="status"]')).color);
      assert.equal(colour, "rgb(245, 163, 20)");
      await page.screenshot({ path: screenshotPath(`overlay-${event}`) });

      const hides = async () => (await calls(page)).filter((c) => c.cmd === "plugin:window|hide");
      await page.clock.runFor(2499);
      assert.equal((await hides()).length, 0);
      await page.clock.runFor(1);
      await until(async () => (await hides()).length === 1, "hide");
      assert.deepEqual((await hides())[0], { cmd: "plugin:window|hide", args: {} });
      // The notice stays until the next state change.
      assert.equal(await pillState(page), "blocked");
      await page.close();
    });
  }

  it("hides 2.5 s after each of two notices, but not a recording begun in between", async () => {
    const { page } = await overlay({ clock: T0 });
    await page.clock.pauseAt(T0 + 60_000);
    const hides = async () => (await calls(page)).filter((c) => c.cmd === "plugin:window|hide").length;
    await dispatch(page, "recording_blocked", "x");
    await page.clock.runFor(1000);
    await dispatch(page, "recording_blocked", "x");
    await page.clock.runFor(1500);
    await until(async () => (await hides()) === 1, "first hide");
    await page.clock.runFor(1000);
    await until(async () => (await hides()) === 2, "second hide");

    await dispatch(page, "recording_blocked", "x");
    await page.clock.runFor(1000);
    await startRecording(page);
    await page.clock.runFor(3000);
    await until(async () => (await timerText(page)) === "0:03", "0:03");
    assert.equal(await hides(), 2);
    await page.close();
  });

  it("puts outside text only as text", async () => {
    const { page } = await overlay();
    const hostile = '<img src="http://198.51.100.1/x.png" onerror="window.__pwned=1">';
    await dispatch(page, "state_changed", hostile);
    await until(async () => (await pillState(page)) === hostile, "the odd state");
    assert.equal(await page.$("img"), null);
    assert.equal(await statusText(page), "");
    assert.ok(await page.$('[data-testid="spinner"]'));
    for (const name of ["constructor", "__proto__", "toString"]) {
      await dispatch(page, "state_changed", name);
      await until(async () => (await pillState(page)) === name, name);
      assert.equal(await statusText(page), "", name);
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.close();
  });

  it("sends no request off the local server", async () => {
    const { page, outside } = await overlay();
    await startRecording(page);
    await dispatch(page, "audio_data", [0.2, -0.4, 0.1]);
    await dispatch(page, "recording_blocked", "x");
    await page.waitForTimeout(300);
    assert.deepEqual(outside, []);
    assert.deepEqual(await violations(page), []);
    assert.ok(env.server.requests.some((p) => p.endsWith(".woff2")), "fonts come from the server");
    await page.close();
  });
});
