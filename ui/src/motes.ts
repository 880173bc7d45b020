// The drifting motes of the hero. Each one's place and timing follow from its
// index; the style sheet animates them.

export const MOTE_COUNT = 18;

const FIELD = (() => {
  let html = '';
  for (let i = 0; i < MOTE_COUNT; i++) {
    const left = (i * 37) % 100;
    const top = 45 + ((i * 23) % 50);
    // Tenths, so that 3 × 1.2 reads 3.6 and not 3.5999999999999996.
    const delay = -((i % 9) * 12) / 10;
    const duration = 9 + (i % 6);
    const dx = ((i % 5) - 2) * 22;
    const dy = -50 - (i % 4) * 26;
    html +=
      `<div class="mote" style="left:${left}%;top:${top}%;` +
      `animation-delay:${delay}s;animation-duration:${duration}s;--dx:${dx}px;--dy:${dy}px"></div>`;
  }
  return html;
})();

export function mote_field(): string {
  return FIELD;
}

// The drift is slow: the fastest mote moves 22 px a second at its quickest,
// under a pixel a frame at 30 frames a second, which looks as smooth as a
// frame every display refresh. Every frame that the page makes,
// on the other hand, costs the machine a repaint of the hero beneath the
// motes, whatever else it runs (an install above all), so the motes' own
// animations ask for 30 frames a second where the web engine lets an
// animation set its rate; elsewhere they keep the display's.
export const MOTE_FRAME_RATE = 30;

type Paced = Animation & { frameRate?: number | string };

function pace(mote: Element): void {
  for (const animation of (mote.getAnimations?.() ?? []) as Paced[])
    if ('frameRate' in animation) animation.frameRate = MOTE_FRAME_RATE;
}

export function pace_motes(root: ParentNode): void {
  for (const mote of root.querySelectorAll('.mote')) pace(mote);
}

// The engine can make a mote's animation only after the draw that wrote the
// mote has paced what it found (one window run in many had none yet): such
// an animation is paced as it starts.
export function pace_motes_as_they_start(root: EventTarget): void {
  root.addEventListener('animationstart', (event) => {
    const target = event.target;
    if (target instanceof Element && target.classList.contains('mote')) pace(target);
  });
}
