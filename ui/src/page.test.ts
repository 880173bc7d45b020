import { afterEach, describe, expect, test, vi } from 'vitest';
import { install_fake_bridge, type Answer, type BridgeScript } from '../tests/fake-bridge';
import { fresh_install, news_posts, no_update, progress, signed_in_script, update, view } from '../tests/fixtures';
import { $, app, boot, calls_since, change, click, frame, settle, text, toasts } from '../tests/harness';
import { begin_install, initial_state, start, state } from './page';
import { show_toast } from './toast';
import type { View } from './types';

// A signed-in script with some commands answered otherwise.
function script(over: Partial<View> = {}, commands: Record<string, Answer | Answer[]> = {}, confirm?: boolean[]): BridgeScript {
  const s = signed_in_script(over);
  Object.assign(s.commands, commands);
  if (confirm) s.confirm = confirm;
  return s;
}

const fail = (err: string): Answer => ({ err });
const screen = () => ($('main.center') ? 'sign-in' : $('.side') ? 'main' : 'empty');

describe('start-up', () => {
  test('subscribes to the three install events in order, then asks for the view, status, update and launcher update', async () => {
    const bridge = await boot(script());
    expect(bridge.listened).toEqual(['install-progress', 'install-done', 'install-error']);
    expect(bridge.names()).toEqual(['get_view', 'server_status', 'check_update', 'self_update']);
    expect(bridge.calls.at(-1)!.args).toEqual({ installNow: false });
    expect(screen()).toBe('main');
  });

  test.each([
    ['get_view fails', { get_view: fail('boom') }, {}, ['get_view'], 'empty'],
    ['signed out', {}, { signedIn: false }, ['get_view'], 'sign-in'],
    ['server unreachable', { server_status: fail("can't reach Thornvale's servers: refused") }, {}, ['get_view', 'server_status', 'self_update'], 'main'],
    ['unreachable, and the self-update check fails too', { server_status: fail('x'), self_update: fail('feed down') }, {}, ['get_view', 'server_status', 'self_update'], 'main'],
  ])('%s', async (_, commands, over, names, shown) => {
    const bridge = await boot(script(over, commands));
    expect(bridge.names()).toEqual(names);
    expect(screen()).toBe(shown);
    expect(toasts()).toEqual([]);
    if (shown === 'empty') expect(app().innerHTML).toBe('');
  });

  test('outside the launcher (no bridge) the page stays empty', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    Object.assign(state, initial_state());
    delete window.thornvale;
    await start();
    await settle();
    expect(app().innerHTML).toBe('');
  });

  test('offline after an unreachable server: user lines and no update check', async () => {
    await boot(script({}, { server_status: fail('timeout') }));
    expect(state.offline).toBe(true);
    expect([text('.who > div:first-child'), text('.who .email')]).toEqual(['Offline', 'Playing offline']);
  });

  test.each([
    ['0.2.0', ['Launcher 0.2.0 is available in Settings.']],
    [null, []],
    ['', []],
  ])('self-update check answering %j', async (answer, shown) => {
    await boot(script({}, { self_update: { ok: answer } }));
    expect(toasts().map((t) => t.text)).toEqual(shown);
  });
});

describe('the status sequence', () => {
  test.each([
    ['Please sign in again', 'signed out'],
    ['SIGN IN to continue', 'signed out'],
    ['you must Sign In first', 'signed out'],
    ['sign-in required', 'offline'],
    ['signin required', 'offline'],
    ['sign  in', 'offline'],
    ["can't reach Thornvale's servers: connection refused", 'offline'],
  ])('server_status failing with %j: %s', async (message, branch) => {
    const bridge = await boot(
      script({}, { server_status: fail(message), get_view: [{ ok: view() }, { ok: view({ signedIn: false }) }] }),
    );
    if (branch === 'signed out') {
      expect(bridge.names()).toEqual(['get_view', 'server_status', 'get_view']);
      expect(state.status).toBeNull();
      expect(state.offline).toBe(false);
      expect(screen()).toBe('sign-in');
    } else {
      expect(bridge.names()).toEqual(['get_view', 'server_status', 'self_update']);
      expect(state.offline).toBe(true);
      expect(screen()).toBe('main');
    }
  });

  test.each([
    ['update needed, installed, auto update on', {}, {}, update(), true],
    ['auto update off', {}, { auto_update: false }, update(), false],
    ['not installed', fresh_install, {}, update(), false],
    ['no update needed', {}, {}, no_update, false],
  ])('automatic update: %s', async (_, over, settings, check, starts) => {
    const s = signed_in_script({}, check);
    s.commands.get_view = { ok: view(over, settings) };
    const bridge = await boot(s);
    expect(bridge.calls.filter((c) => c.name === 'start_install').map((c) => c.args)).toEqual(starts ? [{ verify: false }] : []);
  });

  test('a refused automatic update shows nothing and takes its placeholder back', async () => {
    await boot({ commands: { ...signed_in_script({}, update()).commands, start_install: fail('an install is already running') } });
    expect(toasts()).toEqual([]);
    expect(state.progress).toBeNull();
    expect($('.progress')).toBeNull();
    expect(text('#install')).toBe('Update to 1.0.1');
  });
});

