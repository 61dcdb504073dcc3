#pragma once
// The fields, field descriptors and keys as the cursor offers them: each call
// forwards to the field set (TDataCursor::field_set_, cursor_field_set.h says
// how fields are numbered and named, what each operation does and raises) or
// to the key rules of the current index (key_rules_, cursor_index.h).
//
// TDataCursor inherits this class (CRTP: Cursor is TDataCursor, which
// befriends it), so that its callers call these operations on the cursor
// itself while their state lives in the concern object the cursor holds.
#include <cstdint>
#include <string_view>

#include "engine/cursor/cursor_defaults.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_index.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/md5.h"

namespace vorlek {

template <class Cursor>
class TCursorFieldCalls {
 public:
  uint16_t GetFieldCount() const { return Self().field_set_.GetFieldCount(); }
  uint16_t GetRecordSize() const { return Self().field_set_.GetRecordSize(); }
  bool HasConstraints() const { return Self().field_set_.HasConstraints(); }
  bool HasDefaults() const { return Self().field_set_.HasDefaults(); }
  bool HasAutoIncField() const { return Self().field_set_.HasAutoIncField(); }
  bool HasComputedFields() const { return Self().field_set_.HasComputedFields(); }
  const TFieldDesc& GetFieldDesc(uint16_t field_number) const { return Self().field_set_.GetFieldDesc(field_number); }
  const TFieldDesc& GetFieldDescChecked(uint16_t position) const {
    return Self().field_set_.GetFieldDescChecked(position);
  }
  const TFieldDesc& GetTableFieldDesc(uint16_t field_number) const {
    return Self().field_set_.GetTableFieldDesc(field_number);
  }
  void SetTableFieldDesc(uint16_t field_number, const TFieldDesc& desc) {
    Self().field_set_.SetTableFieldDesc(field_number, desc);
  }
  const TFieldDesc& FindField(std::string_view name) const { return Self().field_set_.FindField(name); }
  bool FieldExists(std::string_view name) const { return Self().field_set_.FieldExists(name); }
  const TFieldDesc* FindFieldDescByName(std::string_view name) const {
    return Self().field_set_.FindFieldDescByName(name);
  }
  const TFieldDesc* FindTableFieldDesc(std::string_view name) const {
    return Self().field_set_.FindTableFieldDesc(name);
  }
  uint16_t GetTableFieldNumber(std::string_view name) const { return Self().field_set_.GetTableFieldNumber(name); }
  bool DescriptorsByNumber() const { return Self().field_set_.DescriptorsByNumber(); }
  void SetDescriptorsByNumber(bool by_number) { Self().field_set_.SetDescriptorsByNumber(by_number); }
  void GetField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const {
    Self().field_set_.GetField(field_number, record, is_null, value);
  }
  void GetTableField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const {
    Self().field_set_.GetTableField(field_number, record, is_null, value);
  }
  void PutField(uint16_t field_number, uint8_t* record, bool is_null, bool force, const void* value) {
    Self().field_set_.PutField(field_number, record, is_null, force, value);
  }
  void PutTableField(uint16_t field_number, uint8_t* record, bool is_null, bool force, const void* value) {
    Self().field_set_.PutTableField(field_number, record, is_null, force, value);
  }
  void ComputeFields(uint8_t* record) { Self().field_set_.ComputeFields(record); }
  void GetFieldBytes(uint16_t field_number, const uint8_t* record, uint8_t* slot, bool table_desc = false) {
    Self().field_set_.GetFieldBytes(field_number, record, slot, table_desc);
  }
  void PutFieldBytes(uint16_t field_number, uint8_t* record, const uint8_t* slot, bool table_desc = false) {
    Self().field_set_.PutFieldBytes(field_number, record, slot, table_desc);
  }
  void SetComputedFieldEvaluator(TComputedFieldEvaluator* evaluator) {
    Self().field_set_.SetComputedFieldEvaluator(evaluator);
  }
  void ClearRecordBuffer(uint8_t* record) const { Self().field_set_.ClearRecordBuffer(record); }
  TMD5Digest ComputeRecordHash(const uint8_t* record) const { return Self().field_set_.ComputeRecordHash(record); }
  // The locale of the table's collation (0 = byte order) and its sort table.
  uint32_t CollationLocale() const { return Self().field_set_.CollationLocale(); }
  bool HasCollation() const { return Self().field_set_.HasCollation(); }
  const TSortTable& SortTable() const { return Self().field_set_.SortTable(); }

  bool HasResultFieldMap() const { return Self().field_set_.HasResultFieldMap(); }
  // The descriptor of a table field number as the cursor's internals use it:
  // the table's under a result field map, else the cursor's.
  const TFieldDesc& StoredFieldDesc(uint16_t field_number) const {
    return HasResultFieldMap() ? GetTableFieldDesc(field_number) : GetFieldDesc(field_number);
  }

  // The keys of the current index (key_rules_), as cursor_index.h says.
  void BuildKey(const uint8_t* record, uint8_t* key) { Self().key_rules_.BuildKey(record, key); }
  bool KeyEndsInRecordID() const { return Self().key_rules_.KeyEndsInRecordID(); }
  void SetKeyRecordID(const uint8_t* record, uint8_t* key) const { Self().key_rules_.SetKeyRecordID(record, key); }
  int CompareKeys(const uint8_t* a, const uint8_t* b, uint32_t length) const {
    return Self().key_rules_.CompareKeys(a, b, length);
  }
  bool KeysCompareBytewise() const { return Self().key_rules_.KeysCompareBytewise(); }
  uint64_t KeyOrderPrefix(const uint8_t* key) const { return Self().key_rules_.KeyOrderPrefix(key); }

  // The rules the descriptors carry for each record (cursor_defaults.h).
  void InitRecord(uint8_t* record) { Self().defaults_.InitRecord(record); }
  void InitHiddenFields(uint8_t* record) { Self().defaults_.InitHiddenFields(record); }
  void CheckConstraints(const uint8_t* record) { Self().defaults_.CheckConstraints(record); }
  bool CompareWithLimit(const TFieldDesc& field, const uint8_t* value, bool is_null, std::string_view limit,
                        bool minimum) {
    return Self().defaults_.CompareWithLimit(field, value, is_null, limit, minimum);
  }
  void AssignAutoInc(uint8_t* record, uint8_t pass) { Self().defaults_.AssignAutoInc(record, pass); }
  void AssignRecordID(uint8_t* record, uint8_t pass) { Self().defaults_.AssignRecordID(record, pass); }
  int32_t AssignRecordIDAfter(uint8_t* record, int32_t last) const {
    return Self().defaults_.AssignRecordIDAfter(record, last);
  }

 private:
  Cursor& Self() { return static_cast<Cursor&>(*this); }
  const Cursor& Self() const { return static_cast<const Cursor&>(*this); }
};

}  // namespace vorlek
