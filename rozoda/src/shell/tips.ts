// The page's own tips, in place of the engine's. The engine shows an element's `title` in a window
// of its own, which lay over the control next to the one pointed at, took the click meant for it,
// and stayed after its control was used or disabled. A tip of the page's own lets every click
// through, is put where it covers no other control when there is such a place, and goes as soon as
// its control is used or the pointer leaves it.
//
// An element's `title` is taken off while the pointer is on it (so the engine has none to show) and
// put back when the pointer leaves, so the attribute still says what it said to anything reading it.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const SHOW_AFTER_MS = 500;
const GAP = 6;
// What a tip must not lie over: whatever takes a click.
const CONTROLS =
  'button, input, select, textarea, summary, a[href], label, [role="button"], [role="tab"], [role="separator"], .react-flow__node, .react-flow__minimap, .react-flow__controls';

const area = (a: Box, b: Box) => {
  const w = Math.min(a.left + a.width, b.left + b.width) - Math.max(a.left, b.left);
  const h = Math.min(a.top + a.height, b.top + b.height) - Math.max(a.top, b.top);
  return w > 0 && h > 0 ? w * h : 0;
};

// How far a tip may slide along the side of its owner to find room clear of every control, and
// the step it slides by. A palette item's tip finds no room right below or above it (the items
// next to it are there) nor straight beside it (a node, the canvas's zoom buttons, the inspector's
// fields): a little higher or lower beside it the canvas is bare.
const SLIDE_REACH = 160;
const SLIDE_STEP = 8;

// Where a tip of `size` goes beside `owner`: below, above, right or left of it, the first place in
// the window that covers none of `others`; then the same places slid along their side, nearest
// first; failing all that, the place that covers the least of them.
export function placeTip(owner: Box, size: { width: number; height: number }, others: Box[], view: { width: number; height: number }): Box {
  const clampX = (x: number) => Math.max(2, Math.min(x, view.width - size.width - 2));
  const clampY = (y: number) => Math.max(2, Math.min(y, view.height - size.height - 2));
  const midX = owner.left + owner.width / 2 - size.width / 2;
  const midY = owner.top + owner.height / 2 - size.height / 2;
  const below = owner.top + owner.height + GAP;
  const above = owner.top - GAP - size.height;
  const right = owner.left + owner.width + GAP;
  const left = owner.left - GAP - size.width;
  // Below or above: centred on the owner, else flush with its left or its right edge.
  const xs = [clampX(midX), clampX(owner.left), clampX(owner.left + owner.width - size.width)];
  const places: Box[] = [
    ...xs.map((x) => ({ left: x, top: below, ...size })),
    ...xs.map((x) => ({ left: x, top: above, ...size })),
    { left: right, top: clampY(midY), ...size },
    { left, top: clampY(midY), ...size },
  ];
  // Slid along the side, as far as the tip still touches the owner's side below or above it, and
  // up to SLIDE_REACH up or down beside it.
  for (let d = SLIDE_STEP; d <= SLIDE_REACH; d += SLIDE_STEP) {
    for (const x of [midX - d, midX + d]) {
      if (x + size.width <= owner.left || x >= owner.left + owner.width) continue;
      places.push({ left: clampX(x), top: below, ...size }, { left: clampX(x), top: above, ...size });
    }
    for (const y of [midY - d, midY + d]) places.push({ left: right, top: clampY(y), ...size }, { left, top: clampY(y), ...size });
  }
  let best: Box | null = null;
  let least = Infinity;
  for (const p of places) {
    const inside = p.left >= 0 && p.top >= 0 && p.left + p.width <= view.width && p.top + p.height <= view.height;
    if (!inside) continue;
    // The owner's own box counts too: a tip over its own control hides what is pointed at.
    const covered = others.reduce((sum, o) => sum + area(p, o), 0) + area(p, owner);
    if (covered === 0) return p;
    if (covered < least) {
      least = covered;
      best = p;
    }
  }
  return best ?? { left: clampX(midX), top: clampY(owner.top + owner.height + GAP), ...size };
}

