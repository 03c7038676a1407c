// The logon request: subject "Logon" to the one recipient "System", the user
// name as senderID, and as content a list of three strings (movie, user,
// password) enciphered as one stream under the key the client shares with the
// server.

import { applyLogonCipher } from './blowfish.js';
import { encodeMessage } from './message.js';
import { Value } from './value.js';

// The key both ends use when the server configures none.
export const DEFAULT_ENCRYPTION_KEY = 'Quartz lantern plume';
export const LOGON_SUBJECT = 'Logon';
export const SYSTEM_NAME = 'System';

export function encodeLogonRequest({ movie, user, password, key = DEFAULT_ENCRYPTION_KEY }) {
  const content = Value.list([Value.string(movie), Value.string(user), Value.string(password)]).encode();
  applyLogonCipher(key, content);
  return encodeMessage({ subject: LOGON_SUBJECT, senderID: user, recipients: [SYSTEM_NAME], content });
}
