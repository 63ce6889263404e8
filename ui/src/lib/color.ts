export interface Rgb {
  r: number;
  g: number;
  b: number;
}

/** HSL (hue in degrees, saturation and lightness in percent) to 0..255 channels. */
export function hslToRgb(h: number, s: number, l: number): Rgb {
  const sf = s / 100;
  const lf = l / 100;
  const a = sf * Math.min(lf, 1 - lf);
  const channel = (n: number) => {
    const k = (((n + h / 30) % 12) + 12) % 12;
    return Math.round((lf - a * Math.max(Math.min(k - 3, 9 - k, 1), -1)) * 255);
  };
  return { r: channel(0), g: channel(8), b: channel(4) };
}

/** A theme variable's "H S% L%" triple; null when it is not one. */
export function parseHslTriple(value: string): { h: number; s: number; l: number } | null {
  const parts = value.trim().split(/\s+/);
  if (parts.length !== 3) return null;
  const [hs, ss, ls] = parts as [string, string, string];
  const h = Number.parseFloat(hs);
  const s = Number.parseFloat(ss);
  const l = Number.parseFloat(ls);
  if (![h, s, l].every(Number.isFinite)) return null;
  return { h, s, l };
}

// The dark accent, used when the variable cannot be read.
const FALLBACK_PRIMARY: Rgb = { r: 245, g: 163, b: 20 };

/** The accent colour `--primary` of the root element as channels. */
export function primaryColorRgb(root: Element = document.documentElement): Rgb {
  const triple = parseHslTriple(getComputedStyle(root).getPropertyValue("--primary"));
  return triple ? hslToRgb(triple.h, triple.s, triple.l) : FALLBACK_PRIMARY;
}
