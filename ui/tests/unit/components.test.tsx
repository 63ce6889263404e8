// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Button } from "../../src/components/ui/button";
import { Input } from "../../src/components/ui/input";
import { ChoiceMenu } from "../../src/components/ui/menu";
import { toast, ToastHost, useToastStore } from "../../src/components/ui/toast";
import { reactRoot } from "./react-root";

const { host, render } = reactRoot();
beforeEach(() => {
  window.matchMedia = ((q: string) => ({
    matches: false,
    media: q,
    addEventListener: () => {},
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
});
afterEach(() => {
  useToastStore.setState({ toasts: [] });
  vi.useRealTimers();
});

const click = (el: Element | null) => act(() => (el as HTMLElement).dispatchEvent(new MouseEvent("click", { bubbles: true })));

describe("Button", () => {
  it("is a plain button of the chosen variant and size", () => {
    render(
      <>
        <Button>Apply</Button>
        <Button variant="ghost" size="icon" aria-label="x" />
      </>,
    );
    const [a, b] = host().querySelectorAll("button");
    expect(a!.type).toBe("button");
    expect(a!.className).toContain("bg-primary");
    expect(a!.className).toContain("text-primary-foreground");
    expect(a!.className).toContain("h-9");
    expect(b!.className).toContain("w-9");
    expect(b!.className).not.toContain("bg-primary");
  });

  it("takes no click while disabled", () => {
    const onClick = vi.fn();
    render(
      <Button disabled onClick={onClick}>
        x
      </Button>,
    );
    const b = host().querySelector("button")!;
    expect(b.className).toContain("disabled:opacity-50");
    expect(b.className).toContain("disabled:pointer-events-none");
    click(b);
    expect(onClick).not.toHaveBeenCalled();
  });
});

describe("Input", () => {
  it("is a one-line text field in the default or ghost look", () => {
    render(
      <>
        <Input placeholder="a" />
        <Input variant="ghost" placeholder="b" />
      </>,
    );
    const [a, b] = host().querySelectorAll("input");
    expect(a!.type).toBe("text");
    expect(a!.className).toContain("border-input");
    expect(b!.className).toContain("border-0");
  });
});

describe("ChoiceMenu", () => {
  const choices = [
    { value: null, label: "No translation" },
    { value: "en", label: "Translate to English" },
    { value: "zh", label: "Translate to Chinese", description: "中文" },
  ];

  function renderMenu(value: string | null, onChoose = vi.fn()) {
    render(
      <ChoiceMenu<string | null>
        choices={choices}
        value={value}
        onChoose={onChoose}
        align="end"
        width={200}
        trigger={(p) => (
          <button type="button" data-testid="trigger" {...p}>
            open
          </button>
        )}
      />,
    );
    return onChoose;
  }

  it("opens under its trigger with a check mark on the current choice only", () => {
    renderMenu("en");
    expect(host().querySelector("[role=menu]")).toBeNull();
    click(host().querySelector("[data-testid=trigger]"));
    const menu = host().querySelector("[role=menu]") as HTMLElement;
    expect(menu.className).toContain("flat-card");
    expect(menu.className).toContain("top-full");
    expect(menu.style.width).toBe("200px");
    const items = [...host().querySelectorAll("[role=menuitemradio]")];
    expect(items.map((i) => i.getAttribute("aria-checked"))).toEqual(["false", "true", "false"]);
    expect(items.map((i) => i.querySelector("svg") !== null)).toEqual([false, true, false]);
    expect(items[2]!.textContent).toBe("Translate to Chinese中文");
  });

  it("reports the choice, the current one and null included, and closes", () => {
    const onChoose = renderMenu(null);
    click(host().querySelector("[data-testid=trigger]"));
    expect(host().querySelectorAll("[role=menuitemradio]")[0]!.getAttribute("aria-checked")).toBe("true");
    click(host().querySelectorAll("[role=menuitemradio]")[0]!);
    expect(onChoose).toHaveBeenCalledWith(null);
    expect(host().querySelector("[role=menu]")).toBeNull();
    click(host().querySelector("[data-testid=trigger]"));
    click(host().querySelectorAll("[role=menuitemradio]")[2]!);
    expect(onChoose).toHaveBeenLastCalledWith("zh");
  });

  it("as a portal, lies over the document beside its trigger and flips up without room below", () => {
    const onChoose = vi.fn();
    render(
      <ChoiceMenu<string | null>
        portal
        choices={choices}
        value="en"
        onChoose={onChoose}
        trigger={(p) => (
          <button type="button" data-testid="trigger" {...p}>
            open
          </button>
        )}
      />,
    );
    const trigger = host().querySelector("[data-testid=trigger]") as HTMLElement;
    const wrapper = trigger.parentElement as HTMLElement;
    // jsdom lays nothing out: give the trigger a box near the bottom of a 600 px window.
    wrapper.getBoundingClientRect = () => ({ left: 40, right: 240, top: 560, bottom: 590, width: 200, height: 30, x: 40, y: 560, toJSON: () => ({}) });
    Object.defineProperty(window, "innerHeight", { value: 600, configurable: true });
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", { get: () => 100, configurable: true });
    click(trigger);
    const menu = document.body.querySelector("[role=menu]") as HTMLElement;
    expect(host().contains(menu)).toBe(false);
    expect(menu.style.position).toBe("fixed");
    expect(menu.style.top).toBe("456px");
    expect(menu.style.left).toBe("40px");
    expect(menu.style.minWidth).toBe("200px");
    // A press inside the menu is not outside it.
    act(() => menu.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true })));
    click(document.body.querySelectorAll("[role=menuitemradio]")[2]!);
    expect(onChoose).toHaveBeenCalledWith("zh");
    expect(document.body.querySelector("[role=menu]")).toBeNull();
    delete (HTMLElement.prototype as { offsetHeight?: number }).offsetHeight;
  });

  it("as a portal, stays inside the window: as high as the room on the larger side, scrolling, no wider than the room", () => {
    const many = Array.from({ length: 20 }, (_, i) => ({ value: String(i), label: `Input ${i}` }));
    render(
      <ChoiceMenu<string>
        portal
        choices={many}
        value="3"
        onChoose={() => {}}
        trigger={(p) => (
          <button type="button" data-testid="trigger" {...p}>
            open
          </button>
        )}
      />,
    );
    const trigger = host().querySelector("[data-testid=trigger]") as HTMLElement;
    // A trigger near the right edge of an 880 x 400 window, with more room above it than below.
    (trigger.parentElement as HTMLElement).getBoundingClientRect = () => ({ left: 600, right: 800, top: 300, bottom: 330, width: 200, height: 30, x: 600, y: 300, toJSON: () => ({}) });
    Object.defineProperty(window, "innerHeight", { value: 400, configurable: true });
    Object.defineProperty(window, "innerWidth", { value: 880, configurable: true });
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", { get: () => 700, configurable: true });
    click(trigger);
    const menu = document.body.querySelector("[role=menu]") as HTMLElement;
    expect([menu.style.top, menu.style.maxHeight]).toEqual(["8px", "288px"]);
    expect([menu.style.left, menu.style.maxWidth, menu.style.minWidth]).toEqual(["600px", "272px", "200px"]);
    expect(menu.className).toContain("overflow-y-auto");
    // The current choice has the focus.
    expect(document.activeElement?.textContent).toBe("Input 3");
    delete (HTMLElement.prototype as { offsetHeight?: number }).offsetHeight;
  });

  it("shows no check mark for a value that matches no choice", () => {
    renderMenu("fr");
    click(host().querySelector("[data-testid=trigger]"));
    expect([...host().querySelectorAll("[aria-checked=true]")]).toHaveLength(0);
  });

  it("closes on Escape and on a press outside", () => {
    renderMenu("en");
    click(host().querySelector("[data-testid=trigger]"));
    act(() => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(host().querySelector("[role=menu]")).toBeNull();
    click(host().querySelector("[data-testid=trigger]"));
    act(() => document.body.dispatchEvent(new Event("pointerdown", { bubbles: true })));
    expect(host().querySelector("[role=menu]")).toBeNull();
  });
});

describe("toasts", () => {
  it("show their text as text, one per call, each with a close button", () => {
    render(<ToastHost theme="light" />);
    act(() => {
      toast.error("<b>Transcription failed: x</b>");
      toast.success("✓ Hotkey saved");
      toast.warning("No credits");
      toast("Copied");
    });
    const items = [...host().querySelectorAll(".qm-toast")];
    expect(items.map((i) => i.getAttribute("data-kind"))).toEqual(["error", "success", "warning", "plain"]);
    expect(items[0]!.textContent).toBe("<b>Transcription failed: x</b>");
    expect(host().querySelector("b")).toBeNull();
    click(items[1]!.querySelector("button[aria-label=Close]"));
    expect(host().querySelectorAll(".qm-toast")).toHaveLength(3);
  });

  it("go away by themselves", () => {
    vi.useFakeTimers();
    render(<ToastHost theme="system" />);
    act(() => {
      toast("Copied");
    });
    expect(host().querySelectorAll(".qm-toast")).toHaveLength(1);
    act(() => vi.advanceTimersByTime(10_000));
    expect(host().querySelectorAll(".qm-toast")).toHaveLength(0);
  });

  it("sit at the bottom centre in the theme given", () => {
    render(<ToastHost theme="dark" />);
    const area = host().firstElementChild as HTMLElement;
    expect(area.className).toContain("bottom-4");
    expect(area.className).toContain("items-center");
    expect(area.className).toContain("gap-2");
    expect(area.classList.contains("dark")).toBe(true);
    render(<ToastHost theme="light" />);
    expect((host().firstElementChild as HTMLElement).classList.contains("dark")).toBe(false);
  });
});
