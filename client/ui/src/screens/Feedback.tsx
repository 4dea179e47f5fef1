// The feedback panel.
import { useState } from 'preact/hooks';
import { useAction } from '../action';
import { call } from '../bridge';
import { PanelHead, focusOnMount } from '../components/common';

const KINDS: [string, string][] = [
  ['bug', '🐞 Something broke'],
  ['idea', '💡 Idea'],
  ['other', 'Other'],
];

export function Feedback({ onBack, makerDomain, mode }: { onBack: () => void; makerDomain: string; mode: string }) {
  const [kind, setKind] = useState('bug');
  const [text, setText] = useState('');
  const [contact, setContact] = useState('');
  const [heard, setHeard] = useState('');
  const { busy, error, run } = useAction();
  const [sent, setSent] = useState(false);

  const send = () =>
    run(async () => {
      await call('feedback', { kind, text, contact, heard });
      setSent(true);
    });

  return (
    <div class="panel">
      <PanelHead title="Send feedback" onBack={onBack} />
      <div class="panel-body narrow">
        {sent ? (
          <div class="stack">
            <p>Thank you! Your feedback is on its way to the Quillet team. This is exactly what the testnet is for.</p>
            <div class="row">
              <button onClick={() => { setText(''); setSent(false); }}>Send more</button>
              <button class="primary" onClick={onBack}>Done</button>
            </div>
          </div>
        ) : (
          <form class="stack" onSubmit={(e) => { e.preventDefault(); void send(); }}>
            <p>Found a bug, got stuck, or have an idea? Tell us. Every message is read.</p>
            <div class="tabs" role="tablist">
              {KINDS.map(([k, label]) => (
                <button type="button" role="tab" key={k} aria-selected={kind === k} onClick={() => setKind(k)}>{label}</button>
              ))}
            </div>
            <label class="field">
              <span>Your feedback</span>
              <textarea rows={6} maxLength={4000} ref={focusOnMount}
                placeholder={kind === 'bug' ? 'What happened, and what did you expect?' : 'Tell us…'}
                value={text} onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)} />
            </label>
            <label class="field">
              <span>Email or @name if you'd like a reply (optional)</span>
              <input maxLength={200} value={contact} onInput={(e) => setContact((e.currentTarget as HTMLInputElement).value)} />
            </label>
            <label class="field">
              <span>Where did you hear about Quillet? (optional)</span>
              <select value={heard} onChange={(e) => setHeard((e.currentTarget as HTMLSelectElement).value)}>
              <option value="">Not saying</option>
              <option value="x">X (Twitter)</option>
              <option value="telegram">Telegram</option>
              <option value="reddit">Reddit</option>
              <option value="discord">Discord</option>
              <option value="friend">A friend</option>
              {makerDomain && <option value={makerDomain}>{makerDomain}</option>}
              <option value="other">Somewhere else</option>
              </select>
            </label>
            <p class="muted small">
              Sent by email to the Quillet team with the app version and platform ({mode}). Nothing else is attached: not
              your name, messages or IP address. Never paste your recovery phrase.
            </p>
            {error && <p class="error" role="alert">{error}</p>}
            <button class="primary" type="submit" disabled={busy || text.trim().length < 3}>
              {busy ? 'Sending…' : 'Send feedback'}
            </button>
          </form>
        )}
      </div>
    </div>
  );
}
