// The bridge's methods: each one's parameters and result, as doc/bridge.md
// lists them. `call` in bridge.ts takes its types from here, so a method or a
// parameter name the engine does not know fails to compile; test/methods.test.mjs
// reads the document's tables and fails when this list and they differ.
import type { Message, PoolView, View } from './types';

/**
 * A parameter's type in the document's notation: `string`, `int`, `number`,
 * `bool`, `[string]`; a trailing `?` marks one that may be left out.
 */
type Kind = 'string' | 'int' | 'number' | 'bool' | '[string]';
type Spec = Readonly<Record<string, Kind | `${Kind}?`>>;

/** Parameters by method. A list holds alternatives: exactly one of them is sent. */
export const METHODS = {
  // General
  ping: {},
  view: {},
  messages: { convo: 'string', before: 'string?', limit: 'int?' },
  // Lifecycle
  newPhrase: {},
  checkPhrase: { phrase: 'string' },
  create: { phrase: 'string', passcode: 'string' },
  unlock: { passcode: 'string' },
  rekey: { passcode: 'string' },
  loadConfig: {},
  start: {},
  lock: {},
  erase: {},
  showPhrase: {},
  // Names
  findMyNames: {},
  adoptNames: {},
  registerFree: { n: 'int?' },
  resumeSetup: {},
  checkName: { name: 'string' },
  useName: { name: 'string' },
  // Credits and orders
  refreshCredits: {},
  messageEstimate: { kas: 'number' },
  orderPlus: { name: 'string', months: 'int' },
  renewPlus: { name: 'string', months: 'int' },
  orderTopup: { kas: 'number' },
  testPay: { order: 'string' },
  pollOrdersNow: {},
  freeTestCredits: {},
  // Conversations and sending
  startChat: { name: 'string', key: 'string?' },
  createGroup: { names: '[string]' },
  changeMembers: { convo: 'string', add: '[string]?', remove: '[string]?' },
  markRead: { convo: 'string' },
  accept: { convo: 'string' },
  deleteConvo: { convo: 'string' },
  block: { owner: 'string' },
  unblock: { owner: 'string' },
  report: { convo: 'string', owner: 'string', reason: 'string', note: 'string?', include: 'bool' },
  screenEvent: { convo: 'string', event: 'int' },
  setTimerOff: { convo: 'string', off: 'bool' },
  setScreenshotProtection: { convo: 'string', on: 'bool' },
  sendText: { convo: 'string', text: 'string' },
  flushOutbox: {},
  // Claim pool
  poolInfo: { force: 'bool?' },
  poolJoin: { days: 'int' },
  poolTestPay: { join: 'string' },
  poolSetOn: { on: 'bool' },
  // Settings
  setCover: { on: 'bool', perDay: 'int' },
  setNotify: { on: 'bool', names: 'bool' },
  setTor: { on: 'bool' },
  addIndexer: { url: 'string' },
  removeIndexer: { url: 'string' },
  setIdleLock: { minutes: 'int' },
  feedback: { kind: 'string', text: 'string', contact: 'string?', heard: 'string?' },
  // Host facilities
  requestNotifications: {},
  notify: { title: 'string', body: 'string' },
  setContentProtection: { on: 'bool' },
  openExternal: { url: 'string' },
  // QR codes
  qrEncode: { text: 'string', format: 'string?', size: 'int?', margin: 'int?' },
  qrDecode: [{ image: 'string' }, { rgba: 'string', width: 'int', height: 'int' }],
} as const satisfies { readonly [M in keyof Results]: Spec | readonly Spec[] };

/** What each method answers. */
export interface Results {
  ping: 'pong';
  view: View;
  messages: { messages: Message[]; more: boolean };
  newPhrase: { phrase: string };
  checkPhrase: { valid: boolean; phrase: string };
  create: null;
  unlock: { ok: boolean; hasName: boolean; damaged?: boolean };
  rekey: null;
  loadConfig: null;
  start: null;
  lock: null;
  erase: null;
  showPhrase: { phrase: string };
  findMyNames: { name: string; expiry: number; free: boolean }[];
  adoptNames: null;
  registerFree: { name: string };
  resumeSetup: { name: string };
  checkName: { available: boolean; lapsed: boolean; reason: string };
  useName: null;
  refreshCredits: null;
  messageEstimate: { text: string; count: number };
  orderPlus: { order: string };
  renewPlus: { order: string };
  orderTopup: { order: string };
  testPay: null;
  pollOrdersNow: null;
  freeTestCredits: null;
  startChat: { convo: string };
  createGroup: { convo: string };
  changeMembers: null;
  markRead: null;
  accept: null;
  deleteConvo: null;
  block: null;
  unblock: null;
  report: null;
  screenEvent: null;
  setTimerOff: null;
  setScreenshotProtection: null;
  sendText: null;
  flushOutbox: { empty: boolean };
  poolInfo: PoolView | null;
  poolJoin: null;
  poolTestPay: null;
  poolSetOn: null;
  setCover: null;
  setNotify: null;
  setTor: null;
  addIndexer: { indexers: string[] };
  removeIndexer: { indexers: string[] };
  setIdleLock: null;
  feedback: null;
  requestNotifications: { granted: boolean };
  notify: null;
  setContentProtection: { supported: boolean };
  openExternal: null;
  qrEncode: { svg: string } | { dataUrl: string };
  qrDecode: { text: string | null };
}

export type Method = keyof Results;

type TypeOf<K> = K extends 'string' ? string
  : K extends 'int' | 'number' ? number
  : K extends 'bool' ? boolean
  : K extends '[string]' ? string[]
  : never;
type Bare<K> = K extends `${infer B}?` ? B : K;

/** The object one parameter spec describes; no members at all for an empty spec. */
type Obj<S> = keyof S extends never
  ? Record<string, never>
  : { -readonly [P in keyof S as S[P] extends `${string}?` ? never : P]: TypeOf<S[P]> } & {
      -readonly [P in keyof S as S[P] extends `${string}?` ? P : never]?: TypeOf<Bare<S[P]>>;
    };

type Flat<T> = { [P in keyof T]: T[P] };

/** Members of the other alternatives, which one alternative must not carry. */
type None<K extends PropertyKey> = { [P in K]?: never };
type KeysOf<A> = A extends unknown ? keyof A : never;

/** The parameters of a method: one object, or exactly one of its alternatives. */
export type Params<M extends Method> = (typeof METHODS)[M] extends readonly (infer A)[]
  ? A extends unknown ? Flat<Obj<A> & None<Exclude<KeysOf<(typeof METHODS)[M][number]>, keyof A>>> : never
  : Flat<Obj<(typeof METHODS)[M]>>;
