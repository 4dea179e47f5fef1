// The interface's own confirmation dialog. The web view's confirm() shows a
// box titled with the page's address and the host's name, and cannot be
// styled or labelled; this one is a modal <dialog>: focus stays inside it,
// Escape answers "no", and focus returns to where it was.
import { useEffect, useRef } from 'preact/hooks';
import { Cell, useCell } from '../store';

interface Question {
  text: string;
  yes: string;
  no: string;
  danger: boolean;
  resolve: (yes: boolean) => void;
  returnTo: Element | null;
}

const asking = new Cell<Question | null>(null);

/**
 * Asks one yes-or-no question; resolves true for `yes`, false for `no`,
 * Escape or a newer question replacing this one.
 */
export function ask(text: string, opts: { yes?: string; no?: string; danger?: boolean } = {}): Promise<boolean> {
  return new Promise((resolve) => {
    asking.get()?.resolve(false);
    asking.set({
      text,
      yes: opts.yes ?? 'OK',
      no: opts.no ?? 'Cancel',
      danger: opts.danger ?? false,
      resolve,
      returnTo: document.activeElement,
    });
  });
}

/** Answers the open question "no" (a screen that asked it is going away). */
export function dismiss(): void {
  const q = asking.get();
  if (!q) return;
  asking.set(null);
  q.resolve(false);
}

/** Draws the open question; mounted once at the root of the page. */
export function DialogHost() {
  const q = useCell(asking);
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (q && d && !d.open) d.showModal();
  }, [q]);
  if (!q) return null;
  const answer = (yes: boolean) => {
    if (asking.get() !== q) return;
    // Closed first: while the modal is open the rest of the page is inert
    // and cannot take the focus back.
    ref.current?.close();
    asking.set(null);
    q.resolve(yes);
    if (q.returnTo instanceof HTMLElement && q.returnTo.isConnected) q.returnTo.focus();
  };
  return (
    <dialog ref={ref} class="dialog" aria-labelledby="dialog-text"
      onCancel={(e) => { e.preventDefault(); answer(false); }}>
      <p id="dialog-text">{q.text}</p>
      <div class="row end">
        <button type="button" onClick={() => answer(false)}>{q.no}</button>
        <button type="button" class={q.danger ? 'danger' : 'primary'} onClick={() => answer(true)}>{q.yes}</button>
      </div>
    </dialog>
  );
}
