// The root screen: loading, welcome, locked or ready.
import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call } from './bridge';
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
    listen();
    // A failing check leaves the page on "Loading…".
    call<View>('view')
      .then((first) => {
        if (!view.get()) view.set(first);
        setScreen(first.phase === 'none' ? 'welcome' : first.phase === 'locked' ? 'locked' : 'ready');
      })
      .catch(() => {});
  }, []);
  const site = v?.siteUrl ?? '';

  if (screen === 'loading') return <div class="loading muted">Loading…</div>;
  if (screen === 'welcome') return <Onboarding site={site} onDone={() => setScreen('ready')} />;
  if (screen === 'locked') return <Unlock onDone={() => setScreen('ready')} onErased={() => setScreen('welcome')} />;
  return (
    <Main
      onLock={async () => {
        await call('lock').catch(() => {});
        setScreen('locked');
      }}
      onErase={async () => {
        await call('erase').catch(() => {});
        location.reload();
      }}
    />
  );
}

render(<Root />, document.getElementById('root')!);
