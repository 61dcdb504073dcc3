#pragma once
// The fields of a cursor: its field descriptors, the record layout its
// buffers have, the table's collation, and the reads and writes of field
// values in record images.
//
// Field numbers: 1..field count, 65535 RecordID, 65534 RecordHash. Value
// images are the field's stored bytes; a BLOB field's value is the 4-byte
// first-block word of its reference. A lookup of a number or name the set
// does not know raises 9985 with the cursor's names.
//
// The descriptors are the cursor's own copies: the open loads them from the
// table (LoadDescriptors), SetFieldDefs replaces them (computed fields placed
// behind the stored record, which makes the record size grow), and a result
// field map shows a query result's columns over the table's records, each
// naming in source_field_number the table field whose slot it shows. The
// summary flags (constraints, defaults, AutoInc, computed fields) follow the
// descriptors through ComputeSummaryFlags; the record rules test them before
// walking the fields.
//
// The cursor holds one (TDataCursor::field_set_) and forwards its public
// field operations to it; the open and the definitions fill it. It reads the
// open table (and whether the cursor is a query's result) from the open
// state, and raises through the cursor's errors.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/md5.h"

namespace vorlek {

class TCursorErrors;
class TCursorOpenState;
class TDataTable;

// Computed fields are evaluated by the expression language. The cursor
// reaches it through this interface; a cursor has computed fields only when
// the expression language gave it their compiled expressions, so a cursor
// without an evaluator has none to compute. An evaluator is bound to the
// cursor whose columns its expressions read.
class TComputedFieldEvaluator {
 public:
  virtual ~TComputedFieldEvaluator() = default;
  // Evaluates the field's compiled expression against the record; false for
  // a NULL result, else the value image (the field's value size) in value.
  virtual bool EvaluateComputedField(const TFieldDesc& field, const uint8_t* record, uint8_t* value) = 0;
};

class TCursorFieldSet {
 public:
  using TDescriptors = std::vector<std::unique_ptr<TFieldDesc>>;

  // local_table: the table whose own descriptors the look-ups read, the
  // open table of a local cursor. A remote cursor's table keeps none (the
  // cursor's copies are the table's): the cursor, made remote, hands a view
  // that stays nullptr.
  TCursorFieldSet(const TCursorErrors& errors, const TCursorOpenState& open_state, TDataTable* const& local_table)
      : errors_(errors), open_state_(open_state), local_table_(local_table) {}
  TCursorFieldSet(const TCursorFieldSet&) = delete;
  TCursorFieldSet& operator=(const TCursorFieldSet&) = delete;

  // ----- The set and the record layout -----

  // Slots 1..field count at [0..count-1].
  TDescriptors& Descriptors() { return fields_; }
  const TDescriptors& Descriptors() const { return fields_; }
  uint16_t GetFieldCount() const { return field_count_; }
  void SetFieldCount(uint16_t count) { field_count_ = count; }
  // The cursor's record buffers' size: the table's record, and behind it
  // the room of computed fields.
  uint16_t GetRecordSize() const { return record_size_; }
  void SetRecordSize(uint16_t size) { record_size_ = size; }
  // Set when the descriptor list does not run 1..n in field-number order:
  // look-ups by number then search the list.
  bool DescriptorsByNumber() const { return descriptors_by_number_; }
  void SetDescriptorsByNumber(bool by_number) { descriptors_by_number_ = by_number; }
  // The descriptors show a query result's columns (SetResultFieldDefs).
  bool HasResultFieldMap() const { return result_field_map_; }
  void SetResultFieldMap(bool result_field_map) { result_field_map_ = result_field_map; }

  // Copies of the table's descriptors, each with its position, as the
  // cursor's (no result field map); 8961 for a missing one. Then the
  // summary flags.
  void LoadDescriptors(const TDataTable& table);
  // Forgets the descriptors, the layout, the collation and the flags (a
  // closed cursor has none).
  void Clear();

  // ----- Summary flags -----

  bool HasConstraints() const { return has_constraints_; }
  bool HasDefaults() const { return has_defaults_; }
  bool HasAutoIncField() const { return has_autoinc_; }
  bool HasComputedFields() const { return has_computed_fields_; }
  // From the stored fields (constraints, defaults, AutoInc) and the
  // descriptors (computed fields).
  void ComputeSummaryFlags();
  // The stored fields the record rules apply to: the table's under a result
  // field map, else the cursor's.
  std::vector<const TFieldDesc*> StoredFields() const;

  // ----- The table's collation -----

