// Value: one typed value of message content: an integer, a float, a string, a
// symbol, or a list or property list of such values. Values are immutable
// once made. Texts are bytes (any byte, NUL included): made from a JS string
// they are its UTF-8, and `text` reads them back as UTF-8.
//
// Wire layout (big-endian), each value a 16-bit tag and its payload:
//   tag  kind      payload
//   1    integer   32-bit signed
//   2    symbol    wire string: 32-bit length, bytes, a zero pad after an odd length
//   3    string    wire string
//   6    float     64-bit IEEE 754, most significant byte first
//   7    list      32-bit count n, then n values
//   10   propList  32-bit count n, then n pairs: a symbol (the name), a value
// Every encoding has an even size, so values inside a message stay at even
// offsets.

import { ByteReader, ByteWriter, bytesOf, textOf } from './bytes.js';
import { Codes, KestError } from './codes.js';

export const Tags = Object.freeze({
  integer: 1,
  symbol: 2,
  string: 3,
  float: 6,
  list: 7,
  propList: 10,
});

// Most lists (or property lists) nested in one another that decoding follows.
export const MAX_DEPTH = 64;

// The smallest encodings: an integer or an empty text or list takes 6 bytes,
// so a count that could not fit in the bytes left is refused before anything
// is made for it.
const MIN_VALUE_BYTES = 6;
const MIN_PAIR_BYTES = 12;

const INT32_MIN = -0x80000000;
const INT32_MAX = 0x7fffffff;

export class Value {
  // Use the factories below; kind is one of the keys of Tags.
  constructor(kind, payload) {
    this.kind = kind;
    switch (kind) {
      case 'integer':
      case 'float':
        this.number = payload;
        break;
      case 'string':
      case 'symbol':
        this.bytes = payload;
        break;
      case 'list':
        this.items = payload;
        break;
      case 'propList':
        this.properties = payload;
        break;
      default:
        throw new TypeError(`unknown value kind ${kind}`);
    }
    Object.freeze(this);
  }

  static integer(n) {
    if (!Number.isInteger(n) || n < INT32_MIN || n > INT32_MAX) {
      throw new RangeError(`${n} is not a 32-bit integer`);
    }
    return new Value('integer', n);
  }

  static float(d) {
    if (typeof d !== 'number') throw new TypeError('a float is a number');
    return new Value('float', d);
  }

  // text: a string (written as UTF-8) or the bytes themselves.
  static string(text = '') {
    return new Value('string', Uint8Array.from(bytesOf(text)));
  }

  // The name as it goes on the wire: no '#' is added or removed.
  static symbol(name) {
    return new Value('symbol', Uint8Array.from(bytesOf(name)));
  }

  static list(items = []) {
    return new Value('list', Object.freeze(items.map((item) => Value.from(item))));
  }

  // properties: [name, value] pairs (order and repeats kept) or a plain object.
  static propList(properties = []) {
    const pairs = Array.isArray(properties) ? properties : Object.entries(properties);
    return new Value(
      'propList',
      Object.freeze(pairs.map(([name, value]) => Object.freeze([String(name), Value.from(value)]))),
    );
  }

  // A Value from plain JS: a Value stays itself; an integral number in the
  // 32-bit range is an integer and any other number a float; a string or a
  // Uint8Array is a string; an array is a list; another object a propList.
  static from(js) {
    if (js instanceof Value) return js;
    if (typeof js === 'number') {
      return Number.isInteger(js) && js >= INT32_MIN && js <= INT32_MAX
        ? Value.integer(js)
        : Value.float(js);
    }
    if (typeof js === 'string' || js instanceof Uint8Array) return Value.string(js);
    if (Array.isArray(js)) return Value.list(js);
    if (js !== null && typeof js === 'object') return Value.propList(js);
    throw new TypeError(`no value for ${js === null ? 'null' : typeof js}`);
  }

  // The text of a string or the name of a symbol, read as UTF-8; '' otherwise.
  get text() {
    return this.bytes ? textOf(this.bytes) : '';
  }

  // The value of the first property of that name, or undefined.
  get(name) {
    return this.properties?.find(([n]) => n === name)?.[1];
  }

  // Plain JS: numbers, strings (symbols too), arrays, and objects for
  // property lists (a repeated name keeps its first value).
  toJS() {
    switch (this.kind) {
      case 'integer':
      case 'float':
        return this.number;
      case 'string':
      case 'symbol':
        return this.text;
      case 'list':
        return this.items.map((item) => item.toJS());
      default: {
        const out = {};
        for (const [name, value] of this.properties) {
          if (!Object.hasOwn(out, name)) out[name] = value.toJS();
        }
        return out;
      }
    }
  }

