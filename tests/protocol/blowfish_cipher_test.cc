/*
 * Checks the cipher in layers: tables and round function first, then key mixing and schedule, then
 * the keystream that Decrypt lays over data. The known vectors go through a local forward
 * Blowfish, because the cipher schedules its keys with ReverseBlock and so ends up with other
 * subkeys for the same key. The stream tests take one-shot output as their reference and vary how
 * calls are split, keyed again or reset. The stream position lives in the cipher object, so a
 * comparison from the first byte needs a fresh object or ResetStream.
 */
#include "protocol/blowfish_cipher.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/wire_bytes.h"

namespace kest::protocol {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

// Standard Blowfish, built here from the cipher's own tables and round function
// so that the published vectors check both: the forward block (subkeys P0 to
// P17) and the forward key schedule, which the cipher itself never uses.
struct StandardBlowfish {
  // Own copies, since the schedule overwrites both tables while the initial ones must stay intact
  // for the next key.
  std::uint32_t p[BlowfishCipher::kSubkeyCount];
  std::uint32_t s[BlowfishCipher::kSBoxWords];

  void Encrypt(std::uint32_t& l, std::uint32_t& r) const {
    for (int i = 0; i < 16; ++i) {
      l ^= p[i];
      r ^= BlowfishCipher::RoundF(s, l);
      std::swap(l, r);
    }
    // The loop swaps after the sixteenth round too. Taking that swap back puts p[16] on the right
    // half and p[17] on the left.
    std::swap(l, r);
    r ^= p[16];
    l ^= p[17];
  }

