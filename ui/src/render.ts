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

export function draw(root: Element, parts: Part[]): void {
  const before = shown.get(root);
  shown.set(root, parts);
  if (before && same_fixed_markup(before, parts)) {
    const changed = parts.filter((p, i): p is Region => typeof p !== 'string' && p.html !== (before[i] as Region).html);
    const targets = changed.map((p) => root.querySelector(`[data-region="${p.region}"]`));
    if (targets.every((el) => el !== null)) {
      changed.forEach((p, i) => (targets[i]!.innerHTML = p.html));
      return;
    }
  }
  root.innerHTML = join_parts(parts);
}

// For code that changed the drawn document itself (a message written in, a
// field the player edited): the next draw writes everything again.
export function forget_drawn(root: Element): void {
  shown.delete(root);
}
