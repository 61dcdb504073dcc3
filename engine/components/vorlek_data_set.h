#pragma once
// TVORLEKDataSet: the dataset over one engine cursor. It fills its record
// buffers from the cursor, maps the cursor's read statuses to record results,
// and forwards bookmarks, filters, key ranges, locate and lookup, editing and
// table streaming to the cursor.
//
// A descendant supplies the cursor (CreateHandle): a table's own cursor,
// which the dataset frees at close, or one its owner keeps (the result cursor
// of a query's SELECT, already open).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/base_data_set.h"

namespace vorlek {

class TFilter;

// The cursor a dataset opens on. kept: the cursor belongs to the one who
// made it and is neither closed nor freed by the dataset.
struct TCursorHandle {
  TDataCursor* cursor = nullptr;
  bool kept = false;
};

// The record result of a cursor read status: 0 a record, 8705 BOF, 8706
// EOF; any other status is an error result, raised as the engine error only
// when check is set.
TGetResult ReadStatusToGetResult(uint16_t status, bool check);

using TDataSetProgressEvent = std::function<void(TDataSet& data_set, uint16_t percent)>;

struct TDelimitedTextSettings {
  std::string file_name;
  char delimiter = ',';
  bool headers = false;
  std::string date_format = "yyyy-mm-dd";
  std::string time_format = "hh:mm:ss";
  char decimal_separator = '.';
  // Field names; none: all fields.
  std::vector<std::string> fields;
};

class TVORLEKDataSet : public TVORLEKBaseDataSet {
 public:
  explicit TVORLEKDataSet(TComponent* owner = nullptr);
  ~TVORLEKDataSet() override;

  // ----- Properties -----
  bool CopyOnAppend() const { return copy_on_append_; }
  void SetCopyOnAppend(bool on) { copy_on_append_ = on; }
  bool AutoDisplayLabels() const { return auto_display_labels_; }
  void SetAutoDisplayLabels(bool on) { auto_display_labels_ = on; }
  // Records the cursor reads ahead (positive; 1 by default).
  uint16_t ReadAhead() const { return read_ahead_; }
  void SetReadAhead(uint16_t count);

  uint32_t RecordCount() override;
  int32_t RecNo() override;
  void SetRecNo(int32_t value) override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  int CompareBookmarks(const TBookmark* a, const TBookmark* b) override;

  // ----- Search -----
  bool Locate(std::string_view key_fields, const std::vector<TVariant>& key_values, TLocateOptions options) override;
  std::vector<TVariant> Lookup(std::string_view key_fields, const std::vector<TVariant>& key_values,
                               std::string_view result_fields) override;

  // ----- Key entry and ranges (the cursor's current index) -----
  void SetKey();
  void EditKey();
  bool GotoKey();
  void GotoNearest();
  bool FindKey(const std::vector<TVariant>& values);
  void FindNearest(const std::vector<TVariant>& values);
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  void ApplyRange();
  void CancelRange();
  void SetRange(const std::vector<TVariant>& start_values, const std::vector<TVariant>& end_values);
  // Key fields used by GotoKey and ranges (0: as many as were given).
  uint16_t KeyFieldCount() const { return key_field_count_; }
  void SetKeyFieldCount(uint16_t count) { key_field_count_ = count; }

  // ----- Import, export and streams -----
  uint32_t ImportTable(const TDelimitedTextSettings& settings);
  uint32_t ExportTable(const TDelimitedTextSettings& settings);
  // mode: 0 the view's records (the table stream's modes).
  void SaveToStream(TStream& stream, uint8_t mode = 0);
  void LoadFromStream(TStream& stream, uint8_t mode = 0);
  TDataSetProgressEvent OnImportProgress, OnExportProgress, OnSaveToStreamProgress, OnLoadFromStreamProgress;

 protected:
  // The cursor to open on; a null cursor is "Error creating table handle".
  virtual TCursorHandle CreateHandle() = 0;

  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return cursor_ != nullptr; }
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool check) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalSetToRecord(const uint8_t* buffer) override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalInitRecord(uint8_t* buffer) override;
  void NewRecordStarted(uint8_t* buffer) override;
  void InternalEdit() override;
  void InternalPost() override;
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalRefresh() override;
  bool GetCanModify() override;
  void FinishKeyEdit(bool post) override;
  void FilterChanged() override;
  bool FindRecord(bool restart, bool forward) override;
  uint8_t* StateBuffer() override;
  void CheckKeyField(const TField& field) override;

 private:
  // Key buffers: the modified flag, the key fields given and a record image.
  struct TKeyBuffer {
    bool modified = false;
    uint16_t field_count = 0;
    std::vector<uint8_t> record;
  };
  enum TKeyIndex : uint8_t { kLookupKey, kRangeStartKey, kRangeEndKey, kCurRangeStartKey, kCurRangeEndKey, kSaveKey };

  void ApplyFilters(bool move_first);
  void DropFilters();
  static bool FilterCallback(void* data, uint16_t record_size, const uint8_t* record, uint32_t record_number);
  // Collects the named fields: "No fields specified for locate", "Too many
  // fields for locate", "Field '%s' not found".
  std::vector<TField*> LocateFields(std::string_view key_fields) const;
  bool LocateRecord(std::string_view key_fields, const std::vector<TVariant>& key_values, TLocateOptions options);
  void BeginKeyEdit(TKeyIndex index, bool clear);
  uint16_t KeyPosition(const TField& field) const;
  bool GotoKeyBuffer(bool nearest);
  // Key searches and ranges need the index the cursor reads in: a remote
  // live result of a server that does not report it is refused.
  void CheckKeyIndexKnown() const;
  void ClearRangeState();
  uint32_t RunTransfer(const std::function<uint32_t()>& body, const TDataSetProgressEvent& event);

  TCursorHandle handle_;
  bool copy_on_append_ = false;
  bool auto_display_labels_ = false;
  uint16_t read_ahead_ = 1;
  uint16_t key_field_count_ = 0;
  std::vector<uint8_t> old_values_;
  std::array<TKeyBuffer, 6> keys_;
  TKeyBuffer* key_buffer_ = nullptr;
  TFilter* expression_filter_ = nullptr;
  TFilter* callback_filter_ = nullptr;
  bool range_active_ = false;
};

}  // namespace vorlek