describe('install events', () => {
  test('progress renders on the Play page only, and the latest shows on return', async () => {
    const bridge = await boot(script());
    bridge.emit('install-progress', progress({ done_bytes: 1_000_000 }));
    await frame();
    expect(text('.progress .meta > span:last-child')).toBe('1.0 MB of 305.1 MB · 29.6 MB/s');
    await click('[data-page="settings"]');
    const settings = app().innerHTML;
    bridge.emit('install-progress', progress({ done_bytes: 2_000_000 }));
    await frame();
    expect(app().innerHTML).toBe(settings);
    await click('[data-page="play"]');
    expect(text('.progress .meta > span:last-child')).toBe('2.0 MB of 305.1 MB · 29.6 MB/s');
  });

  // Writes of the progress block: each one puts a new block into its region.
  function count_progress_writes(): () => number {
    let writes = 0;
    const count = (records: MutationRecord[]) => {
      for (const r of records) writes += Array.from(r.addedNodes).filter((n) => (n as Element).classList?.contains('progress')).length;
    };
    const observer = new MutationObserver(count);
    observer.observe($('[data-region="progress"]')!, { childList: true });
    return () => {
      count(observer.takeRecords());
      return writes;
    };
  }

  test('many reports in one frame: each goes into the state at once, the newest is drawn once, in the next frame', async () => {
    const bridge = await boot(script());
    const writes = count_progress_writes();
    for (let i = 1; i <= 50; i++) {
      bridge.emit('install-progress', progress({ done_bytes: i * 1_000_000, files_done: i }));
      expect(state.progress!.files_done).toBe(i);
    }
    expect(writes()).toBe(0);
    expect($('.progress')).toBeNull();
    await frame();
    expect(writes()).toBe(1);
    expect(text('.progress .meta > span:last-child')).toBe('50.0 MB of 305.1 MB · 29.6 MB/s');
    bridge.emit('install-progress', progress({ done_bytes: 51_000_000 }));
    await frame();
    expect(writes()).toBe(2);
    expect(text('.progress .meta > span:last-child')).toBe('51.0 MB of 305.1 MB · 29.6 MB/s');
  });

  test.each([
    ['install-done', { build: '1.0.1', downloadedBytes: 1 }],
    ['install-error', { cancelled: true, message: 'cancelled' }],
  ])('%s right after progress: the newest progress is drawn first, and no frame draws it again after', async (event, payload) => {
    const bridge = await boot(script({}, { get_view: [{ ok: view() }, { hold: true }] }));
    bridge.emit('install-progress', progress({ done_bytes: 1_000_000 }));
    await frame();
    bridge.emit('install-progress', progress({ done_bytes: 7_000_000 }));
    bridge.emit(event, payload);
    expect(text('.progress .meta > span:last-child')).toBe('7.0 MB of 305.1 MB · 29.6 MB/s');
    const writes = count_progress_writes();
    await frame();
    expect(writes()).toBe(0);
    bridge.release('get_view', { ok: view() });
    await settle();
    expect($('.progress')).toBeNull();
  });

  test('a render between reports (Pause) draws the newest progress, and the frame then has nothing left to draw', async () => {
    const bridge = await boot(script());
    bridge.emit('install-progress', progress({ done_bytes: 1_000_000 }));
    await frame();
    bridge.emit('install-progress', progress({ done_bytes: 3_000_000 }));
    await click('#pause');
    expect(text('.progress .meta > span:last-child')).toBe('3.0 MB of 305.1 MB');
    const writes = count_progress_writes();
    await frame();
    expect(writes()).toBe(0);
  });

  test('a reload during an install: the progress shows, nothing of the account or the folder until the view is in', async () => {
    document.body.innerHTML = '<div id="app"></div>';
    Object.assign(state, initial_state());
    const bridge = install_fake_bridge(window, script({}, { get_view: { hold: true } }));
    const started = start();
    await settle();
    bridge.emit('install-progress', progress());
    await frame();
    expect(text('.progress .meta > span:last-child')).toBe('121.7 MB of 305.1 MB · 29.6 MB/s');
    expect($('.who')!.innerHTML).toBe('');
    expect(app().textContent).not.toContain('Offline');
    expect(document.querySelectorAll('.card, #channel')).toHaveLength(0);
    await click('[data-page="settings"]');
    expect(document.querySelectorAll('.card, #folder')).toHaveLength(0);
    await click('[data-page="play"]');
    bridge.release('get_view', { ok: view({ busy: true }) });
    await started;
    await settle();
    expect([text('.who > div:first-child'), text('.who .email')]).toEqual(['Wren', 'wren@example.com']);
    expect(text('.grid2 .card:last-child .row:nth-of-type(2) > span:last-child')).toBe(view().installDir);
  });

  test('done: fresh view and update, a toast with the build and size, no progress', async () => {
    const bridge = await boot(script({}, { get_view: [{ ok: view() }, { ok: view({ installedBuild: '1.0.1' }) }] }));
    bridge.emit('install-progress', progress());
    const from = bridge.calls.length;
    bridge.emit('install-done', { build: '1.0.1', changedFiles: 6, downloadedBytes: 30_330_789, reusedBytes: 1, seconds: 5.2 });
    await settle();
    expect(bridge.names().slice(from)).toEqual(['get_view', 'check_update']);
    expect(toasts()).toEqual([{ text: 'Thornvale 1.0.1 is ready (30.3 MB downloaded).', error: false }]);
    expect($('.progress')).toBeNull();
    expect(text('.eyebrow')).toBe('Release · 1.0.1');
  });

  test.each([
    ['cancelled', { cancelled: true, message: 'cancelled' }, []],
    ['failed', { cancelled: false, message: 'disk full <b>now</b>' }, [{ text: 'disk full <b>now</b>', error: true }]],
  ])('error, %s', async (_, payload, shown) => {
    const bridge = await boot(script());
    bridge.emit('install-progress', progress());
    const from = bridge.calls.length;
    bridge.emit('install-error', payload);
    await settle();
    expect(bridge.names().slice(from)).toEqual(['get_view']);
    expect(toasts()).toEqual(shown);
    expect($('.progress')).toBeNull();
  });

  test.each(['install-done', 'install-error'])('%s with get_view failing: no toast, no render', async (event) => {
    const bridge = await boot(script({}, { get_view: [{ ok: view() }, fail('gone')] }));
    bridge.emit('install-progress', progress());
    await frame();
    const before = app().innerHTML;
    bridge.emit(event, { build: '1.0.1', downloadedBytes: 1, cancelled: false, message: 'x' });
    await settle();
    expect(toasts()).toEqual([]);
    expect(app().innerHTML).toBe(before);
    expect(state.progress).toBeNull();
  });
});

