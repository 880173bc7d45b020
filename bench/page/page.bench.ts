// Page benchmarks: the size of the built page's script and style sheet, and
// 5,000 "install-progress" events rendered on the Play page in Chromium.
//
// Each event arrives in a task of its own, as the shell delivers them, so the
// browser draws frames in between as it does in the window; the page takes
// every event into its state and draws the progress once a frame. The time
// runs from the first event to the frame after the last one, whose draw must
// show the last event. For comparison the same events are also delivered all
// in one task (no frame in between), and one task each with the whole page
// written by every draw, which is what a draw costs when it cannot leave
// unchanged parts in place (the bench forces that by hiding the progress
// region's mark before each event, so the page finds no region to update and
// writes everything); that one runs a tenth of the events, and its total is
// scaled. As a floor, the first measure again with the hero's motes taken out
// of the document: what the page's own work and frames cost without the
// animation.
//
// MODES picks measures by key (tasks, no-motes, one-task, whole-page; all by
// default). COMPARE=<folder> measures another build of the page (a copy of an
// earlier `ui/dist`) beside this one, run for run. PROFILE=<key> also records
// a second of the page at rest and one run of that measure with Chromium's
// tracing, and prints where the renderer's main thread and the compositor
// threads spent their time.

import { readdirSync, statSync } from 'node:fs';
import { loadavg } from 'node:os';
import { fileURLToPath } from 'node:url';
import { open_page, page_and_browser, type Page } from '../../ui/tests/browser/browser';
import { serve_page, type PageServer } from '../../ui/tests/browser/server';
import { signed_in_script } from '../../ui/tests/fixtures';

const DIST = fileURLToPath(new URL('../../ui/dist/', import.meta.url));
const EVENTS = Number(process.env.EVENTS ?? 5000);
const RUNS = Number(process.env.RUNS ?? 5);
const GOAL_MS = 1000;
const GOAL_BYTES = 40_000;

type Mode = 'one task each' | 'one task each, motes removed' | 'all in one task' | 'whole page each render';
const MODE_KEYS: Record<string, Mode> = {
  tasks: 'one task each',
  'no-motes': 'one task each, motes removed',
  'one-task': 'all in one task',
  'whole-page': 'whole page each render',
};
const MODES = (process.env.MODES ?? Object.keys(MODE_KEYS).join(',')).split(',').map((key) => {
  const mode = MODE_KEYS[key.trim()];
  if (!mode) throw new Error(`unknown mode "${key}": one of ${Object.keys(MODE_KEYS).join(', ')}`);
  return mode;
});

const env = page_and_browser();

// Another build of the page (a `ui/dist` folder), measured beside this one.
const COMPARE = process.env.COMPARE;
let other: PageServer | undefined;
beforeAll(async () => {
  if (COMPARE) other = await serve_page(COMPARE.endsWith('/') ? COMPARE : `${COMPARE}/`);
});
afterAll(async () => {
  await other?.close();
});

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
      if (mode === 'one task each, motes removed') document.querySelectorAll('.mote').forEach((m) => m.remove());
      await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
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

interface TraceEvent {
  name: string;
  ph: string;
  pid: number;
  tid: number;
  ts: number;
  dur?: number;
  args?: { name?: string };
}

// Chromium's trace of what `run` makes the page do.
async function traced(page: Page, run: () => Promise<unknown>): Promise<TraceEvent[]> {
  const cdp = await page.context().newCDPSession(page);
  const trace: TraceEvent[] = [];
  cdp.on('Tracing.dataCollected', ({ value }) => trace.push(...(value as unknown as TraceEvent[])));
  const complete = new Promise<void>((resolve) => cdp.once('Tracing.tracingComplete', () => resolve()));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { includedCategories: ['devtools.timeline', 'disabled-by-default-devtools.timeline', 'blink', 'cc', 'viz', 'toplevel'] },
  });
  await run();
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  return trace;
}

const THREADS = ['CrRendererMain', 'Compositor', 'VizCompositorThread'];

// The slices of the renderer's main thread and of the compositor threads,
// each in time order.
function by_thread(trace: TraceEvent[]): Map<string, TraceEvent[]> {
  const names = new Map<string, string>();
  for (const e of trace) if (e.ph === 'M' && e.name === 'thread_name') names.set(`${e.pid}:${e.tid}`, e.args?.name ?? '');
  const threads = new Map<string, TraceEvent[]>(THREADS.map((t) => [t, []]));
  for (const e of trace) {
    const thread = threads.get(names.get(`${e.pid}:${e.tid}`) ?? '');
    if (thread && e.ph === 'X' && e.dur !== undefined) thread.push(e);
  }
  for (const list of threads.values()) list.sort((a, b) => a.ts - b.ts || b.dur! - a.dur!);
  return threads;
}

