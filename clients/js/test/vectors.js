// The byte examples shared with the C++ tests (vectors.json, written and
// checked by the C++ test suite from the server's own encoders). Texts in the
// file are strings whose characters stand for single bytes.
import { readFileSync } from 'node:fs';

import { Value, fromHex } from '../src/index.js';

export const vectors = JSON.parse(readFileSync(new URL('./vectors.json', import.meta.url), 'utf8'));

export function byteText(s) {
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

// A value written as a JSON tree: {"integer": n}, {"float": "<bits hex>"},
// {"string": "..."}, {"symbol": "..."}, {"list": [...]}, {"propList": [[name, value]]}.
export function valueOf(tree) {
  const [kind, payload] = Object.entries(tree)[0];
  switch (kind) {
    case 'integer':
      return Value.integer(payload);
    case 'float':
      return Value.float(new DataView(fromHex(payload).buffer).getFloat64(0));
    case 'string':
      return Value.string(byteText(payload));
    case 'symbol':
      return Value.symbol(byteText(payload));
    case 'list':
      return Value.list(payload.map(valueOf));
    case 'propList':
      return Value.propList(payload.map(([name, v]) => [name, valueOf(v)]));
    default:
      throw new Error(`unknown kind ${kind} in vectors.json`);
  }
}