describe('controls', () => {
  type Row = {
    id: string;
    over?: Partial<View>;
    page?: 'settings';
    setup?: Record<string, Answer | Answer[]>;
    calls: [string, Record<string, unknown>][];
    toast?: string;
    failing: string;
  };
  const busy = { busy: true };
  // An update is waiting, and is not started by itself.
  const manual = { settings: view({}, { auto_update: false }).settings };
  const rows: Row[] = [
    { id: 'install', over: fresh_install, calls: [['start_install', { verify: false }]], failing: 'start_install' },
    { id: 'install', over: manual, setup: { check_update: { ok: update() } }, calls: [['start_install', { verify: false }]], failing: 'start_install' },
    { id: 'verify', page: 'settings', calls: [['start_install', { verify: true }]], failing: 'start_install' },
    { id: 'pause', over: busy, calls: [['pause_install', { paused: true }]], failing: 'pause_install' },
    { id: 'cancel', over: busy, calls: [['cancel_install', {}]], failing: 'cancel_install' },
    { id: 'play', calls: [['launch', {}]], failing: 'launch' },
    { id: 'play-anyway', over: manual, setup: { check_update: { ok: update() } }, calls: [['launch', {}]], failing: 'launch' },
    { id: 'rollback', page: 'settings', setup: { rollback: { ok: view({ installedBuild: null }) } }, calls: [['rollback', {}], ['check_update', {}]], toast: 'Rolled back.', failing: 'rollback' },
    { id: 'uninstall', page: 'settings', setup: { uninstall: { ok: view(fresh_install) } }, calls: [['uninstall', {}], ['check_update', {}]], toast: 'Uninstalled.', failing: 'uninstall' },
    { id: 'signout', page: 'settings', setup: { sign_out: { ok: view({ signedIn: false }) } }, calls: [['sign_out', {}]], failing: 'sign_out' },
    { id: 'account', page: 'settings', calls: [['open_site', { path: '/account' }]], failing: 'open_site' },
    { id: 'help', page: 'settings', calls: [['open_site', { path: '/help' }]], failing: 'open_site' },
    { id: 'support', page: 'settings', calls: [['open_site', { path: '/support' }]], failing: 'open_site' },
    { id: 'selfupdate', page: 'settings', calls: [['self_update', { installNow: false }]], toast: 'The launcher is up to date.', failing: 'self_update' },
    {
      id: 'folder',
      over: fresh_install,
      page: 'settings',
      setup: { 'dialog.open': { ok: 'D:\\Games' }, save_settings: { ok: view({ installDir: 'D:\\Games\\Thornvale' }) } },
      calls: [
        ['dialog.open', { directory: true, title: 'Choose where to install Thornvale' }],
        ['save_settings', { installDir: 'D:\\Games\\Thornvale' }],
      ],
      failing: 'save_settings',
    },
  ];

  async function ready(row: Row, extra: Record<string, Answer | Answer[]> = {}) {
    const bridge = await boot(script(row.over, { ...row.setup, ...extra }));
    if (row.page) await click(`[data-page="${row.page}"]`);
    return bridge;
  }

  test.each(rows)('$id calls $calls.0.0', async (row) => {
    const bridge = await ready(row);
    const from = bridge.calls.length;
    await click(`#${row.id}`);
    expect(calls_since(bridge, from)).toEqual(row.calls);
    expect(toasts()).toEqual(row.toast ? [{ text: row.toast, error: false }] : []);
  });

  test.each(rows)('$id failing in $failing: an error toast with the text', async (row) => {
    await ready(row, { [row.failing]: fail(`${row.failing} failed: <i>why</i>`) });
    await click(`#${row.id}`);
    expect(toasts()).toEqual([{ text: `${row.failing} failed: <i>why</i>`, error: true }]);
  });

  test.each(['rollback', 'uninstall'])('%s stopped part way: the page shows the folder as it is now, then the error', async (id) => {
    const bridge = await ready(rows.find((r) => r.id === id)!, {
      [id]: fail('the uninstall of the game in D:\\Games\\Thornvale is unfinished'),
      get_view: [{ ok: view() }, { ok: view(fresh_install) }],
    });
    const from = bridge.calls.length;
    await click(`#${id}`);
    expect(calls_since(bridge, from)).toEqual([[id, {}], ['get_view', {}]]);
    expect(toasts()).toEqual([{ text: 'the uninstall of the game in D:\\Games\\Thornvale is unfinished', error: true }]);
    await click('[data-page="play"]');
    expect(text('#install')).toContain('Install');
    expect($('#play')).toBeNull();
    // An uninstall left unfinished stays offered, to be finished once the
    // file is free; a roll back was not asked to remove anything.
    await click('[data-page="settings"]');
    expect($<HTMLButtonElement>('#uninstall')!.disabled).toBe(id === 'rollback');
  });

  test('Install shows the placeholder progress at once', async () => {
    const bridge = await boot(script(fresh_install, { start_install: { hold: true } }));
    await click('#install');
    expect(text('.progress .meta > span')).toBe('Checking files');
    expect($<HTMLElement>('.progress .bar > div')!.style.width).toBe('0.0%');
    expect(text('.progress .meta > span:last-child')).toBe('0.0 MB of 0.0 MB');
    bridge.release('start_install', { ok: null });
    await settle();
    expect(text('.progress .meta > span')).toBe('Checking files');
  });

  test('Pause flips to Resume and back; a failed pause keeps the flip without a render', async () => {
    const bridge = await boot(script(busy, { pause_install: [{ ok: null }, { ok: null }, fail('no install')] }));
    await click('#pause');
    expect(text('#pause')).toBe('Resume');
    await click('#pause');
    expect(text('#pause')).toBe('Pause');
    await click('#pause');
    expect(bridge.calls.filter((c) => c.name === 'pause_install').map((c) => c.args.paused)).toEqual([true, false, true]);
    expect(state.paused).toBe(true);
    expect(text('#pause')).toBe('Pause');
  });

  // The update record follows the installed build: after a roll back the
  // channel's build is an update again, after an uninstall an install.
  test.each([
    ['rollback', view({ installedBuild: null }), update({ installed: null }), ['install:Update to 1.0.1', 'play-anyway:Play current build']],
    ['uninstall', view(fresh_install), update({ installed: null }), ['install:Install · 305.1 MB']],
  ])('after %s the Play page offers what the fresh update record says', async (id, answer, check, row) => {
    const manual = view({}, { auto_update: false });
    await boot(script({ settings: manual.settings }, { [id]: { ok: answer }, check_update: [{ ok: no_update }, { ok: check }] }));
    await click('[data-page="settings"]');
    await click(`#${id}`);
    expect(state.update).toEqual(check);
    await click('[data-page="play"]');
    expect(Array.from(document.querySelectorAll('.play-row button'), (b) => `${b.id}:${b.textContent}`)).toEqual(row);
  });

  test.each([
    ['rollback', 'Go back to the build before the last update?'],
    ['uninstall', 'Uninstall Thornvale? Your saves are kept.'],
  ])('%s asks first; on Cancel nothing happens', async (id, question) => {
    const bridge = await boot(script({}, {}, [false]));
    await click('[data-page="settings"]');
    const from = bridge.calls.length;
    const before = app().innerHTML;
    await click(`#${id}`);
    expect(bridge.questions).toEqual([question]);
    expect(bridge.calls.length).toBe(from);
    expect(toasts()).toEqual([]);
    expect(app().innerHTML).toBe(before);
  });

  test.each([
    ['null', { ok: null }, [], [false], 'The launcher is up to date.'],
    ['an empty text', { ok: '' }, [], [false], 'The launcher is up to date.'],
    ['0.2.0, then Cancel', { ok: '0.2.0' }, [false], [false], null],
    ['0.2.0, then OK', { ok: '0.2.0' }, [true], [false, true], null],
  ])('launcher update answering %s', async (_, answer, confirm, install_now, toast) => {
    // The first self_update is the start-up's check.
    const bridge = await boot(script({}, { self_update: [{ ok: null }, answer as Answer, { ok: null }] }, confirm));
    await click('[data-page="settings"]');
    await click('#selfupdate');
    expect(bridge.questions).toEqual(confirm.length ? ['Launcher 0.2.0 is available. Install it now? The launcher restarts.'] : []);
    expect(bridge.calls.filter((c) => c.name === 'self_update').slice(1).map((c) => c.args.installNow)).toEqual(install_now);
    expect(toasts().map((t) => t.text)).toEqual(toast ? [toast] : []);
  });

  test.each([
    ['D:\\Games', [{ installDir: 'D:\\Games\\Thornvale' }]],
    ['/home/wren/Games', [{ installDir: '/home/wren/Games/Thornvale' }]],
    [null, []],
    [['D:\\A', 'D:\\B'], []],
  ])('the folder picker answering %j', async (chosen, saved) => {
    const bridge = await boot(script(fresh_install, { 'dialog.open': { ok: chosen }, save_settings: { ok: view(fresh_install) } }));
    await click('[data-page="settings"]');
    await click('#folder');
    expect(bridge.calls.filter((c) => c.name === 'save_settings').map((c) => c.args)).toEqual(saved);
    expect(toasts()).toEqual([]);
  });

  test.each([
    ['2.5', 2_500_000],
    ['', 0],
    ['-3', 0],
  ])('bandwidth field %j saves %d, without a render', async (field, limit) => {
    const bridge = await boot(script({}, { save_settings: { ok: view({}, { bandwidth_limit: limit }) } }));
    await click('[data-page="settings"]');
    const field_el = $('#limit');
    await change('#limit', field);
    expect(bridge.calls.at(-1)).toEqual({ name: 'save_settings', args: { bandwidthLimit: limit } });
    expect($('#limit')).toBe(field_el);
    expect(state.view!.settings.bandwidth_limit).toBe(limit);
  });

  test.each([true, false])('the auto-update box saves %s', async (ticked) => {
    const bridge = await boot(script({}, { save_settings: { ok: view() } }));
    await click('[data-page="settings"]');
    await change('#auto', ticked);
    expect(bridge.calls.at(-1)).toEqual({ name: 'save_settings', args: { autoUpdate: ticked } });
  });

  test('after a failed save the next render shows the saved limit again', async () => {
    const bridge = await boot(script({}, { save_settings: fail('disk full') }, [true]));
    await click('[data-page="settings"]');
    await change('#limit', '7');
    bridge.emit('install-error', { cancelled: true, message: 'cancelled' });
    await settle();
    expect($<HTMLInputElement>('#limit')!.value).toBe('0');
  });

  test.each(['limit', 'auto', 'channel'])('a failed save from %s shows nothing', async (id) => {
    const bridge = await boot(script({}, { save_settings: fail('disk full') }));
    if (id !== 'channel') await click('[data-page="settings"]');
    const from = bridge.calls.length;
    await change(`#${id}`, id === 'auto' ? false : id === 'channel' ? 'test' : '4');
    expect(bridge.names().slice(from)).toEqual(['save_settings']);
    expect(toasts()).toEqual([]);
  });

  test('the channel select saves, checks for an update and renders', async () => {
    const bridge = await boot(
      script({}, { save_settings: { ok: view({}, { channel: 'test' }) }, check_update: [{ ok: no_update }, { ok: update({ build: '1.1.0-test' }) }] }),
    );
    const from = bridge.calls.length;
    await change('#channel', 'test');
    expect(calls_since(bridge, from)).toEqual([
      ['save_settings', { channel: 'test' }],
      ['check_update', {}],
    ]);
    expect(text('#install')).toBe('Update to 1.1.0-test');
    expect(text('.eyebrow')).toBe('Test channel · 1.0.0');
  });

  test('News loads on each visit; the list shown stays while the next loads; a failure shows none', async () => {
    const bridge = await boot(script({}, { news: [{ ok: news_posts }, { hold: true }] }));
    await click('[data-page="news"]');
    expect(document.querySelectorAll('[data-slug]')).toHaveLength(3);
    await click('[data-page="play"]');
    await click('[data-page="news"]');
    expect(document.querySelectorAll('[data-slug]')).toHaveLength(3);
    bridge.release('news', { err: 'offline' });
    await settle();
    expect(text('.card.news > p')).toBe('No news yet.');
  });

  test('News shows Loading… until the first answer', async () => {
    const bridge = await boot(script({}, { news: { hold: true } }));
    await click('[data-page="news"]');
    expect(text('.card.news > p')).toBe('Loading…');
    bridge.release('news', { ok: news_posts });
    await settle();
    expect(document.querySelectorAll('[data-slug]')).toHaveLength(3);
  });

  test.each([
    ['#signup', '/account/signup?next=/download'],
    ['[data-slug="field-notes"]', '/news/field-notes'],
  ])('the link %s opens %s in place of its own navigation, failures unshown', async (selector, path) => {
    const bridge = await boot(script({ signedIn: selector === '#signup' ? false : true }, { news: { ok: news_posts }, open_site: fail('no browser') }));
    if (selector !== '#signup') await click('[data-page="news"]');
    const link = $(selector)!;
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(event);
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(bridge.calls.at(-1)).toEqual({ name: 'open_site', args: { path } });
    expect(toasts()).toEqual([]);
  });

  test('Play offline opens the main shell for good', async () => {
    const bridge = await boot(script({ signedIn: false }, { sign_out: { ok: view({ signedIn: false }) } }));
    await click('#offline');
    expect(screen()).toBe('main');
    expect([text('.who > div:first-child'), text('.who .email')]).toEqual(['Offline', 'Playing offline']);
    await click('[data-page="settings"]');
    await click('#signout');
    expect(bridge.names().at(-1)).toBe('sign_out');
    expect(screen()).toBe('main');
  });
});

