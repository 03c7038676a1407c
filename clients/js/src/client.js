// KestClient: one connection to a Kest server, over a WebSocket (ws:// or
// wss://, in browsers and in Node) or, in Node only, over the server's TCP
// stream (tcp://host:port). It logs on, sends messages and server commands,
// and hands every arriving message to its listeners as a 'message' event
// (event.detail is the message). A command's promise settles with the
// server's reply: the first message from "System" with the command's subject
// that arrives after it. 'close' fires once when the connection ends; every
// promise still waiting then rejects with ErrConnectionLost.

import { Codes, KestError, describeCode } from './codes.js';
import { MessageFramer, decodeMessage, encodeMessage } from './message.js';
import { DEFAULT_ENCRYPTION_KEY, LOGON_SUBJECT, SYSTEM_NAME, encodeLogonRequest } from './logon.js';

export const DEFAULT_TIMEOUT_MS = 10000;

// WebSocket close code for data of a type the endpoint cannot take (a text
// message where only binary ones are spoken).
const CLOSE_UNSUPPORTED_DATA = 1003;

async function webSocketClass(options) {
  if (options.WebSocket) return options.WebSocket;
  if (globalThis.WebSocket) return globalThis.WebSocket;
  // Node 20 has no WebSocket of its own.
  const ws = await import('ws');
  return ws.WebSocket ?? ws.default;
}

// A transport carries whole messages: send(bytes), close(), and it calls
// onMessage(bytes) for each message that arrives, onError(error) for what it
// could not read, and onClose(code, reason) once. Its handlers are in place
// before the connection opens: the first message can arrive in the same read
// as the end of the handshake. ready settles when it is open or has failed.
function newTransport() {
  return { onMessage: () => {}, onError: () => {}, onClose: () => {} };
}

async function openWebSocket(url, options) {
  const WebSocketClass = await webSocketClass(options);
  const socket = new WebSocketClass(url);
  const transport = newTransport();
  transport.send = (bytes) => socket.send(bytes);
  transport.close = (code = 1000) => socket.close(code);
  transport.ready = new Promise((resolve, reject) => {
    socket.onopen = () => resolve();
    socket.onerror = () => reject(new KestError(Codes.ErrNet, `cannot open ${url}`));
  });
  const textArrived = () => {
    transport.onError(new KestError(Codes.ErrBadMessage, 'the server sent a text message'));
    socket.close(CLOSE_UNSUPPORTED_DATA);
  };
  if (typeof socket.on === 'function') {
    // The ws package (Node): its own message event hands over the bytes as
    // they were received, without the event object and the copy into an
    // ArrayBuffer that its browser-style interface makes for every message.
    socket.binaryType = 'nodebuffer';
    socket.on('message', (data, isBinary) => {
      if (!isBinary) return textArrived();
      transport.onMessage(new Uint8Array(data.buffer, data.byteOffset, data.length));
    });
  } else {
    socket.binaryType = 'arraybuffer';
    socket.onmessage = (event) => {
      if (typeof event.data === 'string') return textArrived();
      transport.onMessage(new Uint8Array(event.data));
    };
  }
  socket.onclose = (event) => transport.onClose(event.code, event.reason);
  return transport;
}

async function openTcp(url) {
  const net = await import('node:net');
  const socket = net.connect({ host: url.hostname, port: Number(url.port) });
  socket.setNoDelay(true);
  const framer = new MessageFramer();
  const transport = newTransport();
  transport.send = (bytes) => socket.write(bytes);
  transport.close = () => socket.end();
  transport.ready = new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', (e) => reject(new KestError(Codes.ErrNet, `cannot connect to ${url.host}: ${e.message}`)));
  });
  socket.on('error', () => {});
  socket.on('data', (chunk) => {
    let messages;
    try {
      messages = framer.push(new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.length));
    } catch (error) {
      transport.onError(error);
      socket.destroy();
      return;
    }
    for (const m of messages) transport.onMessage(m);
  });
  socket.on('close', () => transport.onClose(1006, ''));
  return transport;
}

export class KestClient extends EventTarget {
  // url: ws://host:port/kest, wss://..., or tcp://host:port (Node only).
  // options.WebSocket: the WebSocket class to use instead of the platform's.
  static async connect(url, options = {}) {
    const parsed = new URL(url);
    const transport =
      parsed.protocol === 'tcp:' ? await openTcp(parsed) : await openWebSocket(url, options);
    const client = new KestClient(transport);
    await transport.ready;
    return client;
  }

