// The screens of the page as fixture states: what the launcher answers, which
// page the player opens and which events arrive. The browser tests take a
// screenshot of each.

import type { BridgeScript } from './fake-bridge';
import { fresh_install, progress, signed_in_script, status, update, view } from './fixtures';

export interface Scene {
  name: string;
  script: BridgeScript;
  page?: 'news' | 'settings';
  events?: [string, unknown][];
}

const manual_update = { settings: view({}, { auto_update: false }).settings };

function with_commands(script: BridgeScript, commands: BridgeScript['commands']): BridgeScript {
  return { ...script, commands: { ...script.commands, ...commands } };
}

export const scenes: Scene[] = [
  { name: 'signin', script: signed_in_script({ signedIn: false }) },
  { name: 'play-ready', script: with_commands(signed_in_script(), { check_update: { ok: update({ needed: false, build: '1.0.0' }) } }) },
  { name: 'play-update', script: signed_in_script(manual_update, update()) },
  {
    name: 'play-first-install-staging',
    script: with_commands(signed_in_script({ ...fresh_install, environment: 'staging' }, update({ installed: null, notes: null })), {
      // No display name, and an address longer than the sidebar is wide.
      server_status: { ok: status({ account: { email: 'wren.of.the.eastern.marshes@field-research.example.com', displayName: null } }) },
    }),
  },
  {
    name: 'play-downloading',
    script: signed_in_script(manual_update, update()),
    events: [['install-progress', progress()]],
  },
  {
    name: 'play-offline-error',
    script: with_commands(signed_in_script(), { server_status: { err: "can't reach Thornvale's servers: connection refused" } }),
    events: [['install-error', { cancelled: false, message: 'not enough free space on C:\\ (needs 1.2 GB more)' }]],
  },
  { name: 'news', script: signed_in_script(), page: 'news' },
  { name: 'settings', script: signed_in_script({}, update({ needed: false })), page: 'settings' },
];

