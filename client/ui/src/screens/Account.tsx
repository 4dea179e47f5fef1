// The account panel: one column of cards, from names and credits down to
// deleting the account from this device.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useAction } from '../action';
import { call } from '../bridge';
import { External, PanelHead, Switch, TESTNET_NOTE } from '../components/common';
import { ask } from '../components/Dialog';
import { askPermission } from '../notify';
import { CHOSEN_NAME, at, creditsMark, kas, num, plural, personLabel } from '../text';
import type { Order, ReadyView } from '../types';
import { FreeCreditsButton } from './Main';
import { WordGrid } from './Onboarding';
import { OrderCard } from './OrderCard';
import { PoolCard } from './PoolCard';

export function Account({ v, onBack, onLock, onErase }: { v: ReadyView; onBack: () => void; onLock: () => void; onErase: () => void }) {
  const [orderId, setOrderId] = useState<string | null>(null);
  const order: Order | undefined =
    (orderId ? v.orders.find((o) => o.id === orderId) : undefined) ??
    v.orders.find((o) => o.status === 'pending' || o.status === 'paid');
  const site = v.siteUrl;

  return (
    <div class="panel">
      <PanelHead title="Account" onBack={onBack} />
      <div class="panel-body column">
        <div class="cards">
          <NamesCard v={v} />
          <CreditsCard v={v} onOrder={setOrderId} />
          {v.config && <PlanCard v={v} onOrder={setOrderId} />}
          <section class="card stack">
            <h3>Get KAS</h3>
            <p>
              Quillet takes KAS only. To swap another coin into KAS, use one of these independent services and send the KAS
              to your own wallet, then pay from there.
            </p>
            {(v.links?.swaps.length ?? 0) > 0 && (
              <div class="chips">
                {v.links!.swaps.map((s) => <External key={s.url} href={s.url}>{s.name + ' ↗'}</External>)}
              </div>
            )}
            <p class="muted small">On this testnet preview you don't need any: use the free test coins button when you pay.</p>
          </section>
          {order && <OrderCard key={order.id} order={order} testnet={v.testnet} />}
          <PoolCard pool={v.pool} testnet={v.testnet} />
          <section class="card stack">
            <h3>Cover traffic</h3>
            <Switch label="Send dummy messages so real ones don't stand out" checked={v.cover.on}
              onChange={(on) => call('setCover', { on, perDay: v.cover.perDay }).catch(() => {})} />
            <label class="row">
              <span>Per day</span>
              <input type="number" min={1} max={24} value={v.cover.perDay}
                onChange={(e) => {
                  const n = Math.min(24, Math.max(1, Math.round(Number((e.currentTarget as HTMLInputElement).value) || 1)));
                  call('setCover', { on: v.cover.on, perDay: n }).catch(() => {});
                }} />
            </label>
            <p class="muted small">Paid by the treasury, not your credits.</p>
          </section>
          {v.tor.available && <ConnectionCard v={v} />}
          <IndexersCard v={v} />
          <NotificationsCard v={v} />
          {v.blocked.length > 0 && (
            <section class="card">
              <h3>Blocked</h3>
              {v.blocked.map((b) => (
                <div class="line" key={b.owner}>
                  <span class="grow"><bdi>{personLabel(b.name === '?' ? '' : b.name, b.owner)}</bdi></span>
                  <button onClick={() => call('unblock', { owner: b.owner }).catch(() => {})}>Unblock</button>
                </div>
              ))}
            </section>
          )}
          <PhraseCard />
          <section class="card stack">
            <h3>About</h3>
            <p>
              Quillet runs the Lumvane protocol: end-to-end encryption with a post-quantum key exchange, every message
              padded to one size, and routing by one-time tags, so no server can map who talks to whom. The protocol and
              its contracts are published as open source.
            </p>
            {site && (
              <p class="row">
                <External href={site + '/terms'}>Terms of use</External> ·{' '}
                <External href={site + '/privacy'}>Privacy policy</External> ·{' '}
                <External href={site + '/support'}>Support</External>
              </p>
            )}
            <p class="muted small">{TESTNET_NOTE}</p>
            {v.config?.feedback && (
              <p class="muted small">
                Something not right, or an idea? Use <strong>💬 Send feedback</strong> on the main screen.
              </p>
            )}
          </section>
          <LockCard v={v} onLock={onLock} />
          <section class="card stack">
            <h3>Delete account</h3>
            <p class="muted small">
              Erases your keys, chats and credits from this device. Orvand holds no account to delete: there's no email,
              phone number or profile on our servers. Your name stays in the public registry (a free name keeps pointing at
              keys nobody holds any more; a Pro name lapses when its time runs out). With your recovery phrase you can come
              back; without it, nobody can.
            </p>
            <button class="danger"
              onClick={async () => {
                if (!(await ask('Delete your account from this device? Without your recovery phrase it cannot be restored.',
                  { yes: 'Delete', danger: true }))) return;
                if (!(await ask('Really delete? This cannot be undone.', { yes: 'Delete for good', danger: true }))) return;
                onErase();
              }}>
              Delete account from this device
            </button>
          </section>
        </div>
      </div>
    </div>
  );
}

