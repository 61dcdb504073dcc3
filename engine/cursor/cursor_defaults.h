#pragma once
// The rules a table's field descriptors carry for each record: the defaults
// of a new record, the required, minimum and maximum checks before a record
// is stored, the numbering of AutoInc fields and of the RecordID.
//
// Default, minimum and maximum texts are literals of the field's type (SQL
// literal forms, "." as the decimal separator) or, for defaults and limits
// alike, one of the words CURRENT_DATE, CURRENT_TIME, CURRENT_TIMESTAMP and
// CURRENT_GUID, which stand for the moment (or a new GUID) when the text is
// read.
//
// The cursor holds one (TDataCursor::defaults_); its InitRecord,
// InitHiddenFields, CheckConstraints, CompareWithLimit, AssignAutoInc and
// AssignRecordID forward to it (cursor_field_calls.h). The editing runs the
// two passes of the counters around a write: pass 0 before (values
// generated), pass 1 once the record is stored (the counters follow).
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorlek {

class TCursorErrors;
class TCursorFieldSet;
class TCursorOpenState;
class TCursorTableSlots;
class TDataSession;
struct TFieldDesc;

class TCursorDefaults {
 public:
  // errors: raises a refused value with the cursor's names; open_state:
  // whether RecordIDs are kept as given; table_slots: the table's AutoInc
  // and RecordID counters; session: its last AutoInc value; fields: the
  // descriptors the rules come from. All outlive this object.
  TCursorDefaults(const TCursorErrors& errors, const TCursorOpenState& open_state, TCursorTableSlots& table_slots,
                  TDataSession& session, TCursorFieldSet& fields)
      : errors_(errors), open_state_(open_state), table_slots_(table_slots), session_(session), fields_(fields) {}
  TCursorDefaults(const TCursorDefaults&) = delete;
  TCursorDefaults& operator=(const TCursorDefaults&) = delete;

  // Zero-fills a record buffer and stores each field's default.
  void InitRecord(uint8_t* record);
  // Under a result field map: each table field the result does not show
  // takes its default where the record holds NULL. A caller that knows only
  // the result's fields (a remote client, whose cursor has no others) cannot
  // have set them, so a record it built gets what InitRecord gives here.
  void InitHiddenFields(uint8_t* record);
  // 9732 for a required field that is NULL, 9730 / 9731 for a value below
  // its minimum / above its maximum: the first failing field in field order.
  void CheckConstraints(const uint8_t* record);
  // True when the field's value (its stored bytes; NULL only for strings,
  // as the empty text) satisfies the limit text: at least it (minimum) or at
  // most it (maximum).
  bool CompareWithLimit(const TFieldDesc& field, const uint8_t* value, bool is_null, std::string_view limit,
                        bool minimum);
  // Pass 0: NULL AutoInc fields get the successor of the table's counter
  // (1 after 2147483647). Pass 1: the counter follows the values used.
  void AssignAutoInc(uint8_t* record, uint8_t pass);
  // Pass 0: a new RecordID (unless the cursor keeps record IDs). Pass 1: the
  // counter follows it.
  void AssignRecordID(uint8_t* record, uint8_t pass);
  // Both passes of AssignRecordID for one record of many appended together,
  // against a counter the caller holds (last) and sets once for all of
  // them: -> the counter once the record is stored.
  int32_t AssignRecordIDAfter(uint8_t* record, int32_t last) const;
  // Instead of pass 0: the record keeps the AutoInc values it was given /
  // the RecordID it is stored with, so that pass 1 only raises the counter.
  void KeepGivenAutoInc() { autoinc_generated_ = false; }
  void KeepStoredRecordID() { record_id_generated_ = false; }

 private:
  // The field's default, or a limit text, as the field's stored bytes.
  static void ValueFromText(const TFieldDesc& field, std::string_view text, std::vector<uint8_t>& value);

  const TCursorErrors& errors_;
  const TCursorOpenState& open_state_;
  TCursorTableSlots& table_slots_;
  TDataSession& session_;
  TCursorFieldSet& fields_;
  // What pass 0 of AssignAutoInc and AssignRecordID generated, for pass 1.
  bool autoinc_generated_ = false;
  int32_t generated_autoinc_ = 0;
  bool record_id_generated_ = false;
};

}  // namespace vorlek
