import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Codes, KestClient, KestError, Value } from '../src/index.js';
import { ServerProcess, haveServer, serverBinary } from './server.js';

let server;
const open = [];

before(async () => {
  if (haveServer) server = await ServerProcess.start();
});

after(async () => {
  for (const c of open) c.close();
  await server?.stop();
});

async function logOn(user, movie = 'chat') {
  const client = await KestClient.connect(`tcp://127.0.0.1:${server.ports.serverport}`);
  open.push(client);
  await client.logon(movie, user, 'pw');
  return client;
}

function nextMessage(client, accept = () => true) {
  return new Promise((resolve) => {
    const stop = client.on('message', (m) => {
      if (!m.isReply && accept(m)) {
        stop();
        resolve(m);
      }
    });
  });
}

const skip = haveServer ? false : `no server binary at ${serverBinary}`;

test('two users log on, join a group and talk through the real server', { skip }, async () => {
  const ann = await logOn('ann');
  const bob = await logOn('bob');

  const joined = await bob.command('JoinGroup', '@team');
  assert.equal(joined.value.text, '@team');
  const members = await ann.command('GetGroupMembers', '@AllUsers');
  assert.deepEqual(members.value.toJS(), ['@AllUsers', 'ann', 'bob']);

  const toGroup = nextMessage(bob);
  ann.send('@team', 'chat', { text: 'hi team', n: 1 });
  const m = await toGroup;
  assert.equal(m.senderID, 'ann');
  assert.equal(m.subject, 'chat');
  assert.deepEqual(m.recipients, ['@team']);
  assert.deepEqual(m.value.toJS(), { text: 'hi team', n: 1 });

  // Content the server does not know passes as the bytes that were sent.
  const raw = nextMessage(ann);
  bob.send('ann', 'raw', Uint8Array.of(0, 5, 1, 2));
  assert.deepEqual((await raw).content, Uint8Array.of(0, 5, 1, 2));
  assert.equal((await raw).value, undefined);
});

test('a refused command rejects with the server code and its reply', { skip }, async () => {
  const carol = await logOn('carol');
  await assert.rejects(carol.command('LeaveGroup', '@nowhere'), (e) => {
    assert.ok(e instanceof KestError);
    assert.equal(e.code, Codes.ErrLeaveGroup);
    assert.equal(e.reply.value.text, '@nowhere');
    return true;
  });
  // Replies are matched in order per subject, so two at once settle apart.
  const [a, b] = await Promise.all([carol.command('JoinGroup', '@a'), carol.command('JoinGroup', '@b')]);
  assert.deepEqual([a.value.text, b.value.text], ['@a', '@b']);
  const count = await carol.command('GetNumberOfMembers', Value.string('@a'));
  assert.deepEqual(count.value.toJS(), { groupName: '@a', numberMembers: 1 });
});

test('a logon under the wrong key is refused and waiting ends when the line closes', { skip }, async () => {
  const client = await KestClient.connect(`tcp://127.0.0.1:${server.ports.serverport}`);
  open.push(client);
  const closed = new Promise((resolve) => client.on('close', resolve));
  const refused = await client.logon('chat', 'dave', 'pw', { key: 'not the key', timeoutMs: 3000 }).then(
    () => 0,
    (e) => e.code,
  );
  assert.notEqual(refused, 0);
  const pending = client.command('GetServerTime', '', { timeoutMs: 3000 });
  client.close();
  await closed;
  await assert.rejects(pending, (e) => e.code === Codes.ErrConnectionLost || e.code === Codes.ErrFailed);
  assert.throws(() => client.send('ann', 'late', 1), (e) => e.code === Codes.ErrConnectionLost);
});
