// The free test credits button of the testnet, in the main layout and in
// the credits card: one busy flag for the whole page, so the two never run
// at once.
import { call } from '../bridge';
import { freeCredits, useCell } from '../store';

/** The free test credits button; one busy flag for the whole page. */
export function FreeCreditsButton({ showStatus = true }: { showStatus?: boolean }) {
  const fc = useCell(freeCredits);
  const press = async () => {
    if (freeCredits.get().busy) return;
    freeCredits.set({ busy: true, progress: 'Getting free test credits… about a minute.', error: '' });
    try {
      await call('freeTestCredits');
      freeCredits.set({ busy: false, progress: 'Done: free test credits added.', error: '' });
    } catch (e) {
      freeCredits.set({ busy: false, progress: '', error: (e as Error).message });
    }
  };
  return (
    <div>
      <button class="wide" disabled={fc.busy} onClick={() => void press()}>
        {fc.busy ? 'Getting free test credits…' : '🎁 Get free test credits'}
      </button>
      {showStatus && (fc.progress || fc.error) && (
        <p class={'small ' + (fc.error ? 'error' : 'muted')} aria-live="polite">{fc.error || fc.progress}</p>
      )}
    </div>
  );
}
