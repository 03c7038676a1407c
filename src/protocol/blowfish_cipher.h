// BlowfishCipher: the stream cipher of logon content. Blowfish (16 rounds, 18
// subkeys, four 256-word S-boxes) whose block function runs the subkeys in
// reverse order, P17 down to P0, both in the key schedule and for the
// keystream; keys count up to 72 bytes. The keystream is 64-bit output feedback
// from an all-zero register. One object serves one message: key it, run the
// stream over the content, discard it. Enciphering and deciphering are one XOR.
#pragma once

#include <cstdint>

#include "foundation/b_string.h"

namespace kest::protocol {

class BlowfishCipher {
 public:
  static constexpr std::int32_t kSubkeyCount = 18;
  static constexpr std::int32_t kSBoxWords = 4 * 256;
  static constexpr std::int32_t kMaxKeyBytes = 72;
  // The fractional hexadecimal digits of pi, P0 = 0x243F6A88 first, then the
  // S-boxes S0[0] .. S3[255] one after the other.
  static const std::uint32_t kInitialPArray[kSubkeyCount];
  static const std::uint32_t kInitialSBoxes[kSBoxWords];

  // direction 2, stream reset. The subkeys are undefined until SetKey.
  BlowfishCipher();

  // Runs the key schedule; the stream state is left as it is. Bytes before the
  // key's NUL count, at most the first 72; the empty key is accepted.
  void SetKey(const BString& key);
  // XORs n bytes of source with the keystream into destination, which may be
  // source itself. The first call restarts the stream (direction becomes 1);
  // later calls continue it, inside the current block when need be.
  // Requires: SetKey has run.
  void Decrypt(const std::uint8_t* source, std::uint8_t* destination, std::int32_t n);
  // feedback = eight zero bytes, position 0.
  void ResetStream();
  // One block through the rounds with this object's subkeys, reverse order.
  void BlockFunction(std::uint32_t& l, std::uint32_t& r) const {
    ReverseBlock(pArray, sBoxes, l, r);
  }

  std::int32_t Direction() const { return direction; }
  const std::uint32_t* PArray() const { return pArray; }
  const std::uint32_t* SBoxes() const { return sBoxes; }

  // F(x) = ((S0[a] + S1[b]) ^ S2[c]) + S3[d], a the most significant byte.
  static std::uint32_t RoundF(const std::uint32_t* sBoxes, std::uint32_t x) {
    std::uint32_t h = sBoxes[x >> 24] + sBoxes[256 + ((x >> 16) & 0xFF)];
    return (h ^ sBoxes[512 + ((x >> 8) & 0xFF)]) + sBoxes[768 + (x & 0xFF)];
  }
  // The block function over given tables: Blowfish's decryption of one block.
  static void ReverseBlock(const std::uint32_t* pArray, const std::uint32_t* sBoxes,
                           std::uint32_t& l, std::uint32_t& r);
  // XORs the key bytes, walked cyclically across word boundaries (first byte
  // most significant), into the 18 words of pArray. n <= 0 changes nothing;
  // bytes past the 72nd are ignored.
  static void MixKey(const std::uint8_t* key, std::int32_t n, std::uint32_t* pArray);

 private:
  std::uint32_t pArray[kSubkeyCount];
  std::uint32_t sBoxes[kSBoxWords];
  std::uint8_t feedback[8];
  std::int32_t position;
  std::int32_t direction;
};

}  // namespace kest::protocol