const frames = (threads: Map<string, TraceEvent[]>) =>
  `${threads.get('CrRendererMain')!.filter((e) => e.name === 'UpdateLayoutTree').length} style updates on the main thread, ` +
  `${threads.get('Compositor')!.filter((e) => e.name === 'Scheduler::BeginImplFrame').length} compositor frames`;

// Each thread's busy time and its slices' own time by name (nested slices
// taken out), the largest first.
function where_time_went(threads: Map<string, TraceEvent[]>): string[] {
  const lines: string[] = [];
  for (const [thread, list] of threads) {
    const own = new Map<string, number>();
    const stack: TraceEvent[] = [];
    let busy = 0;
    for (const e of list) {
      while (stack.length && stack[stack.length - 1].ts + stack[stack.length - 1].dur! <= e.ts) stack.pop();
      const parent = stack[stack.length - 1];
      if (parent) own.set(parent.name, (own.get(parent.name) ?? 0) - e.dur!);
      else busy += e.dur!;
      own.set(e.name, (own.get(e.name) ?? 0) + e.dur!);
      stack.push(e);
    }
    lines.push(`    ${thread}: busy ${ms(busy / 1000)}`);
    const top = [...own].sort((a, b) => b[1] - a[1]).slice(0, 12);
    for (const [name, us] of top) lines.push(`      ${name}: ${ms(us / 1000)}`);
  }
  return lines;
}

// A second of the Play page at rest (the motes drifting), then one run of the
// measure, both under tracing.
async function profile(page: Page, events: number, mode: Mode): Promise<string[]> {
  const rest = by_thread(await traced(page, () => page.waitForTimeout(1000)));
  let took = 0;
  const run = by_thread(await traced(page, async () => (took = await deliver(page, events, mode))));
  return [
    `  one second at rest: ${frames(rest)}`,
    `  one run, ${mode}, traced: ${ms(took)}, ${frames(run)}`,
    ...where_time_went(run),
  ];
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
  // Runs of the measures interleaved (and of the two builds, with COMPARE), so
  // that a drift of the machine's speed touches each alike; the load average
  // is read as each run starts.
  const builds: [string, string][] = [['this build', env.server.origin]];
  if (other) builds.push([`the build in ${COMPARE}`, other.origin]);
  const times = new Map<string, number[]>();
  const loads = new Map<string, number[]>();
  const key = (build: string, mode: Mode) => (other ? `${build}, ${mode}` : mode);
  const share = (mode: Mode) => (mode === 'whole page each render' ? 10 : 1);
  for (let run = 0; run < RUNS; run++) {
    for (const mode of MODES) {
      for (const [build, origin] of builds) {
        const { context, page } = await open_page(env.browser, origin, signed_in_script());
        const k = key(build, mode);
        loads.set(k, [...(loads.get(k) ?? []), loadavg()[0]]);
        times.set(k, [...(times.get(k) ?? []), (await deliver(page, Math.ceil(EVENTS / share(mode)), mode)) * share(mode)]);
        await context.close();
      }
    }
  }
  for (const mode of MODES) {
    for (const [build] of builds) {
      const t = times.get(key(build, mode))!;
      const m = median(t);
      console.log(
        `  ${key(build, mode)}${share(mode) > 1 ? ` (${Math.ceil(EVENTS / share(mode))} events, scaled)` : ''}: median ${ms(m)} ` +
          `(${ms(Math.min(...t))} to ${ms(Math.max(...t))}), ${((m * 1000) / EVENTS).toFixed(0)} µs an event` +
          (mode === 'one task each' && EVENTS === 5000 ? ` (goal < ${GOAL_MS} ms: ${m < GOAL_MS ? 'met' : 'missed'})` : '') +
          `\n    runs: ${t.map((x) => x.toFixed(0)).join(', ')} ms at load ${loads.get(key(build, mode))!.map((x) => x.toFixed(1)).join(', ')}`,
      );
    }
  }
  if (process.env.PROFILE) {
    const mode = MODE_KEYS[process.env.PROFILE] ?? 'one task each';
    const { context, page } = await open_page(env.browser, env.server.origin, signed_in_script());
    console.log((await profile(page, Math.ceil(EVENTS / share(mode)), mode)).join('\n'));
    await context.close();
  }
});
