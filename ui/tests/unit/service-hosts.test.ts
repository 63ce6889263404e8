import { describe, expect, it } from "vitest";
import { serviceHosts } from "../../src/lib/service-hosts.mjs";

describe("serviceHosts", () => {
  it.each([
    [undefined, undefined, "https://api.quillmoran.dev", "quillmoran.dev"],
    ["", undefined, "https://api.quillmoran.dev", "quillmoran.dev"],
    ["https://api.quillmoran.dev", undefined, "https://api.quillmoran.dev", "quillmoran.dev"],
    ["https://localhost", undefined, "https://localhost", "localhost"],
    ["https://localhost:8443", undefined, "https://localhost:8443", "localhost"],
    ["https://speech.example.org", undefined, "https://speech.example.org", "speech.example.org"],
    ["https://api.quillmoran.dev", "quillmoran.app", "https://api.quillmoran.dev", "quillmoran.app"],
  ])("%s / %s", (base, override, origin, webHost) => {
    expect(serviceHosts(base, override)).toEqual({ origin, webHost });
  });
});
