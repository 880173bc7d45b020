// Boots the page's script in the unit tests' DOM against a fake bridge.

import { initial_state, start, state } from '../src/page';
import { install_fake_bridge, type BridgeScript, type FakeBridge } from './fake-bridge';

// Lets every answered call and the flows waiting on it run to their end.
export async function settle(): Promise<void> {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

// Waits for the next display frame, after the page's own frame callbacks.
export function frame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

export async function boot(script: BridgeScript): Promise<FakeBridge> {
  document.body.innerHTML = '<div id="app"></div>';
  Object.assign(state, initial_state());
  const bridge = install_fake_bridge(window, script);
  await start();
  await settle();
  return bridge;
}

export const app = (): HTMLElement => document.getElementById('app')!;
export const $ = <T extends Element = HTMLElement>(selector: string): T | null => document.querySelector<T>(selector);
export const text = (selector: string): string | undefined => $(selector)?.textContent ?? undefined;
export const toasts = (): { text: string; error: boolean }[] =>
  Array.from(document.querySelectorAll('body > .toast'), (t) => ({
    text: t.textContent ?? '',
    error: t.classList.contains('err'),
  }));

export async function click(selector: string): Promise<void> {
  const el = $(selector);
  if (!el) throw new Error(`nothing matches ${selector}`);
  el.click();
  await settle();
}

export async function change(selector: string, value: string | boolean): Promise<void> {
  const el = $<HTMLInputElement>(selector);
  if (!el) throw new Error(`nothing matches ${selector}`);
  if (typeof value === 'boolean') el.checked = value;
  else el.value = value;
  el.dispatchEvent(new Event('change', { bubbles: true }));
  await settle();
}

// The calls made since the given count, as [name, args].
export const calls_since = (bridge: FakeBridge, from: number) =>
  bridge.calls.slice(from).map((c) => [c.name, c.args] as const);
