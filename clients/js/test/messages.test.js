import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Codes, KestError, MessageFramer, decodeMessage, encodeMessage, fromHex, toHex } from '../src/index.js';
import { byteText, vectors } from './vectors.js';

function isBadMessage(error) {
  return error instanceof KestError && error.code === Codes.ErrBadMessage;
}

function fieldsOf(row) {
  return {
    errorCode: row.errorCode,
    subject: byteText(row.subject),
    senderID: byteText(row.senderID),
    recipients: row.recipients.map(byteText),
    content: fromHex(row.content),
  };
}

test('every message encodes to the bytes the server builds and decodes to its fields', () => {
  for (const row of vectors.messages) {
    assert.equal(toHex(encodeMessage(fieldsOf(row))), row.hex, row.name);
    const m = decodeMessage(fromHex(row.hex));
    assert.equal(m.errorCode, row.errorCode, row.name);
    assert.equal(m.subject, row.subject, row.name);
    assert.equal(m.senderID, row.senderID, row.name);
    assert.deepEqual(m.recipients, row.recipients, row.name);
    assert.equal(toHex(m.content), row.content, row.name);
  }
});

test('content is decoded when it is one known value and kept as bytes otherwise', () => {
  const reply = decodeMessage(fromHex(vectors.messages.find((r) => r.name === 'logon reply').hex));
  assert.equal(reply.value.text, 'abc');
  const group = decodeMessage(fromHex(vectors.messages.find((r) => r.name.startsWith('group reply')).hex));
  assert.deepEqual(group.value.toJS(), { groupName: '@team', numberMembers: 3 });
  const unknown = decodeMessage(fromHex(vectors.messages.find((r) => r.name.startsWith('content of an unknown')).hex));
  assert.equal(unknown.value, undefined);
  assert.equal(toHex(unknown.content), '00 05 01 02');
});

test('a value given as content is encoded', () => {
  const bytes = encodeMessage({ subject: 'Logon', senderID: 'System', recipients: ['abc'], content: 'abc' });
  assert.equal(toHex(bytes), vectors.messages.find((r) => r.name === 'logon reply').hex);
});

test('malformed messages are refused', () => {
  for (const row of vectors.badMessages) {
    assert.throws(() => decodeMessage(fromHex(row.hex)), isBadMessage, row.name);
  }
});

test('the framer cuts a stream split anywhere into the same messages', () => {
  const messages = vectors.messages.map((r) => fromHex(r.hex));
  const stream = new Uint8Array(messages.reduce((n, m) => n + m.length, 0));
  let at = 0;
  for (const m of messages) {
    stream.set(m, at);
    at += m.length;
  }
  for (const step of [1, 3, 7, 52, stream.length]) {
    const framer = new MessageFramer();
    const out = [];
    for (let i = 0; i < stream.length; i += step) out.push(...framer.push(stream.subarray(i, i + step)));
    assert.deepEqual(out.map(toHex), messages.map(toHex), `pieces of ${step}`);
    assert.equal(framer.pending, 0);
  }
});

test('the framer gives up on a stream without a frame mark or with a huge frame', () => {
  assert.throws(() => new MessageFramer().push(fromHex('62 00 00 00 00 00')), isBadMessage);
  assert.throws(() => new MessageFramer(1000).push(fromHex('61 00 00 00 03 E9')), isBadMessage);
  assert.throws(() => new MessageFramer().push(fromHex('61 00 FF FF FF FF')), isBadMessage);
  assert.deepEqual(new MessageFramer(1000).push(fromHex('61 00 00 00 03 E8')), []);
});
