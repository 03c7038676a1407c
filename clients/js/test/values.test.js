import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Codes, KestError, Value, fromHex, toHex } from '../src/index.js';
import { valueOf, vectors } from './vectors.js';

function isBadMessage(error) {
  return error instanceof KestError && error.code === Codes.ErrBadMessage;
}

test('every value encodes to the bytes the server writes and decodes back', () => {
  for (const row of vectors.values) {
    const value = valueOf(row.value);
    assert.equal(toHex(value.encode()), row.hex, row.name);
    assert.ok(Value.decode(fromHex(row.hex)).equals(value), row.name);
  }
});

test('bytes that are not one whole value are refused', () => {
  for (const row of vectors.badValues) {
    assert.throws(() => Value.decode(fromHex(row.hex)), isBadMessage, row.name);
  }
});

test('every truncation of a nested value is refused', () => {
  const whole = fromHex(vectors.values.find((r) => r.name === 'nested lists and properties').hex);
  for (let n = 0; n < whole.length; n++) {
    assert.throws(() => Value.decode(whole.subarray(0, n)), isBadMessage, `first ${n} bytes`);
  }
});

test('plain JS maps onto values and back', () => {
  const rows = [
    [42, Value.integer(42)],
    [-0x80000000, Value.integer(-0x80000000)],
    [0x80000000, Value.float(0x80000000)],
    [2.5, Value.float(2.5)],
    ['héllo', Value.string(Uint8Array.of(0x68, 0xc3, 0xa9, 0x6c, 0x6c, 0x6f))],
    [[1, 'a'], Value.list([Value.integer(1), Value.string('a')])],
    [{ groupName: '@team', numberMembers: 3 }, Value.propList([['groupName', Value.string('@team')], ['numberMembers', Value.integer(3)]])],
  ];
  for (const [js, value] of rows) {
    assert.ok(Value.from(js).equals(value), JSON.stringify(js));
    assert.deepEqual(Value.from(js).toJS(), js);
  }
  assert.throws(() => Value.integer(1.5), RangeError);
  assert.throws(() => Value.integer(2 ** 31), RangeError);
  assert.throws(() => Value.from(null), TypeError);
});

test('texts travel as UTF-8 and read back as they were sent', () => {
  const v = Value.decode(Value.string('Grüße, 世界').encode());
  assert.equal(v.text, 'Grüße, 世界');
  assert.equal(Value.symbol('#x').text, '#x'); // the name is the caller's, '#' included
});

test('the literal form reads like the command-line client', () => {
  const v = Value.from({ n: [1, 2.5, 'a"b'], e: [] });
  assert.equal(String(v), '[#n: [1, 2.5, "a\\"b"], #e: []]');
  assert.equal(String(Value.float(3)), '3.0');
  assert.equal(String(Value.propList()), '[:]');
  assert.equal(String(Value.symbol('groupName')), '#groupName');
  assert.equal(Value.from({ a: 1 }).get('a').number, 1);
  assert.equal(Value.from({ a: 1 }).get('b'), undefined);
});
