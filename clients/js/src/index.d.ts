// Type declarations of the Kest client package.

/** The server's result codes, as unsigned 32-bit numbers. */
export declare const Codes: Readonly<{
  ok: 0;
  ErrNoMovie: number;
  ErrFailed: number;
  ErrMovieRefused: number;
  ErrBadUser: number;
  ErrBadPassword: number;
  ErrMovieFull: number;
  ErrBadName: number;
  ErrNetStart: number;
  ErrNet: number;
  ErrArgCount: number;
  ErrNoMemory: number;
  ErrBufferFull: number;
  ErrBadMessage: number;
  ErrIdle: number;
  ErrServiceFailed: number;
  ErrConnectionLost: number;
  ErrInternal: number;
  ErrJoinGroup: number;
  ErrLeaveGroup: number;
  ErrBadGroupName: number;
  ErrUnknownCommand: number;
  ErrLevel: number;
  ErrDatabase: number;
  ErrConfig: number;
  ErrNoDatabaseForList: number;
  ErrRecordLocked: number;
  ErrDuplicateKey: number;
  ErrNoRecord: number;
  ErrNotFound: number;
  ErrEndOfTable: number;
  ErrNoMatch: number;
  ErrNoTag: number;
  ErrNoDatabase: number;
  ErrNoConfigFile: number;
  ErrNotLocked: number;
}>;

/** "ErrBadMessage" for a system code; undefined for 0 and unknown values. */
export declare function codeName(code: number): string | undefined;
/** "0 (ok)", "ErrBadMessage 0x800414B1", or "0x12345678". */
export declare function describeCode(code: number): string;

export declare class KestError extends Error {
  constructor(code: number, message?: string, reply?: Message);
  readonly code: number;
  /** The server's reply, when the error is a refusal it sent. */
  readonly reply?: Message;
}

export type ValueKind = 'integer' | 'float' | 'string' | 'symbol' | 'list' | 'propList';

/** Plain JS that Value.from turns into a value. */
export type ValueLike = Value | number | string | Uint8Array | ValueLike[] | { [name: string]: ValueLike };

export declare const Tags: Readonly<Record<ValueKind, number>>;
/** Most lists nested in one another that decoding follows. */
export declare const MAX_DEPTH: number;

/** One typed value of message content; immutable. */
export declare class Value {
  readonly kind: ValueKind;
  /** integer and float */
  readonly number?: number;
  /** string and symbol: the bytes */
  readonly bytes?: Uint8Array;
  /** list */
  readonly items?: readonly Value[];
  /** propList: [name, value] pairs in order */
  readonly properties?: readonly (readonly [string, Value])[];

  static integer(n: number): Value;
  static float(d: number): Value;
  /** A string is written as UTF-8; bytes are taken as they are. */
  static string(text?: string | Uint8Array): Value;
  static symbol(name: string | Uint8Array): Value;
  static list(items?: ValueLike[]): Value;
  static propList(properties?: [string, ValueLike][] | { [name: string]: ValueLike }): Value;
  static from(js: ValueLike): Value;
  /** Exactly one whole value; throws KestError ErrBadMessage otherwise. */
  static decode(bytes: Uint8Array): Value;

  /** The text of a string or symbol as UTF-8; '' for other kinds. */
  readonly text: string;
  get(name: string): Value | undefined;
  toJS(): unknown;
  equals(other: unknown): boolean;
  /** Literal form: 42, 2.5, "text", #name, [1, "a"], [#k: 1]. */
  toString(): string;
  encode(): Uint8Array;
}

export interface MessageFields {
  errorCode?: number;
  subject?: string | Uint8Array;
  senderID?: string | Uint8Array;
  recipients?: (string | Uint8Array)[];
  /** A value to encode, or the content bytes as they are. */
  content?: ValueLike;
}

export interface Message {
  errorCode: number;
  subject: string;
  senderID: string;
  recipients: string[];
  /** The content bytes as received. */
  content: Uint8Array;
  /** The decoded content; undefined when empty or not one known value. */
  value?: Value;
  /** Set by KestClient on the reply that settled a command or logon. */
  isReply?: boolean;
}

export declare function encodeMessage(fields: MessageFields): Uint8Array;
/** Throws KestError ErrBadMessage for bytes that are not one whole message. */
export declare function decodeMessage(bytes: Uint8Array): Message;

/** Cuts whole messages out of a TCP byte stream. */
export declare class MessageFramer {
  constructor(maxBytes?: number);
  push(chunk: Uint8Array): Uint8Array[];
  readonly pending: number;
}

export declare const MAX_KEY_BYTES: number;

/** The logon cipher: a keystream in output feedback mode. */
export declare class BlowfishCipher {
  constructor(key: string | Uint8Array);
  /** XORs bytes with the keystream in place; the stream continues across calls. */
  apply(bytes: Uint8Array): Uint8Array;
}

export declare function applyLogonCipher(key: string | Uint8Array, bytes: Uint8Array): Uint8Array;

export declare const DEFAULT_ENCRYPTION_KEY: string;
export declare const LOGON_SUBJECT: string;
export declare const SYSTEM_NAME: string;

export declare function encodeLogonRequest(request: {
  movie: string | Uint8Array;
  user: string | Uint8Array;
  password: string | Uint8Array;
  key?: string | Uint8Array;
}): Uint8Array;

export declare const DEFAULT_TIMEOUT_MS: number;

export interface ConnectOptions {
  /** The WebSocket class to use instead of the platform's (or of 'ws' in Node). */
  WebSocket?: unknown;
}

export interface KestClientEvents {
  message: Message;
  error: KestError;
  close: { code: number; reason: string };
}

export declare class KestClient extends EventTarget {
  /** ws://host:port/kest, wss://..., or tcp://host:port (Node only). */
  static connect(url: string, options?: ConnectOptions): Promise<KestClient>;
  readonly userName: string;
  readonly movie: string;
  readonly connected: boolean;

  on<K extends keyof KestClientEvents>(type: K, handler: (detail: KestClientEvents[K]) => void): () => void;
  logon(
    movie: string,
    user: string,
    password: string,
    options?: { key?: string | Uint8Array; timeoutMs?: number },
  ): Promise<Message>;
  send(
    recipients: string | string[],
    subject: string,
    content?: ValueLike,
    options?: { senderID?: string; errorCode?: number },
  ): void;
  command(subject: string, content?: ValueLike, options?: { timeoutMs?: number }): Promise<Message>;
  close(): void;
}

export declare function fromHex(hex: string): Uint8Array;
export declare function toHex(bytes: Uint8Array): string;
