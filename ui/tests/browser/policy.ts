// The content-security policy under which the window program serves the
// page. The hosts must be those of the window program's configuration: the
// media hosts of both environments, the web-font service's style-sheet and
// font hosts, and the shell's bridge origin.

import { createHash } from 'node:crypto';

export const FONT_STYLE_HOST = 'https://fonts.googleapis.com';
export const FONT_FILE_HOST = 'https://fonts.gstatic.com';
export const MEDIA_HOST = 'https://media.thornvale.gg';
export const MEDIA_HOST_STAGING = 'https://media.staging.thornvale.gg';
export const BRIDGE_ORIGIN = 'http://ipc.localhost';

export const BASE_POLICY = [
  "default-src 'self'",
  `img-src 'self' data: ${MEDIA_HOST} ${MEDIA_HOST_STAGING}`,
  `style-src 'self' 'unsafe-inline' ${FONT_STYLE_HOST}`,
  `font-src 'self' ${FONT_FILE_HOST}`,
  `connect-src ipc: ${BRIDGE_ORIGIN}`,
].join('; ');

// The hash source of a script: SHA-256 of its exact bytes, standard base64.
export function script_hash(bytes: Uint8Array): string {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;
}

// The shell adds the script-src directive: 'self' and the page script's hashes.
export function page_policy(script_hashes: string[]): string {
  return `${BASE_POLICY}; script-src 'self' ${script_hashes.join(' ')}`;
}
