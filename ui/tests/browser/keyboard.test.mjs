// The main window from the keyboard alone: dialogs that hold the focus, pickers as menus, where the focus
// goes after an action, and the focus rings of the text fields.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { calls, dispatch, settle, until, useBrowser } from "./harness.mjs";
import { firstStartAnswers, HISTORY, navigate, openMain, SETTINGS, signedInAnswers } from "./main-fixtures.mjs";

const env = useBrowser();

/** What has the focus: its test id, accessible name or text, and whether it is in the open dialog. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { body: true };
    return {
      testid: el.dataset?.testid ?? null,
      label: el.getAttribute("aria-label"),
      text: (el.textContent ?? "").trim(),
      role: el.getAttribute("role"),
      checked: el.getAttribute("aria-checked"),
      inDialog: el.closest('[role="dialog"], [role="menu"]') !== null,
      inMenu: el.closest('[role="menu"]') !== null,
      within: el.parentElement?.closest("[data-testid]")?.dataset.testid ?? null,
    };
  });
const open = (page, testid) => page.$(`[data-testid="${testid}"]`).then((el) => el !== null);
const argsOf = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd).map((c) => c.args);

/** Presses Tab (or Shift+Tab) n times; the focus must stay inside the open dialog each time. */
async function tabAround(page, n, key = "Tab") {
  const seen = new Set();
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(key);
    const f = await focused(page);
    assert.equal(f.inDialog, true, `${key} ${i + 1}: ${JSON.stringify(f)}`);
    seen.add(f.testid ?? f.label ?? f.text);
  }
  return seen;
}

async function focusOn(page, selector) {
  await page.focus(selector);
  await until(async () => page.$eval(selector, (el) => el === document.activeElement), `the focus on ${selector}`);
}

