// The claim pool card: private sending paid from a shared pool.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../bridge';
import { CopyAddress, ErrorText, Qr, Switch } from '../components/common';
import { kas, plural } from '../text';
import type { PoolView } from '../types';

const DAYS = [1, 2, 3, 7, 14, 30];

function membership(m: NonNullable<PoolView['membership']>): string {
  if (m.state === 'active') return 'Member for ' + plural(m.days, 'more day');
  if (m.state === 'next') return 'Member from the next epoch (within a day)';
  return 'Membership ended';
}

export function PoolCard({ pool, testnet }: { pool: PoolView | null | undefined; testnet: boolean }) {
  const [days, setDays] = useState(1);
  const [joining, setJoining] = useState(false);
  const [joinError, setJoinError] = useState('');
  const [payLine, setPayLine] = useState('');
  const [paying, setPaying] = useState(false);

  const [switchError, setSwitchError] = useState('');

  // Background refreshes, silent on failure: the card shows the last known
  // pool, and the pool's own lastError says what went wrong with it.
  useEffect(() => {
    call('poolInfo', { force: true })
      .catch(() => {})
      .finally(() => call('pollOrdersNow').catch(() => {}));
  }, []);

  if (!pool) return null;
  if (!pool.open) {
    return (
      <section class="card">
        <h3>Private sending</h3>
        <p class="muted small">
          A sender pool that pays message fees with a zero-knowledge proof of membership, so no payment or account ties
          you to a message. It is not open on this network yet.
        </p>
      </section>
    );
  }

  const join = async () => {
    setJoining(true);
    setJoinError('');
    try {
      await call('poolJoin', { days });
    } catch (e) {
      setJoinError((e as Error).message);
    } finally {
      setJoining(false);
    }
  };
  const pay = async (id: string) => {
    setPaying(true);
    setPayLine('Paying from the Orvand test faucet…');
    try {
      await call('poolTestPay', { join: id });
      setPayLine('Paid. The pool adds you once the payment is in (about a minute).');
    } catch (e) {
      setPayLine((e as Error).message);
      setPaying(false);
    }
  };

  const m = pool.membership;
  const c = pool.counts;
  const j = pool.join;
  const joinOpen = j && (j.status === 'pending' || j.status === 'joining');
  let slots = 'Slots: ' + c.settled + ' ready';
  if (c.waiting) slots += ', ' + c.waiting + ' waiting for settlement';
  if (c.proving) slots += ', ' + c.proving + ' being proved';
  let summary =
    'Pool ' + pool.commitment.slice(0, 8) + '… on ' + pool.network + ': ' + plural(pool.members, 'member') + ', ' +
    plural(pool.settledBatches, 'settled batch', 'es');
  if (pool.waitingClaims) summary += ', ' + plural(pool.waitingClaims, 'claim') + ' waiting';
  if (pool.provingBatch) summary += ', a batch of ' + pool.provingBatch + ' being proved';

  return (
    <section class="card stack">
      <h3>Private sending {pool.active && <span class="pill accent">on</span>}</h3>
      <p class="muted small">
        Messages are paid from a shared pool with a proof that you are a paid-up member, made on this phone. The relay
        sees a proof and a one-time slot key, never which member you are. Your deposit is prepaid credit: up to{' '}
        {pool.perDay} messages a day for the days you pay for; what you don't use is not refunded.
      </p>
      {m && <p>{membership(m) + '. ' + slots + '.'}</p>}
      {pool.on !== null && (
        <Switch label="Pay my messages from the pool when a slot is ready" checked={pool.on}
          onChange={(on) => {
            setSwitchError('');
            call('poolSetOn', { on }).catch((e: Error) => setSwitchError(e.message));
          }} />
      )}
      <ErrorText error={switchError} />
      <p class="muted small">
        Proofs are made on Android phones in this version: join here if you like, but the slots are proved by the Android
        app restored from the same recovery phrase; on this device the pool only spends slots that are already settled.
      </p>
      {pool.lastError && <p class="error small">{pool.lastError}</p>}
      {joinOpen && j ? (
        <>
          <p>
            Send exactly <strong>{kas(j.amount)} KAS</strong> (testnet) to this order's address. Everything that arrives,
            minus the network fee of the join, goes into the pool; nothing is refunded.
          </p>
          <Qr text={j.paymentRequest} size={180} alt="Payment QR code" />
          <CopyAddress address={j.address} />
          {testnet && (
            <button disabled={paying} onClick={() => void pay(j.id)}>Testnet: pay with free test coins</button>
          )}
          {payLine && <p class="small">{payLine}</p>}
          <p class="muted small">
            {j.message ||
              (j.status === 'joining' ? 'Payment received, joining the pool…' : 'This page updates by itself once the payment arrives.')}
          </p>
          {j.error && <p class="error small">{j.error}</p>}
        </>
      ) : (
        (!m || m.state === 'ended') && (
          <div class="row">
            <label class="row">
              <span>Join for</span>
              <select value={days} onChange={(e) => setDays(Number((e.currentTarget as HTMLSelectElement).value))}>
                {DAYS.map((d) => <option key={d} value={d}>{plural(d, 'day')}</option>)}
              </select>
            </label>
            <span>{kas(pool.dayPrice * days)} KAS ({pool.perDay} messages a day)</span>
            <button class="primary" disabled={joining} onClick={() => void join()}>Join the pool</button>
            {joinError && <span class="error small">{joinError}</span>}
          </div>
        )
      )}
      <p class="muted small">{summary}.</p>
    </section>
  );
}
