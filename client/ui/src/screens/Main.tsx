// The main layout: the list column beside the detail panel, the hooks that
// turn incoming messages into notifications, and the credit refresh.
import { useEffect, useRef, useState } from 'preact/hooks';
import { useAction } from '../action';
import { call, on } from '../bridge';
import { Brand, ErrorText } from '../components/common';
import { FreeCreditsButton } from '../components/FreeCredits';
import { showNotification } from '../notify';
import { pendingInvite, useCell, view } from '../store';
import { at, creditsMark, num } from '../text';
import type { ReadyView, View } from '../types';
import { Account } from './Account';
import { ConvoList } from './ConvoList';
import { ConvoView } from './ConvoView';
import { Feedback } from './Feedback';
import { InvitePanel } from './InvitePanel';
import { NewConvo } from './NewConvo';
import { ScanPanel } from './ScanPanel';

export type Panel = null | 'account' | 'new' | 'invite' | 'scan' | 'feedback' | { convo: string };

export function Main({ onLock, onErase }: { onLock: () => Promise<void>; onErase: () => Promise<void> }) {
  const v = useCell(view);
  const invite = useCell(pendingInvite);
  const [panel, setPanel] = useState<Panel>(null);
  const panelRef = useRef<Panel>(null);
  panelRef.current = panel;
  const viewRef = useRef<View | null>(v);
  viewRef.current = v;
  // Where focus was when the open panel was chosen: closing the panel puts it back.
  const opener = useRef<HTMLElement | null>(null);
  const closeRef = useRef<() => void>(() => {});
  // The lock button and the idle lock: a lock the engine refuses is said below the brand.
  const locking = useAction();
  const lock = () => locking.run(onLock);
  const lockRef = useRef(lock);
  lockRef.current = lock;

  // Incoming messages become notifications unless their conversation is open in a visible page.
  useEffect(() => {
    return on('incoming', (e) => {
      const cur = viewRef.current;
      const notify = cur?.notify;
      if (!notify || !notify.on) return;
      const convo = String(e.convo ?? '');
      const open = panelRef.current;
      if (document.visibilityState === 'visible' && typeof open === 'object' && open?.convo === convo) return;
      const name = typeof e.name === 'string' ? e.name : '';
      const request = e.request === true || cur?.convos?.find((c) => c.id === convo)?.request === true;
      const body = request ? 'New message request' : notify.names && name ? 'New message from ' + at(name) : 'New message';
      showNotification('Quillet', body);
    });
  }, []);

  // Credits are refreshed once and whenever the number of tokens changes.
  const tokens = v?.tokens ?? -1;
  // Silent on failure: the count then carries its "last known" mark, and the
  // next change of tokens asks again.
  useEffect(() => {
    if (tokens >= 0) call('refreshCredits').catch(() => {});
  }, [tokens]);

  // A pending invite opens the new-conversation panel.
  useEffect(() => {
    if (invite) setPanel('new');
  }, [invite]);

  // The idle lock: after the chosen minutes without a key, a pointer or a
  // wheel in this page, the page locks as the Lock button does.
  const idleMinutes = v?.idleLock ?? 0;
  useEffect(() => {
    if (idleMinutes <= 0) return undefined;
    let last = Date.now();
    const seen = () => {
      last = Date.now();
    };
    const kinds = ['keydown', 'pointerdown', 'pointermove', 'wheel', 'touchstart'] as const;
    for (const k of kinds) window.addEventListener(k, seen, { capture: true, passive: true });
    const timer = window.setInterval(() => {
      if (Date.now() - last >= idleMinutes * 60_000) lockRef.current();
    }, 5_000);
    return () => {
      clearInterval(timer);
      for (const k of kinds) window.removeEventListener(k, seen, { capture: true });
    };
  }, [idleMinutes]);

  // Escape closes the open panel, unless a dialog is open (it takes its own
  // Escape) or the key was used inside the panel already.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || panelRef.current === null) return;
      if (document.querySelector('dialog[open]')) return;
      e.preventDefault();
      closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  if (!v || v.phase !== 'ready' || !v.me) return null;
  const r = v as ReadyView;

  // A pending invite belongs to the panel it opened: choosing any panel
  // drops it, so the next "New chat or group" starts empty.
  const show = (p: Panel) => {
    pendingInvite.set(null);
    const active = document.activeElement;
    if (active instanceof HTMLElement && active !== document.body && !active.closest('.detail')) opener.current = active;
    setPanel(p);
  };
  const close = () => {
    pendingInvite.set(null);
    setPanel(null);
    const back = opener.current;
    requestAnimationFrame(() => {
      if (back?.isConnected) back.focus();
    });
  };
  closeRef.current = close;
  const openConvo = (id: string) => {
    show({ convo: id });
    // Silent on failure: the conversation marks itself read again while it is open.
    call('markRead', { convo: id }).catch(() => {});
  };
  const openId = typeof panel === 'object' && panel ? panel.convo : null;
  const convo = openId ? r.convos.find((c) => c.id === openId) : undefined;
  const showPanel = panel !== null && (openId === null || convo !== undefined);

  return (
    <div class={'main' + (showPanel ? ' open' : '')}>
      <aside class="side" aria-label="Conversations">
        <div class="side-top">
          <Brand>
            <div class="row">
              <button class="icon" title="Lock" aria-label="Lock" disabled={locking.busy} onClick={() => void lock()}>🔒</button>
              <button class="icon" title="Account" aria-label="Account" onClick={() => show('account')}>⚙</button>
            </div>
          </Brand>
          <ErrorText error={locking.error} />
          <UserBlock v={r} onOpen={() => show('account')} />
          {r.testnet && <FreeCreditsButton />}
          <div class="actions">
            <button class="primary" onClick={() => show('new')}>New chat or group</button>
            <button onClick={() => show('invite')}>🔗 My invite QR</button>
            <button onClick={() => show('scan')}>📷 Scan QR</button>
            {r.config?.feedback && <button onClick={() => show('feedback')}>💬 Send feedback</button>}
          </div>
        </div>
        <ConvoList convos={r.convos} openId={openId} onOpen={openConvo} />
      </aside>
      <section class="detail">
        {!showPanel && <p class="placeholder muted">Pick a conversation, or start a new one.</p>}
        {showPanel && panel === 'account' && <Account v={r} onBack={close} onLock={onLock} onErase={onErase} />}
        {showPanel && panel === 'new' && (
          <NewConvo key={invite ? invite.name + '.' + invite.key : ''} invite={invite} site={r.siteUrl}
            onBack={close} onOpen={openConvo} />
        )}
        {showPanel && panel === 'invite' && <InvitePanel v={r} onBack={close} />}
        {showPanel && panel === 'scan' && <ScanPanel onBack={close} site={r.siteUrl} />}
        {showPanel && panel === 'feedback' && (
          <Feedback onBack={close} makerDomain={r.links?.makerDomain ?? ''} mode={r.mode} />
        )}
        {showPanel && convo && <ConvoView key={convo.id} convo={convo} v={r} onBack={close} />}
      </section>
    </div>
  );
}

function UserBlock({ v, onOpen }: { v: ReadyView; onOpen: () => void }) {
  return (
    <button class="user" onClick={onOpen}>
      <div>
        <strong>{at(v.me.name)}</strong>{' '}
        {v.me.plus ? <span class="pill plan">Pro</span> : <span class="pill">Free</span>}
      </div>
      <div class="muted small" title={v.status.online ? undefined : v.status.serviceProblem || undefined}>
        {num(v.status.credits)} message credits
        {creditsMark(v.status) && <span class="last-known"> ({creditsMark(v.status)})</span>}
        {' · '}{v.status.online ? 'online' : 'offline'}
      </div>
    </button>
  );
}