describe("dialogs from the keyboard", () => {
  it("settings: the focus moves in, Tab and Shift+Tab stay in, the page behind is inert, and Escape gives the focus back", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers() });
    await focusOn(page, '[data-testid="user-menu"] button[aria-label="Settings"]');
    await page.keyboard.press("Enter");
    await until(() => open(page, "settings-dialog"), "the dialog");
    assert.equal((await focused(page)).testid, "settings-close");
    const forward = await tabAround(page, 16);
    assert.ok(forward.has("update-button") && forward.has("pick-language"), [...forward].join());
    await tabAround(page, 16, "Shift+Tab");
    // Nothing behind the dialog takes the focus or a press.
    const behind = await page.evaluate(() =>
      ['button[aria-label="Minimize"]', 'button[aria-label="Close"]', '[data-testid="mic-button"]', "nav button"].map((sel) => {
        const el = document.querySelector(sel);
        el.focus();
        return [sel, el.closest("[inert]") !== null, document.activeElement === el];
      }),
    );
    assert.deepEqual(
      behind.map(([sel, inert, took]) => [sel, inert, took]),
      behind.map(([sel]) => [sel, true, false]),
    );
    await page.keyboard.press("Escape");
    await until(async () => !(await open(page, "settings-dialog")), "closed");
    assert.equal((await focused(page)).label, "Settings");
    assert.equal(await page.$("[inert]"), null, "nothing inert once closed");
    await page.close();
  });

  it("settings from the account menu: Enter, Down, Enter opens it; on close the focus is on the account block", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers() });
    await focusOn(page, '[data-testid="user-menu"]');
    await page.keyboard.press("Enter");
    await until(async () => (await focused(page)).inMenu, "the focus in the menu");
    assert.equal((await focused(page)).text, "Plan");
    await page.keyboard.press("ArrowDown");
    assert.equal((await focused(page)).text, "Settings");
    await page.keyboard.press("Enter");
    await until(() => open(page, "settings-dialog"), "the dialog");
    assert.equal((await focused(page)).testid, "settings-close");
    await page.keyboard.press("Enter");
    await until(async () => !(await open(page, "settings-dialog")), "closed by its close button");
    assert.equal((await focused(page)).testid, "user-menu");
    await page.close();
  });

  it("sign-in: the focus moves in and stays, nothing behind opens, Escape leaves it open, cancel gives the focus back", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers({ start_desktop_auth: { defer: true } }) });
    await focusOn(page, '[data-testid="user-menu"] button >> nth=0');
    await page.keyboard.press("Enter");
    await until(() => open(page, "signin-dialog"), "the dialog");
    assert.equal((await focused(page)).text, "Cancel");
    await dispatch(page, "desktop_auth_url", "https://localhost/auth/desktop?port=43123&state=ab");
    await until(() => open(page, "signin-url"), "the address");
    const seen = await tabAround(page, 6);
    assert.deepEqual([...seen].sort(), ["Cancel", "signin-url"]);
    await tabAround(page, 5, "Shift+Tab");
    // The settings button behind can be neither focused nor pressed.
    const settings = '[data-testid="user-menu"] button[aria-label="Settings"]';
    assert.equal(await page.$eval(settings, (b) => (b.focus(), document.activeElement === b)), false);
    const box = await page.$eval(settings, (b) => b.getBoundingClientRect().toJSON());
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.keyboard.press("Escape");
    await page.waitForTimeout(300);
    assert.equal(await open(page, "settings-dialog"), false);
    assert.equal(await open(page, "signin-dialog"), true);
    // The press on the backdrop took the focus off the controls; Tab brings it back into the dialog.
    await tabAround(page, 1);
    await page.focus('[data-testid="signin-dialog"] button:has-text("Cancel")');
    await page.keyboard.press("Enter");
    await until(async () => !(await open(page, "signin-dialog")), "cancelled");
    assert.equal((await focused(page)).text, "Sign in");
    await page.close();
  });

  it("sign-in that succeeds gives the focus to the account block that replaces the button", async () => {
    const { page } = await openMain(env, {
      answers: firstStartAnswers({ start_desktop_auth: { defer: true }, get_user_info: { value: { name: "Ada", email: "ada@example.org", image: "", planId: "pro", planName: "Pro", creditBalance: 9, monthlyQuota: 10 } } }),
    });
    await focusOn(page, '[data-testid="user-menu"] button >> nth=0');
    await page.keyboard.press("Enter");
    await until(() => open(page, "signin-dialog"), "the dialog");
    await settle(page, "start_desktop_auth", { value: { name: "Ada", email: "ada@example.org", image: "" } });
    await until(async () => !(await open(page, "signin-dialog")), "signed in");
    assert.equal((await focused(page)).testid, "user-menu");
    await page.close();
  });

  it("Escape closes the open picker first and the dialog on the next press", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers() });
    await focusOn(page, '[data-testid="user-menu"] button[aria-label="Settings"]');
    await page.keyboard.press("Enter");
    await until(() => open(page, "settings-dialog"), "the dialog");
    await focusOn(page, '[data-testid="pick-theme"]');
    await page.keyboard.press("Enter");
    await until(() => page.$('[role="menu"]'), "the menu");
    await page.keyboard.press("Escape");
    await until(async () => !(await page.$('[role="menu"]')), "the menu closed");
    await page.waitForTimeout(500);  // a dialog that Escape closed would be gone by now
    assert.equal(await open(page, "settings-dialog"), true, "the dialog stays");
    assert.equal((await focused(page)).testid, "pick-theme");
    await page.keyboard.press("Escape");
    await until(async () => !(await open(page, "settings-dialog")), "then the dialog");
    await page.close();
  });
});

