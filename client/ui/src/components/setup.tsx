// Pieces of setting up an account, shared by onboarding, the unlock screen
// (a sign-up that did not finish) and the account panel (the phrase shown
// again): the phrase's word grid, and the engine's setup step with its
// progress line and the anti-spam puzzle's bar.
import { useRef, useState } from 'preact/hooks';
import { call, on } from '../bridge';
import { Spinner } from './common';

export function WordGrid({ words }: { words: string[] }) {
  return (
    <ol class="words mono">
      {words.map((w, i) => (
        <li key={i}><span>{i + 1}.</span>{w}</li>
      ))}
    </ol>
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

/**
 * The name, keys and tokens: the engine's one setup step (resumeSetup),
 * then starting the engine. `run` resolves true once both are done; after a
 * failure `error` says why, and running it again resumes where it stopped.
 */
export function useSetup() {
  const [progress, setProgress] = useState('');
  const [tries, setTries] = useState<{ tries: number; bits: number } | null>(null);
  const [error, setError] = useState('');
  const running = useRef(false);
  const run = async (): Promise<boolean> => {
    if (running.current) return false;
    running.current = true;
    setError('');
    setTries(null);
    setProgress('Looking for your names in the registry…');
    const stop = on('progress', (e) => {
      if (typeof e.text === 'string') setProgress(e.text);
      if (typeof e.tries === 'number') setTries({ tries: e.tries, bits: typeof e.bits === 'number' ? e.bits : 0 });
    });
    try {
      await call('resumeSetup');
      await call('start');
      return true;
    } catch (e) {
      setError((e as Error).message);
      return false;
    } finally {
      stop();
      setProgress('');
      running.current = false;
    }
  };
  return { progress, tries, error, run };
}

/** The setup's progress line and, while the puzzle runs, its bar. */
export function SetupProgress({ setup }: { setup: ReturnType<typeof useSetup> }) {
  if (!setup.progress) return null;
  return (
    <>
      <p aria-live="polite"><Spinner />{setup.progress}</p>
      {setup.tries && <PuzzleBar tries={setup.tries.tries} bits={setup.tries.bits} />}
    </>
  );
}
