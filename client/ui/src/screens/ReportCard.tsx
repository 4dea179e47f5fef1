// The report card of a conversation: report a member (with their last
// messages if chosen), block them, or both.
import { useState } from 'preact/hooks';
import { call } from '../bridge';
import { Switch } from '../components/common';
import { REPORT_REASONS, personLabel } from '../text';
import type { ConvoSummary, Member, Message } from '../types';

export function ReportCard(props: { convo: ConvoSummary; others: Member[]; msgs: Message[]; onClose: () => void; onLeave: () => void }) {
  const { convo, others } = props;
  const [who, setWho] = useState(others[0]?.owner ?? '');
  const [reason, setReason] = useState('spam');
  const [text, setText] = useState('');
  const [include, setInclude] = useState(true);
  const [alsoBlock, setAlsoBlock] = useState(true);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState('');
  const chosen = others.find((m) => m.owner === who);
  const theirCount = props.msgs.filter((m) => m.from === who && !m.note).length;
  const direct = convo.kind === 'dm';

  const send = async () => {
    setBusy(true);
    setResult('');
    try {
      await call('report', { convo: convo.id, owner: who, reason, note: text, include });
      setResult(alsoBlock ? 'Reported and blocked. Thank you.' : 'Reported. Thank you.');
      if (alsoBlock) {
        setTimeout(() => {
          call('block', { owner: who })
            .then(() => direct && props.onLeave())
            .catch((e: Error) => setResult('Reported. Could not block: ' + e.message));
        }, 1500);
      }
    } catch (e) {
      setResult('Could not send the report: ' + (e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="card report stack">
      {others.length > 1 && (
        <label class="field">
          <span>Who</span>
          <select value={who} onChange={(e) => setWho((e.currentTarget as HTMLSelectElement).value)}>
            {others.map((m) => <option key={m.owner} value={m.owner}>{personLabel(m.name, m.owner)}</option>)}
          </select>
        </label>
      )}
      <label class="field">
        <span>What's wrong</span>
        <select value={reason} onChange={(e) => setReason((e.currentTarget as HTMLSelectElement).value)}>
          {REPORT_REASONS.map(([val, label]) => <option key={val} value={val}>{label}</option>)}
        </select>
      </label>
      <label class="field">
        <span>Details (optional)</span>
        <textarea rows={2} placeholder="Anything else we should know" value={text}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
      </label>
      <Switch checked={include} onChange={setInclude}
        label={'Include their last messages in this chat (' + Math.min(theirCount, 20) + ') and your replies'} />
      <Switch checked={alsoBlock} onChange={setAlsoBlock} label={'Also block ' + (chosen ? personLabel(chosen.name, chosen.owner) : '@?')} />
      <p class="muted small">
        Messages are end-to-end encrypted, so we only see what you send us here. Your name is not included. Blocking only
        affects this device and the other person isn't told.
      </p>
      {result && <p role="status">{result}</p>}
      <div class="row">
        <button class="primary" disabled={busy || !who} onClick={() => void send()}>Send report</button>
        <button
          disabled={busy || !who}
          onClick={async () => {
            setResult('');
            try {
              await call('block', { owner: who });
            } catch (e) {
              setResult('Could not block: ' + (e as Error).message);
              return;
            }
            props.onClose();
            if (direct) props.onLeave();
          }}
        >
          Block without reporting
        </button>
        <button class="link" onClick={props.onClose}>Cancel</button>
      </div>
    </div>
  );
}
