// TLS on the real server's HTTP port with a certificate made here: wss and
// https, and a start-up that fails, saying why, when the key is unusable.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { get } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { WebSocket } from 'ws';

import { KestClient } from '../src/index.js';
import { ServerProcess, haveServer } from './server.js';

let folder;
let server;
let ca;

function haveOpenssl() {
  try {
    execFileSync('openssl', ['version'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const skip = !haveServer ? 'no server binary' : !haveOpenssl() ? 'no openssl command' : false;

before(async () => {
  if (skip) return;
  folder = mkdtempSync(join(tmpdir(), 'kest-tls-'));
  const cert = join(folder, 'cert.pem');
  const key = join(folder, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  ca = readFileSync(cert);
  server = await ServerProcess.start({
    ports: ['serverport', 'websocketport'],
    extra: `tlscertificate = ${cert}\ntlskey = ${key}`,
  });
});

after(async () => {
  await server?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test('wss and https work with a self-signed certificate', { skip }, async () => {
  const port = server.ports.websocketport;
  // A WebSocket that trusts the test's own certificate.
  class Trusting extends WebSocket {
    constructor(url) {
      super(url, { ca });
    }
  }
  const client = await KestClient.connect(`wss://127.0.0.1:${port}/kest`, { WebSocket: Trusting });
  const reply = await client.logon('chat', 'sam', 'pw');
  assert.equal(reply.errorCode, 0);
  client.close();

  const status = await new Promise((resolve, reject) => {
    get({ host: '127.0.0.1', port, path: '/status', ca }, (response) => {
      let body = '';
      response.on('data', (d) => (body += d));
      response.on('end', () => resolve({ code: response.statusCode, body }));
    }).on('error', reject);
  });
  assert.equal(status.code, 200);
  assert.equal(JSON.parse(status.body).configurationFile, 'Ambly.cfg');

  // Plain HTTP is not spoken on a TLS port.
  await assert.rejects(KestClient.connect(`ws://127.0.0.1:${port}/kest`));
});

test('a key that is not a key is a failed start with the reason', { skip }, async () => {
  const bad = join(folder, 'bad.key');
  writeFileSync(bad, 'not a key\n');
  await assert.rejects(
    ServerProcess.start({
      ports: ['serverport', 'websocketport'],
      extra: `tlscertificate = ${join(folder, 'cert.pem')}\ntlskey = ${bad}`,
    }),
    /The HTTP port cannot start: cannot open the HTTP port \d+/,
  );
});
