import assert from 'node:assert/strict';
import { test } from 'node:test';

import { BlowfishCipher, applyLogonCipher, encodeLogonRequest, fromHex, toHex } from '../src/index.js';
import { byteText, vectors } from './vectors.js';

test('the keystream matches the server cipher for every key', () => {
  for (const row of vectors.cipher) {
    const bytes = fromHex(row.plain);
    applyLogonCipher(byteText(row.key), bytes);
    assert.equal(toHex(bytes), row.cipher, row.name);
    applyLogonCipher(byteText(row.key), bytes);
    assert.equal(toHex(bytes), row.plain, `${row.name}, deciphered again`);
  }
});

test('a stream applied in pieces equals one pass', () => {
  const row = vectors.cipher.find((r) => r.name === 'default key, 37 bytes');
  for (const split of [[1, 36], [7, 30], [8, 29], [9, 28], [5, 0, 13, 19], [2, 2, 2, 31]]) {
    const bytes = fromHex(row.plain);
    const cipher = new BlowfishCipher(byteText(row.key));
    let at = 0;
    for (const n of split) {
      cipher.apply(bytes.subarray(at, at + n));
      at += n;
    }
    assert.equal(toHex(bytes), row.cipher, split.join(' '));
  }
});

test('a string key is its UTF-8 and ends at a zero byte', () => {
  const row = vectors.cipher.find((r) => r.name === 'key of bytes above 0x7F');
  assert.equal(toHex(applyLogonCipher('été', fromHex(row.plain))), row.cipher);
  const plain = fromHex('01 02 03 04 05 06 07 08 09');
  assert.equal(toHex(applyLogonCipher('k\u0000ignored', plain.slice())), toHex(applyLogonCipher('k', plain.slice())));
});

test('logon requests are the bytes the server expects', () => {
  for (const row of vectors.logon) {
    const bytes = encodeLogonRequest({
      movie: byteText(row.movie),
      user: byteText(row.user),
      password: byteText(row.password),
      key: byteText(row.key),
    });
    assert.equal(toHex(bytes), row.hex, row.name);
  }
});
