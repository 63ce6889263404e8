// Derives the service's origin and the web host named to users from the build's QM_API_BASE.

export const DEFAULT_API_BASE = "https://api.quillmoran.dev";

/** The origin and the web host (the host without a leading "api." label). */
export function serviceHosts(apiBase?: string, hostOverride?: string): { origin: string; webHost: string } {
  const base = apiBase && apiBase.trim() !== "" ? apiBase.trim() : DEFAULT_API_BASE;
  const url = new URL(base);
  const host = hostOverride && hostOverride.trim() !== "" ? hostOverride.trim() : url.hostname;
  return { origin: url.origin, webHost: host.replace(/^api\./i, "") };
}
