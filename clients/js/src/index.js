// The Kest client: protocol values, messages, the logon cipher, and a client
// over WebSocket (browsers and Node) or TCP (Node).
export { Codes, KestError, codeName, describeCode } from './codes.js';
export { Value, Tags, MAX_DEPTH } from './value.js';
export { encodeMessage, decodeMessage, MessageFramer } from './message.js';
export { BlowfishCipher, applyLogonCipher, MAX_KEY_BYTES } from './blowfish.js';
export { encodeLogonRequest, DEFAULT_ENCRYPTION_KEY, LOGON_SUBJECT, SYSTEM_NAME } from './logon.js';
export { KestClient, DEFAULT_TIMEOUT_MS } from './client.js';
export { fromHex, toHex } from './bytes.js';