  // Same kind and contents; floats compare by value, NaN equal to NaN.
  equals(other) {
    if (!(other instanceof Value) || other.kind !== this.kind) return false;
    switch (this.kind) {
      case 'integer':
        return this.number === other.number;
      case 'float':
        return this.number === other.number || (Number.isNaN(this.number) && Number.isNaN(other.number));
      case 'string':
      case 'symbol':
        return this.bytes.length === other.bytes.length && this.bytes.every((b, i) => b === other.bytes[i]);
      case 'list':
        return this.items.length === other.items.length && this.items.every((v, i) => v.equals(other.items[i]));
      default:
        return (
          this.properties.length === other.properties.length &&
          this.properties.every(([n, v], i) => n === other.properties[i][0] && v.equals(other.properties[i][1]))
        );
    }
  }

  // The literal form: 42, 2.5, "text", #name, [1, "a"], [#k: 1], [:].
  toString() {
    switch (this.kind) {
      case 'integer':
        return String(this.number);
      case 'float': {
        const s = String(this.number);
        return /^-?\d+$/.test(s) ? `${s}.0` : s;
      }
      case 'string':
        return JSON.stringify(this.text);
      case 'symbol':
        return `#${this.text}`;
      case 'list':
        return `[${this.items.map(String).join(', ')}]`;
      default:
        return this.properties.length === 0
          ? '[:]'
          : `[${this.properties.map(([n, v]) => `#${n}: ${v}`).join(', ')}]`;
    }
  }

  // The wire bytes.
  encode() {
    const out = new ByteWriter();
    encodeInto(this, out);
    return out.result();
  }

  // Exactly one value in bytes: KestError ErrBadMessage for bytes that are not
  // one whole value, bytes left over after it included.
  static decode(bytes) {
    const reader = new ByteReader(bytes);
    const value = decodeAt(reader, 0);
    if (reader.remaining !== 0) throw new KestError(Codes.ErrBadMessage, 'bytes after the value');
    return value;
  }
}

export function encodeInto(value, out) {
  const v = Value.from(value);
  switch (v.kind) {
    case 'integer':
      out.int16(Tags.integer);
      out.int32(v.number);
      return;
    case 'float':
      out.int16(Tags.float);
      out.float64(v.number);
      return;
    case 'string':
    case 'symbol':
      out.int16(Tags[v.kind]);
      out.wireString(v.bytes);
      return;
    case 'list':
      out.int16(Tags.list);
      out.int32(v.items.length);
      for (const item of v.items) encodeInto(item, out);
      return;
    default:
      out.int16(Tags.propList);
      out.int32(v.properties.length);
      for (const [name, item] of v.properties) {
        out.int16(Tags.symbol);
        out.wireString(bytesOf(name));
        encodeInto(item, out);
      }
  }
}

function bad(why) {
  return new KestError(Codes.ErrBadMessage, why);
}

// One value at the reader's position; the position ends after it.
export function decodeAt(reader, enclosingLists) {
  const tag = reader.int16();
  switch (tag) {
    case Tags.integer:
      return new Value('integer', reader.int32());
    case Tags.float:
      return new Value('float', reader.float64());
    case Tags.string:
      return new Value('string', reader.wireString());
    case Tags.symbol:
      return new Value('symbol', reader.wireString());
    case Tags.list: {
      if (enclosingLists >= MAX_DEPTH) throw bad('lists nested too deep');
      const n = reader.int32();
      if (n < 0 || n > reader.remaining / MIN_VALUE_BYTES) throw bad('list count does not fit');
      const items = [];
      for (let i = 0; i < n; i++) items.push(decodeAt(reader, enclosingLists + 1));
      return new Value('list', Object.freeze(items));
    }
    case Tags.propList: {
      if (enclosingLists >= MAX_DEPTH) throw bad('lists nested too deep');
      const n = reader.int32();
      if (n < 0 || n > reader.remaining / MIN_PAIR_BYTES) throw bad('property count does not fit');
      const pairs = [];
      for (let i = 0; i < n; i++) {
        if (reader.int16() !== Tags.symbol) throw bad('a property name is not a symbol');
        const name = textOf(reader.wireString());
        pairs.push(Object.freeze([name, decodeAt(reader, enclosingLists + 1)]));
      }
      return new Value('propList', Object.freeze(pairs));
    }
    default:
      throw bad(`unknown value tag ${tag}`);
  }
}