const IDLE_CHOICES: [number, string][] = [
  [0, 'Never'],
  [1, 'After 1 minute'],
  [5, 'After 5 minutes'],
  [15, 'After 15 minutes'],
  [60, 'After 1 hour'],
];

function LockCard({ v, onLock }: { v: ReadyView; onLock: () => void }) {
  const minutes = v.idleLock ?? 0;
  const choices = IDLE_CHOICES.some(([m]) => m === minutes) ? IDLE_CHOICES : [...IDLE_CHOICES, [minutes, minutes + ' minutes'] as [number, string]];
  return (
    <section class="card stack">
      <h3>Lock</h3>
      <label class="field">
        <span>Lock when Quillet is not used</span>
        <select value={minutes}
          onChange={(e) => call('setIdleLock', { minutes: Number((e.currentTarget as HTMLSelectElement).value) }).catch(() => {})}>
          {choices.map(([m, label]) => <option key={m} value={m}>{label}</option>)}
        </select>
      </label>
      <p class="small" aria-live="polite">
        {minutes > 0
          ? 'Quillet locks by itself after ' + plural(minutes, 'minute') + ' without use.'
          : 'Quillet stays unlocked until you lock it.'}
      </p>
      <p class="muted small">Locking closes your chats on this device until the passcode is typed again. 🔒 beside the
        account button locks at once.</p>
      <button onClick={onLock}>Lock this device</button>
    </section>
  );
}

function NamesCard({ v }: { v: ReadyView }) {
  return (
    <section class="card">
      <h3>Your names</h3>
      {v.me.names.map((n) => (
        <div class="line" key={n.name}>
          <span class="grow">
            {at(n.name)}{' '}
            {n.paid ? <span class="pill plan">Pro</span> : n.free ? <span class="pill">free</span> : <span class="pill">expired</span>}
          </span>
          {n.name === v.me.name ? (
            <span class="muted small">in use</span>
          ) : (
            <button onClick={() => call('useName', { name: n.name }).catch(() => {})}>Use</button>
          )}
        </div>
      ))}
      <p class="muted small">Your name is how people find you. Messages never carry it on-chain.</p>
    </section>
  );
}

function CreditsCard({ v, onOrder }: { v: ReadyView; onOrder: (id: string) => void }) {
  const [amount, setAmount] = useState(20);
  const [estimate, setEstimate] = useState('');
  const { busy, error, run } = useAction();
  useEffect(() => {
    let live = true;
    call<{ count: number }>('messageEstimate', { kas: amount })
      .then((r) => live && setEstimate('≈ ' + num(r.count) + ' messages'))
      .catch(() => live && setEstimate(''));
    return () => {
      live = false;
    };
  }, [amount, v.config?.msgFee]);
  const topUp = () => run(async () => onOrder((await call<{ order: string }>('orderTopup', { kas: amount })).order));
  return (
    <section class="card stack">
      <h3>
        Message credits: {num(v.status.credits)}
        {creditsMark(v.status) && <span class="muted small last-known"> ({creditsMark(v.status)})</span>}
      </h3>
      <p>One credit sends one message. The network fee is paid from the treasury, so your wallet never appears next to your messages.</p>
      {v.testnet && <FreeCreditsButton />}
      <div class="row">
        <label for="topup-amount">Amount</label>
        <input id="topup-amount" type="number" min={20} max={100} step={10} value={amount} aria-label="Top-up amount in KAS"
          onChange={(e) => {
            const n = Math.round(Number((e.currentTarget as HTMLInputElement).value) / 10) * 10;
            setAmount(Math.min(100, Math.max(20, n || 20)));
          }} />
        <span>KAS</span>
        <span class="muted grow">{estimate}</span>
        <button disabled={busy} onClick={() => void topUp()}>{busy ? 'Ordering…' : 'Top up'}</button>
        {error && <span class="error small">{error}</span>}
      </div>
    </section>
  );
}

// The registry of this service admits chosen names of at most 12 characters.
const NAME_HINT = 'Names are 1 to 7 letters, a hyphen, then 2 to 4 digits (at most 12 characters), like bob-123.';

