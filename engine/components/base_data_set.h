#pragma once
// TVORLEKBaseDataSet: what the dataset over a cursor and the one-record
// dataset of triggers share: the field definitions taken from an engine
// cursor's descriptors, the layout of a record buffer, field reads and writes
// through the cursor's field access under the state rules, and BLOB streams.
//
// Record buffer (one per ring slot; the size is fixed at open):
//
//   part               offset                      size
//   -----------------  --------------------------  --------------------------
//   engine record      0                           cursor record size
//   calculated fields  record size                 per field: null byte (1 =
//                                                  value), then its value
//   record info        record size + calc size     8: record number (4, LE),
//                                                  bookmark flag (1), zeros
//   bookmark           record info + 8             cursor bookmark size
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/components/data_set.h"
#include "engine/lib/field_desc.h"

namespace vorlek {

class TDataCursor;
class TVORLEKBlobStream;

inline constexpr uint32_t kRecordInfoNumberOffset = 0;
inline constexpr uint32_t kRecordInfoFlagOffset = 4;
inline constexpr uint32_t kRecordInfoSize = 8;

class TVORLEKBaseDataSet : public TDataSet {
 public:
  explicit TVORLEKBaseDataSet(TComponent* owner = nullptr);
  ~TVORLEKBaseDataSet() override;

  TDataCursor* Cursor() const { return cursor_; }
  // Field access reads the table's own descriptors instead of the cursor's.
  bool UseTableDescs() const { return table_descs_; }

  std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) override;
  bool GetFieldData(const TField& field, std::vector<uint8_t>& value) override;
  void SetFieldData(TField& field, const void* value) override;

  // The buffer a field of this dataset reads in the current state (BLOB
  // streams write there too).
  uint8_t* FieldBuffer() { return StateBuffer(); }
  uint32_t FieldBufferSize() const { return RecordBufferSize(); }
  // The engine descriptor behind a data field.
  const TFieldDesc& EngineFieldDesc(uint16_t field_number) const;
  // The record dataset opens BLOB streams for reading outside the editing
  // states instead of refusing them.
  virtual bool IsRecordDataSet() const { return false; }

  // The BLOB streams over this dataset's cursor: a stream outlives neither
  // the cursor nor the dataset, it is told when they go.
  void AddBlobStream(TVORLEKBlobStream* stream);
  void RemoveBlobStream(TVORLEKBlobStream* stream);

 protected:
  // Definitions from the cursor's (or the table's) descriptors in field
  // number order: hidden ones and those of unknown type are skipped.
  void BuildFieldDefs();
  // Query result columns only the engine uses.
  virtual bool IsHiddenField(const TFieldDesc& desc) const {
    (void)desc;
    return false;
  }
  uint16_t DataSizeOfFieldDef(const TFieldDef& def) const override;
  void ClearCalcFields(uint8_t* buffer) override;
  uint32_t RecordBufferSize() const override;
  // Key entry adds its index rule.
  virtual void CheckKeyField(const TField& field) { (void)field; }
  // Before the cursor goes: every stream over it lets go of it.
  void DetachBlobStreams();

  // The layout, fixed at open.
  void SetLayout(uint16_t record_size, uint32_t bookmark_size);
  uint16_t EngineRecordSize() const { return record_size_; }
  uint32_t RecordInfoOffset() const { return record_size_ + CalcFieldsSize(); }
  uint32_t BookmarkOffset() const { return RecordInfoOffset() + kRecordInfoSize; }
  uint32_t BookmarkSize() const { return bookmark_size_; }
  uint32_t GetRecordInfoNumber(const uint8_t* buffer) const;
  void SetRecordInfoNumber(uint8_t* buffer, uint32_t number) const;
  TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const override;
  void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override;
  TBookmark GetBookmarkData(const uint8_t* buffer) const override;

  TDataCursor* cursor_ = nullptr;
  bool table_descs_ = false;

 private:
  uint16_t record_size_ = 0;
  uint32_t bookmark_size_ = 0;
  std::vector<TVORLEKBlobStream*> blob_streams_;
};

}  // namespace vorlek
