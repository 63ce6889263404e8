import { describe, expect, it } from "vitest";
import { serviceHosts } from "../../src/lib/service-hosts.mjs";

describe("serviceHosts", () => {
  // The web host is the origin's host as it is: an "api." label stays.
  it.each([
    [undefined, "https://api.quillmoran.dev", "api.quillmoran.dev"],
    ["", "https://api.quillmoran.dev", "api.quillmoran.dev"],
    ["https://api.quillmoran.dev", "https://api.quillmoran.dev", "api.quillmoran.dev"],
    ["https://localhost", "https://localhost", "localhost"],
    ["https://localhost:8443", "https://localhost:8443", "localhost"],
    ["https://speech.example.org", "https://speech.example.org", "speech.example.org"],
    ["https://api.example.org:9443", "https://api.example.org:9443", "api.example.org"],
  ])("%s", (base, origin, webHost) => {
    expect(serviceHosts(base)).toEqual({ origin, webHost });
  });
});