describe("pickers from the keyboard", () => {
  it("a settings picker: Enter opens it on the current choice, Up/Down/Home/End move, Enter chooses, the focus returns", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers() });
    await focusOn(page, '[data-testid="user-menu"] button[aria-label="Settings"]');
    await page.keyboard.press("Enter");
    await until(() => open(page, "settings-dialog"), "the dialog");
    await focusOn(page, '[data-testid="pick-retention"]');
    await page.keyboard.press("Enter");
    await until(async () => (await focused(page)).inMenu, "the focus in the menu");
    // The menu is drawn in the dialog, beside its button.
    assert.equal(await page.$eval('[role="menu"]', (m) => m.closest("[data-qm-layer-root]") !== null), true);
    const steps = [
      [null, "1 week"],
      ["ArrowDown", "1 month"],
      ["ArrowDown", "Forever"],
      ["ArrowDown", "1 day"],
      ["ArrowUp", "Forever"],
      ["Home", "1 day"],
      ["End", "Forever"],
    ];
    for (const [key, label] of steps) {
      if (key) await page.keyboard.press(key);
      const f = await focused(page);
      assert.deepEqual([key, f.role, f.text], [key, "menuitemradio", label]);
    }
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("Enter");
    await until(async () => (await argsOf(page, "set_history_retention")).length === 1, "the choice");
    assert.deepEqual(await argsOf(page, "set_history_retention"), [{ retention: "30d" }]);
    assert.equal(await page.$('[role="menu"]'), null);
    await until(async () => (await focused(page)).testid === "pick-retention", "the focus back on the button");
    assert.equal((await page.textContent('[data-testid="pick-retention"]')).trim(), "1 month");

    // Space chooses too; Tab closes the menu and goes on from its button.
    await page.keyboard.press("Space");
    await until(async () => (await focused(page)).inMenu, "open again");
    await page.keyboard.press("Home");
    await page.keyboard.press("Space");
    await until(async () => (await argsOf(page, "set_history_retention")).length === 2, "chosen with Space");
    assert.deepEqual((await argsOf(page, "set_history_retention")).at(-1), { retention: "1d" });
    await until(async () => (await focused(page)).testid === "pick-retention", "back on the button");
    await page.keyboard.press("Enter");
    await until(async () => (await focused(page)).inMenu, "open again");
    await page.keyboard.press("Tab");
    await until(async () => !(await page.$('[role="menu"]')), "closed by Tab");
    assert.deepEqual(await focused(page).then((f) => [f.within, f.text]), ["switch-postprocess", "Off"], "the next control");
    await page.close();
  });

  it("the microphone picker: the menu takes the focus, arrows move, Enter chooses, Escape closes, the focus returns", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers({ get_audio_device: { value: "Built-in Microphone" } }) });
    await until(async () => (await page.textContent('[data-testid="mic-button"]')).includes("Built-in"), "the device");
    await focusOn(page, '[data-testid="mic-button"]');
    await page.keyboard.press("Enter");
    await until(async () => (await focused(page)).inMenu, "the focus in the menu");
    assert.deepEqual([(await focused(page)).text, (await focused(page)).checked], ["Built-in Microphone", "true"]);
    await page.keyboard.press("Escape");
    await until(async () => !(await page.$('[role="menu"]')), "closed");
    assert.equal((await focused(page)).testid, "mic-button");
    await page.keyboard.press("Enter");
    await until(async () => (await focused(page)).inMenu, "open again");
    await page.keyboard.press("ArrowDown");
    assert.equal((await focused(page)).text, "USB Headset (Analog Stereo)");
    await page.keyboard.press("Enter");
    await until(async () => (await argsOf(page, "set_audio_device")).length === 1, "the choice");
    assert.deepEqual(await argsOf(page, "set_audio_device"), [{ device: "USB Headset (Analog Stereo)" }]);
    await until(async () => (await focused(page)).testid === "mic-button", "the focus back on the button");
    await page.close();
  });
});

/** Where the focus is, as a Tab stop of the settings dialog: a control's test id, or its switch and side. */
const stop = (f) => (f.role === "radio" ? `${f.within}:${f.text}` : f.testid);

async function openSettingsByKeyboard(page) {
  await focusOn(page, '[data-testid="user-menu"] button[aria-label="Settings"]');
  await page.keyboard.press("Enter");
  await until(() => open(page, "settings-dialog"), "the dialog");
  // The dialog's queries have answered (the switch shows the platform's state).
  await until(async () => (await page.textContent('[data-testid="row-about"]')).includes("v0.2.9"), "the answers");
}