describe('sign-in', () => {
  test('waits with the button disabled, then runs the status sequence', async () => {
    const bridge = await boot(script({ signedIn: false }, { sign_in: { hold: true } }));
    await click('#signin');
    expect($<HTMLButtonElement>('#signin')!.disabled).toBe(true);
    expect(text('#signin-msg')).toBe('Waiting for you to approve in the browser…');
    bridge.release('sign_in', { ok: view() });
    await settle();
    expect(bridge.names().slice(1)).toEqual(['sign_in', 'server_status', 'check_update']);
    expect(screen()).toBe('main');
    expect(text('.who > div:first-child')).toBe('Wren');
  });

  test('signed in, but the server says sign in again: the sign-in screen comes back as new', async () => {
    await boot(
      script({ signedIn: false }, { sign_in: { ok: view() }, server_status: fail('Please sign in again'), get_view: [{ ok: view({ signedIn: false }) }] }),
    );
    await click('#signin');
    expect(screen()).toBe('sign-in');
    expect($<HTMLButtonElement>('#signin')!.disabled).toBe(false);
    expect(text('#signin-msg')).toBe('');
  });

  test('a failure shows the text in the error style and enables the button again', async () => {
    await boot(script({ signedIn: false }, { sign_in: fail('the browser said <b>no</b> & left') }));
    await click('#signin');
    expect($('#signin-msg .err')!.textContent).toBe('the browser said <b>no</b> & left');
    expect($('#signin-msg b')).toBeNull();
    expect($<HTMLButtonElement>('#signin')!.disabled).toBe(false);
  });
});

