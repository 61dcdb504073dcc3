#pragma once
// A small table for tests of open tables, transactions and backups: an
// Integer field "Value", with a memo field when asked, and the record reads
// and writes a cursor would make on it.
#include <cstdint>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/record_image.h"
#include "engine/lib/field_types.h"

namespace vorlek::testing {

// Field 1 Integer "Value", and field 2 memo "Notes" when with_memo; small
// index pages and BLOB blocks.
inline TTableDefinition ValueTable(bool with_memo = false) {
  TTableDefinition definition;
  TFieldDesc value;
  value.number = 1;
  value.name = "Value";
  value.type = kFieldTypeInteger;
  definition.fields.push_back(value);
  if (with_memo) {
    TFieldDesc memo;
    memo.number = 2;
    memo.name = "Notes";
    memo.type = kFieldTypeBlob;
    memo.subtype = kFieldSubtypeMemo;
    definition.fields.push_back(memo);
  }
  definition.index_page_size = 1024;
  definition.blob_block_size = 64;
  return definition;
}

// Reads record n's value under the table's read lock, as a cursor would (the
// change check may drop the caches first).
inline int32_t ReadValue(TDataTable& table, uint32_t n) {
  table.ReadLock();
  TRecord* record = table.GetRecordBuffer(nullptr, kReadNoAhead, false, n);
  const int32_t value = ReadInt32Value(record->Data() + table.GetFieldDescriptor(1)->offset + 1);
  table.ReleaseRecordBuffer(record);
  table.ReadUnlock();
  return value;
}

// Writes record n (appended when it is the next new record) as a cursor's
// post would: under the table's write lock, flushed (inside a transaction the
// flush keeps everything in the caches).
inline void WriteValue(TDataTable& table, uint32_t n, int32_t value) {
  table.WriteLock();
  const bool append = n > table.GetPhysicalRecordCount();
  TRecord* record = table.GetRecordBuffer(nullptr, kReadNoAhead, false, n);
  record->SetStatus(kRecordStatusInUse);
  uint8_t* slot = record->Data() + table.GetFieldDescriptor(1)->offset;
  slot[0] = 1;
  WriteInt32Value(slot + 1, value);
  record->SetDirty(true);
  table.ReleaseRecordBuffer(record);
  if (append) table.IncRecordCount();
  table.FlushBuffers(false, false, false, false, false);
  table.WriteUnlock();
}

}  // namespace vorlek::testing
