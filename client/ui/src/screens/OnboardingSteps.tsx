// The steps of onboarding, one part each: what the step shows, what it asks,
// and its own errors. Onboarding.tsx puts them in order.
import { useState } from 'preact/hooks';
import { call } from '../bridge';
import { Agreement, PasscodeField, Spinner, TestnetNote, focusOnMount } from '../components/common';
import { SetupProgress, WordGrid, type useSetup } from '../components/setup';
import { askPermission } from '../notify';
import { MIN_PASSCODE, passcodeProblem } from '../text';

function Err({ error }: { error: string }) {
  return error ? <p class="error" role="alert">{error}</p> : null;
}

export function WelcomeStep(props: { site: string; onCreate: (phrase: string) => void; onRestore: () => void }) {
  const [error, setError] = useState('');
  const create = async () => {
    setError('');
    try {
      props.onCreate((await call('newPhrase')).phrase);
    } catch (e) {
      setError((e as Error).message);
    }
  };
  return (
    <section>
      <h1>Private messages with nothing to seize.</h1>
      <p>
        No phone number, no email, no account to hand over. Your keys live on your device; the operator can't read
        your messages or see who talks to whom.
      </p>
      <div class="actions">
        <button class="primary" onClick={create}>Create a new account</button>
        <button onClick={props.onRestore}>I have a recovery phrase</button>
      </div>
      <Err error={error} />
      <Agreement site={props.site} />
      <TestnetNote />
    </section>
  );
}

export function PhraseStep({ words, onNext }: { words: string[]; onNext: () => void }) {
  return (
    <section>
      <h1>Your recovery phrase</h1>
      <p>
        These 24 words are your account. Write them down and keep them offline. Anyone with them can read your
        messages, and without them nobody can recover your account, not even us.
      </p>
      <WordGrid words={words} />
      <div class="actions">
        <button class="primary" onClick={onNext}>I wrote them down</button>
      </div>
    </section>
  );
}

export function ConfirmStep(props: {
  words: string[];
  positions: number[];
  answers: string[];
  onAnswers: (a: string[]) => void;
  onBack: () => void;
  onNext: () => void;
}) {
  const { words, positions, answers } = props;
  const [error, setError] = useState('');
  const confirm = () => {
    // Name the words that differ, so the user knows which ones to look at.
    const wrong = positions.filter((p, i) => answers[i] !== words[p]).map((p) => String(p + 1));
    if (wrong.length === 0) props.onNext();
    else if (wrong.length === 1) setError(`Word ${wrong[0]} doesn't match. Check your copy.`);
    else setError(`Words ${wrong.slice(0, -1).join(', ')} and ${wrong[wrong.length - 1]} don't match. Check your copy.`);
  };
  return (
    <section>
      <h1>Check your copy</h1>
      <form class="stack" onSubmit={(e) => { e.preventDefault(); confirm(); }}>
        {positions.map((p, i) => (
          <label class="field" key={p}>
            <span>Word {p + 1}</span>
            <input
              value={answers[i]}
              autoComplete="off"
              autoCapitalize="none"
              spellcheck={false}
              ref={i === 0 ? focusOnMount : undefined}
              onInput={(e) => {
                const next = [...answers];
                next[i] = (e.currentTarget as HTMLInputElement).value.trim().toLowerCase();
                props.onAnswers(next);
              }}
            />
          </label>
        ))}
        <Err error={error} />
        <div class="actions">
          <button class="primary" type="submit">Continue</button>
          <button class="link" type="button" onClick={props.onBack}>Show the words again</button>
        </div>
      </form>
    </section>
  );
}