function PlanCard({ v, onOrder }: { v: ReadyView; onOrder: (id: string) => void }) {
  const cfg = v.config!;
  const [name, setName] = useState('');
  const [months, setMonths] = useState(1);
  const [check, setCheck] = useState<{ name: string; available: boolean; lapsed: boolean; reason: string } | null>(null);
  const { busy, error, run } = useAction();
  const timer = useRef(0);

  const onName = (text: string) => {
    const n = text.toLowerCase();
    setName(n);
    setCheck(null);
    clearTimeout(timer.current);
    if (!CHOSEN_NAME.test(n)) return;
    timer.current = window.setTimeout(() => {
      call<{ available: boolean; lapsed: boolean; reason: string }>('checkName', { name: n })
        .then((r) => setCheck((cur) => (cur === null ? { name: n, ...r } : cur)))
        .catch(() => {});
    }, 350);
  };
  useEffect(() => () => clearTimeout(timer.current), []);
  // A result for another name than the one typed now is stale.
  const result = check && check.name === name ? check : null;

  // One order at a time from this card: Get Pro and every Renew share the busy flag.
  const order = (fn: () => Promise<{ order: string }>, clear: boolean) =>
    run(async () => {
      onOrder((await fn()).order);
      if (clear) onName('');
    });

  let hint = '';
  if (name && !CHOSEN_NAME.test(name)) hint = NAME_HINT;
  else if (result) {
    if (result.available && result.lapsed) hint = at(name) + ' lapsed and is free to claim: first to pay gets it.';
    else if (result.available) hint = at(name) + ' is available.';
    else hint = at(name) + ': ' + result.reason;
  }

  return (
    <section class="card stack">
      <h3>Quillet Pro</h3>
      <ul>
        <li>Choose your name, like @bob-123</li>
        <li>Up to ~{num(cfg.creditsPerMonth)} one-to-one messages a month at today's Kaspa fees</li>
      </ul>
      <p>
        <strong>{kas(cfg.plusPrice)} KAS</strong> a month · 25% to Orvand, 75% to the message treasury, split on-chain
      </p>
      {v.me.names.filter((n) => n.expiry > 1).map((n) => (
        <div class="line" key={n.name}>
          <span class="grow">{at(n.name)}</span>
          <button disabled={busy} onClick={() => void order(() => call('renewPlus', { name: n.name, months: 1 }), false)}>
            Renew 1 month
          </button>
        </div>
      ))}
      <div>
      <label class="field-label" for="chosen-name">Chosen name</label>
      <form class="row" onSubmit={(e) => { e.preventDefault(); if (result?.available) void order(() => call('orderPlus', { name, months }), true); }}>
        <input id="chosen-name" class="grow" style={{ minWidth: '140px' }} placeholder="name-123" value={name}
          autoCapitalize="none" spellcheck={false} onInput={(e) => onName((e.currentTarget as HTMLInputElement).value)} />
        <select aria-label="Months" value={months} onChange={(e) => setMonths(Number((e.currentTarget as HTMLSelectElement).value))}>
          {[1, 3, 6, 12].map((m) => <option key={m} value={m}>{m + ' month' + (m > 1 ? 's' : '')}</option>)}
        </select>
        <button class="primary" type="submit" disabled={busy || !result?.available}>{busy ? 'Ordering…' : 'Get Pro'}</button>
      </form>
      </div>
      <p class="small muted" aria-live="polite" style={{ minHeight: '1.45em' }}>{hint}</p>
      {error && <p class="error small">{error}</p>}
    </section>
  );
}

function ConnectionCard({ v }: { v: ReadyView }) {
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
      <Switch label="Connect through Tor" checked={t.wanted} onChange={(on) => call('setTor', { on }).catch(() => {})} />
      {t.wanted && <p class={t.state === 'failed' ? 'error small' : 'small'}>{status}</p>}
      <p class="muted small">
        {t.wanted
          ? "Quillet reaches Orvand's servers at their onion address, so they never see your IP address."
          : "Orvand's servers see your IP address when you send or fetch messages. They don't log it, but you have to trust that."}
      </p>
    </section>
  );
}

function IndexersCard({ v }: { v: ReadyView }) {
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
            <button onClick={() => call('removeIndexer', { url: i }).catch(() => {})}>Remove</button>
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

function NotificationsCard({ v }: { v: ReadyView }) {
  const n = v.notify ?? { on: false, names: false };
  return (
    <section class="card stack">
      <h3>Notifications</h3>
      <Switch label="Tell me about new messages" checked={n.on}
        onChange={async (on) => {
          const granted = on ? await askPermission(true) : false;
          call('setNotify', { on: granted, names: n.names }).catch(() => {});
        }} />
      <Switch label="Show the sender's name" checked={n.names} disabled={!n.on}
        onChange={(names) => call('setNotify', { on: n.on, names }).catch(() => {})} />
      <p class="muted small">Quillet checks for messages itself while it runs; no Apple or Google push service is involved.</p>
    </section>
  );
}

function PhraseCard() {
  const [words, setWords] = useState<string[] | null>(null);
  return (
    <section class="card stack">
      <h3>Recovery phrase</h3>
      {words ? (
        <WordGrid words={words} />
      ) : (
        <div>
          <button
            onClick={async () => {
              if (!(await ask('Show your recovery phrase on screen?', { yes: 'Show' }))) return;
              const r = await call<{ phrase: string }>('showPhrase').catch(() => null);
              if (r) setWords(r.phrase.split(' '));
            }}>
            Show
          </button>
        </div>
      )}
    </section>
  );
}
