#include "engine/lib/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vorlek {
namespace {

std::string ToHex(const TMD5Digest& digest) {
  std::string text;
  char pair[3];
  for (uint8_t byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

TEST(MD5Test, PublishedDigests) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(1'000'000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
      // The default signature that remote frames may carry.
      {"GRCSVP_UQX", "4954a12c11fd19f24dba968e48e573cb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(ToHex(MD5DigestString(c.text)), c.digest);
    TMD5Digest from_buffer;
    MD5DigestBuffer(c.text.data(), c.text.size(), from_buffer);
    EXPECT_EQ(ToHex(from_buffer), c.digest);
  }
}

TEST(MD5Test, TextIsDigestedWithItsEmbeddedZeros) {
  const std::string with_zero("ab\0c", 4);
  EXPECT_FALSE(MD5DigestsEqual(MD5DigestString(with_zero), MD5DigestString("ab")));
  EXPECT_TRUE(MD5DigestsEqual(MD5DigestString(with_zero), MD5DigestBuffer(with_zero.data(), 4)));
}

// Splitting a message into pieces of any size must not change its digest:
// this walks every block boundary and every padding length.
TEST(MD5Test, PiecewiseUpdatesMatchOneRun) {
  std::string message(300, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 37 + 11);
  for (size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 128u, 300u}) {
    const TMD5Digest whole = MD5DigestBuffer(message.data(), length);
    for (size_t first = 0; first <= length; ++first) {
      for (size_t second : {size_t{0}, size_t{1}, size_t{64}, length - first}) {
        if (first + second > length) continue;
        TMD5Context context;
        MD5Init(context);
        MD5Update(context, message.data(), first);
        MD5Update(context, message.data() + first, second);
        MD5Update(context, message.data() + first + second, length - first - second);
        TMD5Digest digest;
        MD5Final(context, digest);
        ASSERT_TRUE(MD5DigestsEqual(digest, whole)) << "length " << length << " split " << first
                                                    << "+" << second;
      }
    }
  }
}

// The one-pass digest of a buffer builds its own padding: it must agree with
// the running context at every tail length, over one, two and three blocks.
TEST(MD5Test, OnePassDigestMatchesTheContextAtEveryLength) {
  std::string message(3 * kMD5BlockSize + 1, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 131 + 7);
  for (size_t length = 0; length <= message.size(); ++length) {
    TMD5Context context;
    MD5Init(context);
    MD5Update(context, message.data(), length);
    TMD5Digest expected;
    MD5Final(context, expected);
    ASSERT_EQ(ToHex(MD5DigestBuffer(message.data(), length)), ToHex(expected)) << "length " << length;
  }
}

TEST(MD5Test, FinalStepWipesTheContext) {
  TMD5Context context;
  MD5Init(context);
  MD5Update(context, "secret password", 15);
  TMD5Digest digest;
  MD5Final(context, digest);
  const TMD5Context zero{};
  EXPECT_EQ(context.state, zero.state);
  EXPECT_EQ(context.count, zero.count);
  EXPECT_EQ(context.buffer, zero.buffer);
  EXPECT_EQ(digest, MD5DigestString("secret password"));
}

// Messages digested together give each the digest it has alone: every
// padding length around the block ends, a group that is full, one that is
// not, and several groups, with messages that overlap (stride below length).
TEST(MD5Test, DigestEachMatchesOneByOne) {
  std::string bytes(4096, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t length : {0u, 1u, 26u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    for (size_t count : {1u, 7u, 8u, 9u, 17u}) {
      for (size_t stride : {length + 3, length / 2 + 1}) {
        std::vector<TMD5Digest> each(count);
        MD5DigestEach(data, stride, length, count, each.data());
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(ToHex(each[i]), ToHex(MD5DigestBuffer(data + i * stride, length)))
              << "length " << length << " count " << count << " stride " << stride << " message " << i;
      }
    }
  }
}

TEST(MD5Test, DigestsEqualComparesAllSixteenBytes) {
  TMD5Digest a = MD5DigestString("abc");
  TMD5Digest b = a;
  EXPECT_TRUE(MD5DigestsEqual(a, b));
  for (size_t i = 0; i < kMD5DigestSize; ++i) {
    b = a;
    b[i] ^= 1;
    EXPECT_FALSE(MD5DigestsEqual(a, b)) << "byte " << i;
  }
}

}  // namespace
}  // namespace vorlek
