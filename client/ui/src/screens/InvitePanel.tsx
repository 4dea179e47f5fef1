// The invite panel: the QR code of the own invite link, and sharing it.
import { useState } from 'preact/hooks';
import { PanelHead, Qr, copy } from '../components/common';
import { at } from '../text';
import type { ReadyView } from '../types';

/**
 * Shares the link with the web view's share function when there is one, else
 * copies it. A share function that exists but cannot share (some web views
 * offer one that always refuses) falls back to copying; the user closing the
 * share sheet is not a failure to report.
 */
async function share(link: string, name: string): Promise<'shared' | 'copied' | 'failed'> {
  if (typeof navigator.share === 'function') {
    try {
      await navigator.share({ title: 'Quillet', text: 'Message me privately on Quillet: @' + name, url: link });
      return 'shared';
    } catch (e) {
      if ((e as Error).name === 'AbortError') return 'failed';
    }
  }
  return (await copy(link)) ? 'copied' : 'failed';
}

export function InvitePanel({ v, onBack }: { v: ReadyView; onBack: () => void }) {
  const [copied, setCopied] = useState(false);
  const name = v.me.name;
  const link = v.me.inviteLink;
  return (
    <div class="panel">
      <PanelHead title="Invite someone" onBack={onBack} />
      <div class="panel-body narrow">
        <div class="stack">
          {v.siteUrl ? (
            <p>
              Let someone scan this with their phone camera. It opens Quillet's page, where they get the app and can then
              start a chat with you without typing your name.
            </p>
          ) : (
            <p>
              Let someone scan this with Quillet (📷 Scan QR), or send them the link to paste into New chat, to start a
              chat with you without typing your name.
            </p>
          )}
          {!name || !link ? (
            <p class="error">You don't have a name yet, so there is nothing to invite to.</p>
          ) : (
            <div class="center">
              <Qr text={link} size={240} alt={'Invite QR code for ' + at(name)} />
              <strong>{at(name)}</strong>
            </div>
          )}
          <button class="primary" disabled={!name || !link}
            onClick={async () => setCopied((await share(link!, name!)) === 'copied')}>
            Share invite link
          </button>
          <p aria-live="polite">{copied ? 'Link copied.' : ''}</p>
          <p class="muted small">
            The code holds your name and the start of your public key, nothing else, so the app can check it reaches you
            even if your name changes hands one day. Anyone who has it can send you a message request; you decide whether
            to accept.
          </p>
        </div>
      </div>
    </div>
  );
}
