import { describe, expect, it } from "vitest";
import { formatTimer } from "../../src/lib/format";

describe("formatTimer", () => {
  it.each([
    [0, "0:00"],
    [7, "0:07"],
    [59, "0:59"],
    [60, "1:00"],
    [65, "1:05"],
    [599, "9:59"],
    [4503, "75:03"],
  ])("%i s is %s", (s, text) => expect(formatTimer(s)).toBe(text));
});
