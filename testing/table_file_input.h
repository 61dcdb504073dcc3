#pragma once
// The file image a fuzz input over a table file stands for. First byte:
//   bit 0 clear: patches over a sound image (with bit 2 the encrypted one):
//                every 3 bytes are a 16-bit offset and a byte value; with
//                bit 1 the file is then cut at the last patched offset. This
//                keeps most of a file sound and reaches the deep checks
//                quickly.
//   bit 0 set:   the rest of the input is the whole file; its version and
//                signature are made current so that the open reaches the
//                file's own checks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/table_file_header.h"

namespace vorlek::testing {

// BuildSoundImage(encrypted) makes the sound file to patch, once for each
// kind; encrypted tells which one was patched (false for a whole-file input).
template <std::vector<uint8_t> (*BuildSoundImage)(bool encrypted)>
std::vector<uint8_t> TableFileFromInput(const uint8_t* data, size_t size, bool& encrypted) {
  encrypted = false;
  if (size == 0) return {};
  const uint8_t mode = data[0];
  if ((mode & 1) != 0) {
    std::vector<uint8_t> bytes(data + 1, data + size);
    if (bytes.size() >= kHeaderFreeListHeadOffset) {
      bytes[kHeaderVersionOffset] = kCurrentTableVersion;
      const TMD5Digest& digest = DefaultSignatureDigest();
      std::memcpy(bytes.data() + kHeaderSignatureDigestOffset, digest.data(), digest.size());
    }
    return bytes;
  }
  static const std::vector<uint8_t> plain = BuildSoundImage(false);
  static const std::vector<uint8_t> ciphered = BuildSoundImage(true);
  encrypted = (mode & 4) != 0;
  std::vector<uint8_t> bytes = encrypted ? ciphered : plain;
  size_t last_offset = bytes.size();
  for (size_t i = 1; i + 3 <= size; i += 3) {
    const size_t offset = (data[i] | size_t{data[i + 1]} << 8) % (bytes.size() + 256);
    if (offset >= bytes.size()) bytes.resize(offset + 1, 0);
    bytes[offset] = data[i + 2];
    last_offset = offset;
  }
  if ((mode & 2) != 0) bytes.resize(last_offset);
  return bytes;
}

}  // namespace vorlek::testing
