// The one module that talks to the host's bridge (doc/bridge.md). Calls go
// out as {"id","method","params"} and come back as {"id","result"} or
// {"id","error":{"message","status"}}; events ("view", "tor", "incoming",
// "progress") arrive unasked. In the window the host injects a message
// channel; in the browser mode (`quillet-cli ui`) calls are POSTed to /bridge
// with the page's token and events arrive as server-sent events from
// /events. Nothing else in the interface knows which of the two it runs in.
// Methods, their parameters and results are typed in methods.ts.
import type { Method, Params, Results } from './methods';
import type { TorView, View } from './types';

/**
 * Why a call did not reach the engine: `unreachable` (nothing answers at the
 * page's address, or the host stopped), `refused` (the browser mode's server
 * refused the page: its address carries another start's token). Null when
 * the engine itself answered with the error.
 */
export type LinkProblem = 'unreachable' | 'refused' | null;

export class BridgeError extends Error {
  readonly status: number;
  readonly link: LinkProblem;
  constructor(message: string, status = 0, link: LinkProblem = null) {
    super(message);
    this.status = status;
    this.link = link;
  }
}

export const UNREACHABLE = "Quillet isn't reachable.";
const TOO_LARGE = 'That is too large for Quillet to take.';
export const STALE_ADDRESS =
  "This page's address is out of date: open the address quillet-cli ui printed when it last started.";

/** The events and what each carries besides its name. */
export interface Events {
  view: { view: View };
  tor: TorView;
  incoming: { convo: string; from: string; name: string; request: boolean };
  progress: { method: 'registerFree' | 'resumeSetup'; text?: string; tries?: number; bits?: number };
  /** The browser mode's event stream opened (again). */
  open: Record<string, never>;
  /** The browser mode's event stream was refused and will not reopen by itself. */
  closed: Record<string, never>;
}
type EventName = keyof Events;
type Listener<E extends EventName> = (event: Events[E]) => void;

interface Transport {
  readonly kind: 'window' | 'browser';
  send(id: number, text: string): void;
}

interface HostChannel {
  postMessage(text: string): void;
}

declare global {
  interface Window {
    // Injected by the window host: post call texts to it; it delivers replies
    // and events by calling __quilletBridgeReceive with their text.
    quilletHost?: HostChannel;
    __quilletBridgeReceive?: (text: string) => void;
  }
}

let nextId = 1;
const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: BridgeError) => void }>();
const listeners = new Map<EventName, Set<(event: never) => void>>();

function emit<E extends EventName>(name: E, event: Events[E]): void {
  for (const l of listeners.get(name) ?? []) (l as Listener<E>)(event);
}

function fail(id: number, error: BridgeError): void {
  const p = pending.get(id);
  if (!p) return;
  pending.delete(id);
  p.reject(error);
}

/** Delivers one reply or event text; false when it is neither. */
function receive(text: string): boolean {
  let msg: Record<string, unknown>;
  try {
    msg = JSON.parse(text) as Record<string, unknown>;
  } catch {
    return false;
  }
  if (typeof msg !== 'object' || msg === null) return false;
  if (typeof msg.event === 'string') {
    if (listeners.has(msg.event as EventName)) emit(msg.event as EventName, msg as never);
    return true;
  }
  if (typeof msg.id !== 'number') return false;
  const p = pending.get(msg.id);
  if (!p) return true;
  pending.delete(msg.id);
  const err = msg.error as { message?: unknown; status?: unknown } | undefined;
  if (err) {
    p.reject(new BridgeError(String(err.message ?? 'Something went wrong.'), Number(err.status ?? 0)));
  } else {
    p.resolve(msg.result);
  }
  return true;
}

// The browser mode's token comes with the page address; reloads keep it there.
function pageToken(): string {
  return new URLSearchParams(location.search).get('token') ?? '';
}

function browserTransport(): Transport {
  const token = pageToken();
  const headers = { 'Content-Type': 'application/json', 'X-Quillet-Token': token };
  const events = new EventSource('/events?token=' + encodeURIComponent(token));
  events.onmessage = (e: MessageEvent<string>) => void receive(e.data);
  // The stream may have been closed and reopened (a slow reader is dropped):
  // events in between are lost, so listeners hear that it is open again.
  events.onopen = () => emit('open', {});
  // A stream the server answered with a refusal (a wrong token, too many
  // streams) is closed for good; a lost connection is retried by itself.
  events.onerror = () => {
    if (events.readyState === EventSource.CLOSED) emit('closed', {});
  };
  return {
    kind: 'browser',
    send(id, text) {
      fetch('/bridge', { method: 'POST', headers, body: text })
        .then(async (r) => {
          // 403: the server does not know this page's token (it was started
          // again since the page was opened). Anything but a reply text means
          // the engine did not take the call.
          if (r.status === 403) return fail(id, new BridgeError(STALE_ADDRESS, 0, 'refused'));
          if (r.status === 413) return fail(id, new BridgeError(TOO_LARGE));
          if (!r.ok || !receive(await r.text())) fail(id, new BridgeError(UNREACHABLE, 0, 'unreachable'));
        })
        .catch(() => fail(id, new BridgeError(UNREACHABLE, 0, 'unreachable')));
    },
  };
}

function windowTransport(host: HostChannel): Transport {
  window.__quilletBridgeReceive = (text) => void receive(text);
  return { kind: 'window', send: (_id, text) => host.postMessage(text) };
}

let transport: Transport | null = null;

function link(): Transport {
  if (!transport) transport = window.quilletHost ? windowTransport(window.quilletHost) : browserTransport();
  return transport;
}

/** Which front end this page runs in. */
export function frontEnd(): 'window' | 'browser' {
  return link().kind;
}

/** A method's parameter object, which may be left out when every member is optional. */
type Args<M extends Method> = {} extends Params<M> ? [params?: Params<M>] : [params: Params<M>];

/** Calls one bridge method; rejects with a BridgeError carrying the engine's text. */
export function call<M extends Method>(method: M, ...args: Args<M>): Promise<Results[M]> {
  const t = link();
  const id = nextId++;
  return new Promise<Results[M]>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    t.send(id, JSON.stringify({ id, method, params: args[0] ?? {} }));
  });
}

/** Listens to one kind of event; returns the function that stops listening. */
export function on<E extends EventName>(event: E, listener: Listener<E>): () => void {
  link();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(listener as (event: never) => void);
  return () => set!.delete(listener as (event: never) => void);
}
