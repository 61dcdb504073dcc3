#pragma once
// The record of a trigger or error event: TVORLEKRecordDataSet is a
// one-record dataset over a record buffer that belongs to an engine cursor,
// so that a program reads and changes the record's fields through field
// objects while the engine operation waits. Field writes go straight into
// the bound buffer; posting, cancelling and deleting have nothing to do.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/base_data_set.h"

namespace vorlek {

class TVORLEKRecordDataSet : public TVORLEKBaseDataSet {
 public:
  explicit TVORLEKRecordDataSet(TComponent* owner = nullptr);
  ~TVORLEKRecordDataSet() override;

  // Binds the dataset to a cursor's record buffer; an open dataset reads it
  // again (and rebuilds its fields when the cursor is another one), a closed
  // one opens.
  void Bind(TDataCursor& cursor, uint8_t* record, bool table_descs, uint32_t record_number);
  void Unbind();
  uint8_t* BoundRecord() const { return record_; }

  uint32_t RecordCount() override { return 1; }
  int32_t RecNo() override { return static_cast<int32_t>(record_number_); }
  void SetRecNo(int32_t) override {}
  bool BookmarkValid(const TBookmark&) override { return false; }
  int CompareBookmarks(const TBookmark*, const TBookmark*) override { return 0; }
  bool Locate(std::string_view, const std::vector<TVariant>&, TLocateOptions) override { return false; }
  std::vector<TVariant> Lookup(std::string_view, const std::vector<TVariant>&, std::string_view) override {
    return {};
  }
  void SetFieldData(TField& field, const void* value) override;
  bool IsRecordDataSet() const override { return true; }

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool check) override;
  void InternalFirst() override { position_ = 0; }
  void InternalLast() override { position_ = 2; }
  void InternalSetToRecord(const uint8_t*) override { position_ = 1; }
  void InternalGotoBookmark(const TBookmark&) override {}
  void InternalInitRecord(uint8_t*) override {}
  void InternalEdit() override {}
  void InternalPost() override {}
  void InternalCancel() override {}
  void InternalDelete() override {}
  void InternalRefresh() override {}
  bool GetCanModify() override { return true; }
  bool FindRecord(bool, bool) override { return false; }
  uint8_t* StateBuffer() override;

 private:
  TDataCursor* bound_cursor_ = nullptr;
  uint8_t* record_ = nullptr;
  bool bound_table_descs_ = false;
  uint32_t record_number_ = 0;
  // 0 before the record, 1 on it, 2 after it.
  uint8_t position_ = 0;
  // What the fields were built for: a cursor freed and another made in its
  // place must not keep the old fields.
  std::string bound_table_;
  uint16_t bound_record_size_ = 0;
  uint16_t bound_field_count_ = 0;
};

// What trigger and error events hand the program.
class TVORLEKRecord {
 public:
  TVORLEKRecord();
  ~TVORLEKRecord();
  TVORLEKRecord(const TVORLEKRecord&) = delete;
  TVORLEKRecord& operator=(const TVORLEKRecord&) = delete;

  TVORLEKRecordDataSet& DataSet() { return *data_set_; }
  TField& FieldByName(std::string_view name) { return data_set_->FieldByName(name); }
  void Bind(TDataCursor& cursor, uint8_t* record, bool table_descs, uint32_t record_number) {
    data_set_->Bind(cursor, record, table_descs, record_number);
  }

 private:
  std::unique_ptr<TVORLEKRecordDataSet> data_set_;
};

}  // namespace vorlek
