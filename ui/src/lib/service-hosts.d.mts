export declare const DEFAULT_API_BASE: string;

/** The origin and the web host (the host without a leading "api." label). */
export declare function serviceHosts(apiBase?: string, hostOverride?: string): { origin: string; webHost: string };
