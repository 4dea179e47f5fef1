// The conversation view: header with its switches, request and blocked
// banners, the members strip, the report card, the messages and the composer.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call } from '../bridge';
import { PanelHead, Switch } from '../components/common';
import { VirtualList } from '../components/VirtualList';
import { EMOJIS, LONG_MESSAGE_BYTES, REPORT_REASONS, isCaptureKey, stamp, utf8Length, personLabel } from '../text';
import type { ConvoSummary, Member, Message, ReadyView } from '../types';

const PAGE = 200;

/**
 * Merges the newest page into the messages held: older messages held before
 * the page's first one stay, the page replaces the rest (states change,
 * the timer removes messages).
 */
function mergeNewest(held: Message[], page: Message[]): Message[] {
  if (page.length === 0) return page;
  const i = held.findIndex((m) => m.id === page[0]!.id);
  return i > 0 ? held.slice(0, i).concat(page) : page;
}

export function ConvoView({ convo, v, onBack }: { convo: ConvoSummary; v: ReadyView; onBack: () => void }) {
  const [msgs, setMsgs] = useState<Message[]>([]);
  const [more, setMore] = useState(false);
  const loadingOlder = useRef(false);
  const [membersOpen, setMembersOpen] = useState(false);
  const [reportOpen, setReportOpen] = useState(false);
  const protectable = v.host.contentProtection;
  const protectedChat = convo.settings.screenshotProtection;

  // Older messages are fetched a page at a time as the reader scrolls up.
  const loadOlder = () => {
    if (!more || loadingOlder.current || msgs.length === 0) return;
    loadingOlder.current = true;
    call<{ messages: Message[]; more: boolean }>('messages', { convo: convo.id, before: msgs[0]!.id, limit: PAGE })
      .then((r) => {
        setMsgs((held) => r.messages.concat(held));
        setMore(r.more);
      })
      .catch(() => {})
      .finally(() => {
        loadingOlder.current = false;
      });
  };

  // The open conversation's messages are fetched from the engine whenever it
  // changes: a message added or removed, or a delivery mark set.
  useEffect(() => {
    let live = true;
    call<{ messages: Message[]; more: boolean }>('messages', { convo: convo.id, limit: PAGE })
      .then((r) => {
        if (!live) return;
        setMsgs((held) => {
          const merged = mergeNewest(held, r.messages);
          if (merged === r.messages) setMore(r.more);
          return merged;
        });
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [convo.id, convo.count, convo.updated, convo.sending, convo.failed]);

  useEffect(() => {
    call('markRead', { convo: convo.id }).catch(() => {});
  }, [convo.id, convo.count]);

  // Content protection and the keyboard watch while a protected conversation is open.
  useEffect(() => {
    if (!protectedChat || !protectable) return undefined;
    call('setContentProtection', { on: true }).catch(() => {});
    const watch = (e: KeyboardEvent) => {
      if (isCaptureKey(e)) call('screenEvent', { convo: convo.id, event: 2 }).catch(() => {});
    };
    window.addEventListener('keydown', watch, true);
    window.addEventListener('keyup', watch, true);
    return () => {
      window.removeEventListener('keydown', watch, true);
      window.removeEventListener('keyup', watch, true);
      call('setContentProtection', { on: false }).catch(() => {});
    };
  }, [convo.id, protectedChat, protectable]);

  if (protectedChat && !protectable) {
    return (
      <div class="panel">
        <PanelHead title={<h2 class="grow"><bdi>{convo.title}</bdi></h2>} onBack={onBack} />
        <div class="panel-body">
          <p class="muted">
            This conversation has screenshot protection on. Open it in the Quillet app for Android, iPhone, Windows or Mac.
          </p>
        </div>
      </div>
    );
  }

  const group = convo.kind === 'group';
  const blockedSet = new Set(v.blocked.map((b) => b.owner));
  const shown = msgs.filter((m) => m.from === 'me' || !blockedSet.has(m.from));
  const others: Member[] = group
    ? convo.members
    : convo.peer
      ? [{ owner: convo.peer, name: v.contacts[convo.peer]?.name ?? '' }]
      : [];

  return (
    <div class="panel">
      <PanelHead
        onBack={onBack}
        title={
          <div class="convo-title">
            <h2><bdi>{convo.title}</bdi></h2>
            <div class="caption">
              {convo.settings.timerSeconds > 0
                ? 'Messages disappear 30 hours after they arrive, on every device in this chat.'
                : 'The disappearing timer is off: everyone in this chat turned it off.'}
            </div>
          </div>
        }
      >
        <button onClick={() => call('setTimerOff', { convo: convo.id, off: !convo.mine.timerOff }).catch(() => {})}>
          {convo.mine.timerOff ? 'Turn timer on' : 'Turn timer off'}
        </button>
        {protectable && (
          <button
            onClick={() =>
              call('setScreenshotProtection', { convo: convo.id, on: !convo.mine.screenshotProtection }).catch(() => {})
            }
          >
            {convo.mine.screenshotProtection ? 'Screenshot protection off' : 'Screenshot protection on'}
          </button>
        )}
        {group && convo.admin && (
          <button aria-expanded={membersOpen} onClick={() => setMembersOpen(!membersOpen)}>Members</button>
        )}
        <button aria-expanded={reportOpen} onClick={() => setReportOpen(!reportOpen)}>Report or block</button>
      </PanelHead>
      {reportOpen && (
        <ReportCard convo={convo} others={others} msgs={msgs} onClose={() => setReportOpen(false)} onLeave={onBack} />
      )}
      {!group && convo.blocked && convo.peer && (
        <div class="strip row">
          <span>You blocked this person. Their new messages are not shown. </span>
          <button onClick={() => call('unblock', { owner: convo.peer }).catch(() => {})}>Unblock</button>
        </div>
      )}
      {protectedChat && <div class="system">Screenshot protection is on in this chat.</div>}
      {group && convo.admin && membersOpen && <MembersStrip convo={convo} others={others} />}
      {convo.request && (
        <div class="strip stack">
          <div>This person isn't in your chats yet. </div>
          <div class="row">
            <button class="primary" onClick={() => call('accept', { convo: convo.id }).catch(() => {})}>Accept</button>
            <button
              onClick={async () => {
                if (convo.peer) await call('block', { owner: convo.peer }).catch(() => {});
                onBack();
              }}
            >
              Block
            </button>
            <button onClick={() => setReportOpen(true)}>Report</button>
            <button
              onClick={async () => {
                await call('deleteConvo', { convo: convo.id }).catch(() => {});
                onBack();
              }}
            >
              Delete
            </button>
          </div>
        </div>
      )}
      <VirtualList
        class="messages"
        label={'Messages with ' + convo.title}
        items={shown}
        keyOf={(m) => m.id}
        render={(m) => <Bubble m={m} group={group} />}
        onNearTop={loadOlder}
      />
      {v.status.lastError && <div class="errline" role="status">{v.status.lastError}</div>}
      <Composer id={convo.id} />
    </div>
  );
}

function Bubble({ m, group }: { m: Message; group: boolean }) {
  if (m.note) return <div class="system">{m.text}</div>;
  const mine = m.mine;
  const mark = !mine ? '' : m.state === 'sent' ? ' · ✓' : m.state === 'failed' ? ' · not sent' : ' · sending';
  return (
    <div class={'msg' + (mine ? ' mine' : '')}>
      <div class="bubble">
        {group && !mine && <div class="from"><bdi>{personLabel(m.name, m.from)}</bdi></div>}
        <bdi>{m.text}</bdi>
        <div class="meta">{stamp(m.t) + mark}</div>
      </div>
    </div>
  );
}

/**
 * What the composer of each conversation holds while it is not shown: the
 * text typed and not sent, and why the last send failed. A send the bridge
 * refuses puts its text back here, so switching conversations while the call
 * is out loses nothing either.
 */
const drafts = new Map<string, { text: string; failure: string }>();

function Composer({ id }: { id: string }) {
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

function MembersStrip({ convo, others }: { convo: ConvoSummary; others: Member[] }) {
  const [name, setName] = useState('');
  const [error, setError] = useState('');
  const change = async (add: string[], remove: string[]) => {
    setError('');
    try {
      await call('changeMembers', { convo: convo.id, add, remove });
      return true;
    } catch (e) {
      setError((e as Error).message);
      return false;
    }
  };
  return (
    <div class="strip stack">
      <div class="row">
        {others.map((m) => (
          <span class="chip" key={m.owner}>
            <bdi>{personLabel(m.name, m.owner)}</bdi>
            <button class="link" aria-label={'remove ' + personLabel(m.name, m.owner)} onClick={() => void change([], [m.name])}>remove</button>
          </span>
        ))}
      </div>
      {convo.members.length + 1 < 4 && (
        <div>
          <label class="field-label" for="add-member">Add a member</label>
          <form class="row" onSubmit={async (e) => { e.preventDefault(); if (await change([name], [])) setName(''); }}>
            <input id="add-member" class="grow" placeholder="@name" value={name}
              onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
            <button type="submit" disabled={!name.trim()}>Add</button>
          </form>
        </div>
      )}
      {error && <p class="error small">{error}</p>}
    </div>
  );
}

function ReportCard(props: { convo: ConvoSummary; others: Member[]; msgs: Message[]; onClose: () => void; onLeave: () => void }) {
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
          call('block', { owner: who }).catch(() => {});
          if (direct) props.onLeave();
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
            await call('block', { owner: who }).catch(() => {});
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
