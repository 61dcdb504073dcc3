#pragma once
// The cursor's current index: its copy of the index's definition
// (TCursorIndex, TDataCursor::index_) and the rules the keys of that index
// follow (TCursorKeyRules, TDataCursor::key_rules_).
//
// A key image is, per key field, a null byte and the field's value encoded
// so that raw bytes order as the values do (EncodeKeyFieldValue); a
// non-unique index ends it in the RecordID, big-endian with the top bit
// flipped. Two keys compare field by field: a descending field's order
// negated, a string field ordered by the table's collation when it has one
// (its null byte raw, its text by the locale), the RecordID suffix raw
// ascending. Full-text keys are made per word by the full-text index: field
// number and flag bytes (3) raw, the word (61) by the locale, the RecordID
// (4) raw.
//
// The rules read the definition and the collation at each call: they follow
// the cursor as it switches indexes.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/index_desc.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/lib/field_desc.h"

namespace vorlek {

class TCursorFieldSet;
class TDataCursor;

// Index numbers of the current index besides 0 (primary) and 1..30
// (secondary): the full-text index, "no index selected yet" and the natural
// order of physical records.
inline constexpr uint8_t kTextIndexNumber = kTextIndexSlot;  // 31
inline constexpr uint8_t kNoIndexSelected = 128;
inline constexpr uint8_t kNaturalOrder = 255;

// The cursor's copy of its current index's definition. Cleared (number
// kNaturalOrder, no key fields) in natural order.
struct TCursorIndex {
  uint8_t number = kNoIndexSelected;
  std::string name;
  uint16_t key_size = 0;  // equals the bookmark size
  uint8_t key_field_count = 0;
  std::array<uint16_t, kMaxIndexKeyFields> key_field_numbers{};
  std::array<uint8_t, kMaxIndexKeyFields> descending_flags{};
  bool any_descending = false;
  bool case_insensitive = false;
  bool unique = false;
  uint8_t key_compression = kKeyCompressionNone;
  bool text_index = false;
  // The cursor's (or for 65535/65534 the system) descriptor of each key field.
  std::array<const TFieldDesc*, kMaxIndexKeyFields> key_fields{};
};

// Keeps the cursor's current index and its position's key over a scope that
// makes another index current (the full-text index for its upkeep and
// searches, the filters for a scan), and puts both back at its end, also
// when the scope fails.
class TCursorIndexKeeper {
 public:
  TCursorIndexKeeper(TCursorIndex& index, std::vector<uint8_t>& current_key)
      : index_(index), current_key_(current_key), kept_index_(index), kept_key_(current_key) {}
  ~TCursorIndexKeeper() {
    index_ = std::move(kept_index_);
    current_key_ = std::move(kept_key_);
  }
  TCursorIndexKeeper(const TCursorIndexKeeper&) = delete;
  TCursorIndexKeeper& operator=(const TCursorIndexKeeper&) = delete;

 private:
  TCursorIndex& index_;
  std::vector<uint8_t>& current_key_;
  TCursorIndex kept_index_;
  std::vector<uint8_t> kept_key_;
};

class TCursorKeyRules {
 public:
  // errors: raises a refused key with the cursor's names; index and fields:
  // the current index and the field set whose collation orders its strings.
  TCursorKeyRules(const TCursorErrors& errors, const TCursorIndex& index, const TCursorFieldSet& fields)
      : errors_(errors), index_(index), fields_(fields) {}
  TCursorKeyRules(const TCursorKeyRules&) = delete;
  TCursorKeyRules& operator=(const TCursorKeyRules&) = delete;

  // Zero-fills key over the current index's key size and writes the record's
  // key image. 10026 (INVALIDKEY) when the image, suffix included, would
  // exceed the key size or 4106 bytes.
  void BuildKey(const uint8_t* record, uint8_t* key) const;
  // True when the current index is unique and its last key field is the
  // RecordID (an ordered answer's index): SetKeyRecordID can then finish a
  // key built before the record had its RecordID.
  bool KeyEndsInRecordID() const;
  // Writes the record's RecordID into the last key part of key, which
  // BuildKey made from the record when its other key fields held what they
  // hold now: the key is then as BuildKey makes it. Only where
  // KeyEndsInRecordID.
  void SetKeyRecordID(const uint8_t* record, uint8_t* key) const;
  // -1, 0, 1 under the current index's rules over length bytes.
  int CompareKeys(const uint8_t* a, const uint8_t* b, uint32_t length) const;
  // True when CompareKeys of the current index is the plain byte order over
  // any length: no descending key field, no string field ordered by a
  // collation, not the full-text index. Its trees then compare with memcmp
  // instead of calling back into the cursor for every key.
  bool KeysCompareBytewise() const;
  // Eight leading bytes of a key of the current index as a number that
  // orders as CompareKeys does wherever two such numbers differ (equal
  // numbers tell nothing): the key's bytes, a descending field's inverted,
  // up to the first field a collation orders, zeros after. A sort of many
  // keys settles most comparisons on it without calling CompareKeys.
  uint64_t KeyOrderPrefix(const uint8_t* key) const;
  // Where a key of the current index holds the RecordID suffix: the bytes
  // of its key fields when the index is not unique; 0 when its keys hold
  // none (a unique index, the full-text index).
  uint32_t RecordIDSuffixOffset() const;
  // True when the current index orders by the RecordID alone, ascending
  // (the primary index of a table that defined none).
  bool OrdersByRecordID() const;

 private:
  // The key part of one key field of the record, its null byte first.
  void EncodeKeyPart(const TFieldDesc& desc, const uint8_t* record, uint8_t* part) const;

  const TCursorErrors& errors_;
  const TCursorIndex& index_;
  const TCursorFieldSet& fields_;
};

}  // namespace vorlek
