// Derives the service's origin and the web host named to users from the build's QM_API_BASE.
// Plain JavaScript, so that the build configuration and the browser tests share it as it is.

export const DEFAULT_API_BASE = "https://api.quillmoran.dev";

/**
 * The origin and the web host (the origin's host, as it is).
 * @param {string | undefined} [apiBase]
 * @returns {{ origin: string; webHost: string }}
 */
export function serviceHosts(apiBase) {
  const base = apiBase && apiBase.trim() !== "" ? apiBase.trim() : DEFAULT_API_BASE;
  const url = new URL(base);
  return { origin: url.origin, webHost: url.hostname };
}
