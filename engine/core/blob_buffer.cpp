/*
 * Holds a blob field's value as plain bytes and converts it to and from the image it is stored as.
 * Reads clamp to the value's size, and writes grow it with zeros. Every path that could leave a
 * value over kMaxBlobSize raises an error, with the database and table names when a table was
 * given. When the field descriptor's blob_compression is nonzero and the value is not empty, the
 * stored image is the compressed bytes. Otherwise the stored image and the value are the same.
 */
#include "engine/core/blob_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "engine/core/data_engine.h"
#include "engine/lib/engine_error.h"

namespace vorlek {

TBlobBuffer::TBlobBuffer(TCursorServices* owner, TTableServices* table) : owner_(owner), table_(table) {}

TBlobBuffer::~TBlobBuffer() = default;

void TBlobBuffer::RaiseInvalidLength() const {
  if (table_ == nullptr) Engine().RaiseError(VORLEK_INVALIDBLOBLEN);
  const std::string database = table_->DatabaseName();
  const std::string table = table_->TableName();
  Engine().RaiseError(VORLEK_INVALIDBLOBLEN, {.database = database, .table = table});
}

void TBlobBuffer::AssignData(std::vector<uint8_t> data) {
  if (data.size() > kMaxBlobSize) RaiseInvalidLength();
  data_ = std::move(data);
}

void TBlobBuffer::SetSize(uint32_t n) {
  if (n > kMaxBlobSize) RaiseInvalidLength();
  // Resizing to the current length returns before marking the buffer modified; growing fills the
  // new bytes with zeros.
  if (n == data_.size()) return;
  modified_ = 1;
  data_.resize(n, 0);
}

uint32_t TBlobBuffer::ReadBytes(uint32_t offset, uint32_t length, void* destination) const {
  const uint64_t size = data_.size();
  if (offset >= size) return 0;
  // The copy is clamped to the bytes present: with size 10, offset 4 and length 100, six bytes are
  // copied and 6 is returned.
  const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
  if (count > 0) std::memcpy(destination, data_.data() + offset, count);
  return count;
}

void TBlobBuffer::WriteBytes(uint32_t offset, uint32_t length, const void* source) {
  // The end is summed in 64 bits, so offset plus length cannot wrap past the limit check; bytes
  // between the old size and offset become zeros.
  const uint64_t end = uint64_t{offset} + length;
  if (end > kMaxBlobSize) RaiseInvalidLength();
  modified_ = 1;
  if (end > data_.size()) data_.resize(end, 0);
  if (length > 0) std::memcpy(data_.data() + offset, source, length);
}

void TBlobBuffer::SaveOriginal() {
  saved_data_ = data_;
  saved_size_ = Size();
}

bool TBlobBuffer::IsCompressedWhenStored() const { return field_desc_.blob_compression > 0 && !data_.empty(); }

std::vector<uint8_t> TBlobBuffer::StoredImage() const {
  if (!IsCompressedWhenStored()) return data_;
  std::vector<uint8_t> stored = Engine().CompressBuffer(data_.data(), static_cast<uint32_t>(data_.size()),
                                                        field_desc_.blob_compression);
  // Incompressible data grows a little; what no chain can describe is a
  // failed compression.
  if (stored.size() > kMaxBlobSize) Engine().RaiseError(VORLEK_COMPRESS);
  return stored;
}

void TBlobBuffer::Compress() {
  if (!IsCompressedWhenStored()) return;
  data_ = StoredImage();
}

void TBlobBuffer::AssignStoredImage(std::vector<uint8_t> stored) {
  if (stored.size() > kMaxBlobSize) RaiseInvalidLength();
  if (field_desc_.blob_compression == 0 || stored.empty()) {
    data_ = std::move(stored);
    return;
  }
  std::vector<uint8_t> value = Engine().UncompressBuffer(stored.data(), static_cast<uint32_t>(stored.size()));
  if (value.size() > kMaxBlobSize) Engine().RaiseError(VORLEK_UNCOMPRESS);
  data_ = std::move(value);
}

void TBlobBuffer::SwapStoredImage(std::vector<uint8_t>& stored) {
  // A compressed image goes through AssignStoredImage, so stored keeps its bytes; a plain image is
  // swapped in, leaving the previous value in stored.
  if (field_desc_.blob_compression != 0 && !stored.empty()) {
    AssignStoredImage(stored);
    return;
  }
  if (stored.size() > kMaxBlobSize) RaiseInvalidLength();
  data_.swap(stored);
}

void TBlobBuffer::Uncompress() {
  if (!IsCompressedWhenStored()) return;
  // AssignStoredImage takes a copy of data_ and replaces data_ with its uncompressed form.
  AssignStoredImage(data_);
}

}  // namespace vorlek
