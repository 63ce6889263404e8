// The service the program talks to, fixed at build time.
export const SERVICE_ORIGIN: string = __QM_SERVICE_ORIGIN__;
export const SERVICE_WEB_HOST: string = __QM_SERVICE_WEB_HOST__;