  // The key must be in p before the first Encrypt, because every later subkey and S-box word
  // derives from that state.
  explicit StandardBlowfish(const Bytes& key) {
    std::memcpy(p, BlowfishCipher::kInitialPArray, sizeof p);
    std::memcpy(s, BlowfishCipher::kInitialSBoxes, sizeof s);
    BlowfishCipher::MixKey(key.data(), static_cast<std::int32_t>(key.size()), p);
    std::uint32_t l = 0;
    std::uint32_t r = 0;
    // l and r are never reset: pair 0 encrypts (0, 0), and each later pair encrypts the one before
    // it under tables already partly replaced.
    for (int i = 0; i < BlowfishCipher::kSubkeyCount; i += 2) {
      Encrypt(l, r);
      p[i] = l;
      p[i + 1] = r;
    }
    for (int i = 0; i < BlowfishCipher::kSBoxWords; i += 2) {
      Encrypt(l, r);
      s[i] = l;
      s[i + 1] = r;
    }
  }
};

// Reads big-endian on any host: 4E F9 97 45 gives 0x4EF99745. Widening before the shift keeps a
// first byte of 0x80 or more out of an int's sign bit. The caller must leave four bytes from at.
std::uint32_t Word(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Leaves out the terminating zero, which would otherwise count as a key byte.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The last word is checked as well as the first because a dropped or doubled word in between would
// shift it.
TEST(BlowfishTables, PiDigitsAtBothEnds) {
  EXPECT_EQ(BlowfishCipher::kInitialPArray[0], 0x243F6A88u);
  EXPECT_EQ(BlowfishCipher::kInitialPArray[1], 0x85A308D3u);
  EXPECT_EQ(BlowfishCipher::kInitialPArray[17], 0x8979FB1Bu);
  EXPECT_EQ(BlowfishCipher::kInitialSBoxes[0], 0xD1310BA6u);
  EXPECT_EQ(BlowfishCipher::kInitialSBoxes[1], 0x98DFB5ACu);
  EXPECT_EQ(BlowfishCipher::kInitialSBoxes[1023], 0x3AC372E6u);
}

TEST(BlowfishTables, StandardVectorsThroughTheSharedRoundFunction) {
  struct Row {
    Bytes key;
    const char* plain;
    const char* cipher;
  };
  // The last two keys have 26 and 17 bytes, so they wrap in the middle of a word, which the 8-byte
  // keys cannot show.
  const Row rows[] = {
      {Hex("00 00 00 00 00 00 00 00"), "00 00 00 00 00 00 00 00", "4E F9 97 45 61 98 DD 78"},
      {Hex("FF FF FF FF FF FF FF FF"), "FF FF FF FF FF FF FF FF", "51 86 6F D5 B8 5E CB 8A"},
      {Hex("30 00 00 00 00 00 00 00"), "10 00 00 00 00 00 00 01", "7D 85 6F 9A 61 30 63 F2"},
      {Hex("11 11 11 11 11 11 11 11"), "11 11 11 11 11 11 11 11", "24 66 DD 87 8B 96 3C 9D"},
      {Hex("01 23 45 67 89 AB CD EF"), "11 11 11 11 11 11 11 11", "61 F9 C3 80 22 81 B0 96"},
      {Hex("FE DC BA 98 76 54 32 10"), "01 23 45 67 89 AB CD EF", "0A CE AB 0F C6 A0 A2 8D"},
      {Text("abcdefghijklmnopqrstuvwxyz"), "42 4C 4F 57 46 49 53 48", "32 4E D0 FE F4 13 A2 03"},
      {Text("Who is John Galt?"), "FE DC BA 98 76 54 32 10", "CC 91 73 2B 80 22 F6 84"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(ToHex(row.key));
    StandardBlowfish standard(row.key);
    const Bytes plain = Hex(row.plain);
    const Bytes cipher = Hex(row.cipher);

    std::uint32_t l = Word(plain, 0);
    std::uint32_t r = Word(plain, 4);
    standard.Encrypt(l, r);
    EXPECT_EQ(l, Word(cipher, 0));
    EXPECT_EQ(r, Word(cipher, 4));

    // The cipher's block function is the standard decryption of a block.
    BlowfishCipher::ReverseBlock(standard.p, standard.s, l, r);
    EXPECT_EQ(l, Word(plain, 0));
    EXPECT_EQ(r, Word(plain, 4));
  }
}

TEST(BlowfishCipher, KeyScheduleRunsTheReverseBlock) {
  const Bytes key = Text("Quartz lantern plume");
  BlowfishCipher cipher;
  cipher.SetKey("Quartz lantern plume");
  StandardBlowfish standard(key);
  // Asks only for a difference somewhere in the 18 words; the pair check below shows where it
  // begins.
  EXPECT_NE(std::memcmp(cipher.PArray(), standard.p, sizeof standard.p), 0);

  // The first subkey pair is the reverse block of (0, 0) under the mixed key
  // and the untouched S-boxes.
  std::uint32_t p[BlowfishCipher::kSubkeyCount];
  std::memcpy(p, BlowfishCipher::kInitialPArray, sizeof p);
  BlowfishCipher::MixKey(key.data(), static_cast<std::int32_t>(key.size()), p);
  std::uint32_t l = 0;
  std::uint32_t r = 0;
  BlowfishCipher::ReverseBlock(p, BlowfishCipher::kInitialSBoxes, l, r);
  EXPECT_EQ(cipher.PArray()[0], l);
  EXPECT_EQ(cipher.PArray()[1], r);
}

TEST(BlowfishKey, FiveByteKeyWrapsAcrossWords) {
  const Bytes key = Hex("01 02 03 04 05");
  // Starting from zeros, the XOR leaves the repeated key itself in p.
  std::uint32_t p[BlowfishCipher::kSubkeyCount] = {};
  BlowfishCipher::MixKey(key.data(), 5, p);
  // Word i starts at key byte 4 * i mod 5: word 1 takes byte 4 (05) and goes on with 01 02 03.
  // After five words, 20 bytes, the pattern repeats.
  const std::uint32_t expected[] = {0x01020304, 0x05010203, 0x04050102, 0x03040501, 0x02030405};
  for (int i = 0; i < BlowfishCipher::kSubkeyCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p[i], expected[i % 5]);
  }
}

TEST(BlowfishKey, EmptyKeyLeavesTheInitialSubkeys) {
  std::uint32_t p[BlowfishCipher::kSubkeyCount];
  std::memcpy(p, BlowfishCipher::kInitialPArray, sizeof p);
  // With length 0 there is no byte to read, so a null pointer has to be accepted.
  BlowfishCipher::MixKey(nullptr, 0, p);
  EXPECT_EQ(std::memcmp(p, BlowfishCipher::kInitialPArray, sizeof p), 0);

  // Which is what a key of zero bytes would give.
  const Bytes zeros(8, 0);
  BlowfishCipher::MixKey(zeros.data(), 8, p);
  EXPECT_EQ(std::memcmp(p, BlowfishCipher::kInitialPArray, sizeof p), 0);
}

TEST(BlowfishKey, KeyCountsUpTo72Bytes) {
  auto keyed = [](std::size_t n) {
    std::string key;
    // Stays within '!' to 'z', so no zero byte ends the C string early.
    for (std::size_t i = 0; i < n; ++i) key += static_cast<char>('!' + i % 90);
    auto cipher = std::make_unique<BlowfishCipher>();
    cipher->SetKey(key.c_str());
    return cipher;
  };
  auto same = [](const BlowfishCipher& a, const BlowfishCipher& b) {
    return std::memcmp(a.PArray(), b.PArray(), sizeof(std::uint32_t) * 18) == 0 &&
           std::memcmp(a.SBoxes(), b.SBoxes(), sizeof(std::uint32_t) * 1024) == 0;
  };
  // 18 subkeys of 4 bytes take 72 key bytes, so byte 73 has nowhere to go. With 71 bytes the last
  // position wraps to the first key byte instead, which changes the schedule.
  EXPECT_TRUE(same(*keyed(73), *keyed(72)));
  EXPECT_TRUE(same(*keyed(200), *keyed(72)));
  EXPECT_FALSE(same(*keyed(72), *keyed(71)));
  EXPECT_FALSE(same(*keyed(57), *keyed(56)));  // more than standard Blowfish takes
}

Bytes Plain(std::size_t n) {
  Bytes b(n);
  // The factor 37 is odd, so no value repeats within 256 bytes and a misplaced byte shows.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return b;
}

Bytes OneShot(const Bytes& in, const char* key) {
  BlowfishCipher cipher;
  cipher.SetKey(key);
  Bytes out(in.size());
  cipher.Decrypt(in.data(), out.data(), static_cast<std::int32_t>(in.size()));
  return out;
}

TEST(BlowfishCipher, KeystreamIsOutputFeedbackFromZero) {
  BlowfishCipher cipher;
  cipher.SetKey("key");
  // Deciphering zeros yields the bare keystream.
  Bytes stream(24, 0);
  cipher.Decrypt(stream.data(), stream.data(), 24);

  std::uint32_t l = 0;
  std::uint32_t r = 0;
  for (std::size_t block = 0; block < 3; ++block) {
    SCOPED_TRACE(block);
    // Each block is the function applied to the block before it, with no data mixed in.
    cipher.BlockFunction(l, r);
    EXPECT_EQ(Word(stream, block * 8), l);
    EXPECT_EQ(Word(stream, block * 8 + 4), r);
  }
}

TEST(BlowfishCipher, SplitDecryptionEqualsOneShot) {
  const Bytes plain = Plain(37);
  const Bytes whole = OneShot(plain, "split key");
  // Cuts fall before, on and after the 8-byte block edge. 5, 0, 13, 19 puts an empty call inside a
  // block, and 2, 2, 2, 31 makes four calls touch the first one.
  const std::vector<std::vector<std::int32_t>> splits = {
      {0, 37}, {1, 36}, {3, 34}, {7, 30}, {8, 29}, {9, 28}, {36, 1}, {5, 0, 13, 19}, {2, 2, 2, 31},
  };
  for (const auto& split : splits) {
    std::string name;
    for (std::int32_t n : split) name += std::to_string(n) + " ";
    SCOPED_TRACE(name);
    BlowfishCipher cipher;
    cipher.SetKey("split key");
    Bytes out = plain;  // in place, as the logon content is deciphered
    std::int32_t at = 0;
    for (std::int32_t n : split) {
      cipher.Decrypt(out.data() + at, out.data() + at, n);
      at += n;
    }
    EXPECT_EQ(ToHex(out), ToHex(whole));
  }
}

TEST(BlowfishCipher, SecondPassWithFreshObjectRestoresTheBytes) {
  const Bytes plain = Plain(50);
  const Bytes once = OneShot(plain, "Quartz lantern plume");
  EXPECT_NE(once, plain);
  // XOR with the same keystream cancels out, but only if both passes start at its first byte.
  EXPECT_EQ(OneShot(once, "Quartz lantern plume"), plain);
  EXPECT_NE(OneShot(once, "Quartz lantern plumf"), plain);
}

TEST(BlowfishCipher, StreamStateAcrossCalls) {
  const Bytes plain = Plain(20);
  const Bytes whole = OneShot(plain, "k");

  BlowfishCipher cipher;
  EXPECT_EQ(cipher.Direction(), 2);
  cipher.SetKey("k");
  Bytes none;
  cipher.Decrypt(none.data(), none.data(), 0);  // restarts the stream, changes nothing
  EXPECT_EQ(cipher.Direction(), 1);

  Bytes out(20);
  cipher.Decrypt(plain.data(), out.data(), 5);
  // Five bytes are used, so the next call must start with the three left over from the first
  // block.
  cipher.SetKey("k");  // keying again leaves the stream where it is
  cipher.Decrypt(plain.data() + 5, out.data() + 5, 15);
  EXPECT_EQ(ToHex(out), ToHex(whole));

  // Without this the stream would go on from byte 20 and the output would differ.
  cipher.ResetStream();
  Bytes again(20);
  cipher.Decrypt(plain.data(), again.data(), 20);
  EXPECT_EQ(ToHex(again), ToHex(whole));
  EXPECT_EQ(cipher.Direction(), 1);
}

}  // namespace
}  // namespace kest::protocol
