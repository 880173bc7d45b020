// The markup of every screen, drawn from the page state alone. Every value
// from the server, the settings or the player goes through escape_html.
//
// A screen is written as parts: fixed markup, and regions whose content
// depends on the state. `draw` (render.ts) writes a region again only when
// its markup changed, so the fixed parts, the motes among them, stay in the
// document while the player stays on the screen.

import { escape_html as esc, format_date, format_size, limit_to_field, phase_label } from './format';
import { mote_field } from './motes';
import type { Part } from './render';
import type { NewsPost, UiState, View } from './types';

const LOGO_MARK =
  '<svg viewBox="0 0 32 32" aria-hidden="true" fill="none" stroke="currentColor">' +
  '<circle cx="16" cy="16" r="15" stroke-opacity=".35"/>' +
  '<path d="M7 21c3-1 5-6 9-6s6 5 9 6" stroke-width="1.6" stroke-linecap="round"/>' +
  '<path d="M11 13c1.5-3 3-4.5 5-4.5S19.5 10 21 13" stroke-width="1.6" stroke-linecap="round"/>' +
  '<circle cx="16" cy="19" r="1.8" fill="#62e0c0" stroke="none"/></svg>';

const LOGO = `<div class="logo">${LOGO_MARK}Thornvale</div>`;

const disabled = (off: boolean): string => (off ? ' disabled' : '');

// An element whose content is a region: the content goes between its tags.
function region(tag: string, attributes: string, key: string, html: string): Part[] {
  return [`<${tag}${attributes && ` ${attributes}`} data-region="${key}">`, { region: key, html }, `</${tag}>`];
}

export function screen_parts(s: UiState): Part[] {
  return s.view && !s.view.signedIn && !s.offline ? [signin_screen()] : main_shell(s, s.view);
}

function signin_screen(): string {
  return (
    '<main class="center">' +
    `<div class="hero">${mote_field()}</div>` +
    '<div class="signin">' +
    LOGO +
    '<h1>Welcome back to the valley</h1>' +
    '<p class="muted">Sign in with your Thornvale account. Your browser opens; approve the launcher there and come back.</p>' +
    '<div class="play-row"><button class="btn primary big" id="signin">Sign in</button></div>' +
    '<p class="small muted" style="margin-top:18px">New here? <a href="#" id="signup">Make a free account</a></p>' +
    '<p class="small"><a href="#" id="offline">Play offline</a></p>' +
    '<p class="small muted" id="signin-msg"></p>' +
    '</div></main>'
  );
}

const NAV: [string, string][] = [
  ['play', 'Play'],
  ['news', 'News'],
  ['settings', 'Settings'],
];

function main_shell(s: UiState, view: View | null): Part[] {
  const account = s.status?.account;
  const name = account?.displayName ?? account?.email ?? 'Offline';
  const second = s.offline ? 'Playing offline' : account?.email;
  const nav = NAV.map(
    ([key, label]) => `<button class="nav${key === s.page ? ' on' : ''}" data-page="${key}">${label}</button>`,
  ).join('');
  // Before the first view (a reload while an install holds the launcher)
  // nothing is known of the account yet: the user block stays empty rather
  // than reading "Offline". Both lines are cut to the sidebar's width, with
  // the whole text as the tooltip.
  const who = view
    ? `<div title="${esc(name)}">${esc(name)}</div><div class="email" title="${esc(second)}">${esc(second)}</div>` +
      (view.environment === 'staging' ? '<div class="pill warn" style="margin-top:8px">Staging</div>' : '')
    : '';
  const side = `${LOGO}${nav}<div class="spacer"></div><div class="who">${who}</div>`;
  const page =
    s.page === 'play'
      ? play_page(s, view)
      : region('div', 'class="content"', s.page, s.page === 'news' ? news_page(s.news) : view ? settings_page(s, view) : '');
  return [...region('aside', 'class="side"', 'side', side), '<main>', ...page, '</main>'];
}

function play_page(s: UiState, view: View | null): Part[] {
  const busy = view?.busy === true || s.progress !== null;
  const channel = view?.settings.channel;
  const installed = view?.installedBuild;
  const eyebrow = (channel === 'test' ? 'Test channel' : 'Release') + (installed ? ` · ${esc(installed)}` : '');
  // During an install only the progress changes: it has a region of its own,
  // held by an element of no style, so a progress render writes nothing else.
  return [
    `<section class="hero">${mote_field()}<div class="hero-inner">`,
    ...region('div', 'class="eyebrow"', 'eyebrow', eyebrow),
    '<h1>Study the wild.<br>Earn its trust.</h1>',
    ...region('div', 'class="play-row"', 'play-row', play_row(s, view, busy)),
    ...region('div', '', 'progress', busy ? progress_block(s) : ''),
    '<div class="note">Day 1. Something glowed in the reeds at dusk.</div></div></section>',
    // The cards show the folder and the channel: only once a view is in.
    ...region('div', 'class="content grid2"', 'cards', view ? cards(s, view) : ''),
  ];
}

function cards(s: UiState, view: View): string {
  return (
    `<div class="card"><h2>What’s new</h2>${
      s.update?.notes
        ? `<div class="muted" style="white-space:pre-line">${esc(s.update.notes)}</div>`
        : '<p class="muted">Patch notes for each build appear here.</p>'
    }</div>` +
    '<div class="card"><h2>This install</h2>' +
    `<div class="row"><span class="muted">Channel</span>${channel_select(s, view)}</div>` +
    `<div class="row"><span class="muted">Folder</span><span class="small" title="${esc(view.installDir)}" ` +
    `style="max-width:260px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis">${esc(view.installDir)}</span></div>` +
    `<div class="row"><span class="muted">Free space</span><span>${
      typeof view.freeBytes === 'number' ? format_size(view.freeBytes) : '—'
    }</span></div>` +
    '</div>'
  );
}

