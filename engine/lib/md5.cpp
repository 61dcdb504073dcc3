#include "engine/lib/md5.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <bit>
#include <cstring>

namespace vorlek {
namespace {

// The per-step shift amounts of the four rounds.
constexpr uint32_t kS11 = 7, kS12 = 12, kS13 = 17, kS14 = 22;
constexpr uint32_t kS21 = 5, kS22 = 9, kS23 = 14, kS24 = 20;
constexpr uint32_t kS31 = 4, kS32 = 11, kS33 = 16, kS34 = 23;
constexpr uint32_t kS41 = 6, kS42 = 10, kS43 = 15, kS44 = 21;

// Bytes 56..63 of the last block hold the message length in bits.
constexpr size_t kLengthOffset = 56;

// The round functions in forms equal to the published ones bit for bit, but
// arranged so that b, the word the previous step has just produced, enters
// as late as possible: the operations on c and d (older words) overlap with
// that step instead of waiting for it. A step's chain of dependent
// operations is what bounds the digest's speed.
//   F: (b & c) | (~b & d)  ==  d ^ (b & (c ^ d))
//   G: (b & d) | (c & ~d)  ==  (c & ~d) + (b & d)   (the two never share a bit)
//   H: b ^ c ^ d           ==  b ^ (c ^ d)
//   I: c ^ (b | ~d)
// The block function and its parts are inlined into every caller, so that
// each build of a caller for an instruction set runs them on that set.
#define MD5_INLINE __attribute__((always_inline)) inline

// One step of round kRound, for one message (uint32_t) or for a vector of
// lanes, one message each: words are added and rotated lane by lane, so each
// lane's result is the single message's bit for bit. Vectors pass by
// reference only: passed or returned by value they would take an argument
// convention that depends on the instruction set built for.
template <int kRound, typename TWord>
MD5_INLINE void Step(TWord& a, const TWord& b, const TWord& c, const TWord& d, const TWord& x, uint32_t s, uint32_t t) {
  TWord f;
  if constexpr (kRound == 0)
    f = d ^ (b & (c ^ d));
  else if constexpr (kRound == 1)
    f = (c & ~d) + (b & d);
  else if constexpr (kRound == 2)
    f = b ^ (c ^ d);
  else
    f = c ^ (b | ~d);
  // a, x and t are known before b: their sum is ready when f is.
  const TWord sum = f + (a + x + t);
  a = b + ((sum << s) | (sum >> (32 - s)));
}

// The message word order and the shifts of each step, by round.
constexpr uint8_t kWordOrder[4][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                       {1, 6, 11, 0, 5, 10, 15, 4, 9, 14, 3, 8, 13, 2, 7, 12},
                                       {5, 8, 11, 14, 1, 4, 7, 10, 13, 0, 3, 6, 9, 12, 15, 2},
                                       {0, 7, 14, 5, 12, 3, 10, 1, 8, 15, 6, 13, 4, 11, 2, 9}};
constexpr uint32_t kShifts[4][4] = {{kS11, kS12, kS13, kS14}, {kS21, kS22, kS23, kS24},
                                    {kS31, kS32, kS33, kS34}, {kS41, kS42, kS43, kS44}};
// The additive constants, step by step (floor(abs(sin(i + 1)) * 2^32)).
constexpr uint32_t kSines[64] = {
    0xD76AA478, 0xE8C7B756, 0x242070DB, 0xC1BDCEEE, 0xF57C0FAF, 0x4787C62A, 0xA8304613, 0xFD469501,
    0x698098D8, 0x8B44F7AF, 0xFFFF5BB1, 0x895CD7BE, 0x6B901122, 0xFD987193, 0xA679438E, 0x49B40821,
    0xF61E2562, 0xC040B340, 0x265E5A51, 0xE9B6C7AA, 0xD62F105D, 0x02441453, 0xD8A1E681, 0xE7D3FBC8,
    0x21E1CDE6, 0xC33707D6, 0xF4D50D87, 0x455A14ED, 0xA9E3E905, 0xFCEFA3F8, 0x676F02D9, 0x8D2A4C8A,
    0xFFFA3942, 0x8771F681, 0x6D9D6122, 0xFDE5380C, 0xA4BEEA44, 0x4BDECFA9, 0xF6BB4B60, 0xBEBFBC70,
    0x289B7EC6, 0xEAA127FA, 0xD4EF3085, 0x04881D05, 0xD9D4D039, 0xE6DB99E5, 0x1FA27CF8, 0xC4AC5665,
    0xF4292244, 0x432AFF97, 0xAB9423A7, 0xFC93A039, 0x655B59C3, 0x8F0CCC92, 0xFFEFF47D, 0x85845DD1,
    0x6FA87E4F, 0xFE2CE6E0, 0xA3014314, 0x4E0811A1, 0xF7537E82, 0xBD3AF235, 0x2AD7D2BB, 0xEB86D391};

// The sixteen steps of one round over the block's words x.
template <int kRound, typename TWord>
MD5_INLINE void RoundSteps(TWord& a, TWord& b, TWord& c, TWord& d, const TWord* x) {
  // Unrolled whole, so that every constant and word index is known where
  // it is used: a loop left in place cost a single digest about 15 %.
#pragma GCC unroll 4
  for (int i = 0; i < 16; i += 4) {
    const uint32_t* t = kSines + kRound * 16 + i;
    const uint8_t* w = kWordOrder[kRound] + i;
    Step<kRound>(a, b, c, d, x[w[0]], kShifts[kRound][0], t[0]);
    Step<kRound>(d, a, b, c, x[w[1]], kShifts[kRound][1], t[1]);
    Step<kRound>(c, d, a, b, x[w[2]], kShifts[kRound][2], t[2]);
    Step<kRound>(b, c, d, a, x[w[3]], kShifts[kRound][3], t[3]);
  }
}

// The four rounds over a block's words x, added into state.
template <typename TWord>
MD5_INLINE void Rounds(TWord (&state)[4], const TWord* x) {
  TWord a = state[0], b = state[1], c = state[2], d = state[3];
  RoundSteps<0>(a, b, c, d, x);
  RoundSteps<1>(a, b, c, d, x);
  RoundSteps<2>(a, b, c, d, x);
  RoundSteps<3>(a, b, c, d, x);
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

uint32_t ReadLittleEndian32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void WriteLittleEndian32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

void Transform(std::array<uint32_t, 4>& state, const uint8_t* block) {
  uint32_t x[16];
  for (size_t i = 0; i < 16; ++i) x[i] = ReadLittleEndian32(block + 4 * i);
  uint32_t words[4] = {state[0], state[1], state[2], state[3]};
  Rounds(words, x);
  for (size_t i = 0; i < 4; ++i) state[i] = words[i];
}

// The same block function over kLanes messages at once, one message per lane
// of each vector: a single digest is bound by the chain of dependent
// operations of its steps, while independent lanes fill the processor's
// width.
constexpr size_t kLanes = 8;
using TLanes = uint32_t __attribute__((vector_size(kLanes * sizeof(uint32_t))));

// Eight rows of eight words turned into eight columns: rows[l][w] becomes
// rows[w][l]. Three passes of shuffles pair the words, then the pairs, then
// the halves, where gathering each word into its lane took a load and an
// insert per word.
MD5_INLINE void TransposeLanes(TLanes (&rows)[kLanes]) {
  static_assert(kLanes == 8);
  TLanes pairs[kLanes];
  for (size_t k = 0; k < kLanes; k += 2) {
    pairs[k] = __builtin_shufflevector(rows[k], rows[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    pairs[k + 1] = __builtin_shufflevector(rows[k], rows[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  TLanes quads[kLanes];
  for (size_t k = 0; k < kLanes; k += 4) {
    for (size_t j = 0; j < 2; ++j) {
      quads[k + j] = __builtin_shufflevector(pairs[k + j], pairs[k + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      quads[k + j + 2] = __builtin_shufflevector(pairs[k + j], pairs[k + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  }
  // quads[0..3] hold words 0/4, 2/6, 1/5 and 3/7 of lanes 0..3, quads[4..7]
  // the same of lanes 4..7.
  constexpr size_t kLowWord[4] = {0, 2, 1, 3};
  for (size_t j = 0; j < 4; ++j) {
    rows[kLowWord[j]] = __builtin_shufflevector(quads[j], quads[j + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    rows[kLowWord[j] + 4] = __builtin_shufflevector(quads[j], quads[j + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// One block of each lane's message: blocks[lane] points at its 64 bytes.
MD5_INLINE void TransformLanes(TLanes (&state)[4], const uint8_t* const (&blocks)[kLanes]) {
  TLanes x[16];
  if constexpr (std::endian::native == std::endian::little && kLanes == 8) {
    // A block's words are little-endian as they lie: each half block is
    // one row of eight words per lane, transposed into eight words of lanes.
    for (size_t half = 0; half < 2; ++half) {
      TLanes rows[kLanes];
      for (size_t lane = 0; lane < kLanes; ++lane) std::memcpy(&rows[lane], blocks[lane] + half * 32, sizeof(TLanes));
      TransposeLanes(rows);
      for (size_t i = 0; i < kLanes; ++i) x[half * kLanes + i] = rows[i];
    }
  } else {
    for (size_t i = 0; i < 16; ++i)
      for (size_t lane = 0; lane < kLanes; ++lane) x[i][lane] = ReadLittleEndian32(blocks[lane] + 4 * i);
  }
  Rounds(state, x);
}

uint64_t BitCount(const TMD5Context& context) {
  return uint64_t{context.count[1]} << 32 | context.count[0];
}

}  // namespace

void MD5Init(TMD5Context& context) {
  context.state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  context.count = {0, 0};
  context.buffer.fill(0);
}

void MD5Update(TMD5Context& context, const void* data, size_t length) {
  const auto* input = static_cast<const uint8_t*>(data);
  const uint64_t old_bits = BitCount(context);
  size_t buffered = static_cast<size_t>((old_bits >> 3) % kMD5BlockSize);
  // The count is the message length modulo 2^64 bits, as the algorithm defines it.
  const uint64_t new_bits = old_bits + (static_cast<uint64_t>(length) << 3);
  context.count[0] = static_cast<uint32_t>(new_bits);
  context.count[1] = static_cast<uint32_t>(new_bits >> 32);

  if (buffered > 0) {
    const size_t room = kMD5BlockSize - buffered;
    if (length < room) {
      if (length > 0) std::memcpy(context.buffer.data() + buffered, input, length);
      return;
    }
    std::memcpy(context.buffer.data() + buffered, input, room);
    Transform(context.state, context.buffer.data());
    input += room;
    length -= room;
    buffered = 0;
  }
  for (; length >= kMD5BlockSize; input += kMD5BlockSize, length -= kMD5BlockSize) {
    Transform(context.state, input);
  }
  if (length > 0) std::memcpy(context.buffer.data(), input, length);
}

void MD5Final(TMD5Context& context, TMD5Digest& digest) {
  // Padding: one 1 bit, zeros up to 56 bytes modulo 64, then the bit length.
  uint8_t length_bytes[8];
  const uint64_t bits = BitCount(context);
  WriteLittleEndian32(length_bytes, context.count[0]);
  WriteLittleEndian32(length_bytes + 4, context.count[1]);

  static constexpr uint8_t kPadding[kMD5BlockSize] = {0x80};
  const size_t buffered = static_cast<size_t>((bits >> 3) % kMD5BlockSize);
  const size_t pad_length =
      buffered < kLengthOffset ? kLengthOffset - buffered : kMD5BlockSize + kLengthOffset - buffered;
  MD5Update(context, kPadding, pad_length);
  MD5Update(context, length_bytes, sizeof length_bytes);

  for (size_t i = 0; i < 4; ++i) WriteLittleEndian32(digest.data() + 4 * i, context.state[i]);
  // A plain assignment to a context about to die may be dropped by the optimiser.
  explicit_bzero(&context, sizeof context);
}

void MD5DigestString(std::string_view text, TMD5Digest& digest) {
  MD5DigestBuffer(text.data(), text.size(), digest);
}

TMD5Digest MD5DigestString(std::string_view text) {
  TMD5Digest digest;
  MD5DigestString(text, digest);
  return digest;
}

// In one pass, without a running context: whole blocks straight from the
// buffer, the tail and its padding in one or two blocks of its own. A record
// digest (a few dozen bytes, on every edit) spends most of its time here
// outside the block function otherwise.
void MD5DigestBuffer(const void* buffer, size_t length, TMD5Digest& digest) {
  std::array<uint32_t, 4> state = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
  const auto* input = static_cast<const uint8_t*>(buffer);
  const size_t whole = length - length % kMD5BlockSize;
  for (size_t at = 0; at < whole; at += kMD5BlockSize) Transform(state, input + at);
  const size_t tail = length - whole;
  uint8_t last[2 * kMD5BlockSize] = {};
  if (tail > 0) std::memcpy(last, input + whole, tail);
  last[tail] = 0x80;
  const size_t last_size = tail < kLengthOffset ? kMD5BlockSize : 2 * kMD5BlockSize;
  // The length in bits modulo 2^64, little-endian.
  const uint64_t bits = static_cast<uint64_t>(length) << 3;
  WriteLittleEndian32(last + last_size - 8, static_cast<uint32_t>(bits));
  WriteLittleEndian32(last + last_size - 4, static_cast<uint32_t>(bits >> 32));
  Transform(state, last);
  if (last_size > kMD5BlockSize) Transform(state, last + kMD5BlockSize);
  for (size_t i = 0; i < 4; ++i) WriteLittleEndian32(digest.data() + 4 * i, state[i]);
  // As MD5Final: no trace of the message (a password, say) stays behind.
  explicit_bzero(last, sizeof last);
}

TMD5Digest MD5DigestBuffer(const void* buffer, size_t length) {
  TMD5Digest digest;
  MD5DigestBuffer(buffer, length, digest);
  return digest;
}

namespace {

// MD5DigestEach's work, built once per instruction set below.
MD5_INLINE void DigestEachInLanes(const uint8_t* first, size_t stride, size_t length, size_t count,
                                  TMD5Digest* digests) {
  const size_t whole = length - length % kMD5BlockSize;
  const size_t tail = length - whole;
  const size_t last_size = tail < kLengthOffset ? kMD5BlockSize : 2 * kMD5BlockSize;
  const size_t blocks = whole / kMD5BlockSize + last_size / kMD5BlockSize;
  const uint64_t bits = static_cast<uint64_t>(length) << 3;
  // Each lane's padded tail, laid out as MD5DigestBuffer lays out its own.
  // The padding is the same for every message of one length: only the
  // message's own tail bytes change from group to group.
  uint8_t last[kLanes][2 * kMD5BlockSize] = {};
  for (size_t lane = 0; lane < kLanes; ++lane) {
    last[lane][tail] = 0x80;
    WriteLittleEndian32(last[lane] + last_size - 8, static_cast<uint32_t>(bits));
    WriteLittleEndian32(last[lane] + last_size - 4, static_cast<uint32_t>(bits >> 32));
  }
  for (size_t group = 0; group < count; group += kLanes) {
    const size_t used = std::min(kLanes, count - group);
    // Lanes past the last message repeat it; their digests are not kept.
    const uint8_t* message[kLanes];
    for (size_t lane = 0; lane < kLanes; ++lane) {
      message[lane] = first + (group + std::min(lane, used - 1)) * stride;
      if (tail > 0) std::memcpy(last[lane], message[lane] + whole, tail);
    }
    TLanes state[4];
    const uint32_t initial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};
    for (size_t i = 0; i < 4; ++i)
      for (size_t lane = 0; lane < kLanes; ++lane) state[i][lane] = initial[i];
    for (size_t block = 0; block < blocks; ++block) {
      const uint8_t* pointers[kLanes];
      const size_t at = block * kMD5BlockSize;
      for (size_t lane = 0; lane < kLanes; ++lane)
        pointers[lane] = at < whole ? message[lane] + at : last[lane] + (at - whole);
      TransformLanes(state, pointers);
    }
    for (size_t lane = 0; lane < used; ++lane)
      for (size_t i = 0; i < 4; ++i) WriteLittleEndian32(digests[group + lane].data() + 4 * i, state[i][lane]);
  }
  explicit_bzero(last, sizeof last);
}

// The lanes fill one 256-bit vector: where the processor has such vectors
// the steps run on them, instead of on two 128-bit halves each.
__attribute__((target("avx2"))) void DigestEachOnWideVectors(const uint8_t* first, size_t stride, size_t length,
                                                              size_t count, TMD5Digest* digests) {
  DigestEachInLanes(first, stride, length, count, digests);
}

// The same 256-bit lanes where the processor has the 512-bit extensions'
// instructions for them: a step's rotate is then one instruction instead of
// two shifts and an or, and its boolean function one three-way instruction.
__attribute__((target("avx2,avx512f,avx512vl"))) void DigestEachWithRotates(const uint8_t* first, size_t stride,
                                                                              size_t length, size_t count,
                                                                              TMD5Digest* digests) {
  DigestEachInLanes(first, stride, length, count, digests);
}

void DigestEachOnNarrowVectors(const uint8_t* first, size_t stride, size_t length, size_t count,
                               TMD5Digest* digests) {
  DigestEachInLanes(first, stride, length, count, digests);
}

}  // namespace

void MD5DigestEach(const uint8_t* first, size_t stride, size_t length, size_t count, TMD5Digest* digests) {
  // A lone message goes alone: the lanes would digest it eight times over.
  if (count == 1) return MD5DigestBuffer(first, length, digests[0]);
  static const auto digest_each = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")
                                      ? DigestEachWithRotates
                                  : __builtin_cpu_supports("avx2") ? DigestEachOnWideVectors
                                                                   : DigestEachOnNarrowVectors;
  digest_each(first, stride, length, count, digests);
}

bool MD5DigestsEqual(const TMD5Digest& a, const TMD5Digest& b) { return a == b; }

}  // namespace vorlek
