// New conversation: a chat by name or invite link, or a group of up to four.
import { useState } from 'preact/hooks';
import { useAction } from '../action';
import { call } from '../bridge';
import { PanelHead, focusOnMount } from '../components/common';
import { type Invite, at, readInvite, splitNames } from '../text';

export function NewConvo(props: { invite: Invite | null; site: string; onBack: () => void; onOpen: (id: string) => void }) {
  const { invite, site } = props;
  const [tab, setTab] = useState<'chat' | 'group'>('chat');
  const [chat, setChat] = useState(invite ? at(invite.name) : '');
  const [group, setGroup] = useState('');
  const { busy, error, run } = useAction();
  // Nothing to look up yet: an empty field (or a lone "@") is not sent, so the
  // engine is never asked for "@" and its "not found" never shown for it.
  const blank = tab === 'chat' ? chat.trim().replace(/^@/, '') === '' : splitNames(group).length === 0;

  const submit = () =>
    !blank &&
    run(async () => {
      let r: { convo: string };
      if (tab === 'chat') {
        let inv = readInvite(chat, site);
        if (!inv && invite && chat === at(invite.name)) inv = invite;
        r = inv
          ? await call('startChat', { name: inv.name, key: inv.key })
          : await call('startChat', { name: chat });
      } else {
        r = await call('createGroup', { names: splitNames(group) });
      }
      props.onOpen(r.convo);
    });

  return (
    <div class="panel">
      <PanelHead title="New conversation" onBack={props.onBack} />
      <div class="panel-body narrow">
        <form class="stack" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
          <div class="tabs" role="tablist">
            <button type="button" role="tab" aria-selected={tab === 'chat'} onClick={() => setTab('chat')}>Chat</button>
            <button type="button" role="tab" aria-selected={tab === 'group'} onClick={() => setTab('group')}>Group (up to 4)</button>
          </div>
          {tab === 'chat' && invite && (
            <p>You were invited to chat with <strong>{at(invite.name)}</strong>. Start the chat to send them a message request.</p>
          )}
          {tab === 'chat' ? (
            <label class="field" key="chat">
              <span>@name or invite link</span>
              <input ref={focusOnMount} placeholder="@bob-123" value={chat} autoCapitalize="none" spellcheck={false}
                onInput={(e) => setChat((e.currentTarget as HTMLInputElement).value)} />
            </label>
          ) : (
            <label class="field" key="group">
              <span>Group members</span>
              <input ref={focusOnMount} placeholder="@name1, @name2, @name3" value={group} autoCapitalize="none"
                spellcheck={false} onInput={(e) => setGroup((e.currentTarget as HTMLInputElement).value)} />
            </label>
          )}
          <p class="muted small">
            Names are looked up in the on-chain registry. The lookup fetches a whole bucket of names, so the server never
            learns which one you asked for.
          </p>
          {error && <p class="error" role="alert">{error}</p>}
          <button class="primary" type="submit" disabled={busy || blank}>
            {busy ? 'Looking up…' : tab === 'chat' ? 'Start chat' : 'Create group'}
          </button>
        </form>
      </div>
    </div>
  );
}
