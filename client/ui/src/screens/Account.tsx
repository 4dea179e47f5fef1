// The account panel: one column of cards, from names and credits down to
// deleting the account from this device. The cards that cost money are in
// AccountPlan.tsx, the settings in AccountSettings.tsx.
import { useState } from 'preact/hooks';
import { useAction } from '../action';
import { call } from '../bridge';
import { ErrorText, External, PanelHead, TESTNET_NOTE } from '../components/common';
import { ask } from '../components/Dialog';
import { WordGrid } from '../components/setup';
import { at } from '../text';
import type { Order, ReadyView } from '../types';
import { CreditsCard, PlanCard } from './AccountPlan';
import { BlockedCard, ConnectionCard, CoverCard, IndexersCard, LockCard, NotificationsCard } from './AccountSettings';
import { OrderCard } from './OrderCard';
import { PoolCard } from './PoolCard';

export function Account(props: { v: ReadyView; onBack: () => void; onLock: () => Promise<void>; onErase: () => Promise<void> }) {
  const { v, onBack, onLock, onErase } = props;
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
          <CoverCard v={v} />
          {v.tor.available && <ConnectionCard v={v} />}
          <IndexersCard v={v} />
          <NotificationsCard v={v} />
          {v.blocked.length > 0 && <BlockedCard v={v} />}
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
          <DeleteCard onErase={onErase} />
        </div>
      </div>
    </div>
  );
}

function NamesCard({ v }: { v: ReadyView }) {
  const { busy, error, run } = useAction();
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
            <button disabled={busy} onClick={() => void run(() => call('useName', { name: n.name }))}>Use</button>
          )}
        </div>
      ))}
      <ErrorText error={error} />
      <p class="muted small">Your name is how people find you. Messages never carry it on-chain.</p>
    </section>
  );
}

function PhraseCard() {
  const [words, setWords] = useState<string[] | null>(null);
  const { error, run } = useAction();
  return (
    <section class="card stack">
      <h3>Recovery phrase</h3>
      {words ? (
        <WordGrid words={words} />
      ) : (
        <div>
          <button
            onClick={() => void run(async () => {
              if (!(await ask('Show your recovery phrase on screen?', { yes: 'Show' }))) return;
              setWords((await call('showPhrase')).phrase.split(' '));
            })}>
            Show
          </button>
          <ErrorText error={error} />
        </div>
      )}
    </section>
  );
}

function DeleteCard({ onErase }: { onErase: () => Promise<void> }) {
  // The button stays enabled while the questions are open: focus goes back to it when they close.
  const { error, run } = useAction();
  return (
    <section class="card stack">
      <h3>Delete account</h3>
      <p class="muted small">
        Erases your keys, chats and credits from this device. Orvand holds no account to delete: there's no email,
        phone number or profile on our servers. Your name stays in the public registry (a free name keeps pointing at
        keys nobody holds any more; a Pro name lapses when its time runs out). With your recovery phrase you can come
        back; without it, nobody can.
      </p>
      <button class="danger"
        onClick={() => void run(async () => {
          if (!(await ask('Delete your account from this device? Without your recovery phrase it cannot be restored.',
            { yes: 'Delete', danger: true }))) return;
          if (!(await ask('Really delete? This cannot be undone.', { yes: 'Delete for good', danger: true }))) return;
          await onErase();
        })}>
        Delete account from this device
      </button>
      <ErrorText error={error} />
    </section>
  );
}
