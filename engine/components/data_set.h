#pragma once
// The dataset: a ring of record buffers filled one record at a time from a
// source (an engine cursor, or one record of a trigger), the fields that read
// and write those buffers, and the states a dataset moves through (browse,
// edit, insert, key entry and the temporary states in which a field reads
// another buffer: calculating, filtering, new value, old value, block read).
//
// The source is reached only through the protected virtual operations;
// TVORLEKBaseDataSet and its descendants implement them. Navigation keeps
// the source's position on the buffer it filled last and moves it back by
// bookmark (InternalSetToRecord) before it reads next to another buffer.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/component.h"
#include "engine/components/component_errors.h"
#include "engine/components/deferred_closes.h"
#include "engine/components/field.h"
#include "engine/components/stream.h"
#include "engine/components/variant.h"
#include "engine/core/data_engine.h"
#include "engine/lib/engine_error.h"

namespace vorlek {

enum class TDataSetState : uint8_t {
  Inactive, Browse, Edit, Insert, SetKey, CalcFields, FilterRecord, NewValue, OldValue, BlockRead, InternalCalc
};
enum class TGetMode : uint8_t { Current, Next, Prior };
enum class TGetResult : uint8_t { Ok, Bof, Eof, Error };
// Byte values of the bookmark flag in a record buffer.
enum class TBookmarkFlag : uint8_t { Current = 0, Bof = 1, Eof = 2, Inserted = 3 };
enum class TBlobStreamMode : uint8_t { Read, Write, ReadWrite };

using TBookmark = std::vector<uint8_t>;

struct TLocateOptions {
  bool case_insensitive = false;
  bool partial_key = false;
};
struct TFilterOptions {
  bool case_insensitive = false;
  bool no_partial_compare = false;
};

// The silent abort: an event handler stopped the operation on purpose;
// nothing is reported. The dataset layer and the engine share it, so one
// catch serves an aborted post and an aborted script alike.
using EAbort = EEngineAbort;

class TDataSet;
using TDataSetNotifyEvent = std::function<void(TDataSet& data_set)>;
using TDataSetErrorEvent = std::function<void(TDataSet& data_set, const std::exception& error, TDataAction& action)>;
using TFilterRecordEvent = std::function<void(TDataSet& data_set, bool& accept)>;

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner = nullptr);
  ~TDataSet() override;

  // ----- Open and close -----
  // A close asked for while the dataset closes (from BeforeClose, or from
  // BeforeCancel of the edit the close cancels) is ignored: the close is
  // already under way. Asked for from a handler the engine runs inside one
  // of its calls, it waits until the engine has come out (deferred_closes.h).
  bool Active() const { return state_ != TDataSetState::Inactive; }
  void SetActive(bool active);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // Its database is disconnecting: the dataset closes (and lets go of
  // whatever else it holds of the database).
  virtual void DatabaseDisconnecting() { Close(); }
  TDataSetState State() const { return state_; }
  // An operation of this dataset is under way: a close from one of its
  // handlers waits for it (a dataset no operation uses closes at once).
  bool Busy() const { return busy_ > 0; }
  // A dataset deleted by one of its own handlers: the operation that called
  // the handler would go on over freed memory, and nothing can stop it once
  // the delete has begun. A handler closes its dataset instead (the close
  // waits for the operation); a delete there stops the program at once with
  // a message that says so. Every dataset destructor asks this first.
  void CheckNotDeletedInOwnHandler() const noexcept;
  // A close of this dataset's database waits: the operations count it now.
  void NoteCloseRequest() { ++close_requests_; }

  // ----- Fields -----
  const std::vector<TFieldDef>& FieldDefs() const { return field_defs_; }
  size_t FieldCount() const { return fields_.size(); }
  TField& Fields(size_t index) const { return *fields_[index]; }
  // Case-insensitive; nullptr / "Field '%s' not found".
  TField* FindField(std::string_view name) const;
  TField& FieldByName(std::string_view name) const;
  // Adds a calculated field before the dataset opens (calculated in
  // OnCalcFields, kept in the buffer's calculated area).
  TField& AddCalculatedField(std::string_view name, TDataFieldType type, uint16_t size = 0);

  // ----- Navigation -----
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // -> the records actually moved.
  int32_t MoveBy(int32_t distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return Active() && record_count_ == 0; }
  virtual uint32_t RecordCount() = 0;
  virtual int32_t RecNo() = 0;
  virtual void SetRecNo(int32_t value) = 0;
  void Refresh();

  // ----- Buffers -----
  // The ring's size; more than one lets a forward read fill several buffers
  // at once (block reads).
  uint32_t BufferCount() const { return buffer_count_; }
  void SetBufferCount(uint32_t count);

  // ----- Bookmarks -----
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark& bookmark) = 0;
  virtual int CompareBookmarks(const TBookmark* a, const TBookmark* b) = 0;

  // ----- Editing -----
  void Edit();
  void Insert();
  void Append();
  void Post();
  void Cancel();
  void Delete();
  void CheckBrowseMode();
  bool CanModify() { return GetCanModify(); }
  bool Modified() const { return modified_; }

  // ----- Search -----
  virtual bool Locate(std::string_view key_fields, const std::vector<TVariant>& key_values,
                      TLocateOptions options) = 0;
  // The result fields' values (one TVariant, or an array when several are
  // named) of the first record with the key values; empty when none.
  virtual std::vector<TVariant> Lookup(std::string_view key_fields, const std::vector<TVariant>& key_values,
                                       std::string_view result_fields) = 0;
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const { return found_; }

  // ----- Filters -----
  const std::string& Filter() const { return filter_text_; }
  void SetFilter(std::string_view text);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool filtered);
  TFilterOptions FilterOptions() const { return filter_options_; }
  void SetFilterOptions(TFilterOptions options);
  const TFilterRecordEvent& OnFilterRecord() const { return on_filter_record_; }
  void SetOnFilterRecord(TFilterRecordEvent event);

  // ----- BLOBs -----
  virtual std::unique_ptr<TStream> CreateBlobStream(TField& field, TBlobStreamMode mode) = 0;

  // ----- Field access for TField -----
  // The value image of the field in the buffer of the state; false for NULL.
  virtual bool GetFieldData(const TField& field, std::vector<uint8_t>& value) = 0;
  virtual void SetFieldData(TField& field, const void* value) = 0;
  // A field's change: its OnChange and the dataset's OnFieldChange, except
  // in the temporary states.
  void DataEventFieldChange(TField& field);
  // The field's value in the old-value state.
  TVariant OldValueOf(const TField& field);

  bool AutoCalcFields() const { return auto_calc_fields_; }
  void SetAutoCalcFields(bool on) { auto_calc_fields_ = on; }

  // ----- Events -----
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;
  std::function<void(TField& field)> OnFieldChange;

  // ----- Detail datasets -----
  // A detail hears of every move of this dataset to another record (after
  // AfterScroll) and of its destruction; detail is the key it removes the
  // link by.
  void AddDetailLink(const void* detail, std::function<void()> moved, std::function<void()> gone);
  void RemoveDetailLink(const void* detail);

 protected:
  // ----- What a source implements -----
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual uint32_t RecordBufferSize() const = 0;
  virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool check) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalSetToRecord(const uint8_t* buffer) = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual TBookmark GetBookmarkData(const uint8_t* buffer) const = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) const = 0;
  virtual void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) = 0;
  virtual void InternalInitRecord(uint8_t* buffer) = 0;
  virtual void InternalEdit() = 0;
  virtual void InternalPost() = 0;
  virtual void InternalCancel() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalRefresh() = 0;
  virtual bool GetCanModify() = 0;
  virtual void ClearCalcFields(uint8_t* buffer) = 0;
  // Key entry: post (true) or cancel (false) the key buffer being edited.
  virtual void FinishKeyEdit(bool post) { (void)post; }
  // Filters changed while open; the source re-applies them.
  virtual void FilterChanged() {}
  virtual bool FindRecord(bool restart, bool forward) = 0;
  // Called while a new record is made, after InternalInitRecord (CopyOnAppend).
  virtual void NewRecordStarted(uint8_t* buffer) { (void)buffer; }

  // ----- Helpers for sources -----
  // The buffer a field reads in the current state (nullptr when none).
  virtual uint8_t* StateBuffer();
  uint8_t* ActiveBuffer() { return record_count_ > 0 || IsEditState() ? buffers_[active_].data() : nullptr; }
  uint8_t* CalcBuffer() const { return calc_buffer_; }
  uint8_t* FilterBuffer() const { return filter_buffer_; }
  void SetFilterBuffer(uint8_t* buffer) { filter_buffer_ = buffer; }
  bool IsEditState() const { return state_ == TDataSetState::Edit || state_ == TDataSetState::Insert; }
  void SetState(TDataSetState state) { state_ = state; }
  void SetModifiedFlag(bool modified) { modified_ = modified; }
  // Fills the calculated area of buffer through OnCalcFields.
  void CalculateFields(uint8_t* buffer);
  bool HasCalculatedFields() const { return calc_fields_size_ > 0; }
  uint32_t CalcFieldsSize() const { return calc_fields_size_; }
  // Field definitions are made by the source at open (InternalOpen calls
  // these); fields are made from them when the program made none.
  void ClearFieldDefs() { field_defs_.clear(); }
  void AddFieldDef(TFieldDef def) { field_defs_.push_back(std::move(def)); }
  virtual uint16_t DataSizeOfFieldDef(const TFieldDef& def) const = 0;
  void CreateFields();
  // Re-reads the buffers around the source's current record.
  void Resync();
  void CheckActive() const;
  // "Cannot perform this operation on an open dataset" while open.
  void CheckInactive() const;
  // Moves the source to the active buffer's record when it stands elsewhere.
  void UpdateCursorPos();
  // A program's handler runs in the middle of an operation that holds the
  // cursor, its buffers and fields. What the handler closes (the dataset,
  // its database, a session, the engine) therefore waits until the
  // operation is over (deferred_closes.h), and the operation does not go on
  // after such a handler: it ends with "Cannot perform this operation on a
  // closed dataset", and the close happens as it ends.
  template <class TCall>
  void RunHandler(TCall&& call) {
    TOperationScope operation(*this);
    const uint32_t mark = close_requests_;
    {
      TEngineHandlerScope handler;
      call();
    }
    if (ClosesDeferred()) RaiseComponentError(kDataSetClosedText);
    CheckNotClosedSince(mark);
  }
  void CallHandler(const TDataSetNotifyEvent& handler) {
    if (handler) RunHandler([&] { handler(*this); });
  }
  // A handler that ends its operation: what it closes closes as the
  // operation ends; nothing is left to stop.
  void CallLastHandler(const TDataSetNotifyEvent& handler) {
    if (!handler) return;
    TOperationScope operation(*this);
    TEngineHandlerScope in_handler;
    handler(*this);
  }
  // Every close asked for counts, whether or not the dataset was open: an
  // operation compares the count before and after a handler (a close and a
  // new open in one handler count too).
  uint32_t CloseRequests() const { return close_requests_; }
  class TOperationScope {
   public:
    explicit TOperationScope(TDataSet& data_set) : data_set_(data_set) { ++data_set.busy_; }
    ~TOperationScope() { --data_set_.busy_; }
    TOperationScope(const TOperationScope&) = delete;
    TOperationScope& operator=(const TOperationScope&) = delete;

   private:
    // Declared first: the queued closes run after the count is down.
    TComponentOperationScope operation_;
    TDataSet& data_set_;
  };
  void CheckNotClosedSince(uint32_t mark) const;
  // The operation runs until it succeeds, the error event asks to fail
  // (the error passes) or to abort (EAbort).
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& error_event);
  // An OnNewRecord handler failed: the new record is cancelled.
  void CancelAfterFailedNewRecord();
  // The state is entered for the scope and restored on every path, an
  // exception included; unless a handler closed the dataset meanwhile: the
  // state the close left stands.
  class TStateScope {
   public:
    TStateScope(TDataSet& data_set, TDataSetState state)
        : data_set_(data_set), saved_(data_set.state_), open_mark_(data_set.opens_) {
      data_set.state_ = state;
    }
    ~TStateScope() {
      if (data_set_.state_ != TDataSetState::Inactive && data_set_.opens_ == open_mark_) data_set_.state_ = saved_;
    }
    TStateScope(const TStateScope&) = delete;
    TStateScope& operator=(const TStateScope&) = delete;

   private:
    TDataSet& data_set_;
    TDataSetState saved_;
    uint32_t open_mark_;
  };
  // The buffer and state a key entry edits; the source sets them.
  uint32_t FilledRecordCount() const { return record_count_; }
  void DoBeforeScroll() { CallHandler(BeforeScroll); }
  // The details follow only a master that stays open.
  void DoAfterScroll() {
    const uint32_t mark = close_requests_;
    CallLastHandler(AfterScroll);
    if (!detail_links_.empty() && close_requests_ == mark && !ClosesDeferred()) NotifyDetails();
  }
  void ClearBuffers();
  // A state change to browse after key entry or a temporary edit.
  void SetKeyState() { state_ = TDataSetState::SetKey; }
  void SetBofEof(bool bof, bool eof) {
    bof_ = bof;
    eof_ = eof;
  }
  void SetFound(bool found) { found_ = found; }
  // Number of record buffers a read may fill at once.
  uint32_t BlockReadSize() const { return buffer_count_; }
  void FreeFields();
  // The source moved on its own (a search): the next read moves it back.
  void InvalidateCursorPos() { current_ = -1; }
  // body runs in the calculating state on buffer; state and buffer are
  // restored on every path.
  void RunInCalcState(uint8_t* buffer, const std::function<void()>& body);
  // Fields read buffer for the scope (filter state).
  void RunInFilterState(uint8_t* buffer, const std::function<void()>& body);

 private:
  struct TDetailLink {
    const void* detail;
    std::function<void()> moved;
    std::function<void()> gone;
  };
  void NotifyDetails();
  std::vector<TDetailLink> detail_links_;

  void OpenDataSet();
  void CloseDataSet();
  bool FetchNext();
  bool FetchPrior();
  // The first buffers after a reposition: the current record, then forward.
  void FillForward();
  void AllocateBuffers();

  TDataSetState state_ = TDataSetState::Inactive;
  uint32_t close_requests_ = 0;
  uint32_t busy_ = 0;
  uint32_t opens_ = 0;
  bool closing_ = false;
  std::vector<TFieldDef> field_defs_;
  std::vector<std::unique_ptr<TField>> fields_;
  bool program_fields_ = false;  // fields the program made (calculated ones)
  uint32_t calc_fields_size_ = 0;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<uint8_t> temp_buffer_;
  std::vector<uint8_t> calc_work_buffer_;
  uint32_t buffer_count_ = 1;
  uint32_t record_count_ = 0;
  uint32_t active_ = 0;
  int32_t current_ = -1;  // the buffer the source stands on, -1 none
  uint8_t* calc_buffer_ = nullptr;
  uint8_t* filter_buffer_ = nullptr;
  bool bof_ = true;
  bool eof_ = true;
  bool modified_ = false;
  bool found_ = false;
  bool auto_calc_fields_ = true;
  std::string filter_text_;
  bool filtered_ = false;
  TFilterOptions filter_options_;
  TFilterRecordEvent on_filter_record_;
};

}  // namespace vorlek
