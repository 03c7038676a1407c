/*
 * Turns a key into subkeys and S-boxes, then XORs data with a keystream made from them. SetKey
 * loads the initial tables, mixes the key in and replaces every entry by running the block
 * function on its own output. Decrypt enciphers the feedback register to get eight keystream bytes
 * at a time, keeping its place between calls.
 */
#include "protocol/blowfish_cipher.h"

#include <cstring>
#include <utility>

namespace kest::protocol {

BlowfishCipher::BlowfishCipher() : pArray{}, sBoxes{}, feedback{}, position(0), direction(2) {
  ResetStream();
}

void BlowfishCipher::ReverseBlock(const std::uint32_t* pArray, const std::uint32_t* sBoxes,
                                  std::uint32_t& l, std::uint32_t& r) {
  std::uint32_t left = l;
  std::uint32_t right = r;
  // Sixteen rounds, using subkeys 17 down to 2; the last two are applied after the loop.
  for (int i = kSubkeyCount - 1; i >= 2; --i) {
    left ^= pArray[i];
    right ^= RoundF(sBoxes, left);
    std::swap(left, right);
  }
  // Undoes the swap of the last round, which has no round after it.
  std::swap(left, right);
  right ^= pArray[1];
  left ^= pArray[0];
  l = left;
  r = right;
}

void BlowfishCipher::MixKey(const std::uint8_t* key, std::int32_t n, std::uint32_t* pArray) {
  if (n <= 0) return;  // every byte taken would be zero
  if (n > kMaxKeyBytes) n = kMaxKeyBytes;
  std::int32_t k = 0;
  for (int i = 0; i < kSubkeyCount; ++i) {
    std::uint32_t word = 0;
    for (int j = 0; j < 4; ++j) {
      word = (word << 8) | key[k];
      // The key wraps without regard to words: the bytes 1, 2, 3 give 0x01020301, then 0x02030102,
      // then 0x03010203.
      k = (k + 1) % n;
    }
    pArray[i] ^= word;
  }
}

void BlowfishCipher::SetKey(const BString& key) {
  std::memcpy(pArray, kInitialPArray, sizeof pArray);
  std::memcpy(sBoxes, kInitialSBoxes, sizeof sBoxes);
  MixKey(reinterpret_cast<const std::uint8_t*>(key.Text()), key.Length(), pArray);

  // Each block uses the subkeys as replaced so far.
  std::uint32_t l = 0;
  std::uint32_t r = 0;
  // l and r carry over from block to block and on into the S-box loop, so the order of the two
  // loops matters.
  for (int i = 0; i < kSubkeyCount; i += 2) {
    BlockFunction(l, r);
    pArray[i] = l;
    pArray[i + 1] = r;
  }
  for (int i = 0; i < kSBoxWords; i += 2) {
    BlockFunction(l, r);
    sBoxes[i] = l;
    sBoxes[i + 1] = r;
  }
}

void BlowfishCipher::ResetStream() {
  std::memset(feedback, 0, sizeof feedback);
  position = 0;
}

void BlowfishCipher::Decrypt(const std::uint8_t* source, std::uint8_t* destination,
                             std::int32_t n) {
  // The constructor sets direction to 2, so the first call always enters here and later ones
  // don't.
  if (direction != 1) {
    ResetStream();
    direction = 1;
  }
  for (std::int32_t k = 0; k < n; ++k) {
    // A new block is made only when the last is used up: after a 5-byte call, the next starts with
    // feedback[5] and makes a block after three bytes.
    if (position == 0) {
      std::uint32_t l = (std::uint32_t{feedback[0]} << 24) | (std::uint32_t{feedback[1]} << 16) |
                        (std::uint32_t{feedback[2]} << 8) | std::uint32_t{feedback[3]};
      std::uint32_t r = (std::uint32_t{feedback[4]} << 24) | (std::uint32_t{feedback[5]} << 16) |
                        (std::uint32_t{feedback[6]} << 8) | std::uint32_t{feedback[7]};
      BlockFunction(l, r);
      for (int j = 0; j < 4; ++j) {
        feedback[j] = static_cast<std::uint8_t>(l >> (24 - 8 * j));
        feedback[4 + j] = static_cast<std::uint8_t>(r >> (24 - 8 * j));
      }
    }
    destination[k] = source[k] ^ feedback[position];
    position = (position + 1) % 8;
  }
}

}  // namespace kest::protocol
