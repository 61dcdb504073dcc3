/*
 * Implements the byte-copy helpers of the stream base through its virtual Read, Write, Seek and
 * Size, and a memory stream that keeps its bytes in a growable vector with its own position.
 */
#include "engine/components/stream.h"

#include <algorithm>
#include <cstring>

namespace vorlek {

std::vector<uint8_t> TStream::ReadAll() {
  // Clamped at 0 because the position may lie past the end: with size 10 and position 14, nothing
  // is read.
  const int64_t left = std::max<int64_t>(Size() - Position(), 0);
  std::vector<uint8_t> bytes(static_cast<size_t>(left));
  const uint32_t got = bytes.empty() ? 0 : Read(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // Read may return fewer bytes than asked, so the vector is cut back to what arrived.
  bytes.resize(got);
  return bytes;
}

void TStream::WriteAll(const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t TMemoryStream::Read(void* buffer, uint32_t count) {
  if (position_ >= Size()) return 0;
  const auto n = static_cast<uint32_t>(std::min<int64_t>(count, Size() - position_));
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

uint32_t TMemoryStream::Write(const void* buffer, uint32_t count) {
  if (count == 0) return 0;
  // A write past the end grows the vector, and the resize fills any gap with zeros. With size 4,
  // position 6 and a 2-byte write, the size becomes 8 and bytes 4 and 5 are 0.
  if (position_ + count > Size()) bytes_.resize(static_cast<size_t>(position_ + count));
  std::memcpy(bytes_.data() + position_, buffer, count);
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t target = offset;
  if (origin == TSeekOrigin::Current) target = position_ + offset;
  if (origin == TSeekOrigin::End) target = Size() + offset;
  if (target >= 0) position_ = target;
  return position_;
}

void TMemoryStream::SetSize(int64_t size) {
  bytes_.resize(static_cast<size_t>(std::max<int64_t>(size, 0)));
  // Shrinking pulls a position past the new end back onto it.
  position_ = std::min(position_, Size());
}

}  // namespace vorlek