export function RestoreStep({ onBack, onNext }: { onBack: () => void; onNext: (phrase: string) => void }) {
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const restore = async () => {
    // The engine reads the words as typed (case and blanks do not matter).
    let checked: { valid: boolean; phrase: string };
    try {
      checked = await call('checkPhrase', { phrase: text });
    } catch (e) {
      setError((e as Error).message);
      return;
    }
    if (!checked.valid) {
      setError('That is not a valid 24-word phrase.');
      return;
    }
    onNext(checked.phrase);
  };
  return (
    <section>
      <h1>Restore your account</h1>
      <label class="field">
        <span>Recovery phrase</span>
        <textarea
          rows={5}
          placeholder="24 words, separated by spaces"
          autoCapitalize="none"
          spellcheck={false}
          value={text}
          ref={focusOnMount}
          onInput={(e) => setText((e.currentTarget as HTMLTextAreaElement).value.toLowerCase())}
        />
      </label>
      <Err error={error} />
      <div class="actions">
        <button class="primary" onClick={restore}>Continue</button>
        <button class="link" onClick={onBack}>Back</button>
      </div>
    </section>
  );
}

/** The device passcode; on Continue the vault is made from the phrase and sealed with it. */
export function PasscodeStep({ phrase, onCreated }: { phrase: string; onCreated: () => void }) {
  const [pass, setPass] = useState('');
  const [pass2, setPass2] = useState('');
  const [error, setError] = useState('');
  const [progress, setProgress] = useState('');
  const submit = async () => {
    const refused = passcodeProblem(pass, pass2);
    setError(refused);
    if (refused) return;
    setProgress('Locking your keys on this device…');
    try {
      await call('create', { phrase, passcode: pass });
    } catch (e) {
      setProgress('');
      setError((e as Error).message);
      return;
    }
    onCreated();
  };
  return (
    <section>
      <h1>Set a device passcode</h1>
      <p>It locks your keys on this device. If you forget it, restore with your recovery phrase.</p>
      <form class="stack" onSubmit={(e) => { e.preventDefault(); if (!progress) void submit(); }}>
        <PasscodeField label="Passcode" autoComplete="new-password" first describedBy="passcode-rule" value={pass} onInput={setPass} />
        <p id="passcode-rule" class="muted small">At least {MIN_PASSCODE} characters: letters, numbers or both.</p>
        <PasscodeField label="Repeat passcode" autoComplete="new-password" value={pass2} onInput={setPass2} />
        {progress && <p class="muted"><Spinner />{progress}</p>}
        <Err error={error} />
        <div class="actions">
          <button class="primary" type="submit" disabled={!!progress}>Continue</button>
        </div>
      </form>
    </section>
  );
}

export function NameStep({ setup, onRetry }: { setup: ReturnType<typeof useSetup>; onRetry: () => void }) {
  return (
    <section>
      <h1>Getting your name</h1>
      <SetupProgress setup={setup} />
      <p class="muted">You get a free code name like @lv7f3q9x. Chosen names come with Pro.</p>
      {setup.error && (
        <>
          <Err error={setup.error} />
          <div class="actions">
            <button class="primary" onClick={onRetry}>Try again</button>
          </div>
        </>
      )}
    </section>
  );
}

export function NotifyStep({ onDone }: { onDone: () => void }) {
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState('');
  const finish = async (allow: boolean) => {
    let granted = false;
    setError('');
    if (allow) {
      setAsking(true);
      granted = await askPermission(true);
    }
    try {
      await call('setNotify', { on: granted, names: false });
    } catch (e) {
      setAsking(false);
      setError((e as Error).message);
      return;
    }
    onDone();
  };
  return (
    <section>
      <h1>Hear about new messages</h1>
      <p>
        Quillet doesn't use Apple's or Google's push servers, because they would learn when your phone gets a
        message. So the app tells you itself, while it runs.
      </p>
      <p>Keep the app open or minimised and it will tell you about new messages.</p>
      <p class="muted">
        Notifications say "New message" and nothing else, unless you choose to show the sender's name in Account.
      </p>
      <Err error={error} />
      <div class="actions">
        <button class="primary" disabled={asking} onClick={() => void finish(true)}>Allow notifications</button>
        <button class="link" onClick={() => void finish(false)}>Not now</button>
      </div>
    </section>
  );
}
