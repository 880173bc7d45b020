import { expect, test } from 'vitest';
import { MOTE_COUNT, mote_field } from './motes';

const motes = (): HTMLElement[] => {
  const host = document.createElement('div');
  host.innerHTML = mote_field();
  return Array.from(host.children) as HTMLElement[];
};

test('the field holds 18 motes', () => {
  const all = motes();
  expect(all).toHaveLength(MOTE_COUNT);
  expect(all.every((m) => m.className === 'mote')).toBe(true);
});

test.each([
  [0, { left: '0%', top: '45%', delay: '0s', duration: '9s', dx: '-44px', dy: '-50px' }],
  [1, { left: '37%', top: '68%', delay: '-1.2s', duration: '10s', dx: '-22px', dy: '-76px' }],
  [3, { left: '11%', top: '64%', delay: '-3.6s', duration: '12s', dx: '22px', dy: '-128px' }],
  [17, { left: '29%', top: '86%', delay: '-9.6s', duration: '14s', dx: '0px', dy: '-76px' }],
])('mote %d', (i, expected) => {
  const style = motes()[i].style;
  expect({
    left: style.left,
    top: style.top,
    delay: style.animationDelay,
    duration: style.animationDuration,
    dx: style.getPropertyValue('--dx'),
    dy: style.getPropertyValue('--dy'),
  }).toEqual(expected);
});
