#include "engine/expr/exp_token.h"

#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// Stream image of one node: 19 items, each a 32-bit little-endian length n
// followed by n bytes. Integers little-endian.
//
//   item  length        content
//   ----  ------------  ------------------------------------------------------
//      1  text length   the text's characters, no terminator
//      2  1             class (in the older numbering when the tree was renumbered)
//      3  1             code
//      4  1             optimizer level
//      5  0..255        column name
//      6  2             field number
//      7  4             data size s (signed, >= 0)
//      8  s             the first s bytes of the value buffer
//      9  1             null flag
//     10  4             prefix length (signed)
//     11  1             case-insensitive flag
//     12  1             option spare
//     13  1             data type
//     14  1             subtype
//     15  1             scale
//     16  4             left offset: stream position of the left child, 0 none
//     17  4             right offset, 0 none
//     18  4             argument count (signed, >= 0)
//     19  4             first-argument offset, 0 none
//
// So an image takes 19 x 4 bytes of lengths, 35 bytes of fixed fields, and
// the text, column name and value: 111 bytes with all three empty. Table
// name, source, query, positions and links are not carried.
// ---------------------------------------------------------------------------

namespace {

constexpr uint32_t kItemLengthSize = 4;
constexpr uint32_t kStreamItemCount = 19;
constexpr uint32_t kFixedItemBytes = 35;

void PutUInt32(uint8_t* at, uint32_t value) { WriteInt32Value(at, static_cast<int32_t>(value)); }

class TImageWriter {
 public:
  TImageWriter(std::vector<uint8_t>& buffer, uint32_t position, uint32_t size) : buffer_(buffer), position_(position) {
    if (buffer_.size() < static_cast<size_t>(position) + size) buffer_.resize(static_cast<size_t>(position) + size, 0);
  }
  void Bytes(const void* data, uint32_t length) {
    PutUInt32(&buffer_[position_], length);
    position_ += kItemLengthSize;
    if (length > 0) std::memcpy(&buffer_[position_], data, length);
    position_ += length;
  }
  void Byte(uint8_t value) { Bytes(&value, 1); }
  void Word(uint16_t value) {
    uint8_t image[2];
    WriteUInt16Value(image, value);
    Bytes(image, 2);
  }
  void Int32(int32_t value) {
    uint8_t image[4];
    WriteInt32Value(image, value);
    Bytes(image, 4);
  }
  uint32_t Position() const { return position_; }

 private:
  std::vector<uint8_t>& buffer_;
  uint32_t position_;
};

// Reads items, refusing any length that does not fit its field or the bytes
// that are left.
class TImageReader {
 public:
  TImageReader(std::span<const uint8_t> buffer, uint32_t position) : buffer_(buffer), position_(position) {
    if (position_ > buffer_.size()) Malformed();
  }
  // The next item, whose length must lie in [min_length, max_length].
  std::span<const uint8_t> Item(uint32_t min_length, uint32_t max_length) {
    if (buffer_.size() - position_ < kItemLengthSize) Malformed();
    const uint32_t length = static_cast<uint32_t>(ReadInt32Value(&buffer_[position_]));
    position_ += kItemLengthSize;
    if (length < min_length || length > max_length || length > buffer_.size() - position_) Malformed();
    std::span<const uint8_t> item = buffer_.subspan(position_, length);
    position_ += length;
    return item;
  }
  std::span<const uint8_t> Fixed(uint32_t width) { return Item(width, width); }
  uint8_t Byte() { return Fixed(1)[0]; }
  uint16_t Word() { return ReadUInt16Value(Fixed(2).data()); }
  int32_t Int32() { return ReadInt32Value(Fixed(4).data()); }
  uint32_t Position() const { return position_; }
  size_t Left() const { return buffer_.size() - position_; }

  [[noreturn]] static void Malformed() { Engine().RaiseError(VORLEK_UNCOMPRESS); }

 private:
  std::span<const uint8_t> buffer_;
  uint32_t position_;
};

// The bytes shown by a const view of a node whose buffer was never touched.
const uint8_t kZeroValue[kMinValueBufferSize] = {};

}  // namespace

bool IsKnownOperatorCode(uint8_t code) {
  return (code >= 3 && code <= 11) || (code >= 15 && code <= 102) || (code >= 105 && code <= kLastOperatorCode);
}

// ----- Long parameter handles -----

