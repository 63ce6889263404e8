/// <reference types="vite/client" />

// Set at build time from the native build's service origin.
declare const __QM_SERVICE_ORIGIN__: string;
declare const __QM_SERVICE_WEB_HOST__: string;
