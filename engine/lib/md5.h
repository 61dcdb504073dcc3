#pragma once
// The engine's message digest (MD5). It signs file headers, hashes records for
// change detection, stores passwords and keys the cipher, so its output must
// match the published algorithm byte for byte.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlek {

inline constexpr size_t kMD5DigestSize = 16;
inline constexpr size_t kMD5BlockSize = 64;

// A digest in the algorithm's own byte order (state words little-endian).
using TMD5Digest = std::array<uint8_t, kMD5DigestSize>;

// The running state of one digest: the four state words, the count of message
// bits as a 64-bit number kept in two words (low word first) and the bytes of
// the block not yet complete.
struct TMD5Context {
  std::array<uint32_t, 4> state{};
  std::array<uint32_t, 2> count{};
  std::array<uint8_t, kMD5BlockSize> buffer{};
};

void MD5Init(TMD5Context& context);
void MD5Update(TMD5Context& context, const void* data, size_t length);
// Pads the message, writes the digest and zero-fills the context, so no trace
// of the message (a password, say) stays behind in it.
void MD5Final(TMD5Context& context, TMD5Digest& digest);

// The digest of the text's bytes, exactly as many as the text holds.
void MD5DigestString(std::string_view text, TMD5Digest& digest);
TMD5Digest MD5DigestString(std::string_view text);

void MD5DigestBuffer(const void* buffer, size_t length, TMD5Digest& digest);
TMD5Digest MD5DigestBuffer(const void* buffer, size_t length);

// The digests of count messages of length bytes each, message i at
// first + i * stride, into digests[0..count-1]: each as MD5DigestBuffer gives
// it, several taken at once (the record hashes of a batch of new rows).
void MD5DigestEach(const uint8_t* first, size_t stride, size_t length, size_t count, TMD5Digest* digests);

bool MD5DigestsEqual(const TMD5Digest& a, const TMD5Digest& b);

}  // namespace vorlek
