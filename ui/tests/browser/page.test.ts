// The built page in a real browser, served as the window program serves it.

import { describe, expect, test } from 'vitest';
import { hostile, progress, signed_in_script, status, update, view } from '../fixtures';
import { scenes } from '../scenes';
import { emit, hold_still, open_page, page_and_browser } from './browser';
import { BASE_POLICY, FONT_STYLE_HOST, script_hash } from './policy';
import { compare_screenshot } from './screenshot';

const env = page_and_browser();

describe('serving', () => {
  test('the page shell comes with the policy, and its script hash is the one the policy names', async () => {
    const { context, page } = await open_page(env.browser, env.server.origin, signed_in_script());
    const response = await page.request.get(`${env.server.origin}/index.html`);
    const policy = response.headers()['content-security-policy'];
    expect(policy).toBe(env.server.policy);
    expect(policy.startsWith(`${BASE_POLICY}; script-src 'self' 'sha256-`)).toBe(true);
    const hash = policy.slice(policy.lastIndexOf(' ') + 1);
    expect(hash).toMatch(/^'sha256-[A-Za-z0-9+/]{43}='$/);
    expect(hash).toHaveLength(53);
    const html = env.server.assets.get('/index.html')!.toString();
    const paths = [...env.server.assets.keys()];
    const script = paths.find((p) => p.endsWith('.js'))!;
    const sheet = paths.find((p) => p.endsWith('.css'))!;
    expect(paths.sort()).toEqual(['/index.html', script, sheet].sort());
    expect(script).toMatch(/^\/assets\/index-[A-Za-z0-9_-]{8}\.js$/);
    expect(sheet).toMatch(/^\/assets\/index-[A-Za-z0-9_-]{8}\.css$/);
    expect(hash).toBe(script_hash(env.server.assets.get(script)!));
    // In order: the font style sheet, then the script, then the page's style sheet.
    const at = (s: string) => html.indexOf(s);
    const font_sheet = `<link rel="stylesheet" href="${FONT_STYLE_HOST}/css2?family=Fraunces:opsz,wght@9..144,500;9..144,600&amp;family=Inter:wght@400;500;600&amp;family=Kalam&amp;display=swap" />`;
    expect(at(`<link rel="preconnect" href="${FONT_STYLE_HOST}" />`)).toBeGreaterThan(at('<title>Thornvale</title>'));
    expect(at(font_sheet)).toBeGreaterThan(at('rel="preconnect"'));
    expect(at(`<script type="module" crossorigin src="${script}"></script>`)).toBeGreaterThan(at(font_sheet));
    expect(at(`<link rel="stylesheet" crossorigin href="${sheet}">`)).toBeGreaterThan(at(script));
    expect(html).toMatch(/<body>\s*<div id="app"><\/div>\s*<\/body>/);
    await context.close();
  });

  test.each([
    ['an inline script', `const s = document.createElement('script'); s.textContent = 'window.__ran = 1'; document.body.append(s);`, 'script-src-elem'],
    ['a request to the API', `fetch('https://api.thornvale.gg/v1/launcher/status').catch(() => {});`, 'connect-src'],
    ['an image from another host', `const i = new Image(); i.src = 'https://images.example.com/a.png'; document.body.append(i);`, 'img-src'],
    ['a style sheet from another host', `const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = 'https://cdn.example.com/a.css'; document.head.append(l);`, 'style-src-elem'],
  ])('%s is refused by the policy', async (_, code, directive) => {
    const { context, page } = await open_page(env.browser, env.server.origin, signed_in_script());
    const refused = await page.evaluate(async (code) => {
      const seen: string[] = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
      // Run through a script element of the page's own origin would need a
      // file; the test's own evaluation is not subject to the policy.
      new Function(code)();
      await new Promise((resolve) => setTimeout(resolve, 100));
      return { seen, ran: (window as unknown as { __ran?: number }).__ran };
    }, code);
    expect(refused.seen).toContain(directive);
    expect(refused.ran).toBeUndefined();
    await context.close();
  });

  test('an image from the media host and a data address are allowed', async () => {
    const { context, page } = await open_page(env.browser, env.server.origin, signed_in_script());
    const seen = await page.evaluate(async () => {
      const seen: string[] = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.blockedURI));
      for (const src of ['https://media.thornvale.gg/a.png', 'https://media.staging.thornvale.gg/b.png', 'data:image/gif;base64,R0lGODlhAQABAAAAACw=']) {
        const i = new Image();
        i.src = src;
        document.body.append(i);
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
      return seen;
    });
    expect(seen).toEqual([]);
    await context.close();
  });
});