uint32_t TParamValueHandles::Add(std::span<const uint8_t> value) {
  values_.push_back(value);
  return static_cast<uint32_t>(values_.size());
}

std::span<const uint8_t> TParamValueHandles::Find(uint32_t handle) const {
  if (handle == 0 || handle > values_.size()) return {};
  return values_[handle - 1];
}

// ----- The node -----

namespace {

// A value buffer of size bytes, zeroed or left to be overwritten. The bytes
// and the count that shares them are two blocks: one block of both (as
// make_shared gives) is just too large for the allocator's per-thread cache
// of small blocks at the usual buffer size, and a statement of many
// constants then paid the allocator's slow path for every one of them.
std::shared_ptr<uint8_t[]> NewValueBuffer(int32_t size, bool zeroed) {
  const size_t bytes = static_cast<size_t>(size);
  return std::shared_ptr<uint8_t[]>(zeroed ? new uint8_t[bytes]() : new uint8_t[bytes]);
}

}  // namespace

TExpToken::TExpToken() = default;
TExpToken::~TExpToken() = default;

uint8_t* TExpToken::Value() {
  if (!value_) {
    if (capacity_ > 0) value_ = NewValueBuffer(capacity_, true);
  } else if (capacity_ < kMinValueBufferSize) {
    // A compact value about to be written: writers count on the rule's room.
    auto grown = NewValueBuffer(kMinValueBufferSize, true);
    std::memcpy(grown.get(), value_.get(), static_cast<size_t>(capacity_));
    value_ = std::move(grown);
    capacity_ = kMinValueBufferSize;
  } else if (value_.use_count() > 1) {
    // Shared with a copy: this node's writes must not show in the other.
    auto own = NewValueBuffer(capacity_, false);
    std::memcpy(own.get(), value_.get(), static_cast<size_t>(capacity_));
    value_ = std::move(own);
  }
  return value_.get();
}

const uint8_t* TExpToken::Value() const {
  if (value_) return value_.get();
  // Untouched, the buffer can only have its first size: all zeros.
  return capacity_ > 0 ? kZeroValue : nullptr;
}

std::span<const uint8_t> TExpToken::ValueBytes() const {
  const int32_t size = std::clamp(data_size, 0, capacity_);
  if (size == 0) return {};
  return {Value(), static_cast<size_t>(size)};
}

std::span<const uint8_t> TExpToken::ValueImage() const {
  const int32_t size = std::clamp(data_type == kFieldTypeBcd ? std::max<int32_t>(data_size, kBcdStoredSize) : data_size,
                                  0, capacity_);
  if (size == 0) return {};
  return {Value(), static_cast<size_t>(size)};
}

void TExpToken::AllocValueBuffer(int32_t size) {
  int32_t new_capacity;
  if (size <= 0) {
    new_capacity = 0;
  } else if (size <= kMinValueBufferSize) {
    new_capacity = kMinValueBufferSize;
  } else {
    new_capacity = std::max(size, capacity_);
  }
  if (new_capacity == capacity_) return;
  if (new_capacity == 0) {
    value_.reset();
    capacity_ = 0;
    return;
  }
  auto grown = NewValueBuffer(new_capacity, true);
  if (value_) std::memcpy(grown.get(), value_.get(), static_cast<size_t>(std::min(capacity_, new_capacity)));
  value_ = std::move(grown);
  capacity_ = new_capacity;
}

void TExpToken::SetValueSize(int32_t size) {
  size = std::max(size, 0);
  if (size == data_size) return;
  AllocValueBuffer(size);
  data_size = size;
}

void TExpToken::SetCompactValue(std::span<const uint8_t> bytes) {
  data_size = static_cast<int32_t>(bytes.size());
  if (bytes.empty()) {
    value_.reset();
    capacity_ = 0;
    return;
  }
  auto held = NewValueBuffer(data_size, false);
  std::memcpy(held.get(), bytes.data(), bytes.size());
  value_ = std::move(held);
  capacity_ = data_size;
}

void TExpToken::SetChild(size_t i, TExpToken* node) {
  if (i >= arguments.size()) arguments.resize(i + 1, nullptr);
  arguments[i] = node;
}

