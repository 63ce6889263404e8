import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(import.meta.dirname, "../../src");
function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : [p];
  });
}

describe("interface sources", () => {
  const sources = files(SRC).filter((f) => /\.(ts|tsx)$/.test(f));

  it("never insert markup from a text", () => {
    for (const f of sources) {
      const text = readFileSync(f, "utf8");
      expect(text, f).not.toMatch(/dangerouslySetInnerHTML|\.innerHTML|\.outerHTML|insertAdjacentHTML|document\.write/);
    }
  });

  it("never evaluate code from a text", () => {
    for (const f of sources) {
      const text = readFileSync(f, "utf8");
      expect(text, f).not.toMatch(/\beval\(|new Function\(|setTimeout\(\s*["'`]/);
    }
  });

  it("put nothing on window but the event entry point", () => {
    for (const f of sources) {
      const text = readFileSync(f, "utf8");
      const assigned = [...text.matchAll(/window\.(\w+)\s*=[^=]/g)].map((m) => m[1]);
      expect(assigned, f).toEqual([]);
    }
  });
});
