// Debian's Chromium driven by playwright-core, for the browser tests and the
// page benchmark. Nothing leaves the machine: every host name but loopback
// resolves to nothing, and requests to other hosts are aborted, which is also
// how the page sees the web-font service here (unreachable).

import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll } from 'vitest';
import { install_fake_bridge, type BridgeScript } from '../fake-bridge';
import { serve_page, type PageServer } from './server';

export type { Browser, Page };

const DIST = fileURLToPath(new URL('../../dist/', import.meta.url));

export const VIEWPORT = { width: 1180, height: 740 };

export async function launch(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
      '--font-render-hinting=none',
      '--force-color-profile=srgb',
    ],
    env: { ...process.env, FONTCONFIG_FILE: fileURLToPath(new URL('./fonts.conf', import.meta.url)) },
  });
}

// The built page's server and the browser for a test file, up for all its tests.
export function page_and_browser(): { server: PageServer; browser: Browser } {
  const env = {} as { server: PageServer; browser: Browser };
  beforeAll(async () => {
    env.server = await serve_page(DIST);
    env.browser = await launch();
  });
  afterAll(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

export interface OpenPage {
  context: BrowserContext;
  page: Page;
  errors: string[];
}

// Opens the page with the fake bridge in place before any page script runs,
// as the shell places its own.
export async function open_page(
  browser: Browser,
  origin: string,
  script: BridgeScript,
  options: { reducedMotion?: boolean } = {},
): Promise<OpenPage> {
  const context = await browser.newContext({
    viewport: VIEWPORT,
    reducedMotion: options.reducedMotion ? 'reduce' : 'no-preference',
    locale: 'en-US',
    timezoneId: 'UTC',
  });
  await context.route((url) => url.origin !== origin, (route) => route.abort());
  await context.addInitScript({ content: `(${install_fake_bridge.toString()})(window, ${JSON.stringify(script)});` });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${origin}/index.html`);
  await page.waitForSelector('#app > *');
  return { context, page, errors };
}

// Holds every animation still at one moment and ends every transition, so a
// screenshot shows the motes part-way through their drift, the same each time.
export async function hold_still(page: Page, at_ms = 4000): Promise<void> {
  await page.evaluate((at) => {
    for (const a of document.getAnimations()) {
      if (a instanceof CSSTransition) a.finish();
      else {
        a.pause();
        a.currentTime = at;
      }
    }
  }, at_ms);
}

// Emits an event from the fake bridge and waits for the next frame, in which
// the page draws the progress.
export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(
    ([e, p]) =>
      new Promise<void>((resolve) => {
        window.__bridge!.emit(e as string, p);
        requestAnimationFrame(() => resolve());
      }),
    [event, payload] as const,
  );
