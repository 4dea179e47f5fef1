// The unlock screen, with the longer-passcode step for vaults sealed before
// the eight-character minimum and the forgotten-passcode erase.
import { useState } from 'preact/hooks';
import { useAction } from '../action';
import { call } from '../bridge';
import { Brand, focusOnMount } from '../components/common';
import { ask } from '../components/Dialog';
import { MIN_PASSCODE, passcodeProblem } from '../text';

export function Unlock({ onDone, onErased }: { onDone: () => void; onErased: () => void }) {
  const [pass, setPass] = useState('');
  const { busy, error, setError, run } = useAction();
  const [longer, setLonger] = useState(false);

  const submit = () =>
    run(async () => {
      const r = await call<{ ok: boolean; hasName: boolean }>('unlock', { passcode: pass });
      if (!r.ok) {
        setError('Wrong passcode.');
        return;
      }
      if (!r.hasName) {
        setError('This device has no name yet. Restore with your recovery phrase.');
        return;
      }
      if (pass.length < MIN_PASSCODE) {
        setLonger(true);
        return;
      }
      await call('start');
      onDone();
    });

  const forgot = async () => {
    if (!(await ask('Erase this device’s copy and restore from your recovery phrase?', { yes: 'Erase', danger: true }))) return;
    await call('erase').catch(() => {});
    onErased();
  };

  if (longer) return <LongerPasscode onDone={onDone} />;
  return (
    <main class="onboard">
      <Brand />
      <h1>Unlock</h1>
      <form class="stack" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <input
          type="password"
          aria-label="Device passcode"
          placeholder="Device passcode"
          autoComplete="current-password"
          ref={focusOnMount}
          value={pass}
          onInput={(e) => setPass((e.currentTarget as HTMLInputElement).value)}
        />
        {error && <p class="error" role="alert">{error}</p>}
        <div class="actions">
          <button class="primary" type="submit" disabled={busy}>{busy ? 'Unlocking…' : 'Unlock'}</button>
          <button class="link" type="button" onClick={() => void forgot()}>Forgot the passcode?</button>
        </div>
      </form>
    </main>
  );
}

function LongerPasscode({ onDone }: { onDone: () => void }) {
  const [pass, setPass] = useState('');
  const [pass2, setPass2] = useState('');
  const { busy, error, setError, run } = useAction();

  const submit = () => {
    const refused = passcodeProblem(pass, pass2);
    if (refused) {
      setError(refused);
      return;
    }
    void run(async () => {
      await call('rekey', { passcode: pass });
      await call('start');
      onDone();
    });
  };

  return (
    <main class="onboard">
      <Brand />
      <h1>Choose a longer passcode</h1>
      <p>
        Your passcode protects your recovery phrase on this device, so it now needs at least {MIN_PASSCODE} characters
        (letters, numbers or both).
      </p>
      <form class="stack" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <input type="password" aria-label="New passcode" placeholder="New passcode" autoComplete="new-password" ref={focusOnMount}
          value={pass} onInput={(e) => setPass((e.currentTarget as HTMLInputElement).value)} />
        <input type="password" aria-label="Repeat new passcode" placeholder="Repeat new passcode" autoComplete="new-password"
          value={pass2} onInput={(e) => setPass2((e.currentTarget as HTMLInputElement).value)} />
        {error && <p class="error" role="alert">{error}</p>}
        <div class="actions">
          <button class="primary" type="submit" disabled={busy}>Save passcode</button>
        </div>
      </form>
    </main>
  );
}
