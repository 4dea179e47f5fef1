// Small pieces shared by several screens: the brand header, the standard
// lines, switches, panel headers, QR images and outside links.
import type { ComponentChildren } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { call, frontEnd } from '../bridge';

export function Brand({ children }: { children?: ComponentChildren }) {
  return (
    <div class="brand">
      <div class="row">
        <img src="/icon.svg" width={28} height={28} alt="" />
        <span class="mark">Quillet</span>
        <span class="pill">testnet</span>
      </div>
      {children}
    </div>
  );
}

export const TESTNET_NOTE =
  'Testnet preview. Names and credits use test coins with no value. Messages are end-to-end encrypted on your device.';

export function TestnetNote() {
  return <p class="muted small">{TESTNET_NOTE}</p>;
}

/**
 * Why the last action of a card or a form failed, beside the controls that
 * started it; nothing when it did not fail.
 */
export function ErrorText({ error, inline = false }: { error: string; inline?: boolean }) {
  if (!error) return null;
  return inline ? <span class="error small" role="alert">{error}</span> : <p class="error small" role="alert">{error}</p>;
}

/** Opens a site link outside the window (the system browser, or a new tab). */
export function External({ href, children, class: cls }: { href: string; children: ComponentChildren; class?: string }) {
  const [error, setError] = useState('');
  const open = (e: MouseEvent) => {
    if (frontEnd() === 'window') {
      e.preventDefault();
      setError('');
      call('openExternal', { url: href }).catch((err: Error) => setError(err.message));
    }
  };
  return (
    <>
      <a href={href} class={cls} target="_blank" rel="noopener noreferrer" onClick={open}>
        {children}
      </a>
      {error && <> <ErrorText error={error} inline /></>}
    </>
  );
}

/** The terms line of sign-up; nothing in a build without a site to link to. */
export function Agreement({ site }: { site: string }) {
  if (!site) return null;
  return (
    <p class="muted small">
      By continuing you agree to the <External href={site + '/terms'}>Terms of use</External> (no tolerance for abuse)
      and the <External href={site + '/privacy'}>Privacy policy</External>.
    </p>
  );
}

/** A passcode field with its visible label; `first` puts the cursor in it when it is shown. */
export function PasscodeField(props: {
  label: string;
  value: string;
  onInput: (value: string) => void;
  autoComplete: 'new-password' | 'current-password';
  first?: boolean;
  describedBy?: string;
}) {
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        type="password"
        autoComplete={props.autoComplete}
        aria-describedby={props.describedBy}
        ref={props.first ? focusOnMount : undefined}
        value={props.value}
        onInput={(e) => props.onInput((e.currentTarget as HTMLInputElement).value)}
      />
    </label>
  );
}

export function Switch(props: {
  label: ComponentChildren;
  checked: boolean;
  disabled?: boolean;
  onChange: (v: boolean) => void;
}) {
  return (
    <label class="switch">
      <input
        type="checkbox"
        role="switch"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <span>{props.label}</span>
    </label>
  );
}

export function PanelHead({ title, onBack, children }: { title: ComponentChildren; onBack: () => void; children?: ComponentChildren }) {
  return (
    <div class="panel-head">
      <button class="icon back" aria-label="Back" title="Back" onClick={onBack}>
        ←
      </button>
      {typeof title === 'string' ? <h2 class="grow">{title}</h2> : title}
      {children}
    </div>
  );
}

export function Spinner() {
  return <span class="spinner" aria-hidden="true" />;
}

/** A QR code drawn by the host as a data URL of the given size and quiet zone. */
export function Qr({ text, size, alt }: { text: string; size: number; alt: string }) {
  const [src, setSrc] = useState('');
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    setSrc('');
    setError('');
    call('qrEncode', { text, size, margin: 1, format: 'png' })
      .then((r) => live && setSrc('dataUrl' in r ? r.dataUrl : ''))
      .catch((e: Error) => live && setError(e.message));
    return () => {
      live = false;
    };
  }, [text, size]);
  return src ? (
    <img class="qr" src={src} width={size} height={size} alt={alt} />
  ) : (
    <>
      <div class="qr" style={{ width: size + 'px', height: size + 'px' }} role="img" aria-label={alt} />
      <ErrorText error={error} />
    </>
  );
}

/** Copies a text; the button says so for a moment. */
export async function copy(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}

export function CopyAddress({ address }: { address: string }) {
  const [done, setDone] = useState(false);
  return (
    <div>
      <button class="addr mono" title="Copy address" onClick={async () => setDone(await copy(address))}>
        {address}
      </button>
      <div class="muted small" aria-live="polite">{done ? 'Address copied.' : ''}</div>
    </div>
  );
}

/**
 * A ref that focuses its element once, when it is first shown. Browsers honour
 * the autofocus attribute only on the first load of a document, not on screens
 * drawn later.
 */
export function focusOnMount(el: HTMLElement | null): void {
  el?.focus();
}