  constructor(transport) {
    super();
    this.transport = transport;
    this.userName = '';
    this.movie = '';
    this.connected = true;
    // subject -> replies awaited for it, oldest first.
    this.waiting = new Map();
    transport.onMessage = (bytes) => this.#arrived(bytes);
    transport.onError = (error) => this.dispatchEvent(new CustomEvent('error', { detail: error }));
    transport.onClose = (code, reason) => this.#closed(code, reason);
  }

  // Subscribes handler(detail) to an event; returns the function that ends it.
  on(type, handler) {
    const listener = (event) => handler(event.detail);
    this.addEventListener(type, listener);
    return () => this.removeEventListener(type, listener);
  }

  // Resolves with the "Logon" reply when the server accepts; rejects with a
  // KestError carrying the server's code (and the reply) when it refuses.
  async logon(movie, user, password, { key = DEFAULT_ENCRYPTION_KEY, timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    const reply = this.#awaitReply(LOGON_SUBJECT, timeoutMs);
    this.#write(encodeLogonRequest({ movie, user, password, key }));
    const message = await reply;
    this.userName = user;
    this.movie = movie;
    return message;
  }

  // recipients: a name or a list of names (users, "@group", "@AllUsers").
  // content: a Value, plain JS for Value.from, or raw content bytes.
  send(recipients, subject, content = '', { senderID = this.userName, errorCode = 0 } = {}) {
    const names = Array.isArray(recipients) ? recipients : [recipients];
    this.#write(encodeMessage({ errorCode, subject, senderID, recipients: names, content }));
  }

  // A server command: subject to "System". Resolves with the reply when its
  // errorCode is 0; rejects with a KestError carrying the code and the reply
  // otherwise, or ErrFailed when no reply comes within timeoutMs.
  command(subject, content = '', { timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
    const reply = this.#awaitReply(subject, timeoutMs);
    this.send([SYSTEM_NAME], subject, content);
    return reply;
  }

  close() {
    if (this.connected) this.transport.close();
  }

  #write(bytes) {
    if (!this.connected) throw new KestError(Codes.ErrConnectionLost, 'not connected');
    this.transport.send(bytes);
  }

  #awaitReply(subject, timeoutMs) {
    if (!this.connected) return Promise.reject(new KestError(Codes.ErrConnectionLost, 'not connected'));
    return new Promise((resolve, reject) => {
      const entry = { resolve, reject, timer: undefined };
      entry.timer = setTimeout(() => {
        const queue = this.waiting.get(subject);
        const at = queue ? queue.indexOf(entry) : -1;
        if (at >= 0) queue.splice(at, 1);
        reject(new KestError(Codes.ErrFailed, `no reply to ${subject} within ${timeoutMs} ms`));
      }, timeoutMs);
      const queue = this.waiting.get(subject) ?? [];
      queue.push(entry);
      this.waiting.set(subject, queue);
    });
  }

  #arrived(bytes) {
    let message;
    try {
      message = decodeMessage(bytes);
    } catch (error) {
      this.dispatchEvent(new CustomEvent('error', { detail: error }));
      return;
    }
    message.isReply = false;
    const queue = message.senderID === SYSTEM_NAME ? this.waiting.get(message.subject) : undefined;
    if (queue && queue.length > 0) {
      const entry = queue.shift();
      if (queue.length === 0) this.waiting.delete(message.subject);
      clearTimeout(entry.timer);
      message.isReply = true;
      if (message.errorCode === 0) {
        entry.resolve(message);
      } else {
        entry.reject(new KestError(message.errorCode, `${message.subject}: ${describeCode(message.errorCode)}`, message));
      }
    }
    this.dispatchEvent(new CustomEvent('message', { detail: message }));
  }

  #closed(code, reason) {
    if (!this.connected) return;
    this.connected = false;
    for (const queue of this.waiting.values()) {
      for (const entry of queue) {
        clearTimeout(entry.timer);
        entry.reject(new KestError(Codes.ErrConnectionLost, 'the connection closed'));
      }
    }
    this.waiting.clear();
    this.dispatchEvent(new CustomEvent('close', { detail: { code, reason } }));
  }
}