void TExpToken::CopyValueBufferFrom(const TExpToken& source_token) {
  // The source's capacity and all its capacity bytes. A source whose buffer
  // was never touched holds zeros of the first size: the copy stays
  // untouched as well.
  if (!source_token.value_) {
    value_.reset();
    capacity_ = source_token.capacity_;
    return;
  }
  // A buffer of that capacity of its own already (a kept condition given
  // each execution's bound value) takes the bytes where it is.
  if (value_ && value_ != source_token.value_ && value_.use_count() == 1 && capacity_ == source_token.capacity_) {
    std::memcpy(value_.get(), source_token.value_.get(), static_cast<size_t>(capacity_));
    return;
  }
  // Otherwise the copy shares the source's bytes until either writes them
  // (Value): copying a tree of many constants (a long IN list) then costs
  // no buffer per node.
  value_ = source_token.value_;
  capacity_ = source_token.capacity_;
}

void TExpToken::Assign(const TExpToken& source_token) {
  if (&source_token == this) return;
  text = source_token.text;
  token_class = source_token.token_class;
  code = source_token.code;
  optimizer_level = source_token.optimizer_level;
  optimizer_count = source_token.optimizer_count;
  optimizer_cost = source_token.optimizer_cost;
  optimizer_extra = source_token.optimizer_extra;
  column_name = source_token.column_name;
  field_number = source_token.field_number;
  table_name = source_token.table_name;
  source = source_token.source;
  query = source_token.query;
  CopyValueBufferFrom(source_token);
  is_null = source_token.is_null;
  prefix_length = source_token.prefix_length;
  case_insensitive = source_token.case_insensitive;
  option_spare = source_token.option_spare;
  data_type = source_token.data_type;
  subtype = source_token.subtype;
  data_size = source_token.data_size;
  scale = source_token.scale;
  parent = source_token.parent;
  left = source_token.left;
  right = source_token.right;
  arguments = source_token.arguments;
}

void TExpToken::AssignValue(const TExpToken& source_token) {
  if (&source_token == this) return;
  CopyValueBufferFrom(source_token);
  is_null = source_token.is_null;
  data_type = source_token.data_type;
  subtype = source_token.subtype;
  data_size = source_token.data_size;
  scale = source_token.scale;
}

bool TExpToken::SameToken(const TExpToken& other) const {
  if (token_class != other.token_class || code != other.code) return false;
  if (CompareNames(column_name, other.column_name) != 0) return false;
  if (CompareNames(table_name, other.table_name) != 0) return false;
  if (prefix_length != other.prefix_length || case_insensitive != other.case_insensitive) return false;
  if (option_spare != other.option_spare || data_type != other.data_type || subtype != other.subtype) return false;
  if (data_size != other.data_size || scale != other.scale) return false;
  if (token_class == TExpTokenClass::Constant) {
    if (is_null != other.is_null) return false;
    // The whole value: two long constants that share a prefix are different.
    const std::span<const uint8_t> a = ValueBytes();
    const std::span<const uint8_t> b = other.ValueBytes();
    if (a.size() != b.size()) return false;
    if (!a.empty() && std::memcmp(a.data(), b.data(), a.size()) != 0) return false;
  }
  return true;
}

// ----- Parameter views -----

bool TExpToken::IsLongParam() const {
  return (data_type == kFieldTypeString && data_size - 1 > kMaxShortParamStringLength) ||
         data_type == kFieldTypeBlob;
}

uint8_t TExpToken::GetParamDataType() const { return IsLongParam() ? kLongParamDataType : data_type; }

uint8_t TExpToken::GetParamSubType() const { return IsLongParam() ? kLongParamSubtype : subtype; }

int32_t TExpToken::GetParamSize() const {
  if (IsLongParam()) return kLongParamValueSize;
  // A BCD value is its whole stored image, whatever size the node was given
  // (column nodes carry the key size of BCD, 8).
  if (data_type == kFieldTypeBcd) return std::max<int32_t>(data_size, kBcdStoredSize);
  return std::max(data_size, 0);
}

void TExpToken::GetParamValue(uint8_t* destination, TParamValueHandles& handles) const {
  if (IsLongParam()) {
    const int32_t length = std::max(data_size - 1, 0);
    const std::span<const uint8_t> bytes = ValueBytes().first(std::min<size_t>(length, ValueBytes().size()));
    WriteInt32Value(destination, length);
    WriteInt32Value(destination + 4, static_cast<int32_t>(handles.Add(bytes)));
    return;
  }
  const size_t size = static_cast<size_t>(GetParamSize());
  const size_t present = std::min(size, static_cast<size_t>(std::max(capacity_, 0)));
  if (present > 0) std::memcpy(destination, Value(), present);
  // A data size beyond the buffer cannot happen through SetValueSize; zeros
  // stand in for it should a caller have set the size by hand.
  if (size > present) std::memset(destination + present, 0, size - present);
}

