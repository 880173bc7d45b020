import { beforeEach, describe, expect, test } from 'vitest';
import { hostile, news_posts, progress, status, update, view, fresh_install } from '../tests/fixtures';
import { $, app, text } from '../tests/harness';
import { initial_state, render, state } from './page';
import type { UiState } from './types';

function show(over: Partial<UiState>): HTMLElement {
  Object.assign(state, initial_state(), { view: view(), status: status() }, over);
  render();
  return app();
}

const labels = (selector: string) => Array.from(document.querySelectorAll(selector), (el) => el.textContent);
const is_disabled = (selector: string) => $<HTMLButtonElement>(selector)!.disabled;

beforeEach(() => {
  document.body.innerHTML = '<div id="app"></div>';
});

describe('choice of screen', () => {
  test.each([
    ['signed in', { view: view() }, 'main shell'],
    ['signed out', { view: view({ signedIn: false }) }, 'sign-in'],
    ['signed out, playing offline', { view: view({ signedIn: false }), offline: true }, 'main shell'],
    ['signed in, offline', { offline: true }, 'main shell'],
  ])('%s: %s', (_, over, screen) => {
    show(over);
    expect($('.side') !== null ? 'main shell' : 'sign-in').toBe(screen);
    expect($('main.center') !== null).toBe(screen === 'sign-in');
  });

  test('the sign-in screen: hero with 18 motes, logo, texts and the three controls', () => {
    show({ view: view({ signedIn: false }) });
    expect(document.querySelectorAll('main.center > .hero > .mote')).toHaveLength(18);
    expect(text('.signin .logo')).toBe('Thornvale');
    expect(text('.signin h1')).toBe('Welcome back to the valley');
    expect(labels('#signin, #signup, #offline')).toEqual(['Sign in', 'Make a free account', 'Play offline']);
    expect($('#signin')!.className).toBe('btn primary big');
    expect(text('#signin-msg')).toBe('');
  });
});

describe('the user block', () => {
  test.each([
    ['an account with a display name', { status: status() }, 'Wren', 'wren@example.com'],
    ['no display name', { status: status({ account: { email: 'wren@example.com', displayName: null } }) }, 'wren@example.com', 'wren@example.com'],
    ['no status, online', { status: null }, 'Offline', ''],
    ['playing offline', { status: null, offline: true }, 'Offline', 'Playing offline'],
    ['a status without account', { status: status({ account: null }) }, 'Offline', ''],
  ])('%s', (_, over, first, second) => {
    show(over);
    expect(text('.who > div:first-child')).toBe(first);
    expect(text('.who .email')).toBe(second);
  });

  test('a long e-mail without a display name: both lines carry the whole text as their tooltip', () => {
    const email = 'wren.of.the.eastern.marshes.and.the.valley.floor@field-research.example.com';
    show({ status: status({ account: { email, displayName: null } }) });
    const lines = Array.from(document.querySelectorAll('.who > div'), (d) => [d.textContent, d.getAttribute('title')]);
    expect(lines).toEqual([
      [email, email],
      [email, email],
    ]);
  });

  // A reload while an install runs: events come before the first view, which
  // waits for the install's end.
  test.each(['play', 'settings'] as const)('before the first view, on %s, nothing of the account or the folder shows', (page) => {
    show({ view: null, status: null, progress: progress(), page });
    expect($('.who')!.innerHTML).toBe('');
    expect(app().textContent).not.toContain('Offline');
    expect(document.querySelectorAll('.card, #channel, #folder')).toHaveLength(0);
    if (page === 'play') expect(labels('.progress .meta > span')).toEqual(['Downloading', '121.7 MB of 305.1 MB · 29.6 MB/s']);
  });

  test.each([
    ['staging', 'Staging'],
    ['production', null],
  ])('environment %s: pill %s', (environment, pill) => {
    show({ view: view({ environment }) });
    expect(text('.who .pill.warn') ?? null).toBe(pill);
  });

  test('the navigation marks the page shown', () => {
    show({ page: 'news' });
    expect(labels('.nav')).toEqual(['Play', 'News', 'Settings']);
    expect(labels('.nav.on')).toEqual(['News']);
    expect(Array.from(document.querySelectorAll<HTMLElement>('.nav'), (n) => n.dataset.page)).toEqual(['play', 'news', 'settings']);
  });
});

