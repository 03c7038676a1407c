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

// The same server's HTTP port: WebSocket clients beside TCP ones.
let web;
const webOpen = [];

before(async () => {
  if (haveServer) web = await ServerProcess.start({ ports: ['serverport', 'websocketport'] });
});

after(async () => {
  for (const c of webOpen) c.close();
  if (process.env.KEST_SHOW_OUTPUT) console.log(web?.output);
  await web?.stop();
});

async function logOnOver(url, user) {
  const client = await KestClient.connect(url);
  webOpen.push(client);
  await client.logon('chat', user, 'pw');
  return client;
}

test('a WebSocket client and a TCP client chat in one movie', { skip }, async () => {
  const browser = await logOnOver(`ws://127.0.0.1:${web.ports.websocketport}/kest`, 'wendy');
  const terminal = await logOnOver(`tcp://127.0.0.1:${web.ports.serverport}`, 'tom');
  const members = await browser.command('GetGroupMembers', '@AllUsers');
  assert.deepEqual(members.value.toJS(), ['@AllUsers', 'wendy', 'tom']);

  const atTom = nextMessage(terminal);
  browser.send('tom', 'chat', 'hello over WebSocket');
  assert.equal((await atTom).value.text, 'hello over WebSocket');
  const atWendy = nextMessage(browser);
  terminal.send('@AllUsers', 'chat', { n: 2 });
  assert.deepEqual((await atWendy).value.toJS(), { n: 2 });
  await web.waitFor('wendy has connected to movie chat.');

  const status = await (await fetch(`http://127.0.0.1:${web.ports.websocketport}/status`)).json();
  assert.deepEqual(status.connections, { tcp: 1, websocket: 1, limit: 20 });
  assert.equal(status.users, 2);
  assert.deepEqual(status.movies, [{ name: 'chat', users: 2, groups: 1, persistent: false }]);
  assert.equal(status.configurationFile, 'Ambly.cfg');

  const response = await fetch(`http://127.0.0.1:${web.ports.websocketport}/metrics`);
  assert.match(response.headers.get('content-type'), /^text\/plain; version=0\.0\.4/);
  const metrics = await response.text();
  assert.match(metrics, /^kest_connections\{transport="websocket"\} 1$/m);
  assert.match(metrics, /^kest_connections\{transport="tcp"\} 1$/m);
  assert.match(metrics, /^kest_users 2$/m);
  assert.match(metrics, /^kest_movie_users\{movie="chat"\} 2$/m);
  assert.match(metrics, /^kest_poll_duration_seconds_count [1-9]\d*$/m);
  // Each client sent its logon, a command or a message: all counted by transport.
  const figure = (name) => Number(metrics.match(new RegExp(`^${name} (\\d+)$`, 'm'))?.[1]);
  assert.ok(figure('kest_messages_received_total\\{transport="websocket"\\}') >= 3);
  assert.ok(figure('kest_messages_received_total\\{transport="tcp"\\}') >= 2);
  assert.ok(figure('kest_sent_bytes_total\\{transport="websocket"\\}') > 0);
  assert.ok(figure('kest_deliveries_total') >= 3);
  assert.match(metrics, /^# TYPE kest_messages_sent_total counter$/m);
  // /status, read just before, holds the same figures.
  assert.equal(status.traffic.websocket.messagesReceived,
    figure('kest_messages_received_total\\{transport="websocket"\\}'));
  assert.equal(status.traffic.tcp.bytesSent, figure('kest_sent_bytes_total\\{transport="tcp"\\}'));
  assert.equal(status.deliveries, figure('kest_deliveries_total'));
  assert.equal(status.traffic.tcp.sendOverflowDrops, 0);
  assert.deepEqual(status.databaseCommands, {});
  assert.equal(status.pollDuration.buckets['+Inf'], status.pollDuration.count);

  // Closing the WebSocket is a disconnection like the end of a TCP stream.
  browser.close();
  await web.waitFor('wendy disconnected from movie chat.');
  const left = await terminal.command('GetGroupMembers', '@AllUsers');
  assert.deepEqual(left.value.toJS(), ['@AllUsers', 'tom']);
});

test('the HTTP port serves the demo page and nothing outside it', { skip }, async () => {
  const base = `http://127.0.0.1:${web.ports.websocketport}`;
  const page = await fetch(`${base}/`);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /^text\/html/);
  assert.match(await page.text(), /Kest chat/);
  const module = await fetch(`${base}/kest-client/index.js`);
  assert.match(module.headers.get('content-type'), /^text\/javascript/);
  assert.equal((await fetch(`${base}/%2e%2e/Ambly.cfg`)).status, 404);
  assert.equal((await fetch(`${base}/nothing.html`)).status, 404);
});

test('WebSocket clients count in connectionlimit with TCP ones', { skip }, async () => {
  const small = await ServerProcess.start({ ports: ['serverport', 'websocketport'], extra: 'connectionlimit = 2' });
  try {
    const tcp = await KestClient.connect(`tcp://127.0.0.1:${small.ports.serverport}`);
    await tcp.logon('chat', 'one', 'pw');
    const ws = await KestClient.connect(`ws://127.0.0.1:${small.ports.websocketport}/kest`);
    await ws.logon('chat', 'two', 'pw');
    const third = await KestClient.connect(`ws://127.0.0.1:${small.ports.websocketport}/kest`);
    const closed = await new Promise((resolve) => third.on('close', resolve));
    assert.equal(closed.code, 1013);
    await small.waitFor('Connection rejected since server has no more connections');
    tcp.close();
    ws.close();
  } finally {
    await small.stop();
  }
});
