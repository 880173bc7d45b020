import { expect, test } from 'vitest';
import { MOTE_COUNT, MOTE_FRAME_RATE, mote_field, pace_motes, pace_motes_as_they_start } from './motes';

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

test('pacing sets the frame rate of animations that have one and leaves the others alone', () => {
  const host = document.createElement('div');
  host.innerHTML = mote_field() + '<div class="other"></div>';
  const paced = { frameRate: null as number | string | null };
  const plain = {};
  const others = { frameRate: 'auto' };
  const all = Array.from(host.children) as HTMLElement[];
  all.forEach((el, i) => {
    el.getAnimations = () => [(el.className === 'other' ? others : i === 0 ? plain : paced) as unknown as Animation];
  });
  pace_motes(host);
  expect(paced.frameRate).toBe(MOTE_FRAME_RATE);
  expect('frameRate' in plain).toBe(false);
  expect(others.frameRate).toBe('auto');
});

test('a mote whose animation starts after the draw is paced as it starts', () => {
  const host = document.createElement('div');
  host.innerHTML = mote_field() + '<div class="other"></div>';
  pace_motes_as_they_start(host);
  const [mote, other] = [host.firstElementChild!, host.lastElementChild!];
  const late = { frameRate: 'auto' };
  const unrelated = { frameRate: 'auto' };
  mote.getAnimations = () => [late as unknown as Animation];
  other.getAnimations = () => [unrelated as unknown as Animation];
  for (const el of [mote, other]) el.dispatchEvent(new Event('animationstart', { bubbles: true }));
  expect(late.frameRate).toBe(MOTE_FRAME_RATE);
  expect(unrelated.frameRate).toBe('auto');
});