describe('the play row', () => {
  const row = () =>
    Array.from(document.querySelectorAll<HTMLButtonElement>('.play-row button'), (b) => `${b.id}:${b.textContent}${b.disabled ? ':disabled' : ''}`);
  test.each([
    ['busy from the view', { view: view({ busy: true }) }, ['pause:Pause', 'cancel:Cancel']],
    ['busy from progress, paused', { progress: progress(), paused: true }, ['pause:Resume', 'cancel:Cancel']],
    ['not installed, no update', { view: view(fresh_install) }, ['install:Install']],
    ['not installed, update not needed', { view: view(fresh_install), update: update({ needed: false }) }, ['install:Install · 305.1 MB']],
    ['not installed, offline', { view: view(fresh_install), update: update(), offline: true }, ['install:Install · 305.1 MB:disabled']],
    ['update needed', { update: update() }, ['install:Update to 1.0.1', 'play-anyway:Play current build']],
    ['update needed, offline', { update: update(), offline: true }, ['play:Play']],
    ['up to date', { update: update({ needed: false }) }, ['play:Play']],
    ['no update check', { update: null }, ['play:Play']],
  ])('%s', (_, over, expected) => {
    show(over);
    expect(row()).toEqual(expected);
  });
});

describe('the progress block', () => {
  const bar = () => $<HTMLElement>('.progress .bar > div')!.style.width;
  const meta = () => labels('.progress .meta > span');
  test.each([
    ['3 of 4 MB, no rate', { progress: progress({ done_bytes: 3_000_000, total_bytes: 4_000_000, bytes_per_second: 0 }) }, '75.0%', ['Downloading', '3.0 MB of 4.0 MB']],
    ['with a rate', { progress: progress() }, '39.9%', ['Downloading', '121.7 MB of 305.1 MB · 29.6 MB/s']],
    ['total 0', { progress: progress({ done_bytes: 5, total_bytes: 0 }) }, '0.0%', ['Downloading', '0.0 MB of 0.0 MB · 29.6 MB/s']],
    ['done above total', { progress: progress({ done_bytes: 9, total_bytes: 4 }) }, '100.0%', ['Downloading', '0.0 MB of 0.0 MB · 29.6 MB/s']],
    ['paused', { progress: progress({ phase: 'patching', bytes_per_second: 0 }), paused: true }, '39.9%', ['Patching (paused)', '121.7 MB of 305.1 MB']],
    ['paused with the last rate still in the report', { progress: progress(), paused: true }, '39.9%', ['Downloading (paused)', '121.7 MB of 305.1 MB']],
    ['busy from the view alone', { view: view({ busy: true }) }, '0.0%', ['Preparing', '']],
    ['a phase the page does not know', { progress: progress({ phase: 'warming' }) }, '39.9%', ['Preparing', '121.7 MB of 305.1 MB · 29.6 MB/s']],
  ])('%s', (_, over, width, expected) => {
    show(over);
    expect(bar()).toBe(width);
    expect(meta()).toEqual(expected);
  });

  test('no block while idle', () => {
    show({});
    expect($('.progress')).toBeNull();
  });
});

