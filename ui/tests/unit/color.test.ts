// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { hslToRgb, parseHslTriple, primaryColorRgb } from "../../src/lib/color";

describe("HSL to RGB", () => {
  it("gives the dark accent 245, 163, 20", () => {
    expect(hslToRgb(38, 92, 52)).toEqual({ r: 245, g: 163, b: 20 });
  });
  it("gives the light accent", () => {
    expect(hslToRgb(38, 80, 35)).toEqual({ r: 161, g: 108, b: 18 });
  });
  it.each([
    [0, 100, 50, { r: 255, g: 0, b: 0 }],
    [120, 100, 50, { r: 0, g: 255, b: 0 }],
    [240, 100, 50, { r: 0, g: 0, b: 255 }],
    [0, 0, 100, { r: 255, g: 255, b: 255 }],
    [0, 0, 0, { r: 0, g: 0, b: 0 }],
    [360, 100, 50, { r: 255, g: 0, b: 0 }],
  ])("hsl(%i %i%% %i%%)", (h, s, l, rgb) => expect(hslToRgb(h, s, l)).toEqual(rgb));
});

describe("primaryColorRgb", () => {
  it("reads --primary of the root element", () => {
    document.documentElement.style.setProperty("--primary", " 38 92% 52%");
    expect(primaryColorRgb()).toEqual({ r: 245, g: 163, b: 20 });
    document.documentElement.style.setProperty("--primary", "0 100% 50%");
    expect(primaryColorRgb()).toEqual({ r: 255, g: 0, b: 0 });
  });
  it("parses the triple with any white space", () => {
    expect(parseHslTriple("  38\t92%  52% ")).toEqual({ h: 38, s: 92, l: 52 });
    expect(parseHslTriple("38 92%")).toBeNull();
    expect(parseHslTriple("")).toBeNull();
  });
});