describe('toasts', () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  test.each([
    ['a message', false, 3500],
    ['an error', true, 7000],
  ])('%s: plain text, outside the page, untouched by renders, gone after %s ms', async (_, error, ms) => {
    await boot(script());
    vi.useFakeTimers();
    show_toast('bad & <i>worse</i>', error);
    expect(toasts()).toEqual([{ text: 'bad & <i>worse</i>', error }]);
    expect(document.querySelectorAll('.toast b, .toast i')).toHaveLength(0);
    expect(app().querySelector('.toast')).toBeNull();
    $<HTMLElement>('[data-page="news"]')!.click();
    vi.advanceTimersByTime(ms - 1);
    expect(toasts()).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(toasts()).toEqual([]);
  });

  test('a new toast replaces the one showing, and stays its own full time', async () => {
    await boot(script());
    vi.useFakeTimers();
    show_toast('a long error that the next, shorter one would have half hidden', true);
    vi.advanceTimersByTime(1000);
    show_toast('short');
    expect(toasts()).toEqual([{ text: 'short', error: false }]);
    for (const text of ['one', 'two', 'three', 'four', 'five']) show_toast(text, true);
    expect(toasts()).toEqual([{ text: 'five', error: true }]);
    // The replaced toasts' timers take nothing away from the last one.
    vi.advanceTimersByTime(6999);
    expect(toasts()).toEqual([{ text: 'five', error: true }]);
    vi.advanceTimersByTime(1);
    expect(toasts()).toEqual([]);
    show_toast('after');
    vi.advanceTimersByTime(3500);
    expect(toasts()).toEqual([]);
  });
});

