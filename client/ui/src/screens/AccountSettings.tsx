// The account panel's settings cards: cover traffic, the connection, the
// indexers, notifications, locking, and the blocked people.
import { useState } from 'preact/hooks';
import { useAction, useSetting } from '../action';
import { call } from '../bridge';
import { ErrorText, Switch } from '../components/common';
import { askPermission } from '../notify';
import { plural, personLabel } from '../text';
import type { ReadyView } from '../types';

export function CoverCard({ v }: { v: ReadyView }) {
  const { error, apply } = useSetting();
  const set = (on: boolean, perDay: number) => apply(() => call('setCover', { on, perDay }));
  return (
    <section class="card stack">
      <h3>Cover traffic</h3>
      <Switch label="Send dummy messages so real ones don't stand out" checked={v.cover.on}
        onChange={(on) => void set(on, v.cover.perDay)} />
      <label class="row">
        <span>Per day</span>
        <input type="number" min={1} max={24} value={v.cover.perDay}
          onChange={(e) => {
            const n = Math.min(24, Math.max(1, Math.round(Number((e.currentTarget as HTMLInputElement).value) || 1)));
            void set(v.cover.on, n);
          }} />
      </label>
      <ErrorText error={error} />
      <p class="muted small">Paid by the treasury, not your credits.</p>
    </section>
  );
}

export function ConnectionCard({ v }: { v: ReadyView }) {
  const { error, apply } = useSetting();
  const t = v.tor;
  const status =
    t.state === 'off' ? 'Not started yet'
    : t.state === 'connecting' ? 'Connecting to Tor…'
    : t.state === 'ready' ? 'Connected through Tor'
    : 'Tor can\'t connect' + (t.error
        ? ' (' + t.error + '). Quillet keeps trying. If Tor is blocked where you are, you can turn this off to connect directly.'
        : '');
  return (
    <section class="card stack">
      <h3>Connection</h3>
      <Switch label="Connect through Tor" checked={t.wanted} onChange={(on) => void apply(() => call('setTor', { on }))} />
      <ErrorText error={error} />
      {t.wanted && <p class={t.state === 'failed' ? 'error small' : 'small'}>{status}</p>}
      <p class="muted small">
        {t.wanted
          ? "Quillet reaches Orvand's servers at their onion address, so they never see your IP address."
          : "Orvand's servers see your IP address when you send or fetch messages. They don't log it, but you have to trust that."}
      </p>
    </section>
  );
}

export function IndexersCard({ v }: { v: ReadyView }) {
  const [url, setUrl] = useState('');
  const [bad, setBad] = useState('');
  const add = async () => {
    try {
      await call('addIndexer', { url });
      setUrl('');
    } catch (e) {
      setBad((e as Error).message);
    }
  };
  const remove = async (i: string) => {
    setBad('');
    try {
      await call('removeIndexer', { url: i });
    } catch (e) {
      setBad((e as Error).message);
    }
  };
  return (
    <section class="card stack">
      <h3>Indexers</h3>
      <p class="muted small">
        An indexer stores the encrypted messages and serves them to you. Quillet uses its own first and moves to the next
        one if it can't be reached. Anyone can run one; the code is public. An indexer you add sees your requests, so add
        only ones you trust.
      </p>
      <div>
        {v.indexers.map((i) => (
          <div class="line" key={i}>
            <span class="grow mono small" style={{ overflowWrap: 'anywhere' }}>{i}</span>
            <button onClick={() => void remove(i)}>Remove</button>
          </div>
        ))}
      </div>
      <div>
        <label class="field-label" for="indexer-address">Indexer address</label>
        <form class="row" onSubmit={(e) => { e.preventDefault(); void add(); }}>
          <input id="indexer-address" class="grow" placeholder="https://… or http://….onion" value={url}
            autoCapitalize="none" spellcheck={false}
            onInput={(e) => { setUrl((e.currentTarget as HTMLInputElement).value); setBad(''); }} />
          <button type="submit" disabled={!url.trim()}>Add</button>
        </form>
      </div>
      {bad && <p class="error small" role="alert">{bad}</p>}
    </section>
  );
}

export function NotificationsCard({ v }: { v: ReadyView }) {
  const { error, apply } = useSetting();
  const n = v.notify ?? { on: false, names: false };
  return (
    <section class="card stack">
      <h3>Notifications</h3>
      <Switch label="Tell me about new messages" checked={n.on}
        onChange={(on) => void apply(async () => {
          const granted = on ? await askPermission(true) : false;
          await call('setNotify', { on: granted, names: n.names });
        })} />
      <Switch label="Show the sender's name" checked={n.names} disabled={!n.on}
        onChange={(names) => void apply(() => call('setNotify', { on: n.on, names }))} />
      <ErrorText error={error} />
      <p class="muted small">Quillet checks for messages itself while it runs; no Apple or Google push service is involved.</p>
    </section>
  );
}

const IDLE_CHOICES: [number, string][] = [
  [0, 'Never'],
  [1, 'After 1 minute'],
  [5, 'After 5 minutes'],
  [15, 'After 15 minutes'],
  [60, 'After 1 hour'],
];

export function LockCard({ v, onLock }: { v: ReadyView; onLock: () => Promise<void> }) {
  const { busy, error, run } = useAction();
  const setting = useSetting();
  const minutes = v.idleLock ?? 0;
  const choices = IDLE_CHOICES.some(([m]) => m === minutes) ? IDLE_CHOICES : [...IDLE_CHOICES, [minutes, minutes + ' minutes'] as [number, string]];
  return (
    <section class="card stack">
      <h3>Lock</h3>
      <label class="field">
        <span>Lock when Quillet is not used</span>
        <select value={minutes}
          onChange={(e) => void setting.apply(() => call('setIdleLock', { minutes: Number((e.currentTarget as HTMLSelectElement).value) }))}>
          {choices.map(([m, label]) => <option key={m} value={m}>{label}</option>)}
        </select>
      </label>
      <ErrorText error={setting.error} />
      <p class="small" aria-live="polite">
        {minutes > 0
          ? 'Quillet locks by itself after ' + plural(minutes, 'minute') + ' without use.'
          : 'Quillet stays unlocked until you lock it.'}
      </p>
      <p class="muted small">Locking closes your chats on this device until the passcode is typed again. 🔒 beside the
        account button locks at once.</p>
      <button disabled={busy} onClick={() => void run(onLock)}>Lock this device</button>
      <ErrorText error={error} />
    </section>
  );
}

export function BlockedCard({ v }: { v: ReadyView }) {
  const { busy, error, run } = useAction();
  return (
    <section class="card">
      <h3>Blocked</h3>
      {v.blocked.map((b) => (
        <div class="line" key={b.owner}>
          <span class="grow"><bdi>{personLabel(b.name === '?' ? '' : b.name, b.owner)}</bdi></span>
          <button disabled={busy} onClick={() => void run(() => call('unblock', { owner: b.owner }))}>Unblock</button>
        </div>
      ))}
      <ErrorText error={error} />
    </section>
  );
}