describe("the settings switches from the keyboard", () => {
  it("each switch is one Tab stop, its current side, both ways round the dialog", async () => {
    const { page } = await openMain(env, { answers: firstStartAnswers() });
    await openSettingsByKeyboard(page);
    const stops = [
      "settings-close", "pick-language", "pick-theme", "switch-autostart:Off", "pick-retention",
      "switch-postprocess:Off", "pick-engine", "pick-translate", "update-button", "settings-close",
    ];
    const forward = [stop(await focused(page))];
    for (let i = 1; i < stops.length; i++) {
      await page.keyboard.press("Tab");
      forward.push(stop(await focused(page)));
    }
    assert.deepEqual(forward, stops);
    const backward = [stop(await focused(page))];
    for (let i = 1; i < stops.length; i++) {
      await page.keyboard.press("Shift+Tab");
      backward.push(stop(await focused(page)));
    }
    assert.deepEqual(backward, [...stops].reverse());
    await page.close();
  });

  // [switch, the command a side sends, how its arguments read]
  for (const [testid, cmd, sent] of [
    ["switch-autostart", null, null],
    ["switch-postprocess", "set_post_process", (args) => args.enabled],
  ]) {
    it(`${testid}: the arrow keys move the choice round both sides, Space sends the side that has the focus`, async () => {
      const { page } = await openMain(env, { answers: firstStartAnswers() });
      await openSettingsByKeyboard(page);
      const sw = `[data-testid="${testid}"]`;
      // Start at login sends enable or disable, the other switch its command with the side.
      const sides = async () =>
        cmd === null
          ? (await calls(page))
              .map((c) => c.cmd)
              .filter((c) => c === "plugin:autostart|enable" || c === "plugin:autostart|disable")
              .map((c) => c === "plugin:autostart|enable")
          : (await argsOf(page, cmd)).map(sent);
      await focusOn(page, `${sw} [aria-checked="true"]`);
      const steps = [
        ["ArrowRight", "On"],
        ["ArrowRight", "Off"],
        ["ArrowLeft", "On"],
        ["ArrowLeft", "Off"],
        ["ArrowDown", "On"],
        ["ArrowUp", "Off"],
        ["ArrowUp", "On"],
        ["Space", "On"],
      ];
      const expected = [];
      for (const [key, side] of steps) {
        await page.keyboard.press(key);
        expected.push(side === "On");
        await until(async () => (await sides()).length === expected.length, `${key} sent`);
        await until(async () => (await page.getAttribute(sw, "data-value")) === String(side === "On"), `${key}: ${side}`);
        const f = await focused(page);
        assert.deepEqual([key, f.within, f.text, f.checked], [key, testid, side, "true"]);
        const tabStops = await page.$$eval(`${sw} [role="radio"]`, (els) => els.map((el) => el.tabIndex));
        assert.deepEqual(tabStops, side === "On" ? [-1, 0] : [0, -1], `${key}: the one Tab stop is the current side`);
      }
      assert.deepEqual(await sides(), expected);
      // Tab leaves the switch at once: no second stop in it.
      await page.keyboard.press("Tab");
      assert.notEqual((await focused(page)).within, testid);
      await page.close();
    });
  }
});

describe("a hotkey capture left running when a dialog opens", () => {
  // [dialog, answers, its opener, a press of Tab moves the focus from … to …, whether Escape closes it]
  for (const [dialog, answers, opener, tab, escapeCloses] of [
    ["settings-dialog", firstStartAnswers(), '[data-testid="user-menu"] button[aria-label="Settings"]', ["settings-close", "pick-language"], true],
    ["signin-dialog", firstStartAnswers({ start_desktop_auth: { defer: true } }), '[data-testid="user-menu"] button >> nth=0', ["Cancel", "signin-url"], false],
  ]) {
    it(`${dialog} opened with the mouse ends the capture as Cancel does; the dialog gets Tab and Escape`, async () => {
      const { page } = await openMain(env, { answers });
      const card = '[data-testid="hotkey-card"]';
      await page.click(`${card} button:has-text("Change")`);
      await until(() => page.$('[data-testid="hotkey-capturing"]'), "capturing");
      await page.click(opener);
      await until(() => open(page, dialog), "the dialog");
      if (dialog === "signin-dialog") {
        await dispatch(page, "desktop_auth_url", "https://localhost/auth/desktop?port=43123&state=ab");
        await until(() => page.$('[data-testid="signin-url"]'), "the address");
      }
      assert.equal(await page.$('[data-testid="hotkey-capturing"]'), null, "the capture ended");
      assert.ok(await page.$(`${card} button:has-text("Change")`), "Change is back");
      const name = (f) => f.testid ?? f.text;
      assert.equal(name(await focused(page)), tab[0]);
      await page.keyboard.press("Tab");
      assert.equal(name(await focused(page)), tab[1], "Tab moves in the dialog");
      await page.keyboard.press("Escape");
      if (escapeCloses) await until(async () => !(await open(page, dialog)), "closed by the first Escape");
      else {
        await page.waitForTimeout(300);
        assert.equal(await open(page, dialog), true, "Escape leaves it open");
      }
      assert.equal(await page.$('[data-testid="hotkey-capturing"]'), null);
      assert.deepEqual((await calls(page)).filter((c) => c.cmd === "set_hotkey"), [], "no hotkey was set");
      await page.close();
    });
  }
});