// ----- Stream image -----

uint32_t TExpToken::StreamSize() const {
  const uint32_t value_size = static_cast<uint32_t>(std::max(data_size, 0));
  return kStreamItemCount * kItemLengthSize + kFixedItemBytes + static_cast<uint32_t>(text.size()) +
         static_cast<uint32_t>(std::min(column_name.size(), kMaxExpNameLength)) + value_size;
}

uint32_t TExpToken::WriteToStream(std::vector<uint8_t>& buffer, uint32_t position) const {
  TImageWriter writer(buffer, position, StreamSize());
  writer.Bytes(text.data(), static_cast<uint32_t>(text.size()));
  writer.Byte(static_cast<uint8_t>(token_class));
  writer.Byte(static_cast<uint8_t>(code));
  writer.Byte(optimizer_level);
  writer.Bytes(column_name.data(), static_cast<uint32_t>(std::min(column_name.size(), kMaxExpNameLength)));
  writer.Word(field_number);
  const int32_t size = std::max(data_size, 0);
  writer.Int32(size);
  {
    // The value: what the buffer holds of it, zeros beyond.
    std::vector<uint8_t> value(static_cast<size_t>(size), 0);
    const std::span<const uint8_t> bytes = ValueBytes();
    if (!bytes.empty()) std::memcpy(value.data(), bytes.data(), bytes.size());
    writer.Bytes(value.data(), static_cast<uint32_t>(size));
  }
  writer.Byte(is_null ? 1 : 0);
  writer.Int32(prefix_length);
  writer.Byte(case_insensitive ? 1 : 0);
  writer.Byte(option_spare);
  writer.Byte(data_type);
  writer.Byte(subtype);
  writer.Byte(scale);
  writer.Int32(left_offset);
  writer.Int32(right_offset);
  writer.Int32(static_cast<int32_t>(arguments.size()));
  writer.Int32(first_argument_offset);
  return writer.Position();
}

uint32_t TExpToken::ReadFromStream(std::span<const uint8_t> buffer, uint32_t position) {
  TImageReader reader(buffer, position);
  const std::span<const uint8_t> text_bytes = reader.Item(0, UINT32_MAX);
  text.assign(reinterpret_cast<const char*>(text_bytes.data()), text_bytes.size());
  token_class = static_cast<TExpTokenClass>(reader.Byte());
  code = static_cast<TExpOperator>(reader.Byte());
  optimizer_level = reader.Byte();
  const std::span<const uint8_t> name = reader.Item(0, kMaxExpNameLength);
  column_name.assign(reinterpret_cast<const char*>(name.data()), name.size());
  field_number = reader.Word();
  const int32_t size = reader.Int32();
  if (size < 0) TImageReader::Malformed();
  const std::span<const uint8_t> value = reader.Item(static_cast<uint32_t>(size), static_cast<uint32_t>(size));
  AllocValueBuffer(size);
  data_size = size;
  if (size > 0) std::memcpy(Value(), value.data(), value.size());
  is_null = reader.Byte() != 0;
  prefix_length = reader.Int32();
  case_insensitive = reader.Byte() != 0;
  option_spare = reader.Byte();
  data_type = reader.Byte();
  subtype = reader.Byte();
  scale = reader.Byte();
  left_offset = reader.Int32();
  right_offset = reader.Int32();
  const int32_t argument_count = reader.Int32();
  first_argument_offset = reader.Int32();
  // Every argument takes at least an empty image: a count the bytes left
  // cannot hold is refused before the list is sized.
  if (argument_count < 0 ||
      static_cast<uint64_t>(argument_count) * (kStreamItemCount * kItemLengthSize + kFixedItemBytes) > reader.Left())
    TImageReader::Malformed();
  arguments.assign(static_cast<size_t>(argument_count), nullptr);
  return reader.Position();
}

void TExpTreeDeleter::operator()(TExpToken* tree) const { FreeExpression(tree); }

}  // namespace vorlek
