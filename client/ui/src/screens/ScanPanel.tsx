// The scan panel: reads someone's invite from the camera or from a picture.
// Frames and pictures are scaled to at most 1000 pixels on their longer side
// and decoded by the host (normal and inverted brightness).
import { useEffect, useRef, useState } from 'preact/hooks';
import { call } from '../bridge';
import { PanelHead } from '../components/common';
import { pendingInvite } from '../store';
import { readInvite } from '../text';

const MAX_SIDE = 1000;
const NOT_INVITE = 'That QR code is not a Quillet invite.';

/**
 * The longest data URL of a picture: a bridge call carries at most 1 MiB in
 * either front end, the rest of the call included.
 */
const MAX_PICTURE = 1_000_000;

/** Draws an image scaled to at most `side` pixels (never enlarged) and returns it as a data URL. */
function scaled(src: CanvasImageSource, w: number, h: number, type: 'image/png' | 'image/jpeg', side = MAX_SIDE): string {
  const k = Math.min(1, side / Math.max(w, h));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(w * k));
  canvas.height = Math.max(1, Math.round(h * k));
  canvas.getContext('2d')!.drawImage(src, 0, 0, canvas.width, canvas.height);
  return canvas.toDataURL(type, 0.92);
}

/**
 * A picked picture as a data URL one call can carry: PNG (exact, best for a
 * screenshot of a code) when it fits, else JPEG, smaller until it fits. A
 * photo's PNG is often several megabytes.
 */
function fitted(img: HTMLImageElement): string {
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  let url = scaled(img, w, h, 'image/png');
  for (let side = MAX_SIDE; url.length > MAX_PICTURE && side >= 250; side = Math.round(side * 0.75)) {
    url = scaled(img, w, h, 'image/jpeg', side);
  }
  return url;
}

async function decode(image: string): Promise<string | null> {
  return (await call('qrDecode', { image })).text;
}

// Read through a data URL: the page's policy admits data: images, not blob: ones.
function loadPicture(file: File): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onerror = () => reject(new Error('unreadable'));
    reader.onload = () => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error('unreadable'));
      img.src = String(reader.result);
    };
    reader.readAsDataURL(file);
  });
}

export function ScanPanel({ onBack, site }: { onBack: () => void; site: string }) {
  const [error, setError] = useState('');
  const [camera, setCamera] = useState(!!navigator.mediaDevices?.getUserMedia);
  const video = useRef<HTMLVideoElement>(null);
  const warned = useRef(false);

  // The camera loop: a frame every 200 ms while the panel is open.
  useEffect(() => {
    if (!camera) return undefined;
    let stream: MediaStream | null = null;
    let timer = 0;
    let busy = false;
    let live = true;
    navigator.mediaDevices
      .getUserMedia({ video: { facingMode: { ideal: 'environment' } }, audio: false })
      .then((s) => {
        if (!live) {
          s.getTracks().forEach((t) => t.stop());
          return;
        }
        stream = s;
        const el = video.current!;
        el.srcObject = s;
        // The element plays by itself as well (autoPlay); play() is refused
        // only when the panel closes first.
        void el.play().catch(() => {});
        timer = window.setInterval(async () => {
          if (busy || el.readyState < 2 || !el.videoWidth) return;
          busy = true;
          try {
            const text = await decode(scaled(el, el.videoWidth, el.videoHeight, 'image/jpeg'));
            if (!live || text === null) return;
            const inv = readInvite(text, site);
            if (inv) pendingInvite.set(inv);
            else if (!warned.current) {
              warned.current = true;
              setError(NOT_INVITE);
            }
          } catch {
            // A frame that cannot be read is skipped.
          } finally {
            busy = false;
          }
        }, 200);
      })
      .catch(() => {
        if (!live) return;
        setCamera(false);
        setError('The camera is not available. Allow camera access in your settings, or pick a picture of the code below.');
      });
    return () => {
      live = false;
      clearInterval(timer);
      stream?.getTracks().forEach((t) => t.stop());
    };
  }, [camera, site]);

  const pick = async (input: HTMLInputElement) => {
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    setError('');
    let img: HTMLImageElement;
    try {
      img = await loadPicture(file);
    } catch {
      setError('That file could not be read as a picture.');
      return;
    }
    try {
      const text = await decode(fitted(img));
      if (text === null) setError('No QR code found in that picture.');
      else {
        const inv = readInvite(text, site);
        if (inv) pendingInvite.set(inv);
        else setError(NOT_INVITE);
      }
    } catch (e) {
      setError((e as Error).message);
    }
  };

  return (
    <div class="panel">
      <PanelHead title="Scan a QR code" onBack={onBack} />
      <div class="panel-body narrow">
        <div class="stack">
          <p>Point the camera at a friend's Quillet invite code. The chat with them opens as soon as it's read.</p>
          {camera && <video ref={video} class="scan" muted playsInline autoPlay aria-label="Camera" />}
          {error && <p class="error" role="alert">{error}</p>}
          <label class="field">
            <span>Pick a picture of a QR code</span>
            <input type="file" accept="image/*" onChange={(e) => void pick(e.currentTarget as HTMLInputElement)} />
          </label>
          <p class="muted small">The code is read on this device. The picture and the camera image never leave it.</p>
        </div>
      </div>
    </div>
  );
}