describe("the focus after an action", () => {
  it("hotkey: Change gives it to Cancel, a combination to Apply, Apply and Escape back to Change", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers({ set_hotkey: { defer: true } }) });
    const button = (label) => `[data-testid="hotkey-card"] button:has-text("${label}")`;
    await focusOn(page, button("Change"));
    await page.keyboard.press("Enter");
    await until(() => page.$('[data-testid="hotkey-capturing"]'), "capturing");
    assert.equal((await focused(page)).text, "Cancel");
    await page.keyboard.press("Escape");
    await until(async () => !(await page.$('[data-testid="hotkey-capturing"]')), "cancelled");
    assert.equal((await focused(page)).text, "Change");

    await page.keyboard.press("Enter");
    await page.keyboard.press("Control+Alt+KeyK");
    await until(() => page.$(button("Apply")), "pending");
    assert.equal((await focused(page)).text, "Apply");
    // A refusal keeps the combination and the focus on Apply, also after a while disabled (the page
    // drops the focus of a disabled button at its next frame).
    await page.keyboard.press("Enter");
    await until(() => page.$(`${button("Apply")}:disabled`), "applying");
    await page.waitForTimeout(150);
    await settle(page, "set_hotkey", { error: "Hotkey in use" });
    await page.waitForTimeout(100);
    assert.equal((await focused(page)).text, "Apply");
    await page.keyboard.press("Enter");
    await settle(page, "set_hotkey", { value: null });
    await until(async () => !(await page.$(button("Apply"))), "applied");
    assert.equal((await focused(page)).text, "Change");
    await page.close();
  });

  it("history: after Delete the focus is on the row that took its place, the one before at the end, the same one after a refusal", async () => {
    const answers = signedInAnswers({ delete_history_entry: { defer: true } });
    const { page } = await openMain(env, { answers });
    await navigate(page, "history");
    await until(async () => (await page.$$('[data-testid="history-row"]')).length === 5, "the rows");
    const text = (id) => HISTORY.find((e) => e.id === id).text;
    const del = (id) => `[data-testid="history-row"]:has(p:text-is("${text(id)}")) button[aria-label="Delete"]`;
    const focusedRow = () =>
      page.evaluate(() => document.activeElement?.closest('[data-testid="history-row"]')?.querySelector("p")?.textContent ?? null);

    await focusOn(page, del(4));
    await page.keyboard.press("Enter");
    await settle(page, "delete_history_entry", { error: "disk full" });
    await until(async () => (await page.$eval(del(4), (b) => b.disabled)) === false, "done");
    assert.equal(await focusedRow(), text(4), "the same row after a refusal");

    await page.keyboard.press("Enter");
    await settle(page, "delete_history_entry", { value: null });
    await until(async () => (await page.$$('[data-testid="history-row"]')).length === 4, "deleted");
    assert.equal(await focusedRow(), text(3), "the next row");
    assert.equal((await focused(page)).label, "Delete");
    // The delete button that has the focus shows.
    await until(async () => (await page.$eval(del(3), (b) => getComputedStyle(b).opacity)) === "1", "the button shown");

    await focusOn(page, del(1));
    await page.keyboard.press("Enter");
    await settle(page, "delete_history_entry", { value: null });
    await until(async () => (await page.$$('[data-testid="history-row"]')).length === 3, "the last deleted");
    assert.equal(await focusedRow(), text(2), "the row before");
    await page.close();
  });

  it("history: deleting the only entry leaves the focus on the page", async () => {
    const { page } = await openMain(env, { answers: signedInAnswers({ get_history: { value: [{ id: 1, text: "one", durationSecs: 1, createdAt: 1 }] } }) });
    await navigate(page, "history");
    await focusOn(page, '[data-testid="history-row"] button[aria-label="Delete"]');
    await page.keyboard.press("Enter");
    await until(() => page.$('[data-testid="history-page"] .rounded-full'), "the empty view");
    assert.equal((await focused(page)).testid, "history-page");
    await page.close();
  });

  it("vocabulary: after Add the focus is in the input; after Remove on the next row, the one before, then the input", async () => {
    const { page } = await openMain(env, {
      answers: signedInAnswers({ get_settings: { value: { ...SETTINGS, user_name: "Ada", prompt_words: ["alpha", "beta"] } } }),
    });
    await navigate(page, "vocabulary");
    await until(async () => (await page.$$('[data-testid="vocab-row"]')).length === 2, "the words");
    await page.fill('[data-testid="vocab-input"]', "gamma");
    await focusOn(page, '[data-testid="vocab-add"]');
    await page.keyboard.press("Enter");
    await until(async () => (await page.$$('[data-testid="vocab-row"]')).length === 3, "added");
    assert.equal((await focused(page)).testid, "vocab-input");

    for (const [word, next] of [
      ["alpha", "Remove beta"],
      ["gamma", "Remove beta"],
      ["beta", "vocab-input"],
    ]) {
      await focusOn(page, `button[aria-label="Remove ${word}"]`);
      await page.keyboard.press("Enter");
      await until(async () => !(await page.$(`[data-word="${word}"]`)), `${word} removed`);
      const f = await focused(page);
      assert.equal(f.label ?? f.testid, next, word);
    }
    await page.close();
  });

  it("vocabulary: after the 100th word the input is disabled and the focus goes to the search", async () => {
    const { page } = await openMain(env, {
      answers: signedInAnswers({ get_settings: { value: { ...SETTINGS, user_name: "Ada", prompt_words: Array.from({ length: 99 }, (_, i) => `w${i}`) } } }),
    });
    await navigate(page, "vocabulary");
    await until(async () => (await page.textContent('[data-testid="word-counter"]')) === "99/100", "99 words");
    await page.fill('[data-testid="vocab-input"]', "hundredth");
    await page.press('[data-testid="vocab-input"]', "Enter");
    await until(async () => (await page.textContent('[data-testid="word-counter"]')) === "100/100", "full");
    assert.equal((await focused(page)).testid, "vocab-search");
    await page.close();
  });
});

