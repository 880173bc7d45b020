import { beforeEach, describe, expect, test } from 'vitest';
import { draw, join_parts, type Part } from './render';

const screen = (side: string, hero: string, cards = 'cards'): Part[] => [
  '<aside data-region="side">',
  { region: 'side', html: side },
  '</aside><main><section class="hero"><i class="mote"></i><div data-region="hero">',
  { region: 'hero', html: hero },
  '</div></section><div data-region="cards">',
  { region: 'cards', html: cards },
  '</div></main>',
];

// What the root holds after a plain `innerHTML = markup`.
function plain(parts: Part[]): string {
  const probe = document.createElement('div');
  probe.innerHTML = join_parts(parts);
  return probe.innerHTML;
}

let root: HTMLElement;
const nodes = () => Array.from(root.querySelectorAll('*'));
const region = (key: string) => root.querySelector(`[data-region="${key}"]`)!;

beforeEach(() => {
  root = document.createElement('div');
  document.body.replaceChildren(root);
});

describe('draw', () => {
  test('a changed region is written again; the fixed markup and the other regions stay in place', () => {
    draw(root, screen('<b>Wren</b>', '<p>0 MB</p>'));
    const before = nodes();
    const mote = root.querySelector('.mote');
    const side = region('side').firstChild;
    const old_hero = region('hero').firstChild;
    draw(root, screen('<b>Wren</b>', '<p>1 MB</p>'));
    expect(root.innerHTML).toBe(plain(screen('<b>Wren</b>', '<p>1 MB</p>')));
    expect(root.querySelector('.mote')).toBe(mote);
    expect(region('side').firstChild).toBe(side);
    expect(region('hero').firstChild).not.toBe(old_hero);
    expect(nodes().filter((n) => !before.includes(n)).map((n) => n.outerHTML)).toEqual(['<p>1 MB</p>']);
  });

  test('the same screen again touches nothing', () => {
    draw(root, screen('a', 'b'));
    const before = nodes();
    draw(root, screen('a', 'b'));
    expect(nodes()).toEqual(before);
    expect(nodes().every((n, i) => n === before[i])).toBe(true);
  });

  test.each([
    ['other fixed markup', screen('a', 'b').map((p) => (p === '</aside><main><section class="hero"><i class="mote"></i><div data-region="hero">' ? p.replace('mote', 'mote x') : p))],
    ['a region fewer', screen('a', 'b').slice(0, 4)],
    ['regions under other names', screen('a', 'b').map((p) => (typeof p === 'string' ? p : { ...p, region: `${p.region}2` }))],
  ])('%s: the whole content is replaced', (_, next) => {
    draw(root, screen('a', 'b'));
    const before = nodes();
    draw(root, next);
    expect(root.innerHTML).toBe(plain(next));
    expect(nodes().some((n) => before.includes(n))).toBe(false);
  });

  test('a region whose element went missing brings the whole content back', () => {
    draw(root, screen('a', 'b'));
    region('hero').remove();
    draw(root, screen('a', 'c'));
    expect(root.innerHTML).toBe(plain(screen('a', 'c')));
  });

  test('each root keeps its own record', () => {
    const other = document.createElement('div');
    draw(root, screen('a', 'b'));
    draw(other, screen('a', 'b'));
    expect(other.innerHTML).toBe(root.innerHTML);
  });
});
