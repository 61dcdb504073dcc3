/*
 * Checks the Blowfish routines against fixed vectors: one-block ECB both ways for many keys, keys
 * of every length from 1 to 24 bytes, a digest of a whole key schedule, CBC block by block and
 * over whole buffers, chain resets, and a context copied as raw bytes. Every test first fills a
 * TBlowfishContext with BlowfishInit (key, key length and an optional IV). CBC calls move
 * context.chain forward and BlowfishResetChain sets it back to the IV. The tests check that buffer
 * calls leave the chain at the IV. FromHex turns the hex text of the vectors into bytes.
 */
#include "engine/lib/blowfish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/lib/md5.h"

namespace vorlek {
namespace {

// Reads two hex digits per byte, so "4EF9" gives {0x4E, 0xF9}. Base-16 stoi takes both upper and
// lower case, which the lowercase digest below relies on. The loop needs i + 1 < size, so a last
// lone digit adds no byte.
std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The output holds exactly one block, so it compares directly with a one-block cipher vector from
// FromHex.
std::vector<uint8_t> KeyedBlock(const TBlowfishContext& context, const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(kBlowfishBlockSize);
  BlowfishEncryptECB(context, plain.data(), out.data());
  return out;
}

// The published variable-key test set for 8-byte keys.
TEST(BlowfishTest, PublishedBlockVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4EF997456198DD78"},
      {"FFFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF", "51866FD5B85ECB8A"},
      {"3000000000000000", "1000000000000001", "7D856F9A613063F2"},
      {"1111111111111111", "1111111111111111", "2466DD878B963C9D"},
      {"0123456789ABCDEF", "1111111111111111", "61F9C3802281B096"},
      {"1111111111111111", "0123456789ABCDEF", "7D0CC630AFDA1EC7"},
      {"FEDCBA9876543210", "0123456789ABCDEF", "0ACEAB0FC6A0A28D"},
      {"7CA110454A1A6E57", "01A1D6D039776742", "59C68245EB05282B"},
      {"0131D9619DC1376E", "5CD54CA83DEF57DA", "B1B8CC0B250F09A0"},
      {"07A1133E4A0B2686", "0248D43806F67172", "1730E5778BEA1DA4"},
      {"3849674C2602319E", "51454B582DDF440A", "A25E7856CF2651EB"},
      {"04B915BA43FEB5B6", "42FD443059577FA2", "353882B109CE8F1A"},
      {"0113B970FD34F2CE", "059B5E0851CF143A", "48F4D0884C379918"},
      {"0170F175468FB5E6", "0756D8E0774761D2", "432193B78951FC98"},
      {"43297FAD38E373FE", "762514B829BF486A", "13F04154D69D1AE5"},
      {"07A7137045DA2A16", "3BDD119049372802", "2EEDDA93FFD39C79"},
      {"04689104C2FD3B2F", "26955F6835AF609A", "D887E0393C2DA6E3"},
      {"37D06BB516CB7546", "164D5E404F275232", "5F99D04F5B163969"},
      {"1F08260D1AC2465E", "6B056E18759F5CCA", "4A057A3B24D3977B"},
      {"584023641ABA6176", "004BD6EF09176062", "452031C1E4FADA8E"},
      {"025816164629B007", "480D39006EE762F2", "7555AE39F59B87BD"},
      {"49793EBC79B3258F", "437540C8698F3CFA", "53C55F9CB49FC019"},
      {"4FB05E1515AB73A7", "072D43A077075292", "7A8E7BFA937E89A3"},
      {"49E95D6D4CA229BF", "02FE55778117F12A", "CF9C5D7A4986ADB5"},
      {"018310DC409B26D6", "1D9D5C5018F728C2", "D1ABB290658BC778"},
      {"1C587F1C13924FEF", "305532286D6F295A", "55CB3774D13EF201"},
      {"0101010101010101", "0123456789ABCDEF", "FA34EC4847B268B2"},
      {"1F1F1F1F0E0E0E0E", "0123456789ABCDEF", "A790795108EA3CAE"},
      {"E0FEE0FEF1FEF1FE", "0123456789ABCDEF", "C39E072D9FAC631D"},
      {"0000000000000000", "FFFFFFFFFFFFFFFF", "014933E0CDAFF6E4"},
      {"FFFFFFFFFFFFFFFF", "0000000000000000", "F21E9A77B71C49BC"},
      {"0123456789ABCDEF", "0000000000000000", "245946885754369A"},
      {"FEDCBA9876543210", "FFFFFFFFFFFFFFFF", "6B5C5A9C5D9E0A5A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key + " plain " + c.plain);
    const std::vector<uint8_t> key = FromHex(c.key);
    const std::vector<uint8_t> plain = FromHex(c.plain);
    // A fresh context for each case, so no key schedule or chain carries over from the case
    // before.
    TBlowfishContext context;
    BlowfishInit(context, key.data(), key.size());
    EXPECT_EQ(KeyedBlock(context, plain), FromHex(c.cipher));

    // Deciphers in place (the same pointer for input and output), which shows ECB works with
    // aliased buffers and undoes the encipher.
    std::vector<uint8_t> block = FromHex(c.cipher);
    BlowfishDecryptECB(context, block.data(), block.data());
    EXPECT_EQ(block, plain);
  }
}

// Keys of 1 to 24 bytes, each a prefix of one key, exercise the cyclic use of
// the key bytes in the key schedule.
TEST(BlowfishTest, PublishedKeyLengthVectors) {
  const std::vector<uint8_t> key = FromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F0011223344556677");
  const std::vector<uint8_t> plain = FromHex("FEDCBA9876543210");
  const char* ciphers[] = {
      "F9AD597C49DB005E", "E91D21C1D961A6D6", "E9C2B70A1BC65CF3", "BE1E639408640F05",
      "B39E44481BDB1E6E", "9457AA83B1928C0D", "8BB77032F960629D", "E87A244E2CC85E82",
      "15750E7A4F4EC577", "122BA70B3AB64AE0", "3A833C9AFFC537F6", "9409DA87A90F6BF2",
      "884F80625060B8B4", "1F85031C19E11968", "79D9373A714CA34F", "93142887EE3BE15C",
      "03429E838CE2D14B", "A4299E27469FF67B", "AFD5AED1C1BC96A8", "10851C0E3858DA9F",
      "E6F51ED79B9DB21F", "64A6E14AFD36B46F", "80C7D7D45A5479AD", "05044B62FA52D080",
  };
  // Length n uses only the first n key bytes and expects ciphers[n - 1]; length 3, for example,
  // keys with three bytes and checks ciphers[2].
  for (size_t length = 1; length <= key.size(); ++length) {
    SCOPED_TRACE("key length " + std::to_string(length));
    TBlowfishContext context;
    BlowfishInit(context, key.data(), length);
    EXPECT_EQ(KeyedBlock(context, plain), FromHex(ciphers[length - 1]));
  }
}

// The whole schedule (P-array, then the S-boxes, each word big-endian) of a
// 16-byte key, digested; the reference digest was taken from OpenSSL's
// BF_set_key for the same key.
TEST(BlowfishTest, SixteenByteKeyScheduleMatchesReference) {
  const std::vector<uint8_t> key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  TBlowfishContext context;
  BlowfishInit(context, key.data(), key.size());
  std::vector<uint8_t> image;
  // Shifts 24, 16, 8, 0 write each word most significant byte first: 0x01020304 appends 01 02 03
  // 04. Any other order gives a different digest.
  auto append = [&image](uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) image.push_back(static_cast<uint8_t>(word >> shift));
  };
  for (uint32_t word : context.p_array) append(word);
  for (const auto& box : context.s_boxes) {
    for (uint32_t word : box) append(word);
  }
  const std::vector<uint8_t> expected = FromHex("a5a7679b2b0821d97213e1941d8fcde2");
  const TMD5Digest digest = MD5DigestBuffer(image.data(), image.size());
  // The four-iterator std::equal also compares lengths, so a digest of another size fails too.
  EXPECT_TRUE(std::equal(digest.begin(), digest.end(), expected.begin(), expected.end()));
}

struct CbcFixture {
  std::vector<uint8_t> key = FromHex("0123456789ABCDEFF0E1D2C3B4A59687");
  std::vector<uint8_t> iv = FromHex("FEDCBA9876543210");
  // "7654321 Now is the time for " with its terminator, padded with zeros.
  std::vector<uint8_t> plain = [] {
    std::vector<uint8_t> text(32, 0);
    std::memcpy(text.data(), "7654321 Now is the time for ", 28);
    return text;
  }();
  // 64 hex digits, so 32 bytes, the same length as plain.
  std::vector<uint8_t> cipher =
      FromHex("6B77B4D63006DEE605B156E27403979358DEB9E7154616D959F1652BD5FF92CC");
};

TEST(BlowfishTest, PublishedCbcVectorBlockByBlockAndAsBuffer) {
  const CbcFixture f;
  TBlowfishContext context;
  BlowfishInit(context, f.key.data(), f.key.size(), f.iv.data());

  std::vector<uint8_t> out(f.plain.size());
  // One block per call. Each call leaves its output in context.chain for the next one, so these
  // calls must give the same bytes as one buffer call.
  for (size_t offset = 0; offset < f.plain.size(); offset += kBlowfishBlockSize) {
    BlowfishEncryptCBC(context, f.plain.data() + offset, out.data() + offset);
  }
  EXPECT_EQ(out, f.cipher);

  // The block loop left the chain at its last cipher block; the reset puts it back at the IV,
  // where the block loop began.
  BlowfishResetChain(context);
  std::vector<uint8_t> buffer = f.plain;
  BlowfishEncryptBuffer(context, buffer.data(), buffer.size());
  EXPECT_EQ(buffer, f.cipher);
  // No reset is needed between the two buffer calls, because the buffer test below checks that
  // buffer calls leave the chain at the IV.
  BlowfishDecryptBuffer(context, buffer.data(), buffer.size());
  EXPECT_EQ(buffer, f.plain);
}

TEST(BlowfishTest, ChainingAndReset) {
  const CbcFixture f;
  TBlowfishContext context;
  BlowfishInit(context, f.key.data(), f.key.size(), f.iv.data());
  const uint8_t block[kBlowfishBlockSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t first[kBlowfishBlockSize];
  uint8_t second[kBlowfishBlockSize];
  uint8_t again[kBlowfishBlockSize];
  BlowfishEncryptCBC(context, block, first);
  // The second call mixes in the first call's cipher block through the chain, so the same input
  // must give different output.
  BlowfishEncryptCBC(context, block, second);
  EXPECT_NE(0, std::memcmp(first, second, kBlowfishBlockSize));
  BlowfishResetChain(context);
  BlowfishEncryptCBC(context, block, again);
  EXPECT_EQ(0, std::memcmp(first, again, kBlowfishBlockSize));

  // Deciphering in place, from a fresh chain, gives both blocks back.
  BlowfishResetChain(context);
  // In place, so the cipher block the next step needs must be kept before it is overwritten. The
  // blocks go back in the order they were made: second is then deciphered against first's cipher.
  BlowfishDecryptCBC(context, first, first);
  BlowfishDecryptCBC(context, second, second);
  EXPECT_EQ(0, std::memcmp(first, block, kBlowfishBlockSize));
  EXPECT_EQ(0, std::memcmp(second, block, kBlowfishBlockSize));
}

TEST(BlowfishTest, WithoutIvTheFirstBlockIsThePlainCipher) {
  const CbcFixture f;
  TBlowfishContext context;
  BlowfishInit(context, f.key.data(), f.key.size());
  // Without an IV argument the IV is all zero bytes and the chain starts equal to it.
  EXPECT_EQ(context.iv, (std::array<uint8_t, kBlowfishBlockSize>{}));
  EXPECT_EQ(context.chain, context.iv);
  const std::vector<uint8_t> plain(f.plain.begin(), f.plain.begin() + kBlowfishBlockSize);
  const std::vector<uint8_t> expected = KeyedBlock(context, plain);
  std::vector<uint8_t> buffer = f.plain;
  BlowfishEncryptBuffer(context, buffer.data(), buffer.size());
  // With a zero IV the first CBC block equals a plain ECB block. Only that first block is
  // compared.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
}

// The buffer operations the engine enciphers pages, records and frames with:
// whole blocks only, every buffer from a fresh chain.
TEST(BlowfishTest, BufferEncryptionLeavesTheTailPlainAndRoundTrips) {
  const TMD5Digest key = MD5DigestString("table password");
  TBlowfishContext context;
  BlowfishInit(context, key.data(), key.size());
  // With 8-byte blocks, lengths 0 to 41 cover an empty buffer, short buffers, exact multiples and
  // partial tails. Length 13, for example, gives whole = 8 and a 5-byte tail.
  for (size_t length = 0; length <= 41; ++length) {
    SCOPED_TRACE("length " + std::to_string(length));
    std::vector<uint8_t> plain(length);
    // i * 13 + 5 taken mod 256 gives varied bytes, so a block left unchanged would show.
    for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 13 + 5);
    const size_t whole = length - length % kBlowfishBlockSize;

    std::vector<uint8_t> first = plain;
    std::vector<uint8_t> second = plain;
    BlowfishEncryptBuffer(context, first.data(), first.size());
    EXPECT_EQ(context.chain, context.iv);
    BlowfishEncryptBuffer(context, second.data(), second.size());
    EXPECT_EQ(first, second);  // the chain restarts for every buffer
    // Every whole block must change, so no block is skipped. The tail after whole must stay as it
    // was.
    for (size_t block = 0; block < whole; block += kBlowfishBlockSize) {
      EXPECT_NE(0, std::memcmp(first.data() + block, plain.data() + block, kBlowfishBlockSize))
          << "block at " << block;
    }
    EXPECT_TRUE(std::equal(first.begin() + whole, first.end(), plain.begin() + whole));

    // Deciphering must give plain back and leave the chain at the IV again.
    BlowfishDecryptBuffer(context, first.data(), first.size());
    EXPECT_EQ(first, plain);
    EXPECT_EQ(context.chain, context.iv);
  }
}

// A context is plain bytes: a copy deciphers what the original enciphered.
TEST(BlowfishTest, CopiedContextWorksOnItsOwn) {
  const TMD5Digest key = MD5DigestString("server password");
  auto original = std::make_unique<TBlowfishContext>();
  BlowfishInit(*original, key.data(), key.size());
  // The context is copied through a byte vector of kBlowfishContextSize bytes into a separate
  // allocation.
  std::vector<uint8_t> bytes(kBlowfishContextSize);
  std::memcpy(bytes.data(), original.get(), kBlowfishContextSize);
  auto copy = std::make_unique<TBlowfishContext>();
  std::memcpy(copy.get(), bytes.data(), kBlowfishContextSize);

  // 20 bytes: two whole blocks and a 4-byte tail that stays plain.
  std::vector<uint8_t> frame(20, 0x5A);
  const std::vector<uint8_t> plain = frame;
  BlowfishEncryptBuffer(*original, frame.data(), frame.size());
  // The original is freed before deciphering, so the copy can work only from its own bytes.
  original.reset();
  BlowfishDecryptBuffer(*copy, frame.data(), frame.size());
  EXPECT_EQ(frame, plain);
}

}  // namespace
}  // namespace vorlek
