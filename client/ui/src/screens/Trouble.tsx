// The screen shown instead of "Loading…" when the page cannot start: the
// browser mode refused this page's address, nothing answers at it, the
// engine refused the first view, or the profile's data has not been read.
// Each says what happened and what to do.
import { frontEnd } from '../bridge';
import { Brand } from '../components/common';
import type { TroubleKind } from '../store';

export function Trouble({ kind, detail }: { kind: TroubleKind; detail?: string }) {
  const browser = frontEnd() === 'browser';
  const again = browser ? 'Start it again with quillet-cli ui and open the address it prints.' : 'Close Quillet and start it again.';
  let title: string;
  let body: string;
  let todo: string;
  if (kind === 'refused') {
    title = "This page's address is out of date";
    body = 'Quillet was started again after this page was opened, and every start gives its page a new address.';
    todo = 'Open the address quillet-cli ui printed when it last started (it ends in ?token= and 64 letters and digits).';
  } else if (kind === 'unreachable') {
    title = "Quillet isn't reachable";
    body = browser
      ? 'Nothing answers at this page’s address: quillet-cli ui has stopped, or is not answering.'
      : 'Quillet’s engine is not answering.';
    todo = again;
  } else if (kind === 'failed') {
    title = "Quillet couldn't start";
    body = detail ?? '';
    todo = again;
  } else {
    title = "Quillet can't read this profile";
    body =
      'It has not been able to read the data Quillet keeps on this device. The disk that holds it may be missing or ' +
      'full, or the data may be damaged.';
    todo =
      again + ' If this screen comes back, your recovery phrase restores your account in a new profile; keep this ' +
      'profile’s folder as it is in case it can be repaired.';
  }
  return (
    <main class="onboard" aria-live="polite">
      <Brand />
      <h1>{title}</h1>
      {body && <p>{body}</p>}
      <p>{todo}</p>
      {/* A new start of the browser mode has a new address: reloading this one cannot help there. */}
      {(kind === 'vault' || kind === 'failed' || !browser) && (
        <div class="actions">
          <button class="primary" onClick={() => location.reload()}>Try again</button>
        </div>
      )}
    </main>
  );
}
