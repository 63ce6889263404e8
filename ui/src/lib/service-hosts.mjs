// Derives the service's origin and the web host named to users from the build's QM_API_BASE.
// Plain JavaScript, so that the build configuration and the browser tests share it as it is.

export const DEFAULT_API_BASE = "https://api.quillmoran.dev";

/**
 * The origin and the web host (the host without a leading "api." label).
 * @param {string | undefined} [apiBase]
 * @param {string | undefined} [hostOverride]
 * @returns {{ origin: string; webHost: string }}
 */
export function serviceHosts(apiBase, hostOverride) {
  const base = apiBase && apiBase.trim() !== "" ? apiBase.trim() : DEFAULT_API_BASE;
  const url = new URL(base);
  const host = hostOverride && hostOverride.trim() !== "" ? hostOverride.trim() : url.hostname;
  return { origin: url.origin, webHost: host.replace(/^api\./i, "") };
}
