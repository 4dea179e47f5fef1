// Page-wide state: the engine's latest view, the Tor state, why the page
// cannot work (if it cannot), the pending invite and the free-test-credits
// busy flag, each with subscribe/notify so components redraw when they change.
import { useEffect, useState } from 'preact/hooks';
import { type BridgeError, call, on } from './bridge';
import type { Invite } from './text';
import type { View } from './types';

export class Cell<T> {
  private value: T;
  private subs = new Set<(v: T) => void>();
  constructor(v: T) {
    this.value = v;
  }
  get(): T {
    return this.value;
  }
  set(v: T): void {
    this.value = v;
    for (const s of [...this.subs]) s(v);
  }
  subscribe(s: (v: T) => void): () => void {
    this.subs.add(s);
    return () => this.subs.delete(s);
  }
}

export const view = new Cell<View | null>(null);
/**
 * Why the page cannot work at all: the browser mode refused its address, nothing
 * answers at it, the engine refused the first view, or the vault was not read.
 */
export type TroubleKind = 'refused' | 'unreachable' | 'failed' | 'vault';
/** Set when the first view fails, or when the server refuses the page later. */
export const pageProblem = new Cell<{ kind: TroubleKind; detail?: string } | null>(null);
/** One invite waiting to be started as a chat; cleared when the "new" panel closes. */
export const pendingInvite = new Cell<Invite | null>(null);

export interface FreeCredits {
  busy: boolean;
  progress: string;
  error: string;
}
/** The free test credits button has one busy flag for the whole page. */
export const freeCredits = new Cell<FreeCredits>({ busy: false, progress: '', error: '' });

export function useCell<T>(cell: Cell<T>): T {
  const [v, setV] = useState(cell.get());
  useEffect(() => {
    setV(cell.get());
    return cell.subscribe(setV);
  }, [cell]);
  return v;
}

let started = false;
/** Starts listening to the engine's events; the first view arrives with `view`. */
export function listen(): void {
  if (started) return;
  started = true;
  on('view', (e) => view.set(e.view as View));
  // After the event stream reopens, the current view replaces whatever was
  // missed. (The first opening needs nothing: the page asks for the view as it starts.)
  let opened = false;
  on('open', () => {
    if (!opened) {
      opened = true;
      return;
    }
    // Silent on failure: the last view stays, and the next view event replaces it.
    call('view')
      .then((v) => view.set(v))
      .catch(() => {});
  });
  // A refused event stream: when calls are refused too, the server was
  // started again with a new token and nothing this page does can work.
  on('closed', () => {
    call('ping').catch((e: BridgeError) => {
      if (e.link === 'refused') pageProblem.set({ kind: 'refused' });
    });
  });
  // Tor changes come between views; fold them into the current one.
  on('tor', (e) => {
    const cur = view.get();
    if (cur) view.set({ ...cur, tor: e as unknown as View['tor'] });
  });
}
