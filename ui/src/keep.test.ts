import { describe, expect, test } from 'vitest';
import { replace_keeping } from './keep';

function root_with(html: string): HTMLElement {
  const root = document.createElement('div');
  document.body.replaceChildren(root);
  root.innerHTML = html;
  return root;
}

// What the root would hold after a plain `innerHTML = html`.
function plain(html: string): string {
  const probe = document.createElement('div');
  probe.innerHTML = html;
  return probe.innerHTML;
}

const page = (inner: string, fill = '10%') =>
  `<aside><button id="a">${inner}</button></aside>` +
  `<main><section class="hero"><i data-keep="m0"></i><i data-keep="m1"></i>` +
  `<div class="inner"><p>${inner}</p><div class="bar"><div data-keep="fill" style="width:${fill}"></div></div></div>` +
  `</section><div class="cards">${inner}</div></main>`;

describe('replace_keeping', () => {
  test('kept elements and their ancestors stay; everything else is fresh; the markup is the new one', () => {
    const root = root_with(page('one'));
    const before = {
      m0: root.querySelector('[data-keep="m0"]'),
      m1: root.querySelector('[data-keep="m1"]'),
      fill: root.querySelector('[data-keep="fill"]'),
      main: root.querySelector('main'),
      hero: root.querySelector('.hero'),
      aside: root.querySelector('aside'),
      button: root.querySelector('#a'),
      p: root.querySelector('p'),
      cards: root.querySelector('.cards'),
    };
    replace_keeping(root, page('two', '55%'));

    expect(root.innerHTML).toBe(plain(page('two', '55%')));
    for (const name of ['m0', 'm1', 'fill', 'main', 'hero'] as const) {
      expect(root.contains(before[name]), name).toBe(true);
    }
    for (const name of ['aside', 'button', 'p', 'cards'] as const) {
      expect(root.contains(before[name]), name).toBe(false);
    }
    expect((before.fill as HTMLElement).style.width).toBe('55%');
  });

  test.each([
    ['a kept element gone', page('one'), '<aside></aside><main><p>none</p></main>'],
    ['its parent a different element', page('one'), page('one').replace('<section class="hero">', '<div class="hero">').replace('</section>', '</div>')],
    ['one level deeper', page('one'), `<div>${page('one')}</div>`],
  ])('nothing is kept with %s', (_, from, to) => {
    const root = root_with(from);
    const old = Array.from(root.querySelectorAll('*'));
    replace_keeping(root, to);
    expect(root.innerHTML).toBe(plain(to));
    expect(old.filter((el) => root.contains(el))).toEqual([]);
  });

  test('attributes of kept ancestors follow the new markup', () => {
    const root = root_with('<main class="a" title="t"><i data-keep="k" class="x"></i></main>');
    const main = root.querySelector('main');
    replace_keeping(root, '<main class="b"><i data-keep="k" class="y"></i><b>new</b></main>');
    expect(root.querySelector('main')).toBe(main);
    expect(root.innerHTML).toBe('<main class="b"><i data-keep="k" class="y"></i><b>new</b></main>');
  });

  test('without kept elements the content is replaced wholly', () => {
    const root = root_with('<p>a</p>');
    const p = root.firstChild;
    replace_keeping(root, '<p>a</p>');
    expect(root.innerHTML).toBe('<p>a</p>');
    expect(root.firstChild).not.toBe(p);
  });
});
