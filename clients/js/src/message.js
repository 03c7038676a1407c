// Messages: the bytes of one protocol message and the framer that cuts a TCP
// byte stream into them. Both directions use the same layout (big-endian):
//
//   offset  size          field
//   0       1             frame mark 0x61
//   1       1             frame mark 0x00
//   2       4             messageLength: bytes after this field (total - 6)
//   6       4             errorCode (0 or one of the server's codes)
//   10      4 + n (+1)    subject, a wire string
//   ..      4 + n (+1)    senderID, a wire string
//   ..      4             recipient count k, signed
//   ..      k strings     recipients, wire strings
//   ..      rest          content: one typed value, to the end of the message
//
// Every field starts at an even offset. Over a WebSocket each binary message
// carries exactly one of these; over TCP they follow one another.

import { ByteReader, ByteWriter, bytesOf, textOf } from './bytes.js';
import { Codes, KestError } from './codes.js';
import { Value } from './value.js';

export const FRAME_MARK = 0x61;
export const HEADER_BYTES = 6;

// content: a Value (or plain JS that Value.from takes) to encode, or the
// content bytes as a Uint8Array, sent as they are. Header texts are strings
// (UTF-8) or bytes.
export function encodeMessage({ errorCode = 0, subject = '', senderID = '', recipients = [], content }) {
  const out = new ByteWriter(128);
  out.raw(Uint8Array.of(FRAME_MARK, 0, 0, 0, 0, 0));
  out.uint32(errorCode);
  out.wireString(bytesOf(subject));
  out.wireString(bytesOf(senderID));
  out.int32(recipients.length);
  for (const r of recipients) out.wireString(bytesOf(r));
  if (content instanceof Uint8Array) {
    out.raw(content);
  } else if (content !== undefined) {
    out.raw(Value.from(content).encode());
  }
  out.patchInt32(2, out.length - HEADER_BYTES);
  return out.result();
}

function bad(why) {
  return new KestError(Codes.ErrBadMessage, why);
}

// One whole message in bytes. KestError ErrBadMessage when the frame marks are
// wrong, the declared length is not the size, a text (or its pad byte) runs
// past the end, or the recipient count is negative or more than a quarter of
// the bytes after it. The content is kept as bytes; value is its decoding, or
// undefined when it is empty or not one whole value of a known type.
export function decodeMessage(bytes) {
  if (bytes.length < HEADER_BYTES + 4 || bytes[0] !== FRAME_MARK || bytes[1] !== 0) {
    throw bad('not a message');
  }
  const reader = new ByteReader(bytes);
  reader.pos = 2;
  if (reader.int32() !== bytes.length - HEADER_BYTES) throw bad('declared length is not the size');
  const errorCode = reader.uint32();
  const subject = textOf(reader.wireString());
  const senderID = textOf(reader.wireString());
  const k = reader.int32();
  if (k < 0 || k > reader.remaining / 4) throw bad('recipient count does not fit');
  const recipients = [];
  for (let i = 0; i < k; i++) recipients.push(textOf(reader.wireString()));
  const content = bytes.slice(reader.pos);
  let value;
  if (content.length > 0) {
    try {
      value = Value.decode(content);
    } catch {
      value = undefined;
    }
  }
  return { errorCode, subject, senderID, recipients, content, value };
}

// Cuts whole messages out of a byte stream that arrives in pieces of any size.
export class MessageFramer {
  // A message declaring more than maxBytes is taken for a broken stream.
  constructor(maxBytes = 16 * 1024 * 1024) {
    this.maxBytes = maxBytes;
    this.buffer = new Uint8Array(0);
  }

  // The whole messages completed by chunk, in order. KestError ErrBadMessage
  // when the stream loses its framing; nothing after that can be followed.
  push(chunk) {
    const joined = new Uint8Array(this.buffer.length + chunk.length);
    joined.set(this.buffer);
    joined.set(chunk, this.buffer.length);
    const out = [];
    let at = 0;
    while (joined.length - at >= HEADER_BYTES) {
      if (joined[at] !== FRAME_MARK || joined[at + 1] !== 0) throw bad('stream lost its frame mark');
      const declared = new DataView(joined.buffer, at + 2, 4).getInt32(0);
      if (declared < 0 || declared > this.maxBytes) throw bad('frame length out of range');
      const total = HEADER_BYTES + declared;
      if (joined.length - at < total) break;
      out.push(joined.slice(at, at + total));
      at += total;
    }
    this.buffer = joined.slice(at);
    return out;
  }

  // Bytes held that are not yet a whole message.
  get pending() {
    return this.buffer.length;
  }
}
