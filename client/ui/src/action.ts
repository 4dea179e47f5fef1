// One engine action behind a button: a busy flag while it runs (a second
// press meanwhile does nothing) and the failure's message as the error line.
// The flag is also kept in a ref: two presses in one task (a double click
// delivered before the page redraws) see the first one's flag, not the
// state of the last render.
import { useRef, useState } from 'preact/hooks';

export function useAction() {
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const [error, setError] = useState('');
  const run = async (work: () => Promise<unknown>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError('');
    try {
      await work();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}