describe('a start that the launcher refuses', () => {
  const refused = { err: 'an install is already running' };

  test('during a paused install: the progress, the pause and the controls stay as they were', async () => {
    const bridge = await boot(script({}, { start_install: refused }));
    bridge.emit('install-progress', progress({ done_bytes: 10_500_000 }));
    await frame();
    await click('#pause');
    const shown = app().innerHTML;
    const before = state.progress;
    await expect(begin_install(true)).rejects.toThrow('an install is already running');
    expect(state.progress).toBe(before);
    expect(state.paused).toBe(true);
    expect(app().innerHTML).toBe(shown);
    expect(text('.progress .meta > span')).toBe('Downloading (paused)');
    expect(text('#pause')).toBe('Resume');
  });

  test('from the Play page with no install known: the button comes back, with the error as a toast', async () => {
    await boot(script(fresh_install, { start_install: refused }));
    await click('#install');
    expect(state.progress).toBeNull();
    expect($('.progress')).toBeNull();
    expect(text('#install')).toBe('Install · 305.1 MB');
    expect(toasts()).toEqual([{ text: 'an install is already running', error: true }]);
  });

  test('an event that came while the start was on its way is newer than either, and stays', async () => {
    const bridge = await boot(script(fresh_install, { start_install: { hold: true } }));
    await click('#install');
    bridge.emit('install-progress', progress({ done_bytes: 3_000_000 }));
    bridge.release('start_install', refused);
    await settle();
    await frame();
    expect(state.progress?.done_bytes).toBe(3_000_000);
    expect(text('.progress .meta > span:last-child')).toBe('3.0 MB of 305.1 MB · 29.6 MB/s');
  });

  test('Verify on the Settings page is disabled while an install that the page knows of runs or is paused', async () => {
    const bridge = await boot(script());
    bridge.emit('install-progress', progress());
    await frame();
    await click('#pause');
    await click('[data-page="settings"]');
    expect($<HTMLButtonElement>('#verify')!.disabled).toBe(true);
    const from = bridge.calls.length;
    await click('#verify');
    expect(bridge.calls.length).toBe(from);
    expect(state.paused).toBe(true);
  });
});

