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

/**
 * A setting changed by a switch, a list or a field: only the failure's
 * message, no busy flag. A redraw while the call is out would put the
 * control back to the stored value until the engine's next view arrives.
 */
export function useSetting() {
  const [error, setError] = useState('');
  const apply = (work: () => Promise<unknown>) =>
    work().then(
      () => setError(''),
      (e: Error) => setError(e.message),
    );
  return { error, apply };
}