describe('the play page', () => {
  test.each([
    ['release, installed', {}, 'Release · 1.0.0'],
    ['test channel', { view: view({}, { channel: 'test' }) }, 'Test channel · 1.0.0'],
    ['nothing installed', { view: view(fresh_install) }, 'Release'],
    ['installed build empty', { view: view({ installedBuild: '' }) }, 'Release'],
  ])('eyebrow: %s', (_, over, eyebrow) => {
    show(over);
    expect(text('.eyebrow')).toBe(eyebrow);
  });

  test('hero: motes, then the content with heading and note', () => {
    show({});
    expect(Array.from($('section.hero')!.children, (c) => c.className)).toEqual([...Array(18).fill('mote'), 'hero-inner']);
    expect($('.hero h1')!.innerHTML).toBe('Study the wild.<br>Earn its trust.');
    expect(text('.note')).toBe('Day 1. Something glowed in the reeds at dusk.');
  });

  test.each([
    ['notes', { update: update() }, update().notes],
    ['no notes', { update: update({ notes: null }) }, 'Patch notes for each build appear here.'],
    ['empty notes', { update: update({ notes: '' }) }, 'Patch notes for each build appear here.'],
    ['no update', { update: null }, 'Patch notes for each build appear here.'],
  ])('What’s new with %s', (_, over, body) => {
    show(over);
    const card = document.querySelector('.grid2 > .card')!;
    expect(card.querySelector('h2')!.textContent).toBe('What’s new');
    expect(card.lastElementChild!.textContent).toBe(body);
  });

  test.each([
    [412_500_000_000, '412.50 GB'],
    [0, '0.0 MB'],
    [null, '—'],
  ])('free space %j', (freeBytes, shown) => {
    show({ view: view({ freeBytes }) });
    expect(text('.grid2 .card:last-child .row:last-child > span:last-child')).toBe(shown);
  });

  test('the folder row shows the path, with the whole path as tooltip', () => {
    show({});
    const folder = $('.grid2 .card:last-child .row:nth-of-type(2) > span:last-child')!;
    expect(folder.textContent).toBe(view().installDir);
    expect(folder.title).toBe(view().installDir);
  });

  const options = () =>
    Array.from(document.querySelectorAll<HTMLOptionElement>('#channel option'), (o) => `${o.value}:${o.textContent}${o.selected ? '*' : ''}`);
  test.each([
    ['both offered', 'release', ['release', 'test'], ['release:Release*', 'test:Test']],
    ['test set, only release offered', 'test', ['release'], ['release:Release', 'test:Test*']],
    ['release set, no status', 'release', undefined, ['release:Release*']],
    ['test set, no status', 'test', undefined, ['release:Release', 'test:Test*']],
    ['channels absent', 'release', null, ['release:Release*']],
    ['an unknown channel offered', 'release', ['release', 'beta'], ['release:Release*']],
  ])('channel options: %s', (_, channel, channels, expected) => {
    show({ view: view({}, { channel }), status: channels === undefined ? null : status({ channels }) });
    expect(options()).toEqual(expected);
  });

  test.each([
    [{ view: view({ busy: true }) }, true],
    [{ progress: progress() }, false],
  ])('the channel select is disabled only when the view is busy', (over, off) => {
    show(over);
    expect(is_disabled('#channel')).toBe(off);
  });
});

describe('the news page', () => {
  test.each([
    ['none yet', null, ['Loading…']],
    ['an empty list', [], ['No news yet.']],
  ])('%s', (_, news, body) => {
    show({ page: 'news', news });
    expect(text('.card.news h2')).toBe('News');
    expect(labels('.card.news > p.muted')).toEqual(body);
  });

  test('each post links by its slug, with its date and summary when present', () => {
    show({ page: 'news', news: news_posts });
    const links = Array.from(document.querySelectorAll<HTMLAnchorElement>('.card.news a'));
    expect(links.map((a) => [a.dataset.slug, a.getAttribute('href'), a.querySelector('h3')!.textContent])).toEqual(
      news_posts.map((p) => [p.slug, '#', p.title]),
    );
    const date = (ms: number) => new Date(ms).toLocaleDateString();
    expect(links.map((a) => a.querySelector('.small.muted')!.textContent)).toEqual([
      `${date(news_posts[0].publish_at)} · ${news_posts[0].summary}`,
      `${date(news_posts[1].publish_at)} · ${news_posts[1].summary}`,
      date(news_posts[2].publish_at),
    ]);
  });
});