function play_row(s: UiState, view: View | null, busy: boolean): string {
  if (busy) {
    return (
      `<button class="btn" id="pause">${s.paused ? 'Resume' : 'Pause'}</button>` +
      '<button class="btn danger" id="cancel">Cancel</button>'
    );
  }
  if (!view?.gameInstalled) {
    const size = s.update ? ` · ${format_size(s.update.total_bytes)}` : '';
    return `<button class="btn primary big" id="install"${disabled(s.offline)}>Install${size}</button>`;
  }
  if (s.update?.needed && !s.offline) {
    return (
      `<button class="btn primary big" id="install">Update to ${esc(s.update.build)}</button>` +
      '<button class="btn" id="play-anyway">Play current build</button>'
    );
  }
  return '<button class="btn primary big" id="play">Play</button>';
}

function progress_block(s: UiState): string {
  const p = s.progress;
  const width = p && p.total_bytes !== 0 ? Math.min(100, (p.done_bytes / p.total_bytes) * 100) : 0;
  let right = '';
  if (p) {
    right = `${format_size(p.done_bytes)} of ${format_size(p.total_bytes)}`;
    // A paused install moves nothing: the last rate would be stale.
    if (p.bytes_per_second !== 0 && !s.paused) right += ` · ${format_size(p.bytes_per_second)}/s`;
  }
  return (
    '<div class="progress">' +
    `<div class="bar"><div style="width:${width.toFixed(1)}%"></div></div>` +
    `<div class="meta"><span>${esc(phase_label(p?.phase))}${s.paused ? ' (paused)' : ''}</span><span>${right}</span></div>` +
    '</div>'
  );
}

const CHANNELS: [string, string][] = [
  ['release', 'Release'],
  ['test', 'Test'],
];

function channel_select(s: UiState, view: View | null): string {
  const current = view?.settings.channel;
  const held = s.status?.channels ?? ['release'];
  const options = CHANNELS.filter(([c]) => held.includes(c) || c === current)
    .map(([c, label]) => `<option value="${c}"${c === current ? ' selected' : ''}>${label}</option>`)
    .join('');
  return `<select id="channel"${disabled(view?.busy === true)}>${options}</select>`;
}

function news_page(news: NewsPost[] | null): string {
  let body: string;
  if (news === null) body = '<p class="muted">Loading…</p>';
  else if (news.length === 0) body = '<p class="muted">No news yet.</p>';
  else
    body = news
      .map(
        (post) =>
          `<a href="#" data-slug="${esc(post.slug)}"><h3>${esc(post.title)}</h3>` +
          `<div class="small muted">${esc(format_date(post.publish_at))}${post.summary ? ` · ${esc(post.summary)}` : ''}</div></a>`,
      )
      .join('');
  return `<div class="card news"><h2>News</h2>${body}</div>`;
}

function row(label: string, controls: string): string {
  return `<div class="row"><div>${label}</div><div>${controls}</div></div>`;
}

const hint = (text: string): string => `<div class="small muted">${text}</div>`;

// Verify also knows of an install that the page started or hears of: the
// view's "busy" stays as it was until the install's end brings a new view.
function settings_page(s: UiState, view: View): string {
  const busy = view.busy === true;
  const installed = view.gameInstalled === true;
  const settings = view.settings;
  const email = s.status?.account?.email;
  return (
    '<div class="card"><h2>Downloads</h2>' +
    row(
      `Install folder${hint(esc(view.installDir))}`,
      `<button class="btn" id="folder"${disabled(busy || installed)}>Choose…</button>`,
    ) +
    row(
      'Bandwidth limit <span class="small muted">(MB/s, 0 is unlimited)</span>',
      `<input type="number" id="limit" min="0" style="width:90px" value="${limit_to_field(settings.bandwidth_limit ?? 0)}">`,
    ) +
    '<div class="row"><label class="inline">' +
    `<input type="checkbox" id="auto"${settings.auto_update ? ' checked' : ''}> Update automatically when the launcher starts` +
    '</label></div></div>' +
    '<div class="card"><h2>Game files</h2>' +
    row(
      `Verify and repair${hint('Checks every file and fixes what is wrong.')}`,
      `<button class="btn" id="verify"${disabled(busy || s.progress !== null || s.offline)}>Verify</button>`,
    ) +
    row('Go back to the previous build', `<button class="btn" id="rollback"${disabled(busy)}>Roll back</button>`) +
    row(
      `Uninstall the game${hint('Your saves are kept.')}`,
      `<button class="btn danger" id="uninstall"${disabled(busy || (!installed && !s.uninstall_unfinished))}>Uninstall</button>`,
    ) +
    '</div>' +
    '<div class="card"><h2>Account</h2>' +
    row(
      email ? esc(email) : 'Offline',
      '<button class="btn" id="account">Manage account</button> <button class="btn" id="signout">Sign out</button>',
    ) +
    row(
      `<span class="muted">Launcher ${esc(view.version)}${view.environment === 'staging' ? ' · staging' : ''}</span>`,
      '<button class="btn" id="selfupdate">Check for launcher updates</button>',
    ) +
    row(
      '<span class="muted">Help</span>',
      '<button class="btn" id="help">Help centre</button> <button class="btn" id="support">Contact support</button>',
    ) +
    '</div>'
  );
}
