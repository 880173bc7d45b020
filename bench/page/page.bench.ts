// Page benchmarks: the size of the built page's script and style sheet, and
// 5,000 "install-progress" events rendered on the Play page in Chromium.
//
// Each event arrives in a task of its own, as the shell delivers them, so the
// browser draws frames in between as it does in the window; the time runs from
// the first event to the frame after the last one's render. For comparison the
// same events are also delivered all in one task (the renders alone, no frame
// in between), and one task each with the whole page written by every render,
// which is what a render costs when it cannot leave unchanged parts in place
// (the bench forces that by hiding the progress region's mark before each
// event, so the page finds no region to update and writes everything); that
// one is slow enough to run a tenth of the events, and its total is scaled.

import { readdirSync, statSync } from 'node:fs';
import { loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { open_page, page_and_browser, type Page } from '../../ui/tests/browser/browser';
import { signed_in_script } from '../../ui/tests/fixtures';

const DIST = fileURLToPath(new URL('../../ui/dist/', import.meta.url));
const EVENTS = Number(process.env.EVENTS ?? 5000);
const RUNS = Number(process.env.RUNS ?? 5);
const GOAL_MS = 1000;
const GOAL_BYTES = 40_000;

type Mode = 'one task each' | 'all in one task' | 'whole page each render';
const MODES: Mode[] = ['one task each', 'all in one task', 'whole page each render'];

const env = page_and_browser();

function deliver(page: Page, events: number, mode: Mode): Promise<number> {
  return page.evaluate(
    async ([n, mode]: readonly [number, Mode]) => {
      const channel = new MessageChannel();
      const next_task = () =>
        new Promise<void>((resolve) => {
          channel.port2.onmessage = () => resolve();
          channel.port1.postMessage(0);
        });
      const total = 30_000_000_000;
      const start = performance.now();
      for (let i = 1; i <= n; i++) {
        if (mode !== 'all in one task') await next_task();
        if (mode === 'whole page each render') document.querySelector('[data-region="progress"]')?.removeAttribute('data-region');
        window.__bridge!.emit('install-progress', {
          phase: 'downloading', build: '1.0.1', done_bytes: Math.round((total * i) / n), total_bytes: total,
          files_done: i, files_total: n, bytes_per_second: 40_000_000 + i * 1_000, downloaded_bytes: i * 6_000_000, message: null,
        });
      }
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
      const ms = performance.now() - start;
      const meta = document.querySelector('.progress .meta')?.textContent ?? '';
      if (!meta.startsWith('Downloading30.00 GB of 30.00 GB')) throw new Error(`the last event was not rendered: ${meta}`);
      return ms;
    },
    [events, mode] as const,
  );
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x: number) => `${x.toFixed(0)} ms`;

test('page benchmarks', async () => {
  const sizes = readdirSync(`${DIST}assets`)
    .filter((f) => /\.(js|css)$/.test(f))
    .map((f) => [f, statSync(`${DIST}assets/${f}`).size] as const);
  const bytes = sizes.reduce((sum, [, n]) => sum + n, 0);
  const lines = [
    `page benchmark: Chromium ${env.browser.version()}, ${RUNS} runs of ${EVENTS} events each, load average ${loadavg()[0].toFixed(1)}`,
    ...sizes.map(([f, n]) => `  ${f}: ${n} bytes`),
    `  script + style sheet: ${bytes} bytes (goal < ${GOAL_BYTES}: ${bytes < GOAL_BYTES ? 'met' : 'missed'})`,
  ];
  console.log(lines.join('\n'));
  for (const mode of MODES) {
    const share = mode === 'whole page each render' ? 10 : 1;
    const events = Math.ceil(EVENTS / share);
    const times: number[] = [];
    for (let run = 0; run < RUNS; run++) {
      const { context, page } = await open_page(env.browser, env.server.origin, signed_in_script());
      times.push((await deliver(page, events, mode)) * share);
      await context.close();
    }
    const m = median(times);
    console.log(
      `  ${mode}${share > 1 ? ` (${events} events, scaled)` : ''}: median ${ms(m)} ` +
        `(${ms(Math.min(...times))} to ${ms(Math.max(...times))}), ${((m * 1000) / EVENTS).toFixed(0)} µs an event` +
        (mode === 'one task each' && EVENTS === 5000 ? ` (goal < ${GOAL_MS} ms: ${m < GOAL_MS ? 'met' : 'missed'})` : ''),
    );
  }
});