describe('screens', () => {
  test.each(scenes)('$name', async (scene) => {
    const { context, page, errors } = await open_page(env.browser, env.server.origin, scene.script);
    if (scene.page) {
      await page.click(`[data-page="${scene.page}"]`);
      if (scene.page === 'news') await page.waitForSelector('[data-slug]');
    }
    for (const [event, payload] of scene.events ?? []) await emit(page, event, payload);
    await page.evaluate(() => document.fonts.ready);
    await hold_still(page);
    const result = await compare_screenshot(page, scene.name);
    expect(errors).toEqual([]);
    expect(result, `${result.different} pixels differ from ${result.stored}`).toMatchObject({ ok: true });
    await context.close();
  });
});

describe('motion', () => {
  test('with reduced motion the motes are 18 still dots at 0.4 opacity, at their start places', async () => {
    const { context, page } = await open_page(env.browser, env.server.origin, signed_in_script(), { reducedMotion: true });
    const read = () =>
      page.evaluate(() => {
        const hero = document.querySelector('.hero')!.getBoundingClientRect();
        return Array.from(document.querySelectorAll<HTMLElement>('.hero > .mote'), (m) => {
          const r = m.getBoundingClientRect();
          return {
            opacity: getComputedStyle(m).opacity,
            animations: m.getAnimations().length,
            left: Math.round(((r.left - hero.left) / hero.width) * 100),
            top: Math.round(((r.top - hero.top) / hero.height) * 100),
          };
        });
      });
    const first = await read();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    expect(await read()).toEqual(first);
    expect(first).toHaveLength(18);
    expect(first.every((m) => m.opacity === '0.4' && m.animations === 0)).toBe(true);
    expect(first.map((m) => m.left)).toEqual(Array.from({ length: 18 }, (_, i) => (i * 37) % 100));
    expect(first.map((m) => m.top)).toEqual(Array.from({ length: 18 }, (_, i) => 45 + ((i * 23) % 50)));
    await context.close();
  });

  test('the motes keep drifting while progress events arrive', async () => {
    const { context, page } = await open_page(env.browser, env.server.origin, signed_in_script());
    await emit(page, 'install-progress', progress({ done_bytes: 0 }));
    const before = await page.evaluate(() => {
      const motes = Array.from(document.querySelectorAll('.hero > .mote'));
      motes.forEach((m, i) => ((m as unknown as { __mark: number }).__mark = i));
      const times = motes.map((m) => {
        const [a] = m.getAnimations();
        (a as unknown as { __mark: boolean }).__mark = true;
        return Number(a.currentTime);
      });
      return { count: motes.length, times };
    });
    // Sixty renders, each in a frame of its own.
    await page.evaluate(async () => {
      for (let i = 1; i <= 60; i++) {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        window.__bridge!.emit('install-progress', {
          phase: 'downloading', build: '1.0.1', done_bytes: i * 1_000_000, total_bytes: 60_000_000,
          bytes_per_second: 5_000_000, downloaded_bytes: i * 1_000_000,
        });
      }
      await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    const after = await page.evaluate(() =>
      Array.from(document.querySelectorAll('.hero > .mote'), (m, i) => {
        const [a] = m.getAnimations();
        return {
          same_node: (m as unknown as { __mark?: number }).__mark === i,
          same_animation: (a as unknown as { __mark?: boolean }).__mark === true,
          running: a.playState === 'running',
          time: Number(a.currentTime),
        };
      }),
    );
    expect(before.count).toBe(18);
    expect(await page.textContent('.progress .meta > span:last-child')).toBe('60.0 MB of 60.0 MB · 5.0 MB/s');
    for (const [i, m] of after.entries()) {
      expect(m, `mote ${i}`).toMatchObject({ same_node: true, same_animation: true, running: true });
      expect(m.time, `mote ${i}`).toBeGreaterThan(before.times[i]);
    }
    await context.close();
  });
});

describe('look', () => {
  test('the channel select is drawn in the page colours with an arrow of its own, not by the toolkit', async () => {
    const { context, page } = await open_page(env.browser, env.server.origin, signed_in_script());
    const look = await page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('#channel')!);
      return { appearance: style.appearance, background: style.backgroundColor, arrow: style.backgroundImage.startsWith('url("data:image/svg+xml') };
    });
    expect(look).toEqual({ appearance: 'none', background: 'rgb(19, 30, 26)', arrow: true });
    await context.close();
  });

  test('a long e-mail without a display name stays inside the sidebar, cut on both lines', async () => {
    const email = 'wren.of.the.eastern.marshes.and.the.valley.floor@field-research.example.com';
    const script = signed_in_script();
    script.commands.server_status = { ok: status({ account: { email, displayName: null } }) };
    const { context, page } = await open_page(env.browser, env.server.origin, script);
    const lines = await page.evaluate(() => {
      const side = document.querySelector('.side')!.getBoundingClientRect();
      // The text is longer than its line; the line clips it at its own box,
      // which ends inside the sidebar, and shows an ellipsis.
      return Array.from(document.querySelectorAll<HTMLElement>('.who > div'), (d) => {
        const style = getComputedStyle(d);
        return {
          inside: style.overflow === 'hidden' && d.getBoundingClientRect().right <= side.right,
          cut: d.scrollWidth > d.clientWidth && style.textOverflow === 'ellipsis',
          title: d.title,
        };
      });
    });
    expect(lines).toEqual([
      { inside: true, cut: true, title: email },
      { inside: true, cut: true, title: email },
    ]);
    await context.close();
  });
});

