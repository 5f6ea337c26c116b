// Product settings shown by the page.
export const WEB_DOMAIN = "pelvane.app";
export const EMAIL_PLACEHOLDER = "you@company.com";
export const VERSION = "0.1.0";