describe('keyboard focus across renders', () => {
  const focused = () => document.activeElement as HTMLElement;

  async function press(selector: string): Promise<void> {
    $<HTMLElement>(selector)!.focus();
    await click(selector);
  }

  test('Install hands the focus to Pause, which keeps it as Resume and back', async () => {
    await boot(script(fresh_install, { start_install: { ok: null }, pause_install: { ok: null } }));
    await press('#install');
    expect(focused().id).toBe('pause');
    await press('#pause');
    expect([focused().id, focused().textContent]).toEqual(['pause', 'Resume']);
    await click('#pause');
    expect([focused().id, focused().textContent]).toEqual(['pause', 'Pause']);
  });

  test('Cancel keeps the focus while progress draws, and hands it to Play when the install ends', async () => {
    const bridge = await boot(script({}, { cancel_install: { ok: null } }));
    bridge.emit('install-progress', progress());
    await frame();
    await press('#cancel');
    const cancel = focused();
    bridge.emit('install-progress', progress({ done_bytes: 2 }));
    await frame();
    expect(focused()).toBe(cancel);
    bridge.emit('install-error', { cancelled: true, message: 'cancelled' });
    await settle();
    expect(focused().id).toBe('play');
  });

  test.each(['news', 'settings', 'play'])('the sidebar button %s keeps the focus on its new page', async (page) => {
    await boot(script());
    if (page === 'play') await click('[data-page="news"]');
    await press(`[data-page="${page}"]`);
    expect(focused().dataset.page).toBe(page);
    expect(focused().classList.contains('on')).toBe(true);
  });

  test('a control that the render draws again keeps it: the channel select', async () => {
    await boot(script({}, { save_settings: { ok: view({}, { channel: 'test' }) } }));
    $<HTMLSelectElement>('#channel')!.focus();
    await change('#channel', 'test');
    expect(focused().id).toBe('channel');
  });

  test('nothing is focused by a render when the page had no focus', async () => {
    const bridge = await boot(script());
    bridge.emit('install-progress', progress());
    await frame();
    expect(document.activeElement).toBe(document.body);
  });
});

