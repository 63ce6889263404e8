// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { dispatch, errorText, invoke, listen } from "../../src/lib/bridge";

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  it("posts {cmd, args} and resolves with the answer", async () => {
    const postMessage = vi.fn(() => Promise.resolve({ hotkey: "Ctrl+Shift+KeyV" }));
    window.webkit = { messageHandlers: { qm: { postMessage } } };
    await expect(invoke("get_settings")).resolves.toEqual({ hotkey: "Ctrl+Shift+KeyV" });
    await invoke("plugin:window|set_shadow", { value: false });
    expect(postMessage.mock.calls).toEqual([
      [{ cmd: "get_settings", args: {} }],
      [{ cmd: "plugin:window|set_shadow", args: { value: false } }],
    ]);
  });

  it("rejects with the error text, whether the web view gives a text or an Error", async () => {
    window.webkit = { messageHandlers: { qm: { postMessage: () => Promise.reject(new Error("Invalid engine: x")) } } };
    await expect(invoke("set_stt_engine", { engine: "x" })).rejects.toBe("Invalid engine: x");
    window.webkit = { messageHandlers: { qm: { postMessage: () => Promise.reject("cancelled") } } };
    await expect(invoke("start_desktop_auth")).rejects.toBe("cancelled");
  });

  it("rejects when there is no bridge", async () => {
    await expect(invoke("get_usage")).rejects.toBeTypeOf("string");
  });
});

describe("events", () => {
  it("are installed as window.__QM__.dispatch and nothing else", () => {
    expect(typeof window.__QM__?.dispatch).toBe("function");
    expect(Object.keys(window.__QM__!)).toEqual(["dispatch"]);
  });

  it("reach every listener of the event with the payload; null for none", () => {
    const a = vi.fn();
    const b = vi.fn();
    const other = vi.fn();
    const unA = listen("state_changed", a);
    const unB = listen("state_changed", b);
    const unO = listen("ws_status", other);
    window.__QM__!.dispatch("state_changed", "recording");
    dispatch("state_changed", undefined);
    expect(a.mock.calls).toEqual([["recording"], [null]]);
    expect(b).toHaveBeenCalledTimes(2);
    expect(other).not.toHaveBeenCalled();
    unA();
    unB();
    unO();
  });

  it("stop after unlisten, also for the same function subscribed twice", () => {
    const fn = vi.fn();
    const un1 = listen("x", fn);
    const un2 = listen("x", fn);
    dispatch("x", 1);
    expect(fn).toHaveBeenCalledTimes(2);
    un1();
    dispatch("x", 2);
    expect(fn).toHaveBeenCalledTimes(3);
    un2();
    un2();
    dispatch("x", 3);
    expect(fn).toHaveBeenCalledTimes(3);
  });

  it("go on to the other listeners when one throws", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    const un1 = listen("e", () => {
      throw new Error("boom");
    });
    const un2 = listen("e", after);
    dispatch("e", "p");
    expect(after).toHaveBeenCalledWith("p");
    expect(errors).toHaveBeenCalled();
    un1();
    un2();
    errors.mockRestore();
  });

  it("skip a listener removed by an earlier one during the same delivery", () => {
    const second = vi.fn();
    let unSecond = () => {};
    const unFirst = listen("r", () => unSecond());
    unSecond = listen("r", second);
    dispatch("r", null);
    expect(second).not.toHaveBeenCalled();
    unFirst();
  });
});

describe("errorText", () => {
  it("gives the text of any refusal", () => {
    expect(errorText("a")).toBe("a");
    expect(errorText(new Error("b"))).toBe("b");
    expect(errorText({ message: "c" })).toBe("c");
    expect(errorText(42)).toBe("42");
  });
});
