// Replaces the content of a root element with new markup, except that an
// element marked `data-keep` that stands at the same place in the old and the
// new markup stays in the document: it takes the new attributes and keeps its
// own children, and it is never detached, so a running CSS animation or
// transition on it carries on. Its ancestors stay as well (with the new
// attributes); every other node is replaced by its fresh copy.

export function replace_keeping(root: Element, html: string): void {
  const template = document.createElement('template');
  template.innerHTML = html;
  const fresh = template.content;
  const pairs = pair_kept(root, fresh);
  if (pairs.size === 0) root.replaceChildren(fresh);
  else merge(root, fresh, pairs);
}

// Fresh node → current node, for each kept element and its ancestors, when
// both stand on paths of the same element names below their roots.
function pair_kept(root: Element, fresh: DocumentFragment): Map<Node, Element> {
  const pairs = new Map<Node, Element>();
  const current = new Map<string, Element>();
  for (const el of root.querySelectorAll('[data-keep]')) current.set(el.getAttribute('data-keep')!, el);
  if (current.size === 0) return pairs;
  const paired = new Set<Element>();
  for (const next of fresh.querySelectorAll('[data-keep]')) {
    const path: [Element, Element][] = [];
    let f: Element | null = next;
    let c: Element | null = current.get(next.getAttribute('data-keep')!) ?? null;
    while (f && c && c !== root && f.tagName === c.tagName) {
      path.push([f, c]);
      f = f.parentElement;
      c = c.parentElement;
    }
    // Both walks must reach their roots together and agree with the paths
    // paired so far: one current node for each fresh node, and back.
    if (f !== null || c !== root) continue;
    if (path.some(([pf, pc]) => (pairs.has(pf) ? pairs.get(pf) !== pc : paired.has(pc)))) continue;
    for (const [pf, pc] of path) {
      pairs.set(pf, pc);
      paired.add(pc);
    }
  }
  return pairs;
}

function merge(cur: ParentNode, next: ParentNode, pairs: Map<Node, Element>): void {
  const children = Array.from(next.childNodes);
  const wanted = children.map((n) => pairs.get(n) ?? n);
  const kept = new Set<Node>(wanted.filter((n, i) => n !== children[i]));
  for (const child of Array.from(cur.childNodes)) if (!kept.has(child)) child.remove();
  // Only the kept children are left, in their order; slot the fresh ones in
  // around them. A kept child out of order is moved (and so restarts).
  let at: ChildNode | null = cur.firstChild;
  for (const node of wanted) {
    if (node === at) at = at.nextSibling;
    else cur.insertBefore(node, at);
  }
  for (const f of children) {
    const c = pairs.get(f);
    if (!c) continue;
    sync_attributes(c, f as Element);
    if (!(f as Element).hasAttribute('data-keep')) merge(c, f as Element, pairs);
  }
}

function sync_attributes(cur: Element, next: Element): void {
  for (const { name } of Array.from(cur.attributes)) if (!next.hasAttribute(name)) cur.removeAttribute(name);
  for (const { name, value } of Array.from(next.attributes)) if (cur.getAttribute(name) !== value) cur.setAttribute(name, value);
}
