// The page's state, its flows and the actions of its controls. Every change
// ends in `render`, which draws the page again from the state.

import { ask, call_command, choose_folder, error_message, listen } from './bridge';
import { escape_html as escape, format_size, limit_from_field } from './format';
import { pace_motes, pace_motes_as_they_start } from './motes';
import { draw, forget_drawn } from './render';
import { screen_parts } from './screens';
import { show_toast } from './toast';
import type { InstallDone, InstallError, InstallProgress, NewsPost, PageKey, Status, UiState, UpdateCheck, View } from './types';

export function initial_state(): UiState {
  return {
    view: null,
    status: null,
    update: null,
    progress: null,
    paused: false,
    page: 'play',
    offline: false,
    news: null,
    uninstall_unfinished: false,
  };
}

export const state: UiState = initial_state();

const placeholder_progress = (): InstallProgress => ({
  phase: 'checking',
  build: '',
  done_bytes: 0,
  total_bytes: 0,
  downloaded_bytes: 0,
  bytes_per_second: 0,
});

const get_view = () => call_command<View>('get_view');
const open_site = (path: string) => call_command<null>('open_site', { path });

export function render(): void {
  // A render draws the whole state, the latest progress with it.
  cancel_progress_frame();
  const app = document.getElementById('app');
  if (!app) return;
  listen_for_controls(app);
  if (draw(app, screen_parts(state))) pace_motes(app);
}

// Progress reports come far faster than the display can show them (a build
// of a few thousand files sends over a thousand a second). Each one goes into
// the state at once, but the progress is drawn at most once a display frame,
// from the newest report: drawing every one cost more than the install.
let progress_frame: number | null = null;

function cancel_progress_frame(): void {
  if (progress_frame === null) return;
  cancelAnimationFrame(progress_frame);
  progress_frame = null;
}

function render_progress_next_frame(): void {
  if (progress_frame !== null) return;
  progress_frame = requestAnimationFrame(() => {
    progress_frame = null;
    if (state.page === 'play') render();
  });
}

// Draws a progress still waiting for its frame now, so that what follows
// shows after it.
function flush_progress(): void {
  if (progress_frame !== null) render();
}

export async function refresh_update(): Promise<void> {
  try {
    state.update = await call_command<UpdateCheck>('check_update');
  } catch {
    state.update = null;
  }
}

export async function load_news(): Promise<void> {
  try {
    state.news = await call_command<NewsPost[]>('news');
  } catch {
    state.news = [];
  }
  if (state.page === 'news') render();
}

export async function begin_install(verify: boolean): Promise<void> {
  const before = { progress: state.progress, paused: state.paused };
  const placeholder = placeholder_progress();
  state.progress = placeholder;
  state.paused = false;
  render();
  try {
    await call_command<null>('start_install', { verify });
  } catch (error) {
    // A refused start changed nothing in the launcher, and an install that
    // runs already (paused, perhaps) may send no event that would put its
    // state back: the page's goes back to what it was. An event that came
    // meanwhile is newer than either and stays.
    if (state.progress === placeholder) {
      state.progress = before.progress;
      if (!state.paused) state.paused = before.paused;
      render();
    }
    throw error;
  }
}

export async function run_status_sequence(): Promise<void> {
  try {
    state.status = await call_command<Status>('server_status');
    state.offline = false;
  } catch (error) {
    if (/sign in/i.test(error_message(error))) {
      state.view = await get_view();
      state.status = null;
      render();
      return;
    }
    state.offline = true;
  }
  if (!state.offline) await refresh_update();
  render();
  const view = state.view;
  if (!state.offline && state.update?.needed && view?.gameInstalled && view.settings.auto_update) {
    begin_install(false).catch(() => {});
  }
}

export function on_install_progress(payload: InstallProgress): void {
  state.progress = payload;
  if (state.page === 'play') render_progress_next_frame();
}

// Either final event: the progress goes and a fresh view comes; without one
// the handler ends there.
async function install_ended(): Promise<boolean> {
  flush_progress();
  state.progress = null;
  try {
    state.view = await get_view();
    return true;
  } catch {
    return false;
  }
}

export async function on_install_done(payload: InstallDone): Promise<void> {
  if (!(await install_ended())) return;
  state.uninstall_unfinished = false;  // an install finishes it first
  await refresh_update();
  show_toast(`Thornvale ${payload.build} is ready (${format_size(payload.downloadedBytes)} downloaded).`);
  render();
}

export async function on_install_error(payload: InstallError): Promise<void> {
  if (!(await install_ended())) return;
  if (payload.cancelled !== true) show_toast(String(payload.message), true);
  render();
}

export async function start(): Promise<void> {
  pace_motes_as_they_start(document);
  listen('install-progress', on_install_progress);
  listen('install-done', on_install_done);
  listen('install-error', on_install_error);
  try {
    state.view = await get_view();
    if (state.view.signedIn) await run_status_sequence();
    else render();
  } catch {
    return;
  }
  if (state.view?.signedIn) {
    call_command<string | null>('self_update', { installNow: false }).then(
      (version) => {
        if (version) show_toast(`Launcher ${version} is available in Settings.`);
      },
      () => {},
    );
  }
}

// Controls -------------------------------------------------------------------
//
// The controls' actions are bound by id, once, and reached through one click
// and one change listener on `app`: whatever `render` draws is live, and a
// region that a render leaves in place keeps working without being bound
// again.

type Action = (el: HTMLElement, event: Event) => void;
const clicks = new Map<string, Action>();
const changes = new Map<string, Action>();
const listening = new WeakSet<Element>();

