// The composer of a conversation: the text box, the emoji picker, the long
// message hint, and the draft and failure kept per conversation.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call } from '../bridge';
import { EMOJIS, LONG_MESSAGE_BYTES, utf8Length } from '../text';

/**
 * What the composer of each conversation holds while it is not shown: the
 * text typed and not sent, and why the last send failed. A send the bridge
 * refuses puts its text back here, so switching conversations while the call
 * is out loses nothing either.
 */
const drafts = new Map<string, { text: string; failure: string }>();

export function Composer({ id }: { id: string }) {
  const [draft, setDraft] = useState(() => drafts.get(id) ?? { text: '', failure: '' });
  const [emojis, setEmojis] = useState(false);
  const ref = useRef<HTMLTextAreaElement>(null);
  const mounted = useRef(true);
  // Opening a conversation puts the cursor in its composer.
  useEffect(() => {
    ref.current?.focus();
    return () => void (mounted.current = false);
  }, []);
  const text = draft.text;
  const bytes = useMemo(() => utf8Length(text), [text]);
  const keep = (next: { text: string; failure: string }) => {
    if (next.text || next.failure) drafts.set(id, next);
    else drafts.delete(id);
    if (mounted.current) setDraft(next);
  };
  const setText = (t: string) => keep({ text: t, failure: draft.failure });

  // The box is emptied at once so the next message can be typed while this
  // one goes out. A refused call means the engine did not take the text (or,
  // when the browser lost the host, may not have): it goes back into the box,
  // ahead of anything typed since, with the reason above it.
  const send = () => {
    const sent = text;
    if (!sent.trim()) return;
    keep({ text: '', failure: '' });
    setEmojis(false);
    call('sendText', { convo: id, text: sent }).catch((e: unknown) => {
      const since = drafts.get(id)?.text ?? '';
      keep({ text: since.trim() ? sent + '\n' + since : sent, failure: (e as Error).message });
    });
  };
  const insert = (e: string) => {
    const el = ref.current!;
    const start = el.selectionStart ?? text.length;
    const end = el.selectionEnd ?? text.length;
    const next = text.slice(0, start) + e + text.slice(end);
    setText(next);
    requestAnimationFrame(() => {
      el.focus();
      el.setSelectionRange(start + e.length, start + e.length);
    });
  };

  return (
    <div
      class="composer"
      onKeyDown={(e) => {
        // Escape closes the emoji picker first, the conversation after.
        if (e.key === 'Escape' && emojis) {
          e.preventDefault();
          setEmojis(false);
          ref.current?.focus();
        }
      }}
    >
      {emojis && (
        <div class="emojis" role="group" aria-label="Emojis">
          {EMOJIS.map((e) => (
            <button key={e} type="button" aria-label={e} onClick={() => insert(e)}>{e}</button>
          ))}
        </div>
      )}
      {draft.failure && <p class="error small" role="alert">{'Not sent: ' + draft.failure}</p>}
      {bytes > LONG_MESSAGE_BYTES && (
        <p class="muted small">{bytes} bytes: long messages are sent in parts, one credit each.</p>
      )}
      <div class="row">
        <button class="icon" type="button" aria-label={emojis ? 'Close emojis' : 'Emojis'} title={emojis ? 'Close emojis' : 'Emojis'}
          onClick={() => setEmojis(!emojis)}>
          {emojis ? '⌨️' : '🙂'}
        </button>
        <textarea
          ref={ref}
          rows={1}
          class="grow"
          aria-label="Message"
          placeholder="Message"
          value={text}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
              e.preventDefault();
              send();
            }
          }}
        />
        <button class="primary" disabled={!text.trim()} onClick={send}>Send</button>
      </div>
    </div>
  );
}