describe("the search fields' clear button", () => {
  for (const [pageId, selector] of [
    ["history", '[data-testid="history-search"]'],
    ["vocabulary", '[data-testid="vocab-search"]'],
  ]) {
    for (const how of ["Enter", "Space", "click"]) {
      it(`${pageId}: after the clear (${how}) the focus is in the emptied search field`, async () => {
        const { page } = await openMain(env, { answers: signedInAnswers() });
        await navigate(page, pageId);
        await page.fill(selector, "zz");
        const clear = 'button[aria-label="Clear search"]';
        if (how === "click") {
          await page.click(clear);
        } else {
          await focusOn(page, clear);
          await page.keyboard.press(how);
        }
        await until(async () => (await page.$(clear)) === null, "the button gone");
        assert.equal(await page.$eval(selector, (el) => el.value), "");
        assert.equal((await focused(page)).testid, selector.match(/"(.+)"/)[1]);
        await page.close();
      });
    }
  }
});

describe("focus rings of the text fields", () => {
  /** The ring around a field or its frame, as the other controls draw theirs: a 2 px box shadow. */
  const ring = (page, selector) =>
    page.$eval(selector, (input) => {
      for (let el = input; el; el = el.parentElement) {
        const shadow = getComputedStyle(el).boxShadow;
        if (/ 0px 0px 0px 2px/.test(shadow)) return shadow;
      }
      return "none";
    });

  for (const [what, pageId, selector, answers] of [
    ["the history search", "history", '[data-testid="history-search"]', signedInAnswers()],
    ["the vocabulary search", "vocabulary", '[data-testid="vocab-search"]', signedInAnswers()],
    ["the new-word input", "vocabulary", '[data-testid="vocab-input"]', signedInAnswers()],
  ]) {
    it(`${what} shows a ring while it has the focus`, async () => {
      const { page } = await openMain(env, { answers });
      await navigate(page, pageId);
      await until(() => page.$(selector), "the field");
      assert.equal(await ring(page, selector), "none", "no ring before");
      // The ring of the buttons, on a field made for the comparison.
      const buttons = await page.evaluate(() => {
        const probe = document.createElement("input");
        probe.className = "outline-none focus-visible:ring-2 focus-visible:ring-ring/50";
        document.body.append(probe);
        probe.focus();
        const shadow = getComputedStyle(probe).boxShadow;
        probe.remove();
        return shadow.match(/\S+\([^)]*\) 0px 0px 0px 2px/)[0];
      });
      await page.focus(selector);
      assert.ok((await ring(page, selector)).includes(buttons), `${await ring(page, selector)} has ${buttons}`);
      await page.close();
    });
  }
});
