// Text rules shared by every screen: amounts, times, names, invites, byte
// lengths. Pure functions only, so they can be checked without a page.

export const MIN_PASSCODE = 8;

/** Why a new passcode and its repetition are refused, or "" when they are fine. */
export function passcodeProblem(pass: string, again: string): string {
  if (pass.length < MIN_PASSCODE) return 'Use at least ' + MIN_PASSCODE + ' characters (letters, numbers or both).';
  if (pass !== again) return 'The two passcodes differ.';
  return '';
}

/** KAS amount of a sompi value: locale form, at most two fraction digits. */
export function kas(sompi: number, locale?: string): string {
  return (sompi / 100_000_000).toLocaleString(locale, { maximumFractionDigits: 2 });
}

/** A number in the locale's form (message estimates, credits a month). */
export function num(n: number, locale?: string): string {
  return n.toLocaleString(locale);
}

/**
 * The mark of a credit count that holds last known figures (some account
 * could not be asked): "last known, 16 Dec, 10:32" in the user's locale, or
 * "last known" when a figure was never read; "" for a count just read.
 */
export function creditsMark(status: { creditsLastKnown?: boolean; creditsAt?: number }, locale?: string): string {
  if (!status.creditsLastKnown) return '';
  if (!status.creditsAt) return 'last known';
  const when = new Date(status.creditsAt).toLocaleString(locale, {
    day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit',
  });
  return 'last known, ' + when;
}

/** Time of a message: two-digit hour and minute in the user's locale. */
export function clock(t: number, locale?: string): string {
  return new Date(t).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' });
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/**
 * Time of a message: the clock time today; before today the date as well
 * ("12 Mar, 14:05"), with the year when it is not this year's.
 */
export function stamp(t: number, now: number = Date.now(), locale?: string): string {
  const d = new Date(t);
  const n = new Date(now);
  if (sameDay(d, n)) return clock(t, locale);
  const opts: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' };
  if (d.getFullYear() !== n.getFullYear()) opts.year = 'numeric';
  return d.toLocaleString(locale, opts);
}

/** Time of a conversation's last message in the list: clock time today, the date before. */
export function listStamp(t: number, now: number = Date.now(), locale?: string): string {
  const d = new Date(t);
  const n = new Date(now);
  if (sameDay(d, n)) return clock(t, locale);
  const opts: Intl.DateTimeFormatOptions = { day: 'numeric', month: 'short' };
  if (d.getFullYear() !== n.getFullYear()) opts.year = 'numeric';
  return d.toLocaleDateString(locale, opts);
}

export function at(name: string | null | undefined): string {
  return '@' + (name ?? '');
}

/**
 * A person as shown: "@" + the name the registry confirmed for them, else the
 * first 16 hex digits of their key (the engine's titles use the same form).
 */
export function personLabel(name: string | null | undefined, owner: string): string {
  return name ? at(name) : owner.slice(0, 16);
}

/** "s" when n is not 1 (labels like "3 days", "1 day"). */
export function plural(n: number, word: string, suffix = 's'): string {
  return n + ' ' + word + (n === 1 ? '' : suffix);
}

export function utf8Length(s: string): number {
  return new TextEncoder().encode(s).length;
}

/** Long messages go out in parts; above this the composer warns. */
export const LONG_MESSAGE_BYTES = 1300;

export interface Invite {
  name: string;
  key: string;
}

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/**
 * Reads an invite in one of its three forms: the site's link
 * (base + "/add/#" or "/add#"), "quillet://add/" or "#add/", then an optional
 * "@", the name, "." and exactly 16 hex digits. Case is ignored; the result
 * is lower-case. Anything else yields null.
 */
export function readInvite(text: string, siteUrl: string): Invite | null {
  const t = text.trim();
  const base = escapeRegExp(siteUrl.replace(/\/+$/, ''));
  const prefix = `(?:${base}/add/?#|quillet://add/|#add/)`;
  const m = new RegExp(`^${prefix}@?([a-z0-9-]{1,20})\\.([0-9a-f]{16})$`, 'i').exec(t);
  if (!m) return null;
  return { name: m[1]!.toLowerCase(), key: m[2]!.toLowerCase() };
}

export function inviteLink(siteUrl: string, name: string, ownerHex: string): string {
  return siteUrl.replace(/\/+$/, '') + '/add/#' + name + '.' + ownerHex.slice(0, 16);
}

/**
 * Three distinct word positions of a 24-word phrase, ascending: 24 random
 * numbers paired with their positions, sorted by number, first three kept.
 */
export function checkPositions(random: Uint32Array = crypto.getRandomValues(new Uint32Array(24))): number[] {
  return Array.from(random, (r, i) => [r, i] as const)
    .sort((a, b) => a[0] - b[0] || a[1] - b[1])
    .slice(0, 3)
    .map((p) => p[1])
    .sort((a, b) => a - b);
}

/** Names typed for a group: split at blanks and commas, empty pieces dropped. */
export function splitNames(text: string): string[] {
  return text.split(/[\s,]+/).filter(Boolean);
}

/** Chosen names: 1 to 7 letters, a hyphen, 2 to 4 digits. */
export const CHOSEN_NAME = /^[a-z]{1,7}-[0-9]{2,4}$/;

/** Whether a key event may be a screen capture (Print Screen, Cmd+Shift+3..6, Shift+Meta+S). */
export function isCaptureKey(e: { key: string; code: string; metaKey: boolean; shiftKey: boolean }): boolean {
  if (e.key === 'PrintScreen' || e.code === 'PrintScreen') return true;
  if (e.metaKey && e.shiftKey) {
    if (['3', '4', '5', '6'].includes(e.key)) return true;
    if (/^Digit[3-6]$/.test(e.code)) return true;
    if (e.key.toLowerCase() === 's') return true;
  }
  return false;
}

export const EMOJIS = [
  '😀', '😂', '🤣', '😊', '😍', '😘', '😎', '🤔', '😅', '😉', '🙂', '🙃',
  '😢', '😭', '😡', '😱', '😴', '🤗', '🙄', '😬', '🥳', '🤩', '😇', '🤯',
  '👍', '👎', '👏', '🙏', '👋', '💪', '👌', '✌️', '🤝', '🫶', '👀', '🤞',
  '❤️', '💔', '🔥', '⭐', '✨', '🎉', '💯', '✅', '❌', '⚡', '💰', '🚀',
];

export const REPORT_REASONS: [string, string][] = [
  ['spam', 'Spam or scam'],
  ['harassment', 'Harassment or threats'],
  ['illegal', 'Illegal content'],
  ['impersonation', 'Pretending to be someone'],
  ['other', 'Something else'],
];
