// The home page: counters, the hotkey capture with real key events, the microphone with its meter, credits.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { callNames, calls, dispatch, until, useBrowser } from "./harness.mjs";
import { DEVICES, firstStartAnswers, navigate, openMain, signedInAnswers } from "./main-fixtures.mjs";

const env = useBrowser();

const text = (page, sel) => page.textContent(sel).then((t) => (t ?? "").trim());
const caps = (page) => page.$$eval('[data-testid="hotkey-card"] kbd', (k) => k.map((e) => e.textContent));
const toasts = (page) => page.$$eval('[aria-live="polite"] [data-kind]', (els) => els.map((e) => [e.dataset.kind, e.textContent.trim()]));
const button = (page, label) => page.$(`[data-testid="hotkey-card"] button:has-text("${label}")`);
const fills = (page) => page.$$eval('[data-testid="level-meter"] span', (bars) => bars.map((b) => Number(b.dataset.fill)));

describe("home page", () => {
  it("shows the four counters with their formats", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    assert.equal(await text(page, '[data-testid="stat-today-value"]'), "12");
    assert.equal(await text(page, '[data-testid="stat-total-value"]'), "1234");
    assert.equal(await text(page, '[data-testid="stat-chars-value"]'), "45.7K");
    assert.equal(await text(page, '[data-testid="stat-time-value"]'), "1h 2m");
    const grid = await page.$$eval('[data-testid^="stat-"][data-testid$="-value"]', (els) =>
      els.map((e) => parseFloat(getComputedStyle(e).fontSize)),
    );
    assert.deepEqual(grid, [24, 24, 24, 24]);
    await page.close();
  });

  it("captures a hotkey from real key presses and applies it", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    await (await button(page, "Change")).click();
    assert.equal(await text(page, '[data-testid="hotkey-capturing"]'), "Press a key combination...");
    // A key without modifiers is swallowed and ignored.
    await page.keyboard.press("KeyA");
    assert.ok(await page.$('[data-testid="hotkey-capturing"]'));
    await page.keyboard.down("Control");
    await page.keyboard.down("Shift");
    assert.deepEqual(await caps(page), ["Ctrl", "Shift"]);
    await page.keyboard.press("KeyV");
    await page.keyboard.up("Shift");
    await page.keyboard.up("Control");
    assert.deepEqual(await caps(page), ["Ctrl", "Shift", "V"]);
    assert.equal(await button(page, "Change"), null);
    await (await button(page, "Apply")).click();
    await until(async () => (await toasts(page)).length === 1, "the saved toast");
    assert.deepEqual(await toasts(page), [["success", "✓ Hotkey saved"]]);
    assert.deepEqual((await calls(page)).find((c) => c.cmd === "set_hotkey").args, { hotkey: "Ctrl+Shift+KeyV" });
    assert.ok(await button(page, "Change"));
    await page.close();
  });

  it("Ctrl with minus shows Minus while pending and - once applied; a refusal keeps the pending text", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers({ set_hotkey: { error: "Unknown key: <Minus>" } }) });
    await (await button(page, "Change")).click();
    await page.keyboard.press("Control+Minus");
    assert.deepEqual(await caps(page), ["Ctrl", "Minus"]);
    await (await button(page, "Apply")).click();
    await until(async () => (await toasts(page)).length === 1, "the refusal");
    assert.deepEqual(await toasts(page), [["error", "Unknown key: <Minus>"]]);
    assert.deepEqual(await caps(page), ["Ctrl", "Minus"], "still pending");
    await page.evaluate(() => (window.__qmTest.answers.set_hotkey = { value: null }));
    await (await button(page, "Apply")).click();
    await until(async () => (await caps(page)).join() === "Ctrl,-", "applied");
    await page.close();
  });

  it("Escape cancels the capture with modifiers held; key presses go nowhere else while capturing", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    await page.evaluate(() => {
      window.__seen = [];
      document.addEventListener("keydown", (e) => window.__seen.push(e.code));
    });
    await (await button(page, "Change")).click();
    await page.keyboard.down("Control");
    await page.keyboard.press("Escape");
    await page.keyboard.up("Control");
    assert.equal(await page.$('[data-testid="hotkey-capturing"]'), null);
    assert.deepEqual(await caps(page), ["Ctrl", "Shift", "V"]);
    assert.deepEqual(await page.evaluate(() => window.__seen), [], "the capture took every press");
    await page.keyboard.press("KeyB");
    assert.deepEqual(await page.evaluate(() => window.__seen), ["KeyB"], "presses reach the page again");
    // Cancel after a pending combination restores the stored hotkey.
    await (await button(page, "Change")).click();
    await page.keyboard.press("Alt+KeyQ");
    assert.deepEqual(await caps(page), ["Alt", "Q"]);
    await (await button(page, "Cancel")).click();
    assert.deepEqual(await caps(page), ["Ctrl", "Shift", "V"]);
    assert.ok(!(await callNames(page)).includes("set_hotkey"));
    await page.close();
  });

  it("lists the microphones, marks the current one and changes it; a refusal keeps the choice", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers({ get_audio_device: { value: DEVICES[1] } }) });
    await until(async () => (await text(page, '[data-testid="mic-button"]')) === DEVICES[1], "the current device");
    await page.click('[data-testid="mic-button"]');
    const items = await page.$$eval('[role="menu"] [role="menuitemradio"]', (els) =>
      els.map((e) => [e.textContent.trim(), e.getAttribute("aria-checked")]),
    );
    assert.deepEqual(items, [
      ["System Default", "false"],
      [DEVICES[0], "false"],
      [DEVICES[1], "true"],
    ]);
    const [menu, trigger] = await Promise.all([
      page.$eval('[role="menu"]', (m) => m.getBoundingClientRect().toJSON()),
      page.$eval('[data-testid="mic-button"]', (m) => m.getBoundingClientRect().toJSON()),
    ]);
    assert.equal(menu.left, trigger.left);
    assert.ok(menu.width >= trigger.width);
    await page.click(`[role="menuitemradio"]:has-text("System Default")`);
    await until(async () => (await text(page, '[data-testid="mic-button"]')) === "System Default", "the default");
    assert.deepEqual((await calls(page)).filter((c) => c.cmd === "set_audio_device").map((c) => c.args), [{ device: null }]);

    await page.evaluate(() => (window.__qmTest.answers.set_audio_device = { error: "No such device: <USB>" }));
    await page.click('[data-testid="mic-button"]');
    await page.click(`[role="menuitemradio"]:has-text("${DEVICES[0]}")`);
    await until(async () => (await toasts(page)).length === 1, "the refusal");
    assert.deepEqual(await toasts(page), [["error", "No such device: <USB>"]]);
    assert.equal(await text(page, '[data-testid="mic-button"]'), "System Default");
    await page.close();
  });

  it("refused device queries leave the list empty and the default shown", async () => {
    const { page } = await openMain(env, {
      answers: firstStartAnswers({ list_audio_devices: { error: "x" }, get_audio_device: { error: "x" }, start_mic_monitor: { error: "not ready" } }),
    });
    await page.waitForTimeout(200);
    assert.equal(await text(page, '[data-testid="mic-button"]'), "System Default");
    await page.click('[data-testid="mic-button"]');
    assert.equal(await page.$$eval('[role="menuitemradio"]', (els) => els.length), 1);
    await page.close();
  });

  it("the meter follows mic_level through its spring, and has as many bars as fit", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    const width = await page.$eval('[data-testid="level-meter"]', (m) => m.getBoundingClientRect().width);
    assert.equal((await fills(page)).length, Math.max(1, Math.floor((width + 4) / 10)));
    assert.ok((await fills(page)).every((f) => f === 0), "dark at first");
    await dispatch(page, "mic_level", 1 / 6);
    await until(async () => (await fills(page)).every((f) => f === 1), "the whole meter lit");
    const colours = await page.$$eval('[data-testid="level-meter"] span', (bars) => {
      const probe = document.createElement("span");
      probe.className = "bg-primary";
      document.body.append(probe);
      const accent = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return { accent, last: getComputedStyle(bars.at(-1)).backgroundColor };
    });
    assert.ok(colours.last.includes("srgb") || colours.last === colours.accent, colours.last);
    await dispatch(page, "mic_level", 0.05);
    await until(async () => {
      const f = await fills(page);
      const lit = f.filter((x) => x === 1).length;
      return lit === Math.floor(0.3 * f.length) && f.at(-1) === 0;
    }, "a third of the meter");
    await page.close();
  });

  it("the meter writes a bar only when what it shows changes, and asks for no frame at rest", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    // Counts the page's animation frames, the bars' colour writes, and writes of the colour a bar already has.
    await page.evaluate(() => {
      const seen = { frames: 0, writes: 0, same: 0, idleFrames: 0 };
      window.__meter = seen;
      const raf = window.requestAnimationFrame.bind(window);
      window.requestAnimationFrame = (cb) =>
        raf((t) => {
          seen.frames++;
          const before = seen.writes;
          cb(t);
          if (seen.writes === before) seen.idleFrames++;
        });
      // The declarations' properties are the engine's own: a setter on the prototype stands in for them.
      const last = new WeakMap();
      Object.defineProperty(CSSStyleDeclaration.prototype, "backgroundColor", {
        configurable: true,
        get() {
          return this.getPropertyValue("background-color");
        },
        set(v) {
          seen.writes++;
          if (last.get(this) === v) seen.same++;
          last.set(this, v);
          this.setProperty("background-color", v);
        },
      });
    });
    const seen = () => page.evaluate(() => ({ ...window.__meter }));
    const reset = () => page.evaluate(() => Object.assign(window.__meter, { frames: 0, writes: 0, same: 0, idleFrames: 0 }));
    const n = (await fills(page)).length;
    // A level on a step of the drawn fill (L × n × 255 whole), and changes of it smaller than half a step.
    const steps = Math.floor(0.3 * n * 255);
    const payload = (s) => s / (n * 255) / 6;
    await dispatch(page, "mic_level", payload(steps));
    await until(async () => (await fills(page)).filter((f) => f === 1).length === Math.floor(0.3 * n), "a third lit");
    // At rest within the spring's settling time (1.5 s): then 300 ms go by with no frame at all.
    const rests = async () => {
      await reset();
      await page.waitForTimeout(300);
      const s = await seen();
      return s.frames === 0 && s.writes === 0;
    };
    await until(rests, "a rest", 4000);
    for (const s of [steps + 0.2, steps - 0.2, steps + 0.1, steps]) {
      await dispatch(page, "mic_level", payload(s));
      await page.waitForTimeout(80);
    }
    await page.waitForTimeout(300);
    assert.deepEqual(await seen(), { frames: 0, writes: 0, same: 0, idleFrames: 0 }, "changes too small to show");
    await dispatch(page, "mic_level", 1 / 6);
    await until(async () => (await fills(page)).every((f) => f === 1), "the whole meter lit");
    await page.waitForTimeout(1700);
    const moved = await seen();
    assert.ok(moved.writes > 0 && moved.frames > 0, JSON.stringify(moved));
    assert.equal(moved.same, 0, "no bar written with the colour it has");
    assert.ok(moved.idleFrames <= Math.max(2, moved.frames / 10), `frames that drew nothing: ${JSON.stringify(moved)}`);
    await until(rests, "a rest again", 4000);
    await page.close();
  });

  it("the level monitor runs while the page is shown, and not while the window is away", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    const monitor = async () => (await callNames(page)).filter((c) => c === "start_mic_monitor" || c === "stop_mic_monitor");
    await until(async () => (await monitor()).length === 1, "start");
    await dispatch(page, "ready");
    await until(async () => (await monitor()).length === 2, "start again on ready");
    // The title bar's close hides the window: the microphone is let go.
    await page.click('button[aria-label="Close"]');
    await until(async () => (await monitor()).at(-1) === "stop_mic_monitor", "stop on hide");
    await dispatch(page, "ready");
    await page.waitForTimeout(100);
    assert.equal((await monitor()).at(-1), "stop_mic_monitor", "no start while hidden");
    // The tray shows and focuses the window again.
    await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
    await until(async () => (await monitor()).at(-1) === "start_mic_monitor", "start when shown");
    // Minimize, then the web view reports the page visible again.
    await page.click('button[aria-label="Minimize"]');
    await until(async () => (await monitor()).at(-1) === "stop_mic_monitor", "stop on minimize");
    await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
    await until(async () => (await monitor()).at(-1) === "start_mic_monitor", "start when visible");
    // Another page: the monitor stops and stays off, also on ready.
    await navigate(page, "history");
    await until(async () => (await monitor()).at(-1) === "stop_mic_monitor", "stop on leaving");
    const count = (await monitor()).length;
    await dispatch(page, "ready");
    await page.evaluate(() => window.dispatchEvent(new FocusEvent("focus")));
    await page.waitForTimeout(100);
    assert.equal((await monitor()).length, count);
    await page.close();
  });

  it("credits card: a balance below 1 shows 1; no quota gives balance / balance + used", async () => {
    const { page } = await openMain(env, {
      answers: signedInAnswers({ get_user_info: { value: { name: "A", email: "a@b", image: "", planId: "free", planName: "Free", creditBalance: 0.4, monthlyQuota: 0 } } }),
    });
    await until(async () => (await text(page, '[data-testid="credits-figure"]')) === "1", "the figure");
    assert.equal(await text(page, '[data-testid="credits-line"]'), "1 / 1");
    await page.evaluate(() => (window.__qmTest.answers.get_user_credits = { value: { balance: 5, monthlyQuota: 0, usedThisMonth: 0 } }));
    await dispatch(page, "usage_updated");
    await until(async () => (await text(page, '[data-testid="credits-line"]')) === "5 / 5", "5 / 5");
    await until(async () => (await page.$eval('[data-testid="credits-bar"]', (b) => b.style.width)) === "100%", "a full bar");
    await page.close();
  });
});
