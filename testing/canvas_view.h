#pragma once

// Scripts for window tests that read the composer's canvas as a person sees it. Each is the body
// of a function run in the page (WebDriver's execute), returning what it found.

namespace kestrova::testing {

// The wires drawn on the canvas, each as "source>target", sorted, counting only those whose line
// runs from the source's handle to the target's handle on the screen.
inline constexpr const char* kDrawnWires = R"JS(
  const centre = (e) => { const b = e.getBoundingClientRect(); return [b.x + b.width / 2, b.y + b.height / 2]; };
  const near = (p, q) => Math.hypot(p[0] - q[0], p[1] - q[1]) <= 12;
  const viewport = document.querySelector('.react-flow__viewport');
  const m = new DOMMatrix(getComputedStyle(viewport).transform);
  const origin = viewport.parentElement.getBoundingClientRect();
  const onScreen = (p) => [origin.left + m.e + p.x * m.a, origin.top + m.f + p.y * m.d];
  const out = [];
  for (const g of document.querySelectorAll('.react-flow__edge')) {
    const link = /^Edge from (.+) to (.+)$/.exec(g.getAttribute('aria-label') || '');
    const path = g.querySelector('path.react-flow__edge-path');
    if (!link || !path || !path.getAttribute('d') || path.getTotalLength() < 1) continue;
    const from = document.querySelector(`.react-flow__node[data-id="${link[1]}"] .react-flow__handle.source`);
    const to = document.querySelector(`.react-flow__node[data-id="${link[2]}"] .react-flow__handle.target`);
    if (!from || !to) continue;
    const start = onScreen(path.getPointAtLength(0));
    const end = onScreen(path.getPointAtLength(path.getTotalLength()));
    if (near(start, centre(from)) && near(end, centre(to))) out.push(link[1] + '>' + link[2]);
  }
  return out.sort();)JS";

// The ids of the nodes drawn (visible) but not wholly inside the canvas's box, sorted.
inline constexpr const char* kNodesOutOfView = R"JS(
  const box = document.querySelector('.react-flow').getBoundingClientRect();
  const out = [];
  for (const n of document.querySelectorAll('.react-flow__node')) {
    if (getComputedStyle(n).visibility === 'hidden') continue;
    const b = n.getBoundingClientRect();
    if (b.left < box.left || b.top < box.top || b.right > box.right || b.bottom > box.bottom) out.push(n.dataset.id);
  }
  return out.sort();)JS";

}  // namespace kestrova::testing