  // Its locale (0 = raw byte order) and the locale's 256-byte sort table.
  void SetCollation(uint32_t locale_id);
  uint32_t CollationLocale() const { return collation_locale_; }
  bool HasCollation() const { return has_collation_; }
  const TSortTable& SortTable() const { return sort_table_; }

  // ----- Descriptors -----

  // The cursor's descriptor of a field number; 9985 when unknown.
  const TFieldDesc& GetFieldDesc(uint16_t field_number) const;
  // By position 1..field count; 9985 otherwise.
  const TFieldDesc& GetFieldDescChecked(uint16_t position) const;
  // The table's descriptor (65535, 65534 allowed); 9985 when unknown.
  const TFieldDesc& GetTableFieldDesc(uint16_t field_number) const;
  // Writes a descriptor back to the table (and the cursor's copy).
  void SetTableFieldDesc(uint16_t field_number, const TFieldDesc& desc);
  // Case-insensitive; 9985 when missing.
  const TFieldDesc& FindField(std::string_view name) const;
  bool FieldExists(std::string_view name) const;
  // The table descriptor behind a cursor field (its source field number),
  // nullptr when it has none.
  const TFieldDesc* FindFieldDescByName(std::string_view name) const;
  const TFieldDesc* FindTableFieldDesc(std::string_view name) const;
  // 65535 "RecordID", 65534 "RecordHash", the field's number, 0 when missing.
  uint16_t GetTableFieldNumber(std::string_view name) const;

  // ----- Values in record images -----

  // Reads a field: is_null, and when value is given the stored bytes (4 for a
  // BLOB). System fields are never NULL.
  void GetField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const;
  void GetTableField(uint16_t field_number, const uint8_t* record, bool& is_null, void* value) const;
  // Writes a field; value nullptr = NULL. is_null is read only for a BLOB
  // handle (negative value). A computed field is written only with force;
  // system fields never. Strings: cut to size - 1, trailing blanks removed
  // (not FixedChar), the field's case applied by the table locale, an empty
  // text is NULL. Booleans are stored as 0 or 1.
  void PutField(uint16_t field_number, uint8_t* record, bool is_null, bool force, const void* value);
  void PutTableField(uint16_t field_number, uint8_t* record, bool is_null, bool force, const void* value);
  // Writes a stored field's value (one of StoredFields) into a record, by
  // the table's descriptor under a result field map.
  void PutStoredField(const TFieldDesc& field, uint8_t* record, const void* value);
  // A field's slot bytes (null byte and stored bytes; the system fields have
  // no null byte) out of or into a record image, by the cursor's descriptor
  // or with table_desc the table's. A computed field has none.
  void GetFieldBytes(uint16_t field_number, const uint8_t* record, uint8_t* slot, bool table_desc) const;
  void PutFieldBytes(uint16_t field_number, uint8_t* record, const uint8_t* slot, bool table_desc) const;
  // Evaluates the record's computed fields (nothing while an evaluation runs
  // or without computed fields).
  void ComputeFields(uint8_t* record);
  void SetComputedFieldEvaluator(TComputedFieldEvaluator* evaluator) { computed_evaluator_ = evaluator; }

  // Zero-fills a record-size buffer.
  void ClearRecordBuffer(uint8_t* record) const;
  // The RecordHash rule: MD5 over bytes 25..size-1, BLOB slots as zero.
  TMD5Digest ComputeRecordHash(const uint8_t* record) const;

  // RecordID and RecordHash, the fields every record carries.
  static bool IsSystemField(uint16_t field_number) {
    return field_number == kRecordIDFieldNumber || field_number == kRecordHashFieldNumber;
  }

 private:
  // The open table of a local cursor; nullptr otherwise.
  TDataTable* LocalTable() const { return local_table_; }
  // Calls visit with each of StoredFields in turn, without the list.
  template <typename TVisit>
  void ForEachStoredField(TVisit&& visit) const;

  // Raises with the cursor's names.
  const TCursorErrors& errors_;
  // The open table the look-ups use.
  const TCursorOpenState& open_state_;
  TDataTable* const& local_table_;

  TDescriptors fields_;
  bool descriptors_by_number_ = false;
  bool result_field_map_ = false;

  uint32_t collation_locale_ = 0;
  bool has_collation_ = false;
  TSortTable sort_table_{};

  uint16_t field_count_ = 0;
  uint16_t record_size_ = 0;
  bool has_constraints_ = false;
  bool has_defaults_ = false;
  bool has_autoinc_ = false;
  bool has_computed_fields_ = false;

  // Computed fields are evaluated by the expression language through this
  // interface (null: the cursor has none to compute).
  TComputedFieldEvaluator* computed_evaluator_ = nullptr;
  bool computing_fields_ = false;
};

}  // namespace vorlek