interface Shown {
  owner: Element;
  text: string;
}

// Puts the page's tips in place of the engine's for the whole document; returns what takes them
// away again.
export function installTips(doc: Document = document): () => void {
  const win = doc.defaultView ?? window;
  const tip = doc.createElement('div');
  tip.className = 'page-tip';
  tip.setAttribute('role', 'tooltip');
  tip.dataset.testid = 'page-tip';
  tip.hidden = true;
  doc.body.appendChild(tip);

  let pointed: Element | null = null;
  let taken: string | null = null;
  let shown: Shown | null = null;
  let timer: number | null = null;
  let watch: number | null = null;

  const hide = () => {
    if (timer !== null) win.clearTimeout(timer);
    timer = null;
    if (watch !== null) win.clearInterval(watch);
    watch = null;
    shown = null;
    tip.hidden = true;
  };
  // The title put back on the element the pointer left.
  const giveBack = () => {
    if (pointed && taken !== null && !pointed.hasAttribute('title')) pointed.setAttribute('title', taken);
    pointed = null;
    taken = null;
  };
  const unusable = (el: Element) => !el.isConnected || (el as HTMLButtonElement).disabled === true;

  const show = (owner: Element, text: string) => {
    if (unusable(owner)) return;
    tip.textContent = text;
    tip.hidden = false;
    tip.style.left = '0px';
    tip.style.top = '0px';
    const size = tip.getBoundingClientRect();
    const others = [...doc.querySelectorAll(CONTROLS)]
      .filter((e) => e !== owner && !e.contains(owner) && !owner.contains(e))
      .map((e) => e.getBoundingClientRect())
      .filter((b) => b.width > 0 && b.height > 0);
    const at = placeTip(owner.getBoundingClientRect(), { width: size.width, height: size.height }, others, {
      width: win.innerWidth,
      height: win.innerHeight,
    });
    tip.style.left = `${Math.round(at.left)}px`;
    tip.style.top = `${Math.round(at.top)}px`;
    shown = { owner, text };
    // A control disabled or taken away under the pointer takes its tip with it.
    watch = win.setInterval(() => {
      if (shown && unusable(shown.owner)) hide();
    }, 150);
  };

  const onOver = (e: Event) => {
    const target = e.target instanceof Element ? e.target : null;
    const owner = target?.closest('[title], [data-tip]') ?? null;
    if (owner === pointed) return;
    giveBack();
    hide();
    if (!owner) return;
    pointed = owner;
    let text = owner.getAttribute('data-tip');
    const title = owner.getAttribute('title');
    if (title !== null) {
      // Taken off before the engine looks for a tip to show.
      owner.removeAttribute('title');
      taken = title;
      text = text ?? title;
    }
    if (!text) return;
    const said = text;
    timer = win.setTimeout(() => {
      timer = null;
      if (pointed === owner) show(owner, said);
    }, SHOW_AFTER_MS);
  };
  const onOut = (e: Event) => {
    const to = (e as PointerEvent).relatedTarget;
    if (pointed && to instanceof Node && pointed.contains(to)) return;
    giveBack();
    hide();
  };
  // Using anything (a press, a key, the wheel) ends the tip; the pointer must rest again for one.
  // A scroll does not: the run's output scrolls by itself as it streams.
  const onUse = () => {
    hide();
    if (timer !== null) win.clearTimeout(timer);
    timer = null;
  };

  doc.addEventListener('pointerover', onOver, true);
  doc.addEventListener('pointerout', onOut, true);
  for (const kind of ['pointerdown', 'keydown', 'wheel']) doc.addEventListener(kind, onUse, true);
  win.addEventListener('blur', onUse);
  return () => {
    doc.removeEventListener('pointerover', onOver, true);
    doc.removeEventListener('pointerout', onOut, true);
    for (const kind of ['pointerdown', 'keydown', 'wheel']) doc.removeEventListener(kind, onUse, true);
    win.removeEventListener('blur', onUse);
    giveBack();
    hide();
    tip.remove();
  };
}
