// Writes a screen into the page. The first time, and whenever the screen's
// fixed markup differs from what is shown, the whole content of the root is
// replaced. Otherwise only the regions whose markup changed are written
// again: the fixed parts stay in the document, so the motes' animation runs
// on through renders (replacing them would restart it with every progress
// event), and a render during an install parses only what changed.

export interface Region {
  region: string;
  html: string;
}

export type Part = string | Region;

export function join_parts(parts: Part[]): string {
  return parts.map((p) => (typeof p === 'string' ? p : p.html)).join('');
}

const shown = new WeakMap<Element, Part[]>();

function same_fixed_markup(a: Part[], b: Part[]): boolean {
  return (
    a.length === b.length &&
    a.every((p, i) => {
      const q = b[i];
      return typeof p === 'string' ? p === q : typeof q !== 'string' && p.region === q.region;
    })
  );
}

// Whether it wrote the root's whole content (the fixed parts new).
export function draw(root: Element, parts: Part[]): boolean {
  const focus = focused_control(root);
  const whole = write(root, parts);
  if (focus) keep_focus(root, focus);
  return whole;
}

function write(root: Element, parts: Part[]): boolean {
  const before = shown.get(root);
  shown.set(root, parts);
  if (before && same_fixed_markup(before, parts)) {
    const changed = parts.filter((p, i): p is Region => typeof p !== 'string' && p.html !== (before[i] as Region).html);
    const targets = changed.map((p) => root.querySelector(`[data-region="${p.region}"]`));
    if (targets.every((el) => el !== null)) {
      changed.forEach((p, i) => (targets[i]!.innerHTML = p.html));
      return false;
    }
  }
  root.innerHTML = join_parts(parts);
  return true;
}

// For code that changed the drawn document itself (a message written in, a
// field the player edited): the next draw writes everything again.
export function forget_drawn(root: Element): void {
  shown.delete(root);
}

// Keyboard focus across a draw. Writing markup drops the focus of an element
// that it replaces to the body, and a player who pressed Enter on a button
// would have to tab back to it. A control is known by what the actions know
// it by (its id, its page key or its news slug); when the draw has none like
// it, the first control of the region that held it takes the focus (Install
// becomes Pause, Cancel becomes Play).
interface Focus {
  element: Element;
  same: (el: HTMLElement) => boolean;
  region: string | undefined;
}

const CONTROLS = 'button, input, select, textarea, a[href]';

function focused_control(root: Element): Focus | null {
  const el = document.activeElement as HTMLElement | null;
  if (!el || el === root || !root.contains(el)) return null;
  const region = el.closest<HTMLElement>('[data-region]')?.dataset.region;
  let same: (e: HTMLElement) => boolean;
  if (el.id) same = (e) => e.id === el.id;
  else if (el.dataset.page !== undefined) same = (e) => e.dataset.page === el.dataset.page;
  else if (el.dataset.slug !== undefined) same = (e) => e.dataset.slug === el.dataset.slug;
  else same = () => false;
  return { element: el, same, region };
}

const can_focus = (el: HTMLElement): boolean => !(el as HTMLButtonElement).disabled;

function keep_focus(root: Element, focus: Focus): void {
  if (focus.element.isConnected && document.activeElement === focus.element) return;
  const controls = Array.from(root.querySelectorAll<HTMLElement>(CONTROLS));
  let next = controls.find((el) => focus.same(el) && can_focus(el));
  if (!next && focus.region !== undefined) {
    const region = Array.from(root.querySelectorAll<HTMLElement>('[data-region]')).find(
      (el) => el.dataset.region === focus.region,
    );
    next = region ? controls.find((el) => region.contains(el) && can_focus(el)) : undefined;
  }
  next?.focus({ preventScroll: true });
}
