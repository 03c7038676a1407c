// Byte helpers shared by the value and message codecs: a growing big-endian
// writer, a bounds-checked reader over one Uint8Array, UTF-8 texts and hex.
// Every read checks the bytes that remain first and throws KestError
// ErrBadMessage when they run short, so hostile input never reads past its end.

import { Codes, KestError } from './codes.js';

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8');

// The bytes of a text: a string is written as UTF-8, bytes are taken as they are.
export function bytesOf(text) {
  if (text instanceof Uint8Array) return text;
  if (typeof text === 'string') return encoder.encode(text);
  throw new TypeError('expected a string or a Uint8Array');
}

// Bytes read as UTF-8; a byte that is not part of valid UTF-8 reads as U+FFFD.
export function textOf(bytes) {
  return decoder.decode(bytes);
}

// "00 01 FF" -> bytes; blanks and "|" between bytes are ignored.
export function fromHex(hex) {
  const digits = hex.replace(/[^0-9a-fA-F]/g, '');
  const out = new Uint8Array(digits.length >> 1);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.substr(2 * i, 2), 16);
  return out;
}

export function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).toUpperCase().padStart(2, '0')).join(' ');
}

export class ByteWriter {
  constructor(capacity = 64) {
    this.bytes = new Uint8Array(capacity);
    this.view = new DataView(this.bytes.buffer);
    this.length = 0;
  }

  ensure(more) {
    const need = this.length + more;
    if (need <= this.bytes.length) return;
    let capacity = this.bytes.length * 2;
    while (capacity < need) capacity *= 2;
    const grown = new Uint8Array(capacity);
    grown.set(this.bytes.subarray(0, this.length));
    this.bytes = grown;
    this.view = new DataView(grown.buffer);
  }

  int16(v) {
    this.ensure(2);
    this.view.setInt16(this.length, v);
    this.length += 2;
  }

  int32(v) {
    this.ensure(4);
    this.view.setInt32(this.length, v);
    this.length += 4;
  }

  uint32(v) {
    this.ensure(4);
    this.view.setUint32(this.length, v >>> 0);
    this.length += 4;
  }

  float64(d) {
    this.ensure(8);
    this.view.setFloat64(this.length, d);
    this.length += 8;
  }

  raw(bytes) {
    this.ensure(bytes.length);
    this.bytes.set(bytes, this.length);
    this.length += bytes.length;
  }

  // A wire string: 32-bit length, the bytes, one zero byte after an odd length
  // so that what follows starts at an even offset.
  wireString(bytes) {
    this.int32(bytes.length);
    this.raw(bytes);
    if (this.length & 1) this.raw(ZERO);
  }

  patchInt32(at, v) {
    this.view.setInt32(at, v);
  }

  result() {
    return this.bytes.slice(0, this.length);
  }
}

const ZERO = Uint8Array.of(0);

export class ByteReader {
  constructor(bytes, start = 0, end = bytes.length) {
    this.bytes = bytes;
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.pos = start;
    this.end = end;
  }

  get remaining() {
    return this.end - this.pos;
  }

  need(n) {
    if (n < 0 || this.remaining < n) throw new KestError(Codes.ErrBadMessage, 'bytes run short');
  }

  int16() {
    this.need(2);
    const v = this.view.getInt16(this.pos);
    this.pos += 2;
    return v;
  }

  int32() {
    this.need(4);
    const v = this.view.getInt32(this.pos);
    this.pos += 4;
    return v;
  }

  uint32() {
    this.need(4);
    const v = this.view.getUint32(this.pos);
    this.pos += 4;
    return v;
  }

  float64() {
    this.need(8);
    const v = this.view.getFloat64(this.pos);
    this.pos += 8;
    return v;
  }

  // A wire string's bytes (a copy). Its pad byte must be there too: the
  // offset after it is where the next field starts.
  wireString() {
    const n = this.int32();
    const padded = n + (n & 1);
    if (n < 0 || padded > this.remaining) {
      throw new KestError(Codes.ErrBadMessage, 'a text runs past the end');
    }
    const out = this.bytes.slice(this.pos, this.pos + n);
    this.pos += padded;
    return out;
  }
}