describe('toasts and the keyboard', () => {
  test('an error toast over the Account card lets a click reach the button under it', async () => {
    const script = signed_in_script();
    script.commands.open_site = { err: 'the browser could not be started: no opener answered in time, try again later' };
    const { context, page } = await open_page(env.browser, env.server.origin, script);
    await page.click('[data-page="settings"]');
    await page.click('#account');
    await page.waitForSelector('.toast.err');
    // Where the toast and a button of the card overlap, at the default size.
    const point = await page.evaluate(() => {
      const t = document.querySelector('.toast')!.getBoundingClientRect();
      for (const id of ['signout', 'account', 'support', 'help', 'selfupdate']) {
        const b = document.getElementById(id)!.getBoundingClientRect();
        const left = Math.max(t.left, b.left), right = Math.min(t.right, b.right);
        const top = Math.max(t.top, b.top), bottom = Math.min(t.bottom, b.bottom);
        if (right > left && bottom > top) return { id, x: (left + right) / 2, y: (top + bottom) / 2 };
      }
      return null;
    });
    expect(point, 'the toast covers a button of the Account card').not.toBeNull();
    const before = await page.evaluate(() => window.__bridge!.calls.length);
    await page.mouse.click(point!.x, point!.y);
    const calls = await page.evaluate((from) => window.__bridge!.calls.slice(from).map((c) => c.name), before);
    expect(calls).toEqual([point!.id === 'signout' ? 'sign_out' : point!.id === 'selfupdate' ? 'self_update' : 'open_site']);
    await context.close();
  });

  test('Enter on Install, Pause and a sidebar button: a second Enter acts on the control that took its place', async () => {
    const script = signed_in_script({ installedBuild: null, gameInstalled: false });
    script.commands.start_install = { ok: null };
    script.commands.pause_install = { ok: null };
    const { context, page } = await open_page(env.browser, env.server.origin, script);
    await page.focus('#install');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#pause');
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('pause');
    await page.keyboard.press('Enter');
    expect(await page.textContent('#pause')).toBe('Resume');
    await page.keyboard.press('Enter');
    expect(await page.textContent('#pause')).toBe('Pause');
    await page.focus('[data-page="news"]');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    expect(await page.evaluate(() => document.querySelector('.nav.on')?.getAttribute('data-page'))).toBe('settings');
    expect(await page.evaluate(() => window.__bridge!.calls.filter((c) => c.name === 'pause_install').map((c) => c.args.paused))).toEqual([true, false]);
    await context.close();
  });
});

describe('bad input', () => {
  test('server texts with markup show literally and never run', async () => {
    const script = signed_in_script({ installDir: hostile.dir, installedBuild: hostile.build }, update({ build: hostile.build, notes: hostile.notes }));
    script.commands.get_view = { ok: view({ installDir: hostile.dir, installedBuild: hostile.build }, { auto_update: false }) };
    script.commands.server_status = { ok: status({ account: { displayName: hostile.name, email: hostile.email } }) };
    script.commands.news = { ok: [{ slug: hostile.slug, title: hostile.title, summary: hostile.summary, publish_at: 0 }] };
    script.commands.start_install = { err: hostile.message };
    const { context, page, errors } = await open_page(env.browser, env.server.origin, script);
    const play = await page.textContent('#app');
    for (const t of [hostile.name, hostile.email, hostile.notes, hostile.build, hostile.dir]) expect(play).toContain(t);
    await page.click('#install');
    await page.waitForSelector('.toast.err');
    expect(await page.textContent('.toast.err')).toBe(hostile.message);
    await page.click('[data-page="news"]');
    await page.waitForSelector('[data-slug]');
    const news = await page.textContent('#app');
    for (const t of [hostile.title, hostile.summary]) expect(news).toContain(t);
    await page.click('[data-page="settings"]');
    expect(await page.textContent('#app')).toContain(hostile.email);
    expect(
      await page.evaluate(() => ({
        pwned: (window as unknown as { __pwned?: number }).__pwned,
        injected: document.querySelectorAll('#app script, #app img, #app b, #app i, .toast script').length,
      })),
    ).toEqual({ pwned: undefined, injected: 0 });
    expect(errors).toEqual([]);
    await context.close();
  });
});
