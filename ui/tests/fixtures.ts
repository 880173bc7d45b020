// Launcher states as the window program reports them, for the page's unit
// tests, browser tests and benchmark.

import type { BridgeScript } from './fake-bridge';
import type { InstallProgress, NewsPost, Status, UpdateCheck, View } from '../src/types';

export function view(over: Partial<View> = {}, settings: Partial<View['settings']> = {}): View {
  return {
    environment: 'production',
    version: '0.1.0',
    signedIn: true,
    settings: {
      environment: over.environment ?? 'production',
      channel: 'release',
      install_dir: null,
      bandwidth_limit: 0,
      auto_update: true,
      installed_build: '1.0.0',
      installed_channel: 'release',
      launch_after_update: false,
      ...settings,
    },
    installDir: 'C:\\Users\\Wren\\AppData\\Local\\Thornvale\\Game',
    installedBuild: '1.0.0',
    gameInstalled: true,
    freeBytes: 412_500_000_000,
    busy: false,
    ...over,
  };
}

export const fresh_install: Partial<View> = { installedBuild: null, gameInstalled: false };

export function status(over: Partial<Status> = {}): Status {
  return {
    account: { id: 'acc-7', email: 'wren@example.com', displayName: 'Wren', verified: true },
    channels: ['release', 'test'],
    ...over,
  };
}

export function update(over: Partial<UpdateCheck> = {}): UpdateCheck {
  return {
    channel: 'release',
    build: '1.0.1',
    installed: '1.0.0',
    needed: true,
    total_bytes: 305_100_120,
    notes: 'The marsh at the valley floor is open.\nFireflies gather where the reeds are tallest.',
    ...over,
  };
}

export const no_update: UpdateCheck = update({ build: '1.0.0', needed: false, notes: null });

export function progress(over: Partial<InstallProgress> = {}): InstallProgress {
  return {
    phase: 'downloading',
    build: '1.0.1',
    done_bytes: 121_700_000,
    total_bytes: 305_100_120,
    files_done: 3,
    files_total: 9,
    bytes_per_second: 29_600_000,
    downloaded_bytes: 30_330_789,
    message: null,
    ...over,
  };
}

export const news_posts: NewsPost[] = [
  {
    id: 'n3',
    slug: 'marsh-opens',
    title: 'The marsh opens at dusk',
    summary: 'A new area on the valley floor, and the creatures that live there.',
    publish_at: Date.UTC(2025, 5, 12),
  },
  {
    id: 'n2',
    slug: 'field-notes',
    title: 'Field notes, week 23',
    summary: 'What the team learned from your first thousand sightings.',
    publish_at: Date.UTC(2025, 5, 5),
  },
  { id: 'n1', slug: 'test-channel', title: 'The test channel is open', summary: null, publish_at: Date.UTC(2025, 4, 28) },
];

// Server texts with markup in them: they must show as written.
export const hostile = {
  name: '<b>Wren</b> & "co"',
  email: "wren+<i>x</i>@example.com'",
  notes: '<img src=x onerror="window.__pwned=1">Notes & more',
  build: '1.0.1<script>window.__pwned=1</script>',
  title: '<script>window.__pwned=1</script>Marsh & co',
  summary: '<a href="https://example.com">click</a>',
  slug: '"><img src=x onerror="window.__pwned=1">',
  message: 'disk full <script>window.__pwned=1</script>',
  dir: 'C:\\Games\\<b>Thornvale</b>&"',
};

// A signed-in player on a working server, with the given update state.
export function signed_in_script(over: Partial<View> = {}, check: UpdateCheck = no_update): BridgeScript {
  return {
    commands: {
      get_view: { ok: view(over) },
      server_status: { ok: status() },
      check_update: { ok: check },
      news: { ok: news_posts },
      self_update: { ok: null },
      start_install: { ok: null },
      pause_install: { ok: null },
      cancel_install: { ok: null },
      launch: { ok: null },
      open_site: { ok: null },
    },
  };
}