describe('renders during an install', () => {
  test('progress renders leave the motes and the sidebar in place, and the controls keep working', async () => {
    const bridge = await boot(script());
    bridge.emit('install-progress', progress({ done_bytes: 0 }));
    const motes = Array.from(document.querySelectorAll('.hero > .mote'));
    const side = $('.side .who');
    for (let i = 1; i <= 20; i++) {
      bridge.emit('install-progress', progress({ done_bytes: i * 1_000_000 }));
      await frame();
    }
    expect(text('.progress .meta > span:last-child')).toBe('20.0 MB of 305.1 MB · 29.6 MB/s');
    expect(Array.from(document.querySelectorAll('.hero > .mote'))).toEqual(motes);
    expect(motes.every((m) => m.isConnected)).toBe(true);
    expect($('.side .who')).toBe(side);
    const from = bridge.calls.length;
    await click('#pause');
    expect(calls_since(bridge, from)).toEqual([['pause_install', { paused: true }]]);
    expect(text('.progress .meta > span')).toBe('Downloading (paused)');
    expect(text('.progress .meta > span:last-child')).toBe('20.0 MB of 305.1 MB');
  });

  test('a disabled control does nothing', async () => {
    const bridge = await boot(script({ busy: true }));
    await click('[data-page="settings"]');
    const from = bridge.calls.length;
    await click('#verify');
    expect(bridge.calls.length).toBe(from);
  });
});
