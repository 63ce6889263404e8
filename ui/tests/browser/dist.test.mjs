// The built pages: everything they load is a file of the build, named relative to the page.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, it } from "node:test";
import { serviceHosts } from "../../src/lib/service-hosts.mjs";
import { DIST } from "./harness.mjs";

const read = (rel) => readFileSync(join(DIST, rel), "utf8");
const assets = readdirSync(join(DIST, "assets"));

describe("built pages", () => {
  for (const page of ["index.html", "recording.html"]) {
    it(`${page} loads only relative files of the build and has no inline script`, () => {
      const html = read(page);
      const refs = [...html.matchAll(/\s(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
      assert.ok(refs.length >= 3, page);
      for (const ref of refs) {
        assert.match(ref, /^\.\/assets\//, ref);
        assert.ok(existsSync(join(DIST, ref)), ref);
      }
      for (const tag of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
        assert.match(tag[1], /\bsrc="/, "every script is a file");
        assert.equal(tag[2].trim(), "", "no inline script");
      }
      assert.doesNotMatch(html, /\son[a-z]+="/i, "no inline handler");
    });
  }

  it("the overlay's only inline style carries the style-nonce placeholder", () => {
    const html = read("recording.html");
    const styles = [...html.matchAll(/<style\b([^>]*)>/g)];
    assert.equal(styles.length, 1);
    assert.match(styles[0][1], /nonce="__QM_STYLE_NONCE__"/);
    assert.doesNotMatch(read("index.html"), /<style\b/);
  });

  it("has three scripts (two pages and the shared chunk) and one style sheet", () => {
    const js = assets.filter((f) => f.endsWith(".js")).map((f) => f.replace(/-[\w-]{8}\.js$/, ""));
    assert.deepEqual(js.sort(), ["main", "recording", "window"]);
    assert.equal(assets.filter((f) => f.endsWith(".css")).length, 1);
  });

  it("the style sheet's fonts are files of the build, never fetched from elsewhere", () => {
    const css = assets.filter((f) => f.endsWith(".css")).map((f) => read(join("assets", f))).join("\n");
    const urls = [...css.matchAll(/url\(\s*["']?([^"')]+)["']?\s*\)/g)].map((m) => m[1]);
    assert.ok(urls.length > 100, `${urls.length} font files`);
    for (const u of urls) {
      assert.doesNotMatch(u, /^(?:[a-z]+:|\/\/)/i, u);
      assert.ok(existsSync(resolve(join(DIST, "assets"), u)), u);
    }
    for (const family of ["Geist Variable", "JetBrains Mono Variable", "Noto Sans SC"]) {
      assert.ok(css.includes(`font-family:${family}`) || css.includes(`font-family:"${family}"`), family);
    }
    assert.doesNotMatch(css, /@import/);
  });

  it("the scripts name no address to load from", () => {
    for (const f of assets.filter((a) => a.endsWith(".js"))) {
      const js = read(join("assets", f));
      // XML namespace names and the framework's error-page link are identifiers, not loads; the
      // service's origin is opened in the user's browser by the account menu's plan item.
      const { origin } = serviceHosts(process.env.QM_API_BASE, process.env.QM_SERVICE_HOST);
      const urls = [...js.matchAll(/https?:\/\/[^\s"'`)]+/g)]
        .map((m) => m[0])
        .filter((u) => !u.startsWith("http://www.w3.org/") && !u.startsWith("https://react.dev/errors/"))
        .filter((u) => u !== origin);
      assert.deepEqual(urls, [], f);
      assert.doesNotMatch(js, /\beval\(/, f);
    }
  });
});