// A click runs the action; its failure becomes an error toast.
export function bind_action(id: string, action: () => Promise<unknown>): void {
  clicks.set(id, () => {
    action().catch((error) => show_toast(error_message(error), true));
  });
}

// Actions whose failure is not shown: they end where they failed.
function bind_quiet(map: Map<string, Action>, id: string, action: (el: HTMLElement) => Promise<unknown>, link = false): void {
  map.set(id, (el, event) => {
    if (link) event.preventDefault();
    action(el).catch(() => {});
  });
}

function listen_for_controls(app: HTMLElement): void {
  if (listening.has(app)) return;
  listening.add(app);
  app.addEventListener('click', (event) => {
    const el = (event.target as Element).closest<HTMLElement>('[id], [data-page], [data-slug]');
    if (!el || el === app || !app.contains(el) || (el as HTMLButtonElement).disabled) return;
    if (el.dataset.page) go_to(el.dataset.page as PageKey);
    else if (el.dataset.slug !== undefined) open_news(el.dataset.slug, event);
    else clicks.get(el.id)?.(el, event);
  });
  app.addEventListener('change', (event) => {
    const el = event.target as HTMLElement;
    forget_drawn(app);
    changes.get(el.id)?.(el, event);
  });
}

function go_to(page: PageKey): void {
  state.page = page;
  render();
  if (page === 'news') void load_news();
}

// The slug comes from the server: encoded, it stays one segment under
// "/news/" whatever it holds ("../", "?", "#").
export function news_path(slug: string): string {
  return `/news/${encodeURIComponent(slug)}`;
}

function open_news(slug: string, event: Event): void {
  event.preventDefault();
  open_site(news_path(slug)).catch(() => {});
}

// Roll back and uninstall change the installed build, so the update record
// is checked again, as after an install. One that stopped part way has
// changed the game folder too: the page shows what it holds now (an
// unfinished uninstall offers Install, not Play) and then the error.
async function confirmed_view(question: string, command: string, done: string): Promise<void> {
  if (!(await ask(question))) return;
  try {
    state.view = await call_command<View>(command);
    if (command === 'uninstall') state.uninstall_unfinished = false;
  } catch (error) {
    if (command === 'uninstall') state.uninstall_unfinished = true;
    try {
      state.view = await get_view();
      render();
    } catch {
      // The page keeps what it showed.
    }
    throw error;
  }
  await refresh_update();
  show_toast(done);
  render();
}

// A chosen folder gets a "Thornvale" folder inside it, joined with the
// separator the chosen path itself uses.
export function game_folder_in(chosen: string): string {
  const sep = chosen.includes('/') && !chosen.includes('\\') ? '/' : '\\';
  return `${chosen}${sep}Thornvale`;
}

// The button stays disabled while the sign-in and the status sequence run.
clicks.set('signin', async (button) => {
  const message = document.getElementById('signin-msg');
  forget_drawn(document.getElementById('app')!);
  (button as HTMLButtonElement).disabled = true;
  if (message) message.textContent = 'Waiting for you to approve in the browser…';
  try {
    state.view = await call_command<View>('sign_in');
    await run_status_sequence();
  } catch (error) {
    if (message) message.innerHTML = `<span class="err">${escape(error_message(error))}</span>`;
    (button as HTMLButtonElement).disabled = false;
  }
});
bind_quiet(clicks, 'signup', () => open_site('/account/signup?next=/download'), true);
clicks.set('offline', (_, event) => {
  event.preventDefault();
  state.offline = true;
  render();
});

bind_action('install', () => begin_install(false));
bind_action('verify', () => begin_install(true));
bind_action('pause', async () => {
  state.paused = !state.paused;
  await call_command<null>('pause_install', { paused: state.paused });
  render();
});
bind_action('cancel', () => call_command<null>('cancel_install'));
bind_action('play', () => call_command<null>('launch'));
bind_action('play-anyway', () => call_command<null>('launch'));
bind_action('rollback', () => confirmed_view('Go back to the build before the last update?', 'rollback', 'Rolled back.'));
bind_action('uninstall', () => confirmed_view('Uninstall Thornvale? Your saves are kept.', 'uninstall', 'Uninstalled.'));
bind_action('signout', async () => {
  state.view = await call_command<View>('sign_out');
  state.status = null;
  render();
});
bind_action('account', () => open_site('/account'));
bind_action('help', () => open_site('/help'));
bind_action('support', () => open_site('/support'));
bind_action('selfupdate', async () => {
  const version = await call_command<string | null>('self_update', { installNow: false });
  if (!version) {
    show_toast('The launcher is up to date.');
    return;
  }
  if (!(await ask(`Launcher ${version} is available. Install it now? The launcher restarts.`))) return;
  await call_command('self_update', { installNow: true });
});
bind_action('folder', async () => {
  const chosen = await choose_folder('Choose where to install Thornvale');
  if (chosen === null) return;
  state.view = await call_command<View>('save_settings', { installDir: game_folder_in(chosen) });
  render();
});

bind_quiet(changes, 'limit', async (el) => {
  state.view = await call_command<View>('save_settings', { bandwidthLimit: limit_from_field((el as HTMLInputElement).value) });
});
bind_quiet(changes, 'auto', async (el) => {
  state.view = await call_command<View>('save_settings', { autoUpdate: (el as HTMLInputElement).checked });
});
bind_quiet(changes, 'channel', async (el) => {
  state.view = await call_command<View>('save_settings', { channel: (el as HTMLSelectElement).value });
  await refresh_update();
  render();
});
