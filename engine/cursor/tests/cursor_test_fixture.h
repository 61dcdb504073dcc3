#pragma once
// What the cursor tests share: a session with an in-memory database of its
// own, small table definitions, and a way to fill a table through the layers
// below the cursor (record slots of the data file, keys through the index
// B-tree) until the cursor edits records itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/index_tree.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/os_services.h"
#include "testing/engine_errors.h"

namespace vorlek::cursor_test {

using vorlek::testing::ErrorOf;
using vorlek::testing::RaisedBy;

// The error a call raises (code and context); code 0 when none.
template <class Call>
TEngineErrorContext ErrorContextOf(Call&& call) {
  return RaisedBy(std::forward<Call>(call));
}

inline TFieldDesc MakeField(uint16_t number, std::string name, TFieldType type, TFieldSubtype subtype = 0,
                            uint16_t size = 0) {
  TFieldDesc field;
  field.number = number;
  field.name = std::move(name);
  field.type = type;
  field.subtype = subtype;
  field.size = size;
  return field;
}

inline TIndexDesc MakeIndex(std::string name, std::vector<uint16_t> fields, bool unique = false,
                            std::vector<uint8_t> descending = {}, bool case_insensitive = false) {
  TIndexDesc index;
  index.name = std::move(name);
  index.unique = unique ? 1 : 0;
  index.case_insensitive = case_insensitive ? 1 : 0;
  index.key_field_count = static_cast<uint8_t>(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    index.key_field_numbers[i] = fields[i];
    if (i < descending.size() && descending[i] != 0) {
      index.descending_flags[i] = 1;
      index.descending = 1;
    }
  }
  return index;
}

// The record layout and key sizes of a definition filled in, as the table
// creation of the cursor will do it.
inline TTableDefinition Completed(TTableDefinition definition) {
  for (auto& field : definition.fields) {
    CalcFieldPhysicalSize(field);
    CalcFieldPhysicalDecimals(field);
  }
  LayoutFieldSlots(definition.fields);
  auto lookup = [&](uint16_t number) -> const TFieldDesc* {
    for (const auto& field : definition.fields)
      if (field.number == number) return &field;
    return nullptr;
  };
  for (auto& index : definition.secondary_indexes) index.key_size = static_cast<uint16_t>(ExpectedKeySize(index, lookup));
  if (!HasRecordIDFirst(definition.primary_index))
    definition.primary_index.key_size = static_cast<uint16_t>(ExpectedKeySize(definition.primary_index, lookup));
  return definition;
}

// Every test database is a directory of the in-memory database of its own.
inline std::string UniqueMemoryPath() {
  static int counter = 0;
  return "/vorlek-cursor-" + std::to_string(GetProcessIdValue()) + "-" + std::to_string(++counter) + "/";
}

// Deletes every table of the database, quietly: a test's clean-up.
inline void DeleteAllTables(TDataDirectory& directory) {
  std::vector<std::string> names;
  try {
    directory.GetTableNames(names);
    for (const auto& name : names) directory.DeleteTable(name);
  } catch (...) {
  }
}

class TTestDatabase {
 public:
  TTestDatabase() : TTestDatabase(UniqueMemoryPath(), true) {}
  // Another user of the same database: a session of its own, with its own
  // directory object and open tables.
  explicit TTestDatabase(const TTestDatabase& other) : TTestDatabase(other.path_, false) {}
  ~TTestDatabase() {
    // Memory tables live as long as the process: delete what the test made.
    if (owns_tables_) DeleteAllTables(directory_);
    Engine().FreeSession(&session_);
  }
  TTestDatabase& operator=(const TTestDatabase&) = delete;

  TDataSession& Session() const { return session_; }
  TDataDirectory& Directory() const { return directory_; }

  void CreateTable(const std::string& name, const TTableDefinition& definition) {
    directory_.CloseTable(directory_.CreateTable(name, false, Completed(definition)), false, false, false, false);
  }

  // A cursor made with new, as the directory frees the cursors it still
  // holds when the session goes.
  std::unique_ptr<TDataCursor> NewCursor(const std::string& name) {
    auto cursor = std::make_unique<TDataCursor>(directory_);
    cursor->SetTableName(name);
    return cursor;
  }

