export declare const DEFAULT_API_BASE: string;

/** The origin and the web host (the origin's host, as it is). */
export declare function serviceHosts(apiBase?: string): { origin: string; webHost: string };
