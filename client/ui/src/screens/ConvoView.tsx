// The conversation view: the header with its buttons, the request and
// blocked banners, the members strip, the report card, the messages and the
// composer. The messages are held by useMessages (messages.ts); the composer,
// the members strip and the report card are parts of their own.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useAction } from '../action';
import { call } from '../bridge';
import { PanelHead } from '../components/common';
import { VirtualList } from '../components/VirtualList';
import { isCaptureKey, stamp, personLabel } from '../text';
import type { ConvoSummary, Member, Message, ReadyView } from '../types';
import { Composer } from './Composer';
import { MembersStrip } from './MembersStrip';
import { useMessages } from './messages';
import { ReportCard } from './ReportCard';

/** The header's and the banners' buttons share one action: a refusal is said below the header. */
type Action = ReturnType<typeof useAction>;

/**
 * Content protection and the keyboard watch while a protected conversation
 * is open; returns why protection could not be turned on ("" when it was).
 */
function useProtection(convo: ConvoSummary, on: boolean): string {
  const [error, setError] = useState('');
  useEffect(() => {
    if (!on) return undefined;
    setError('');
    call('setContentProtection', { on: true })
      .then((r) => setError(r.supported ? '' : 'This window cannot keep itself out of screenshots.'))
      .catch((e: Error) => setError(e.message));
    // Telling the others about a capture key is the page's own doing, not
    // the user's: a failure has nobody to tell and is dropped.
    const watch = (e: KeyboardEvent) => {
      if (isCaptureKey(e)) call('screenEvent', { convo: convo.id, event: 2 }).catch(() => {});
    };
    window.addEventListener('keydown', watch, true);
    window.addEventListener('keyup', watch, true);
    return () => {
      window.removeEventListener('keydown', watch, true);
      window.removeEventListener('keyup', watch, true);
      // The view is gone by now; nothing is left to say a failure beside.
      call('setContentProtection', { on: false }).catch(() => {});
    };
  }, [convo.id, on]);
  return error;
}

export function ConvoView({ convo, v, onBack }: { convo: ConvoSummary; v: ReadyView; onBack: () => void }) {
  const { msgs, loadOlder, error: loadError } = useMessages(convo);
  const [membersOpen, setMembersOpen] = useState(false);
  const [reportOpen, setReportOpen] = useState(false);
  const action = useAction();
  const protectable = v.host.contentProtection;
  const protectedChat = convo.settings.screenshotProtection;
  const protectError = useProtection(convo, protectedChat && protectable);

  // Silent on failure: the next message, or opening the conversation again, marks it once more.
  useEffect(() => {
    call('markRead', { convo: convo.id }).catch(() => {});
  }, [convo.id, convo.count]);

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
  const peer = convo.peer;
  const blockedSet = new Set(v.blocked.map((b) => b.owner));
  const shown = msgs.filter((m) => m.from === 'me' || !blockedSet.has(m.from));
  const others: Member[] = group
    ? convo.members
    : peer
      ? [{ owner: peer, name: v.contacts[peer]?.name ?? '' }]
      : [];
  const { busy, run } = action;

  return (
    <div class="panel">
      <ConvoHead convo={convo} protectable={protectable} action={action} onBack={onBack}>
        {group && convo.admin && (
          <button aria-expanded={membersOpen} onClick={() => setMembersOpen(!membersOpen)}>Members</button>
        )}
        <button aria-expanded={reportOpen} onClick={() => setReportOpen(!reportOpen)}>Report or block</button>
      </ConvoHead>
      {action.error && <div class="errline" role="alert">{action.error}</div>}
      {reportOpen && (
        <ReportCard convo={convo} others={others} msgs={msgs} onClose={() => setReportOpen(false)} onLeave={onBack} />
      )}
      {!group && convo.blocked && peer && (
        <div class="strip row">
          <span>You blocked this person. Their new messages are not shown. </span>
          <button disabled={busy} onClick={() => void run(() => call('unblock', { owner: peer }))}>Unblock</button>
        </div>
      )}
      {protectedChat && <div class="system">Screenshot protection is on in this chat.</div>}
      {protectedChat && protectError && <div class="errline" role="alert">{protectError}</div>}
      {group && convo.admin && membersOpen && <MembersStrip convo={convo} others={others} />}
      {convo.request && <RequestStrip convo={convo} action={action} onReport={() => setReportOpen(true)} onLeave={onBack} />}
      <VirtualList
        class="messages"
        label={'Messages with ' + convo.title}
        items={shown}
        keyOf={(m) => m.id}
        render={(m) => <Bubble m={m} group={group} />}
        onNearTop={loadOlder}
      />
      {loadError && <div class="errline" role="alert">{'Could not load the messages: ' + loadError}</div>}
      {v.status.lastError && <div class="errline" role="status">{v.status.lastError}</div>}
      <Composer id={convo.id} />
    </div>
  );
}

/** The title, the timer's caption, and the timer and screenshot buttons; `children` adds more buttons. */
function ConvoHead(props: {
  convo: ConvoSummary;
  protectable: boolean;
  action: Action;
  onBack: () => void;
  children: ComponentChildren;
}) {
  const { convo, action } = props;
  return (
    <PanelHead
      onBack={props.onBack}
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
      <button disabled={action.busy}
        onClick={() => void action.run(() => call('setTimerOff', { convo: convo.id, off: !convo.mine.timerOff }))}>
        {convo.mine.timerOff ? 'Turn timer on' : 'Turn timer off'}
      </button>
      {props.protectable && (
        <button disabled={action.busy}
          onClick={() => void action.run(() => call('setScreenshotProtection', { convo: convo.id, on: !convo.mine.screenshotProtection }))}
        >
          {convo.mine.screenshotProtection ? 'Screenshot protection off' : 'Screenshot protection on'}
        </button>
      )}
      {props.children}
    </PanelHead>
  );
}

/** A message request: accept it, block the sender, report, or delete the conversation. */
function RequestStrip(props: { convo: ConvoSummary; action: Action; onReport: () => void; onLeave: () => void }) {
  const { convo, action } = props;
  const peer = convo.peer;
  return (
    <div class="strip stack">
      <div>This person isn't in your chats yet. </div>
      <div class="row">
        <button class="primary" disabled={action.busy} onClick={() => void action.run(() => call('accept', { convo: convo.id }))}>
          Accept
        </button>
        <button disabled={action.busy}
          onClick={() => void action.run(async () => {
            if (peer) await call('block', { owner: peer });
            props.onLeave();
          })}
        >
          Block
        </button>
        <button onClick={props.onReport}>Report</button>
        <button disabled={action.busy}
          onClick={() => void action.run(async () => {
            await call('deleteConvo', { convo: convo.id });
            props.onLeave();
          })}
        >
          Delete
        </button>
      </div>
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
