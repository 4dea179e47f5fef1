// The card of one payment order: what to pay, its QR payment request, the
// test faucet on the testnet, and the order's progress. While shown it asks
// the engine to check orders every 4 seconds.
import { useEffect, useState } from 'preact/hooks';
import { call } from '../bridge';
import { CopyAddress, Qr, Spinner } from '../components/common';
import { at, kas } from '../text';
import type { Order } from '../types';

function title(o: Order): string {
  if (o.kind === 'plus' || o.kind === 'claim') {
    const m = o.months ?? 1;
    return 'Pro for ' + at(o.name) + ', ' + m + ' month' + (m > 1 ? 's' : '');
  }
  if (o.kind === 'renew') return 'Renewal of ' + at(o.name);
  return 'Message top-up';
}

export function OrderCard({ order, testnet }: { order: Order; testnet: boolean }) {
  const [payLine, setPayLine] = useState('');
  const [payError, setPayError] = useState(false);

  // A background check, silent on failure: the next one comes 4 seconds later.
  useEffect(() => {
    const t = setInterval(() => call('pollOrdersNow').catch(() => {}), 4000);
    return () => clearInterval(t);
  }, []);

  const pay = async () => {
    setPayError(false);
    setPayLine('Paying from the Orvand test faucet…');
    try {
      await call('testPay', { order: order.id });
      setPayLine('Paid. Waiting for the network…');
    } catch (e) {
      setPayError(true);
      setPayLine((e as Error).message);
    }
  };

  const named = order.kind === 'plus' || order.kind === 'claim';
  const extra = order.extraSompi ?? 0;
  return (
    <section class="card stack" aria-label="Order">
      <h3>{title(order)}</h3>
      {order.status === 'pending' && (
        <>
          <p>
            Send exactly <strong>{kas(order.amount)} KAS</strong> (testnet), in one payment, within 2 hours, to this
            order's payment address. It's a contract with no keys: it can only split your payment, 75% to the message
            treasury and 25% to Orvand.
          </p>
          <p class="muted small">
            Nothing you send here is lost. If less arrives in time, or you pay twice or too much, whatever arrives that
            the order doesn't use becomes message credits on your account.
          </p>
          <Qr text={order.paymentRequest} size={180} alt="Payment QR code" />
          <CopyAddress address={order.address} />
          {testnet && (
            <button onClick={() => void pay()}>Testnet: pay with free test coins</button>
          )}
          <p class={'small ' + (payError ? 'error' : 'muted')} aria-live="polite">
            {payLine || 'This page updates by itself once the payment arrives.'}
          </p>
        </>
      )}
      {order.status === 'paid' && <p><Spinner />Payment received. Registering on-chain…</p>}
      {order.status === 'done' && (
        <p>Done. {named ? 'You are now ' + at(order.name) + '.' : 'Your credits are ready.'}</p>
      )}
      {order.status === 'credited' && (
        <p>
          This order wasn't paid in full within 2 hours, so nothing was bought. The {kas(extra)} KAS that
          arrived became message credits on your account.
        </p>
      )}
      {order.status !== 'credited' && extra > 0 && (
        <p class="muted small">{kas(extra)} KAS more reached this order and became message credits.</p>
      )}
      {(order.status === 'expired' || order.status === 'failed') && (
        <p class="error">{'This order ' + order.status + '. ' + (order.error ?? '')}</p>
      )}
    </section>
  );
}
