// A scrolling list that renders only the rows in view (plus a margin), so a
// conversation of thousands of messages opens and scrolls without work for
// the rows off screen. Row heights are measured once shown and estimated
// before. While the list is scrolled to its end it stays there as rows
// arrive; otherwise the first row in view keeps its place, so arriving
// messages or re-measured rows never move what the reader looks at.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

const ESTIMATE = 52;
const MARGIN = 600;

export function VirtualList<T>(props: {
  items: T[];
  keyOf: (item: T) => string;
  render: (item: T, index: number) => ComponentChildren;
  class?: string;
  label?: string;
  /** Called when the reader comes near the first row (to fetch older rows). */
  onNearTop?: () => void;
}) {
  const { items, keyOf, render } = props;
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const atEnd = useRef(true);
  const lastTop = useRef(0);
  const anchor = useRef<{ key: string; offset: number } | null>(null);
  const [port, setPort] = useState({ top: 0, height: 800 });

  // Offsets of every row from the heights known now (measured, else estimated).
  const offsets = () => {
    const t = new Array<number>(items.length + 1);
    t[0] = 0;
    for (let i = 0; i < items.length; i++) t[i + 1] = t[i]! + (heights.current.get(keyOf(items[i]!)) ?? ESTIMATE);
    return t;
  };
  const tops = offsets();
  const total = tops[items.length]!;

  let first = lowerBound(tops, port.top - MARGIN) - 1;
  if (first < 0) first = 0;
  let last = lowerBound(tops, port.top + port.height + MARGIN);
  if (last > items.length) last = items.length;
  if (atEnd.current) {
    // While pinned to the end, render the last screenful whatever the old port said.
    const endTop = Math.max(0, total - port.height - MARGIN);
    first = Math.min(first, Math.max(0, lowerBound(tops, endTop) - 1));
    last = items.length;
  }

  // Rows are measured once in the document. Measuring never needs a second
  // render: the spacers stand for rows that are not shown, whose heights did
  // not change. Only a moved port (scrolling, pinning to the end, restoring
  // the anchor) renders again, with the rows of the new port.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    for (const row of Array.from(el.querySelectorAll<HTMLElement>('[data-key]'))) {
      heights.current.set(row.dataset.key!, row.offsetHeight);
    }
    if (atEnd.current) {
      el.scrollTop = el.scrollHeight;
    } else if (anchor.current) {
      const i = items.findIndex((it) => keyOf(it) === anchor.current!.key);
      if (i >= 0) {
        const want = offsets()[i]! - anchor.current.offset;
        if (Math.abs(el.scrollTop - want) >= 1) el.scrollTop = want;
      }
    }
    if (el.scrollTop !== port.top || el.clientHeight !== port.height) setPort({ top: el.scrollTop, height: el.clientHeight });
  });

  // The pane itself changes height when a line appears or goes above or
  // below it (an error above the composer, a banner): a list at its end
  // stays there, as it does when rows arrive.
  useEffect(() => {
    const el = box.current;
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const watch = new ResizeObserver(() => {
      if (atEnd.current) el.scrollTop = el.scrollHeight;
      setPort({ top: el.scrollTop, height: el.clientHeight });
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);

  const onScroll = () => {
    const el = box.current!;
    const gap = el.scrollHeight - el.scrollTop - el.clientHeight;
    // A step up by the reader unpins the list at once, however small: a
    // smooth PageUp starts with a few pixels, and a list still pinned would
    // pull it back to the end on the redraw. (The browser lowering scrollTop
    // because the pane grew leaves no gap, and keeps the pin.)
    const up = el.scrollTop < lastTop.current;
    lastTop.current = el.scrollTop;
    atEnd.current = gap < 24 && !(up && gap > 1);
    const i = Math.max(0, lowerBound(tops, el.scrollTop) - 1);
    anchor.current = items[i] ? { key: keyOf(items[i]!), offset: tops[i]! - el.scrollTop } : null;
    setPort({ top: el.scrollTop, height: el.clientHeight });
    if (el.scrollTop < MARGIN) props.onNearTop?.();
  };

  // Home and End jump at once. Left to the browser they scroll smoothly, and
  // rows measured on the way move the anchor, whose correction cuts the
  // animation short of the first or last message.
  const onKeyDown = (e: KeyboardEvent) => {
    const el = box.current!;
    if (e.target !== el || e.altKey || e.shiftKey || e.metaKey) return;
    if (e.key === 'PageUp' || e.key === 'ArrowUp') {
      // Unpinned before the browser's smooth scroll begins: a redraw in its
      // first frames (a delivery mark, a new message) would pin the list to
      // its end again and stop the scroll.
      atEnd.current = false;
    } else if (e.key === 'Home') {
      e.preventDefault();
      atEnd.current = false;
      anchor.current = items[0] ? { key: keyOf(items[0]), offset: 0 } : null;
      el.scrollTop = 0;
    } else if (e.key === 'End') {
      e.preventDefault();
      atEnd.current = true;
      el.scrollTop = el.scrollHeight;
    }
  };

  const rows: ComponentChildren[] = [];
  for (let i = first; i < last; i++) {
    const it = items[i]!;
    rows.push(
      <div key={keyOf(it)} data-key={keyOf(it)}>
        {render(it, i)}
      </div>,
    );
  }
  return (
    // In the Tab order so the history can be reached and scrolled with the
    // arrow keys, Page Up/Down, Home and End without a pointer.
    <div ref={box} class={props.class} onScroll={onScroll} role="log" aria-label={props.label} tabIndex={0}
      onKeyDown={onKeyDown}>
      <div style={{ height: tops[first] + 'px' }} />
      {rows}
      <div style={{ height: total - tops[last]! + 'px' }} />
    </div>
  );
}

/** First index whose value is >= x in an ascending array. */
function lowerBound(a: number[], x: number): number {
  let lo = 0;
  let hi = a.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (a[mid]! < x) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}
