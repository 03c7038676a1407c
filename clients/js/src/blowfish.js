// The logon cipher: Blowfish (64-bit blocks, 16 rounds) as a byte stream in
// 64-bit output feedback mode, matching the server byte for byte. Two points
// differ from textbook Blowfish and OFB: the block function applies the
// subkeys from the 18th down to the 1st (Blowfish's decryption) both in the
// key schedule and for the keystream, and keys count up to 72 bytes, not 56.
// The keystream is block(0, 0), block(block(0, 0)), ..., each block's eight
// bytes used most significant first; enciphering and deciphering are the same
// XOR.

import { bytesOf } from './bytes.js';
import { INITIAL_P_ARRAY, INITIAL_S_BOXES } from './blowfish-tables.js';

export const MAX_KEY_BYTES = 72;

export class BlowfishCipher {
  // key: a string (its UTF-8) or bytes; it ends at its first zero byte, as the
  // server's key does.
  constructor(key) {
    let k = bytesOf(key);
    const nul = k.indexOf(0);
    if (nul >= 0) k = k.subarray(0, nul);
    if (k.length > MAX_KEY_BYTES) k = k.subarray(0, MAX_KEY_BYTES);
    this.p = Uint32Array.from(INITIAL_P_ARRAY);
    this.s = Uint32Array.from(INITIAL_S_BOXES);
    // The key bytes are walked cyclically, four to a subkey, first byte most
    // significant; an empty key leaves the subkeys as they are.
    let at = 0;
    for (let i = 0; i < 18 && k.length > 0; i++) {
      let word = 0;
      for (let j = 0; j < 4; j++) {
        word = ((word << 8) | k[at]) >>> 0;
        at = (at + 1) % k.length;
      }
      this.p[i] = (this.p[i] ^ word) >>> 0;
    }
    const block = [0, 0];
    for (let i = 0; i < 18; i += 2) {
      this.blockFunction(block);
      this.p[i] = block[0];
      this.p[i + 1] = block[1];
    }
    for (let i = 0; i < 1024; i += 2) {
      this.blockFunction(block);
      this.s[i] = block[0];
      this.s[i + 1] = block[1];
    }
    this.feedback = new Uint8Array(8);
    this.feedbackView = new DataView(this.feedback.buffer);
    this.position = 0;
  }

  f(x) {
    const s = this.s;
    const sum = (s[x >>> 24] + s[256 + ((x >>> 16) & 0xff)]) >>> 0;
    return (((sum ^ s[512 + ((x >>> 8) & 0xff)]) >>> 0) + s[768 + (x & 0xff)]) >>> 0;
  }

  // One block [L, R] through the rounds, subkeys in reverse order, in place.
  blockFunction(block) {
    const p = this.p;
    let l = block[0];
    let r = block[1];
    for (let i = 17; i >= 2; i--) {
      l = (l ^ p[i]) >>> 0;
      r = (r ^ this.f(l)) >>> 0;
      const t = l;
      l = r;
      r = t;
    }
    block[0] = (r ^ p[0]) >>> 0;
    block[1] = (l ^ p[1]) >>> 0;
  }

  // XORs bytes with the keystream, in place; the stream continues from one
  // call to the next.
  apply(bytes) {
    const block = [0, 0];
    for (let k = 0; k < bytes.length; k++) {
      if (this.position === 0) {
        block[0] = this.feedbackView.getUint32(0);
        block[1] = this.feedbackView.getUint32(4);
        this.blockFunction(block);
        this.feedbackView.setUint32(0, block[0]);
        this.feedbackView.setUint32(4, block[1]);
      }
      bytes[k] ^= this.feedback[this.position];
      this.position = (this.position + 1) & 7;
    }
    return bytes;
  }
}

// A fresh cipher under key over bytes, in place: what one logon content takes.
export function applyLogonCipher(key, bytes) {
  return new BlowfishCipher(key).apply(bytes);
}