  std::unique_ptr<TDataCursor> Open(const std::string& name, bool exclusive = false) {
    auto cursor = NewCursor(name);
    cursor->SetExclusive(exclusive);
    cursor->OpenCursor();
    return cursor;
  }

 private:
  TTestDatabase(std::string path, bool owns_tables)
      : path_(std::move(path)),
        owns_tables_(owns_tables),
        session_(Engine().CreateSession()),
        directory_(session_.OpenDatabase("Memory", path_, false, false)) {
    session_.SetLockRetryCount(1);
    session_.SetLockWaitTime(1);
  }

  std::string path_;
  bool owns_tables_;
  TDataSession& session_;
  TDataDirectory& directory_;
};

// Runs change(tree, key) with the key of record in every index of the
// cursor's table, the cursor switched to each index in turn.
inline void ForEachIndexKey(TDataCursor& cursor, const uint8_t* record,
                            const std::function<void(TIndexTree&, const uint8_t*)>& change) {
  TDataTable& table = cursor.Table();
  for (uint8_t index = 0; index <= table.GetIndexCount(); ++index) {
    cursor.SetIndexNumber(index);
    std::vector<uint8_t> key(cursor.CurrentIndex().key_size);
    cursor.BuildKey(record, key.data());
    TIndexTree tree(table, index, [&](const uint8_t* a, const uint8_t* b, uint32_t length) {
      return cursor.CompareKeys(a, b, length);
    });
    change(tree, key.data());
  }
}

// Appends a record image (record size bytes, fields filled) through the data
// file, and its key to every index through the B-tree: the RecordID is
// assigned from the table's counter. -> the physical record number.
inline uint32_t AppendThroughStorage(TDataCursor& cursor, std::vector<uint8_t> record) {
  TDataTable& table = cursor.Table();
  const uint8_t selected = cursor.CurrentIndexNumber();
  cursor.BeginWrite();
  TRecord* slot = table.DataFile().AllocateRecordSlot(&cursor);
  EXPECT_NE(slot, nullptr);
  const uint32_t number = slot->BufferNo();
  SetRecordStatus(record.data(), kRecordStatusInUse);
  SetRecordLink(record.data(), static_cast<int32_t>(number));
  SetRecordID(record.data(), table.NextRecordID());
  SetRecordHash(record.data(), cursor.ComputeRecordHash(record.data()));
  slot->SetData(record.data());
  table.ReleaseRecordBuffer(slot);
  table.IncRecordCount();
  ForEachIndexKey(cursor, record.data(),
                  [&](TIndexTree& tree, const uint8_t* key) { tree.InsertKey(key, static_cast<int32_t>(number)); });
  cursor.SetIndexNumber(selected);
  cursor.FlushBuffers(true, false, true, true, false);
  cursor.EndWrite();
  return number;
}

// Every free slot of the cursor's table refers to no BLOB value: each BLOB
// field of it is NULL with first block 0 (its chain went back to the BLOB
// file's free list with the record, and other values take those blocks).
inline void ExpectFreeSlotsHoldNoBlobReference(TDataCursor& cursor) {
  TDataFile& data = cursor.Table().DataFile();
  for (uint32_t n = 1; n <= cursor.GetPhysicalRecordCount(); ++n) {
    TRecord* slot = data.GetRecord(nullptr, kReadNoAhead, false, n);
    ASSERT_NE(slot, nullptr);
    if (slot->IsFree()) {
      for (const TFieldDesc& desc : data.FieldDescs()) {
        if (desc.type != kFieldTypeBlob || desc.computed) continue;
        const uint8_t* reference = slot->Data() + desc.offset;
        EXPECT_EQ(reference[0], kFieldSlotNull) << "free slot " << n << ", field " << desc.name;
        EXPECT_EQ(ReadInt32Value(reference + kBlobSlotFirstBlockOffset), 0)
            << "free slot " << n << ", field " << desc.name;
      }
    }
    cursor.Table().ReleaseRecordBuffer(slot);
  }
}

// An integer field of a record as the cursor gives it (NULL reads as 0).
inline int32_t IntField(TDataCursor& cursor, const uint8_t* record, uint16_t field) {
  bool is_null = false;
  uint8_t bytes[4] = {};
  cursor.GetField(field, record, is_null, bytes);
  return ReadInt32Value(bytes);
}

}  // namespace vorlek::cursor_test
