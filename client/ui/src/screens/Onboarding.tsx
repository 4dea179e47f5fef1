// Onboarding: welcome, the new phrase and its check, restore, the device
// passcode, getting a name and the first question about notifications.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { call, on } from '../bridge';
import { Agreement, Brand, Spinner, TestnetNote, focusOnMount } from '../components/common';
import { askPermission } from '../notify';
import { MIN_PASSCODE, checkPositions, normalisePhrase, passcodeProblem } from '../text';

type Step = 'start' | 'phrase' | 'confirm' | 'restore' | 'pass' | 'name' | 'notify';

export function Onboarding({ site, onDone }: { site: string; onDone: () => void }) {
  const [step, setStep] = useState<Step>('start');
  const [phrase, setPhrase] = useState('');
  const [pass, setPass] = useState('');
  const [pass2, setPass2] = useState('');
  const [error, setError] = useState('');
  const [progress, setProgress] = useState('');
  const [answers, setAnswers] = useState(['', '', '']);
  const [restoreText, setRestoreText] = useState('');
  const [asking, setAsking] = useState(false);
  const [tries, setTries] = useState<{ tries: number; bits: number } | null>(null);
  // Check positions are drawn once per phrase.
  const positions = useMemo(() => checkPositions(), [phrase]);
  const words = phrase ? phrase.split(' ') : [];

  const create = async () => {
    setError('');
    try {
      const r = await call('newPhrase');
      setPhrase(r.phrase);
      setAnswers(['', '', '']);
      setStep('phrase');
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const confirm = () => {
    if (positions.every((p, i) => answers[i] === words[p])) {
      setError('');
      setStep('pass');
    } else {
      setError("Those words don't match. Check your copy.");
    }
  };

  const restore = async () => {
    const norm = normalisePhrase(restoreText);
    let ok = norm.split(' ').length === 24;
    if (ok) {
      try {
        ok = (await call('checkPhrase', { phrase: norm })).valid;
      } catch (e) {
        setError((e as Error).message);
        return;
      }
    }
    if (!ok) {
      setError('That is not a valid 24-word phrase.');
      return;
    }
    setPhrase(norm);
    setError('');
    setStep('pass');
  };

  // The whole submission of the passcode step; "Try again" runs it anew.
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
    await finishSetup();
  };

  // The name, keys and tokens: the engine's one setup step (resumeSetup),
  // which "Try again" runs anew from where it stopped.
  const finishSetup = async () => {
    setStep('name');
    setError('');
    setTries(null);
    const stop = on('progress', (e) => {
      if (typeof e.text === 'string') setProgress(e.text);
      if (typeof e.tries === 'number') setTries({ tries: e.tries, bits: typeof e.bits === 'number' ? e.bits : 0 });
    });
    try {
      setProgress('Looking for your names in the registry…');
      await call('resumeSetup');
      await call('start');
      setProgress('');
      setStep('notify');
    } catch (e) {
      setProgress('');
      setError((e as Error).message);
    } finally {
      stop();
    }
  };

  const finishNotify = async (allow: boolean) => {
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

  const err = error ? <p class="error" role="alert">{error}</p> : null;

  return (
    <main class="onboard">
      <Brand />
      {step === 'start' && (
        <section>
          <h1>Private messages with nothing to seize.</h1>
          <p>
            No phone number, no email, no account to hand over. Your keys live on your device; the operator can't read
            your messages or see who talks to whom.
          </p>
          <div class="actions">
            <button class="primary" onClick={create}>Create a new account</button>
            <button onClick={() => { setError(''); setStep('restore'); }}>I have a recovery phrase</button>
          </div>
          {err}
          <Agreement site={site} />
          <TestnetNote />
        </section>
      )}
      {step === 'phrase' && (
        <section>
          <h1>Your recovery phrase</h1>
          <p>
            These 24 words are your account. Write them down and keep them offline. Anyone with them can read your
            messages, and without them nobody can recover your account, not even us.
          </p>
          <WordGrid words={words} />
          <div class="actions">
            <button class="primary" onClick={() => setStep('confirm')}>I wrote them down</button>
          </div>
        </section>
      )}
      {step === 'confirm' && (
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
                    setAnswers(next);
                  }}
                />
              </label>
            ))}
            {err}
            <div class="actions">
              <button class="primary" type="submit">Continue</button>
              <button class="link" type="button" onClick={() => { setError(''); setStep('phrase'); }}>
                Show the words again
              </button>
            </div>
          </form>
        </section>
      )}
      {step === 'restore' && (
        <section>
          <h1>Restore your account</h1>
          <textarea
            rows={5}
            aria-label="Recovery phrase"
            placeholder="24 words, separated by spaces"
            autoCapitalize="none"
            spellcheck={false}
            value={restoreText}
            ref={focusOnMount}
            onInput={(e) => setRestoreText((e.currentTarget as HTMLTextAreaElement).value.toLowerCase())}
          />
          {err}
          <div class="actions">
            <button class="primary" onClick={restore}>Continue</button>
            <button class="link" onClick={() => { setError(''); setStep('start'); }}>Back</button>
          </div>
        </section>
      )}
      {step === 'pass' && (
        <section>
          <h1>Set a device passcode</h1>
          <p>It locks your keys on this device. If you forget it, restore with your recovery phrase.</p>
          <form class="stack" onSubmit={(e) => { e.preventDefault(); if (!progress) void submit(); }}>
            <input
              type="password"
              aria-label="Passcode"
              placeholder={'Passcode (at least ' + MIN_PASSCODE + ' letters or numbers)'}
              autoComplete="new-password"
              ref={focusOnMount}
              value={pass}
              onInput={(e) => setPass((e.currentTarget as HTMLInputElement).value)}
            />
            <input
              type="password"
              aria-label="Repeat passcode"
              placeholder="Repeat passcode"
              autoComplete="new-password"
              value={pass2}
              onInput={(e) => setPass2((e.currentTarget as HTMLInputElement).value)}
            />
            {progress && <p class="muted"><Spinner />{progress}</p>}
            {err}
            <div class="actions">
              <button class="primary" type="submit" disabled={!!progress}>Continue</button>
            </div>
          </form>
        </section>
      )}
      {step === 'name' && (
        <section>
          <h1>Getting your name</h1>
          {progress && <p aria-live="polite"><Spinner />{progress}</p>}
          {progress && tries && <PuzzleBar tries={tries.tries} bits={tries.bits} />}
          <p class="muted">You get a free code name like @lv7f3q9x. Chosen names come with Pro.</p>
          {error && (
            <>
              {err}
              <div class="actions">
                <button class="primary" onClick={() => void finishSetup()}>Try again</button>
              </div>
            </>
          )}
        </section>
      )}
      {step === 'notify' && (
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
          {err}
          <div class="actions">
            <button class="primary" disabled={asking} onClick={() => void finishNotify(true)}>Allow notifications</button>
            <button class="link" onClick={() => void finishNotify(false)}>Not now</button>
          </div>
        </section>
      )}
    </main>
  );
}

/**
 * The puzzle's progress: the chance that a search of this many tries has
 * found a solution, 1 - e^(-tries / 2^bits). Without the difficulty a
 * 20-bit puzzle is assumed, so the bar still moves and never reaches its end.
 */
export function PuzzleBar({ tries, bits }: { tries: number; bits: number }) {
  const value = 1 - Math.exp(-tries / 2 ** (bits > 0 ? bits : 20));
  return <progress class="wide" aria-label="Solving the anti-spam puzzle" max={1} value={value} />;
}

export function WordGrid({ words }: { words: string[] }) {
  return (
    <ol class="words mono">
      {words.map((w, i) => (
        <li key={i}><span>{i + 1}.</span>{w}</li>
      ))}
    </ol>
  );
}

/** Focuses an element once it is shown. */
export function useFocus<T extends HTMLElement>() {
  const ref = useRef<T>(null);
  useEffect(() => ref.current?.focus(), []);
  return ref;
}
