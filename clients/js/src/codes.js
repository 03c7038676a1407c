// The server's 32-bit result codes, as unsigned numbers. A reply carries one in
// its errorCode: 0 for success, otherwise one of these. KestError is what this
// package throws and rejects with; its code is one of the same values.

export const Codes = Object.freeze({
  ok: 0,
  ErrNoMovie: 0x800414a0,
  ErrFailed: 0x800414a1,
  ErrMovieRefused: 0x800414a2,
  ErrBadUser: 0x800414a3,
  ErrBadPassword: 0x800414a4,
  ErrMovieFull: 0x800414a7,
  ErrBadName: 0x800414a8,
  ErrNetStart: 0x800414a9,
  ErrNet: 0x800414aa,
  ErrArgCount: 0x800414ad,
  ErrNoMemory: 0x800414ae,
  ErrBufferFull: 0x800414b0,
  ErrBadMessage: 0x800414b1,
  ErrIdle: 0x800414b3,
  ErrServiceFailed: 0x800414b4,
  ErrConnectionLost: 0x800414b5,
  ErrInternal: 0x800414bb,
  ErrJoinGroup: 0x800414bc,
  ErrLeaveGroup: 0x800414bd,
  ErrBadGroupName: 0x800414be,
  ErrUnknownCommand: 0x800414bf,
  ErrLevel: 0x800414c0,
  ErrDatabase: 0x800414c1,
  ErrConfig: 0x800414c2,
  ErrNoDatabaseForList: 0x800414c4,
  ErrRecordLocked: 0x800414c7,
  ErrDuplicateKey: 0x800414c8,
  ErrNoRecord: 0x800414c9,
  ErrNotFound: 0x800414ca,
  ErrEndOfTable: 0x800414cb,
  ErrNoMatch: 0x800414cc,
  ErrNoTag: 0x800414cd,
  ErrNoDatabase: 0x800414ce,
  ErrNoConfigFile: 0x800414cf,
  ErrNotLocked: 0x800414d0,
});

const names = new Map(Object.entries(Codes).map(([name, code]) => [code, name]));

// "ErrBadMessage" for a system code, undefined for 0 and for other values.
export function codeName(code) {
  return code === 0 ? undefined : names.get(code >>> 0);
}

// "0 (ok)", "ErrBadMessage 0x800414B1", or "0x12345678" for an unknown value.
export function describeCode(code) {
  const c = code >>> 0;
  if (c === 0) return '0 (ok)';
  const hex = '0x' + c.toString(16).toUpperCase().padStart(8, '0');
  const name = names.get(c);
  return name ? `${name} ${hex}` : hex;
}

export class KestError extends Error {
  // code: one of Codes; reply: the server's reply message when the error is a
  // refusal the server sent.
  constructor(code, message, reply) {
    super(message ?? describeCode(code));
    this.name = 'KestError';
    this.code = code >>> 0;
    this.reply = reply;
  }
}
