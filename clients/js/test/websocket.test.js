// The client over WebSocket, against a scripted WebSocket peer on loopback:
// one binary WebSocket message is one Kest message in each direction.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { WebSocketServer } from 'ws';

import { Codes, KestClient, decodeMessage, encodeMessage } from '../src/index.js';

let peer;
let url;
// What the peer does with each connection, set by each test.
let script = () => {};

before(async () => {
  peer = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/kest' });
  peer.on('connection', (socket) => script(socket));
  await new Promise((resolve) => peer.once('listening', resolve));
  url = `ws://127.0.0.1:${peer.address().port}/kest`;
});

after(() => new Promise((resolve) => peer.close(resolve)));

function reply(request, errorCode, content) {
  return encodeMessage({
    errorCode,
    subject: request.subject,
    senderID: 'System',
    recipients: [request.senderID],
    content,
  });
}

test('logon and a command travel as one binary message each', async () => {
  const seen = [];
  script = (socket) =>
    socket.on('message', (data, isBinary) => {
      assert.ok(isBinary);
      const request = decodeMessage(new Uint8Array(data));
      seen.push(request);
      if (request.subject === 'Logon') socket.send(reply(request, 0, 'chat'));
      if (request.subject === 'JoinGroup') {
        // An unrelated message first: a reply is the one from System.
        socket.send(encodeMessage({ subject: 'JoinGroup', senderID: 'eve', recipients: ['ann'], content: 1 }));
        socket.send(reply(request, 0, request.content));
      }
    });
  const client = await KestClient.connect(url);
  const arrived = [];
  client.on('message', (m) => arrived.push(m));
  const logon = await client.logon('chat', 'ann', 'pw');
  assert.equal(logon.value.text, 'chat');
  assert.equal(client.userName, 'ann');
  const joined = await client.command('JoinGroup', '@team');
  assert.equal(joined.value.text, '@team');
  assert.equal(joined.senderID, 'System');
  assert.deepEqual(
    arrived.map((m) => [m.senderID, m.subject, m.isReply]),
    [['System', 'Logon', true], ['eve', 'JoinGroup', false], ['System', 'JoinGroup', true]],
  );
  assert.deepEqual(seen.map((m) => [m.subject, m.senderID, m.recipients]), [
    ['Logon', 'ann', ['System']],
    ['JoinGroup', 'ann', ['System']],
  ]);
  client.close();
});

test('a text message from the peer ends the connection with 1003', async () => {
  let closedWith;
  const peerSawClose = new Promise((resolve) => {
    script = (socket) => {
      socket.on('close', (code) => {
        closedWith = code;
        resolve();
      });
      socket.on('message', () => socket.send('not binary'));
    };
  });
  const client = await KestClient.connect(url);
  const errors = [];
  client.on('error', (e) => errors.push(e.code));
  const pending = client.command('GetServerTime');
  await assert.rejects(pending, (e) => e.code === Codes.ErrConnectionLost);
  await peerSawClose;
  assert.equal(closedWith, 1003);
  assert.deepEqual(errors, [Codes.ErrBadMessage]);
});

test('a malformed binary message is reported and the connection goes on', async () => {
  script = (socket) =>
    socket.on('message', (data) => {
      const request = decodeMessage(new Uint8Array(data));
      socket.send(Uint8Array.of(0x61, 0, 0, 0, 0, 9));
      socket.send(reply(request, Codes.ErrLevel, ''));
    });
  const client = await KestClient.connect(url);
  const errors = [];
  client.on('error', (e) => errors.push(e.code));
  await assert.rejects(client.command('GetUserGroups'), (e) => e.code === Codes.ErrLevel && e.reply.subject === 'GetUserGroups');
  assert.deepEqual(errors, [Codes.ErrBadMessage]);
  client.close();
});

test('a command without a reply times out', async () => {
  script = () => {};
  const client = await KestClient.connect(url);
  await assert.rejects(client.command('GetServerTicks', '', { timeoutMs: 50 }), (e) => e.code === Codes.ErrFailed);
  client.close();
});

test('a refused connection rejects with ErrNet', async () => {
  await assert.rejects(KestClient.connect(url.replace('/kest', '/nothing')), (e) => e.code === Codes.ErrNet);
});

test('each message arrives whole however the peer cuts and joins its frames', async () => {
  const large = new Uint8Array(200000).map((_, i) => (i * 7) & 0xff);
  const cases = [
    { subject: 'fragmented', content: Uint8Array.of(1, 2, 3, 4, 5, 6, 7, 8, 9), pieces: 3 },
    { subject: 'first of three', content: Uint8Array.of(11) },
    { subject: 'second of three', content: Uint8Array.of(22, 23) },
    { subject: 'third of three', content: Uint8Array.of(33, 34, 35) },
    { subject: 'large', content: large },
  ];
  // Everything in one go once the client asks, so that messages share the
  // peer's writes.
  script = (socket) =>
    socket.on('message', () => {
      for (const { subject, content, pieces = 1 } of cases) {
        const bytes = encodeMessage({ subject, senderID: 'eve', recipients: ['ann'], content });
        const step = Math.ceil(bytes.length / pieces);
        for (let at = 0; at < bytes.length; at += step) {
          socket.send(bytes.subarray(at, at + step), { binary: true, fin: at + step >= bytes.length });
        }
      }
    });
  const client = await KestClient.connect(url);
  const arrived = [];
  const all = new Promise((resolve) => {
    // A message the client cannot read counts too, so that the test ends.
    client.on('message', (m) => arrived.push(m) === cases.length && resolve());
    client.on('error', (e) => arrived.push(e) === cases.length && resolve());
  });
  client.send('eve', 'go');
  await all;
  assert.deepEqual(
    arrived.map((m) => [m.subject, m.content && [...m.content]]),
    cases.map((c) => [c.subject, [...c.content]]),
  );
  client.close();
});
