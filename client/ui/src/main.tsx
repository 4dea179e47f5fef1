// The root screen: loading, welcome, locked or ready; or why the page cannot start.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { type BridgeError, call } from './bridge';
import { DialogHost, dismiss } from './components/Dialog';
import { Main } from './screens/Main';
import { Onboarding } from './screens/Onboarding';
import { Trouble } from './screens/Trouble';
import { Unlock } from './screens/Unlock';
import { listen, pageProblem, useCell, view } from './store';
import './style.css';
import type { View } from './types';

type Screen = 'loading' | 'welcome' | 'locked' | 'ready';

/**
 * How long "Loading…" may stay before the page says what it waits for. The
 * vault check is one read of a small local file; its store waits at most
 * 5 s for a lock held elsewhere.
 */
const SLOW_START_MS = 8_000;

function Root() {
  const [screen, setScreen] = useState<Screen>('loading');
  const v = useCell(view);
  const problem = useCell(pageProblem);
  const [slow, setSlow] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setSlow(true), SLOW_START_MS);
    return () => clearTimeout(t);
  }, []);
  useEffect(() => {
    // The first view that knows the vault decides the screen; until then the
    // page shows "Loading…", and after a while what it is waiting for. A
    // view that comes later still decides.
    const decide = (v: View | null) => {
      if (!v || v.phase === 'loading') return false;
      setScreen(v.phase === 'none' ? 'welcome' : v.phase === 'locked' ? 'locked' : 'ready');
      return true;
    };
    if (decide(view.get())) return undefined;
    const stop = view.subscribe((v) => {
      if (decide(v)) stop();
    });
    return stop;
  }, []);
  const site = v?.siteUrl ?? '';

  // A refused address stops every screen; the others only keep the page from starting.
  if (problem && (problem.kind === 'refused' || screen === 'loading')) return <Trouble {...problem} />;
  if (screen === 'loading') {
    // No answer yet at all, or a view whose vault is still unread.
    if (slow) return <Trouble kind={v ? 'vault' : 'unreachable'} />;
    return <div class="loading muted">Loading…</div>;
  }
  if (screen === 'welcome') return <Onboarding site={site} onDone={() => setScreen('ready')} />;
  if (screen === 'locked') return <Unlock onDone={() => setScreen('ready')} onErased={() => setScreen('welcome')} />;
  return (
    <Main
      onLock={async () => {
        // A question asked before locking is not answered on the lock screen.
        dismiss();
        try {
          await call('lock');
        } catch (e) {
          // The engine refused to lock: the button that asked says why. When
          // it cannot be reached at all, nothing more can be read through
          // this page, and the lock screen hides what is shown.
          if ((e as BridgeError).link === null) throw e;
        }
        setScreen('locked');
      }}
      onErase={async () => {
        await call('erase');
        location.reload();
      }}
    />
  );
}

// The first view is asked for before the first render, so the answer is on
// its way while the page draws "Loading…". Without it the page cannot start:
// the root says why.
listen();
call('view')
  .then((first) => {
    if (!view.get()) view.set(first);
  })
  .catch((e: BridgeError) => pageProblem.set(e.link ? { kind: e.link } : { kind: 'failed', detail: e.message }));
render(
  <>
    <Root />
    <DialogHost />
  </>,
  document.getElementById('root')!,
);
