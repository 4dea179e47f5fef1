// The account panel's cards that cost money: message credits with the
// top-up, and the Pro plan with chosen names and renewals.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useAction } from '../action';
import { call } from '../bridge';
import { FreeCreditsButton } from '../components/FreeCredits';
import { CHOSEN_NAME, at, creditsMark, kas, num } from '../text';
import type { ReadyView } from '../types';

export function CreditsCard({ v, onOrder }: { v: ReadyView; onOrder: (id: string) => void }) {
  const [amount, setAmount] = useState(20);
  const [estimate, setEstimate] = useState('');
  const { busy, error, run } = useAction();
  useEffect(() => {
    let live = true;
    // Without an estimate the line stays empty: the amount and Top up still work.
    call('messageEstimate', { kas: amount })
      .then((r) => live && setEstimate('≈ ' + num(r.count) + ' messages'))
      .catch(() => live && setEstimate(''));
    return () => {
      live = false;
    };
  }, [amount, v.config?.msgFee]);
  const topUp = () => run(async () => onOrder((await call('orderTopup', { kas: amount })).order));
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

export function PlanCard({ v, onOrder }: { v: ReadyView; onOrder: (id: string) => void }) {
  const cfg = v.config!;
  const [name, setName] = useState('');
  const [months, setMonths] = useState(1);
  const [check, setCheck] = useState<{ name: string; available: boolean; lapsed: boolean; reason: string; failed?: string } | null>(null);
  const { busy, error, run } = useAction();
  const timer = useRef(0);

  const onName = (text: string) => {
    const n = text.toLowerCase();
    setName(n);
    setCheck(null);
    clearTimeout(timer.current);
    if (!CHOSEN_NAME.test(n)) return;
    timer.current = window.setTimeout(() => {
      call('checkName', { name: n })
        .then((r) => setCheck((cur) => (cur === null ? { name: n, ...r } : cur)))
        .catch((e: Error) =>
          setCheck((cur) => (cur === null ? { name: n, available: false, lapsed: false, reason: '', failed: e.message } : cur)),
        );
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
    if (result.failed) hint = 'Could not check ' + at(name) + ': ' + result.failed;
    else if (result.available && result.lapsed) hint = at(name) + ' lapsed and is free to claim: first to pay gets it.';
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
      <form class="row bottom" onSubmit={(e) => { e.preventDefault(); if (result?.available) void order(() => call('orderPlus', { name, months }), true); }}>
        <label class="field grow" style={{ minWidth: '140px' }}>
          <span>Chosen name</span>
          <input placeholder="name-123" value={name} autoCapitalize="none" spellcheck={false}
            onInput={(e) => onName((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <label class="field">
          <span>For</span>
          <select value={months} onChange={(e) => setMonths(Number((e.currentTarget as HTMLSelectElement).value))}>
            {[1, 3, 6, 12].map((m) => <option key={m} value={m}>{m + ' month' + (m > 1 ? 's' : '')}</option>)}
          </select>
        </label>
        <button class="primary" type="submit" disabled={busy || !result?.available}>{busy ? 'Ordering…' : 'Get Pro'}</button>
      </form>
      <p class="small muted" aria-live="polite" style={{ minHeight: '1.45em' }}>{hint}</p>
      {error && <p class="error small">{error}</p>}
    </section>
  );
}
