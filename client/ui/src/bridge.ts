// The one module that talks to the host's bridge. Calls go out as
// {"id","method","params"} and come back as {"id","result"} or
// {"id","error":{"message","status"}}; events ("view", "tor", "incoming")
// arrive unasked. In the window the host injects a message channel; in the
// browser mode (`quillet-cli ui`) calls are POSTed to /bridge with the page's
// token and events arrive as server-sent events from /events. Nothing else in the
// interface knows which of the two it runs in.

export class BridgeError extends Error {
  readonly status: number;
  constructor(message: string, status = 0) {
    super(message);
    this.status = status;
  }
}

type Listener = (event: Record<string, unknown>) => void;

interface Transport {
  readonly kind: 'window' | 'browser';
  send(text: string): void;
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
const listeners = new Map<string, Set<Listener>>();

function receive(text: string): void {
  let msg: Record<string, unknown>;
  try {
    msg = JSON.parse(text) as Record<string, unknown>;
  } catch {
    return;
  }
  if (typeof msg.event === 'string') {
    for (const l of listeners.get(msg.event) ?? []) l(msg);
    return;
  }
  const id = typeof msg.id === 'number' ? msg.id : -1;
  const p = pending.get(id);
  if (!p) return;
  pending.delete(id);
  const err = msg.error as { message?: unknown; status?: unknown } | undefined;
  if (err) {
    p.reject(new BridgeError(String(err.message ?? 'Something went wrong.'), Number(err.status ?? 0)));
  } else {
    p.resolve(msg.result);
  }
}

// The browser mode's token comes with the page address; reloads keep it there.
function pageToken(): string {
  return new URLSearchParams(location.search).get('token') ?? '';
}

function browserTransport(): Transport {
  const token = pageToken();
  const headers = { 'Content-Type': 'application/json', 'X-Quillet-Token': token };
  const events = new EventSource('/events?token=' + encodeURIComponent(token));
  events.onmessage = (e: MessageEvent<string>) => receive(e.data);
  // The stream may have been closed and reopened (a slow reader is dropped):
  // events in between are lost, so listeners hear that it is open again.
  events.onopen = () => {
    for (const l of listeners.get('open') ?? []) l({ event: 'open' });
  };
  return {
    kind: 'browser',
    send(text) {
      const id = (JSON.parse(text) as { id: number }).id;
      fetch('/bridge', { method: 'POST', headers, body: text })
        .then((r) => r.text())
        .then(receive)
        .catch(() => receive(JSON.stringify({ id, error: { message: "Quillet isn't reachable.", status: 0 } })));
    },
  };
}

function windowTransport(host: HostChannel): Transport {
  window.__quilletBridgeReceive = receive;
  return { kind: 'window', send: (text) => host.postMessage(text) };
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

/** Calls one bridge method; rejects with a BridgeError carrying the engine's text. */
export function call<T = unknown>(method: string, params: Record<string, unknown> = {}): Promise<T> {
  const t = link();
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
    t.send(JSON.stringify({ id, method, params }));
  });
}

/** Listens to one kind of event; returns the function that stops listening. */
export function on(event: string, listener: Listener): () => void {
  link();
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(listener);
  return () => set!.delete(listener);
}
