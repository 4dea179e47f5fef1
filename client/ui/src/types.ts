// Shapes of the views the engine sends through the bridge (doc/bridge.md).
// Views carry names, texts, states and counts; never keys.

export interface Status {
  credits: number;
  /** Some account could not be asked: the count holds its last known figure. */
  creditsLastKnown: boolean;
  /** When the count was read (ms); for a last-known count its oldest figure, 0 when never read. */
  creditsAt: number;
  online: boolean;
  synced: boolean;
  lastError: string;
  /** Why the service could not be used at the last try ("" when it could). */
  serviceProblem: string;
}

export interface OwnName {
  name: string;
  expiry: number;
  free: boolean;
  /** The paid term is active. */
  paid: boolean;
}

export interface Member {
  owner: string;
  name: string;
}

export interface ConvoSummary {
  id: string;
  kind: 'dm' | 'group';
  title: string;
  peer?: string;
  groupId?: string;
  updated: number;
  unread: number;
  request: boolean;
  count: number;
  /** My messages on their way and my failed ones: a delivery mark moves these. */
  sending: number;
  failed: number;
  last: { text: string; mine: boolean; t: number; note: boolean } | null;
  blocked: boolean;
  /** The members other than this identity, in member order. */
  members: Member[];
  admin: boolean;
  /** Combined settings of every member. */
  settings: { timerSeconds: number; timerOff: boolean; screenshotProtection: boolean };
  /** Own settings. */
  mine: { timerOff: boolean; screenshotProtection: boolean };
}

export interface Message {
  id: string;
  from: string;
  name: string;
  mine: boolean;
  text: string;
  t: number;
  arrived: number;
  state: 'sending' | 'sent' | 'failed' | null;
  note: boolean;
}

export interface Order {
  id: string;
  kind: 'plus' | 'claim' | 'renew' | 'topup';
  name?: string;
  months?: number;
  amount: number;
  amountKas: string;
  address: string;
  paymentRequest: string;
  status: string;
  error?: string;
  created: number;
  extraSompi?: number;
  extraKas?: string;
}

export interface PoolView {
  open: boolean;
  active: boolean;
  commitment: string;
  network: string;
  members: number;
  settledBatches: number;
  waitingClaims: number;
  provingBatch: number;
  /** Price of one day of membership, in sompi. */
  dayPrice: number;
  maxDays: number;
  perDay: number;
  on: boolean | null;
  membership: null | { state: 'active' | 'next' | 'ended'; days: number };
  counts: { settled: number; waiting: number; proving: number };
  lastError: string;
  join: null | {
    id: string;
    status: string;
    /** In sompi. */
    amount: number;
    amountKas: string;
    address: string;
    paymentRequest: string;
    message: string;
    error: string;
    testPaid: boolean;
  };
}

export interface TorView {
  available: boolean;
  wanted: boolean;
  state: 'off' | 'connecting' | 'ready' | 'failed';
  error: string;
}

export interface View {
  phase: 'loading' | 'none' | 'locked' | 'ready';
  started: boolean;
  mode: string;
  host: { notify: boolean; requestNotifications: boolean; contentProtection: boolean; openExternal: boolean };
  testnet: boolean;
  network: string;
  config: null | { plusPrice: number; creditsPerMonth: number; msgFee: number; feedback: boolean };
  siteUrl: string;
  status: Status;
  me?: { owner: string; name: string | null; plus: boolean; names: OwnName[]; inviteLink: string | null };
  tokens?: number;
  convos?: ConvoSummary[];
  contacts?: Record<string, { name: string; plus: boolean }>;
  orders?: Order[];
  cover?: { on: boolean; perDay: number };
  notify?: { on: boolean; names: boolean } | null;
  blocked?: { owner: string; name: string; at: number }[];
  pool?: PoolView | null;
  tor?: TorView;
  indexers?: string[];
  /** Minutes without use before the page locks; 0: never. */
  idleLock?: number;
  links?: { swaps: { name: string; url: string }[]; makerDomain: string };
}

/** The view while the state is open: every "ready" member present. */
export type ReadyView = Required<Omit<View, 'links' | 'pool' | 'notify'>> & Pick<View, 'links' | 'pool' | 'notify'>;
