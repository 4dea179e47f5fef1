// The root screen: loading, welcome, locked or ready.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { type BridgeError, call } from './bridge';
import { DialogHost, dismiss } from './components/Dialog';
import { Main } from './screens/Main';
import { Onboarding } from './screens/Onboarding';
import { Unlock } from './screens/Unlock';
import { listen, useCell, view } from './store';
import './style.css';
import type { View } from './types';

type Screen = 'loading' | 'welcome' | 'locked' | 'ready';

function Root() {
  const [screen, setScreen] = useState<Screen>('loading');
  const v = useCell(view);
  useEffect(() => {
    // The first view that knows the vault decides the screen; until then (or
    // when the check fails) the page stays on "Loading…".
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

  if (screen === 'loading') return <div class="loading muted">Loading…</div>;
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
// its way while the page draws "Loading…".
listen();
call('view')
  .then((first) => {
    if (!view.get()) view.set(first);
  })
  .catch(() => {});
render(
  <>
    <Root />
    <DialogHost />
  </>,
  document.getElementById('root')!,
);