describe('the settings page', () => {
  const enabled = () =>
    ['folder', 'verify', 'rollback', 'uninstall', 'account', 'signout', 'selfupdate', 'help', 'support'].filter(
      (id) => !is_disabled(`#${id}`),
    );
  const all = ['folder', 'verify', 'rollback', 'uninstall', 'account', 'signout', 'selfupdate', 'help', 'support'];
  test.each([
    ['installed, idle', {}, all.filter((id) => id !== 'folder')],
    ['not installed', { view: view(fresh_install) }, all.filter((id) => id !== 'uninstall')],
    ['an uninstall left unfinished', { view: view(fresh_install), uninstall_unfinished: true }, all],
    ['busy', { view: view({ busy: true }) }, ['account', 'signout', 'selfupdate', 'help', 'support']],
    ['offline', { offline: true }, all.filter((id) => id !== 'folder' && id !== 'verify')],
    // The view still says not busy; Verify knows of the install from its progress.
    ['an install started from the page (view not busy)', { progress: progress() }, all.filter((id) => id !== 'folder' && id !== 'verify')],
    ['the same install paused', { progress: progress(), paused: true }, all.filter((id) => id !== 'folder' && id !== 'verify')],
  ])('%s', (_, over, expected) => {
    show({ page: 'settings', ...over });
    expect(enabled()).toEqual(expected);
    expect($<HTMLInputElement>('#limit')!.disabled || $<HTMLInputElement>('#auto')!.disabled).toBe(false);
  });

  test.each([
    [1_500_000, '2'],
    [400_000, '0'],
    [0, '0'],
  ])('a limit of %d shows %s', (bandwidth_limit, shown) => {
    show({ page: 'settings', view: view({}, { bandwidth_limit }) });
    expect($<HTMLInputElement>('#limit')!.value).toBe(shown);
  });

  test.each([true, false])('auto update %s ticks the box accordingly', (auto_update) => {
    show({ page: 'settings', view: view({}, { auto_update }) });
    expect($<HTMLInputElement>('#auto')!.checked).toBe(auto_update);
    expect(text('label.inline')).toBe(' Update automatically when the launcher starts');
  });

  test.each([
    ['production', 'wren@example.com', 'Launcher 0.1.0'],
    ['staging', 'wren@example.com', 'Launcher 0.1.0 · staging'],
  ])('account card in %s', (environment, email, launcher) => {
    show({ page: 'settings', view: view({ environment }) });
    const rows = document.querySelectorAll('.card:last-child .row');
    expect(rows[0].firstElementChild!.textContent).toBe(email);
    expect(rows[1].firstElementChild!.textContent).toBe(launcher);
  });

  test('the account row reads Offline without an account', () => {
    show({ page: 'settings', status: null });
    expect(document.querySelector('.card:last-child .row')!.firstElementChild!.textContent).toBe('Offline');
  });

  test('card headings and row labels', () => {
    show({ page: 'settings' });
    expect(labels('.card h2')).toEqual(['Downloads', 'Game files', 'Account']);
    expect(labels('#folder, #verify, #rollback, #uninstall, #account, #signout, #selfupdate, #help, #support')).toEqual([
      'Choose…',
      'Verify',
      'Roll back',
      'Uninstall',
      'Manage account',
      'Sign out',
      'Check for launcher updates',
      'Help centre',
      'Contact support',
    ]);
    expect($('#uninstall')!.className).toBe('btn danger');
  });
});

describe('server texts with markup show as written', () => {
  const scenes: [string, Partial<UiState>, string[]][] = [
    [
      'play page',
      {
        status: status({ account: { displayName: hostile.name, email: hostile.email } }),
        update: update({ notes: hostile.notes, build: hostile.build }),
        view: view({ installedBuild: hostile.build, installDir: hostile.dir }),
      },
      [hostile.name, hostile.email, hostile.notes, `Update to ${hostile.build}`, hostile.dir],
    ],
    [
      'news page',
      { page: 'news', news: [{ slug: hostile.slug, title: hostile.title, summary: hostile.summary, publish_at: 0 }] },
      [hostile.title, hostile.summary],
    ],
    [
      'settings page',
      {
        page: 'settings',
        status: status({ account: { email: hostile.email } }),
        view: view({ installDir: hostile.dir, version: hostile.build }),
      },
      [hostile.email, hostile.dir, `Launcher ${hostile.build}`],
    ],
  ];
  test.each(scenes)('%s', (_, over, literal) => {
    const root = show(over);
    for (const t of literal) expect(root.textContent).toContain(t);
    expect(root.querySelectorAll('script, img, b, i, a[href^="http"]')).toHaveLength(0);
    if (over.page === 'news') expect($<HTMLElement>('[data-slug]')!.dataset.slug).toBe(hostile.slug);
    if (over.page === undefined) expect($('.card [title]')!.getAttribute('title')).toBe(hostile.dir);
  });
});
