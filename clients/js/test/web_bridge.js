// A stand-in for the server's HTTP port while a page is tested against the
// real server's TCP port: serves the demo page (web/) with this package's
// modules under kest-client/, and carries each binary WebSocket message on
// /kest to the server's TCP stream and each whole message back.
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

import { WebSocketServer } from 'ws';

import { MessageFramer } from '../src/index.js';

const webRoot = fileURLToPath(new URL('../../../web/', import.meta.url));
const clientRoot = fileURLToPath(new URL('../src/', import.meta.url));
const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript' };

export async function startBridge(tcpPort) {
  const http = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname));
    const file = path.startsWith('/kest-client/')
      ? join(clientRoot, path.slice('/kest-client/'.length))
      : join(webRoot, path === '/' ? 'index.html' : path);
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  const sockets = new WebSocketServer({ server: http, path: '/kest' });
  sockets.on('connection', (ws) => {
    const tcp = connect({ host: '127.0.0.1', port: tcpPort });
    const framer = new MessageFramer();
    tcp.on('data', (chunk) => {
      for (const m of framer.push(new Uint8Array(chunk))) ws.send(m);
    });
    tcp.on('close', () => ws.close());
    tcp.on('error', () => ws.close());
    ws.on('message', (data) => tcp.write(data));
    ws.on('close', () => tcp.end());
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${http.address().port}/`,
    close: () =>
      new Promise((resolve) => {
        for (const ws of sockets.clients) ws.terminate();
        sockets.close();
        http.close(resolve);
      }),
  };
}
