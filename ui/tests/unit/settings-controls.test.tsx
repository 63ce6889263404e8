// @vitest-environment jsdom
import { act, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { SegmentedSwitch, SelectButton, SettingsRow } from "../../src/main/settings/controls";
import { reactRoot } from "./react-root";

const { host, render } = reactRoot();
/** The texts of the elements an ARIA id list names, joined as a screen reader joins them. */
const named = (el: Element, attribute: string) =>
  (el.getAttribute(attribute) ?? "")
    .split(" ")
    .filter((id) => id !== "")
    .map((id) => document.getElementById(id)?.textContent)
    .join(" ");

describe("SettingsRow", () => {
  it("names its picker by the label and the choice shown, and describes it by the description", () => {
    render(
      <SettingsRow label="Keep history" description="Older entries are deleted automatically">
        <SelectButton value="7d" onChoose={() => {}} choices={[{ value: "7d", label: "1 week" }]} testId="pick" />
      </SettingsRow>,
    );
    const button = host().querySelector("[data-testid=pick]")!;
    expect(named(button, "aria-labelledby")).toBe("Keep history 1 week");
    expect(named(button, "aria-describedby")).toBe("Older entries are deleted automatically");
  });

  it("names its switch by the label; without a description it describes nothing", () => {
    render(
      <>
        <SettingsRow label="Start at login">
          <SegmentedSwitch value={false} onChange={() => {}} testId="switch" />
        </SettingsRow>
        <SettingsRow label="Theme" description="">
          <SelectButton value="dark" onChoose={() => {}} choices={[{ value: "dark", label: "Dark" }]} testId="pick" />
        </SettingsRow>
      </>,
    );
    const group = host().querySelector("[data-testid=switch]")!;
    expect(group.getAttribute("role")).toBe("radiogroup");
    expect(named(group, "aria-labelledby")).toBe("Start at login");
    expect(group.hasAttribute("aria-describedby")).toBe(false);
    const button = host().querySelector("[data-testid=pick]")!;
    expect(named(button, "aria-labelledby")).toBe("Theme Dark");
    expect(button.hasAttribute("aria-describedby")).toBe(false);
  });

  it("gives each row its own ids", () => {
    render(
      <>
        <SettingsRow label="A">
          <SegmentedSwitch value={false} onChange={() => {}} testId="a" />
        </SettingsRow>
        <SettingsRow label="B">
          <SegmentedSwitch value={false} onChange={() => {}} testId="b" />
        </SettingsRow>
      </>,
    );
    expect(named(host().querySelector("[data-testid=a]")!, "aria-labelledby")).toBe("A");
    expect(named(host().querySelector("[data-testid=b]")!, "aria-labelledby")).toBe("B");
  });
});

describe("SegmentedSwitch from the keyboard", () => {
  /** A switch that takes every reported side at once; onChange sees each report. */
  function Live({ start, onChange }: { start: boolean; onChange: (v: boolean) => void }) {
    const [value, setValue] = useState(start);
    return (
      <SegmentedSwitch
        value={value}
        onChange={(v) => {
          onChange(v);
          setValue(v);
        }}
      />
    );
  }
  const radios = () => [...host().querySelectorAll<HTMLButtonElement>("[role=radio]")];
  const press = (key: string, mods: KeyboardEventInit = {}) =>
    act(() => {
      (document.activeElement as HTMLElement).dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...mods }));
    });

  it.each([
    [false, [0, -1]],
    [true, [-1, 0]],
  ])("with the value %s, only the current side is a Tab stop", (value, tabIndexes) => {
    render(<SegmentedSwitch value={value} onChange={() => {}} />);
    expect(radios().map((r) => r.tabIndex)).toEqual(tabIndexes);
    expect(radios().map((r) => r.getAttribute("aria-checked"))).toEqual(tabIndexes.map((i) => String(i === 0)));
  });

  // [value at the start, key, the side reported and focused]
  it.each<[boolean, string, boolean]>([
    [false, "ArrowRight", true],
    [false, "ArrowDown", true],
    [false, "ArrowLeft", true],
    [false, "ArrowUp", true],
    [true, "ArrowRight", false],
    [true, "ArrowDown", false],
    [true, "ArrowLeft", false],
    [true, "ArrowUp", false],
  ])("from %s, %s moves to and reports %s (round the ends)", (start, key, side) => {
    const onChange = vi.fn();
    render(<Live start={start} onChange={onChange} />);
    radios()[Number(start)]!.focus();
    press(key);
    expect(onChange.mock.calls).toEqual([[side]]);
    expect(document.activeElement).toBe(radios()[Number(side)]);
    expect(radios()[Number(side)]!.tabIndex).toBe(0);
  });

  it("moves from the side that has the focus while the last report is unanswered", () => {
    const onChange = vi.fn();
    render(<SegmentedSwitch value={false} onChange={onChange} />);
    radios()[0]!.focus();
    press("ArrowRight");
    press("ArrowRight");
    expect(onChange.mock.calls).toEqual([[true], [false]]);
    expect(document.activeElement).toBe(radios()[0]);
  });
});
