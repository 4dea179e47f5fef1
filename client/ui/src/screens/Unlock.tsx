// The unlock screen, with the longer-passcode step for vaults sealed before
// the eight-character minimum, the resumed setup of a sign-up that did not
// finish, and the forgotten-passcode erase.
import { useEffect, useState } from 'preact/hooks';
import { useAction } from '../action';
import { call } from '../bridge';
import { Brand, ErrorText, PasscodeField } from '../components/common';
import { ask } from '../components/Dialog';
import { SetupProgress, useSetup } from '../components/setup';
import { MIN_PASSCODE, passcodeProblem } from '../text';

export function Unlock({ onDone, onErased }: { onDone: () => void; onErased: () => void }) {
  const [pass, setPass] = useState('');
  const { busy, error, setError, run } = useAction();
  const [longer, setLonger] = useState(false);
  const [resume, setResume] = useState(false);
  const [damaged, setDamaged] = useState(false);

  const submit = () =>
    run(async () => {
      const r = await call('unlock', { passcode: pass });
      if (r.damaged) {
        setDamaged(true);
        return;
      }
      if (!r.ok) {
        setError('Wrong passcode.');
        return;
      }
      if (!r.hasName) {
        // The sign-up stopped before the name was registered: finish it.
        setResume(true);
        return;
      }
      if (pass.length < MIN_PASSCODE) {
        setLonger(true);
        return;
      }
      await call('start');
      onDone();
    });

  // Throws when the erase failed: the screen that asked shows why.
  const forgot = async () => {
    if (!(await ask('Erase this device’s copy and restore from your recovery phrase?', { yes: 'Erase', danger: true }))) return;
    await call('erase');
    onErased();
  };

  if (resume) return <ResumeSetup onDone={onDone} onErase={forgot} />;
  if (damaged) return <Damaged />;
  if (longer) return <LongerPasscode onDone={onDone} />;
  return (
    <main class="onboard">
      <Brand />
      <h1>Unlock</h1>
      <form class="stack" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <PasscodeField label="Device passcode" autoComplete="current-password" first value={pass} onInput={setPass} />
        {error && <p class="error" role="alert">{error}</p>}
        <div class="actions">
          <button class="primary" type="submit" disabled={busy}>{busy ? 'Unlocking…' : 'Unlock'}</button>
          <button class="link" type="button" onClick={() => void run(forgot)}>Forgot the passcode?</button>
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
        <PasscodeField label="New passcode" autoComplete="new-password" first value={pass} onInput={setPass} />
        <PasscodeField label="Repeat new passcode" autoComplete="new-password" value={pass2} onInput={setPass2} />
        {error && <p class="error" role="alert">{error}</p>}
        <div class="actions">
          <button class="primary" type="submit" disabled={busy}>Save passcode</button>
        </div>
      </form>
    </main>
  );
}

/**
 * The setup of a sign-up that stopped before its name was registered (the
 * service was down, or the program closed): the engine's setup step, with
 * its progress and the puzzle's bar, started at once; "Try again" on failure.
 */
function ResumeSetup({ onDone, onErase }: { onDone: () => void; onErase: () => Promise<void> }) {
  const setup = useSetup();
  const erasing = useAction();
  const go = async () => {
    if (await setup.run()) onDone();
  };
  useEffect(() => {
    void go();
  }, []);

  return (
    <main class="onboard">
      <Brand />
      <h1>Finishing your setup</h1>
      <p>Setting up this account did not finish last time. Quillet is finishing it now: your free name, your public keys and your first message credits.</p>
      <SetupProgress setup={setup} />
      {setup.error && (
        <>
          <p class="error" role="alert">{setup.error}</p>
          <div class="actions">
            <button class="primary" onClick={() => void go()}>Try again</button>
            <button class="link" onClick={() => void erasing.run(onErase)}>Erase this device’s copy</button>
          </div>
          <ErrorText error={erasing.error} />
        </>
      )}
    </main>
  );
}

/**
 * The passcode was right but this profile's data does not open whole. Nothing
 * here erases it: the way back is the recovery phrase, in a new profile.
 */
function Damaged() {
  return (
    <main class="onboard">
      <Brand />
      <h1>This profile's data is damaged</h1>
      <p role="alert">
        Your passcode is right, but the data stored for this profile on this device is damaged and cannot be opened.
        Nothing has been changed or erased.
      </p>
      <p>
        To get your account back, restore it from your recovery phrase into a new profile. Keep this profile's folder:
        it may still be needed.
      </p>
    </main>
  );
}
