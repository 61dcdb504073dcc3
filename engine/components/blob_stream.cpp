/*
 * Implements a stream over one BLOB field of a TVORLEKBaseDataSet record, reading and writing
 * through the cursor's BLOB calls at a 32-bit position. The constructor decides whether the stream
 * writes, whether it works on the dataset's buffer or a private copy of the record, and whether it
 * holds an open of the BLOB it must free, then registers with the dataset. The destructor or
 * DataSetClosed, whichever runs first, releases that open; after DataSetClosed each stream
 * operation raises the dataset-closed error.
 */
#include "engine/components/blob_stream.h"

#include <limits>

#include "engine/components/base_data_set.h"
#include "engine/components/component_errors.h"
#include "engine/core/blob_buffer.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"

namespace vorlek {

TVORLEKBlobStream::TVORLEKBlobStream(TField& field, TBlobStreamMode mode)
    : field_(field), data_set_(dynamic_cast<TVORLEKBaseDataSet&>(field.DataSet())) {
  cursor_ = data_set_.Cursor();
  buffer_ = data_set_.FieldBuffer();
  if (cursor_ == nullptr) RaiseComponentError(kDataSetClosedText);
  // Without a buffer the stream stays unopened and unregistered: reads and Size give 0, writes do
  // nothing.
  if (buffer_ == nullptr) return;
  field_number_ = static_cast<uint16_t>(field.FieldNo());
  table_descs_ = data_set_.UseTableDescs();
  const TDataSetState state = data_set_.State();
  const bool editing =
      state == TDataSetState::Edit || state == TDataSetState::Insert || state == TDataSetState::SetKey;
  // ReadWrite counts as writing as well as Write.
  bool for_writing = mode != TBlobStreamMode::Read;
  if (for_writing) {
    if (field.ReadOnly()) RaiseComponentError(SFieldReadOnly, field.DisplayName());
    if (!editing) {
      if (!data_set_.IsRecordDataSet()) RaiseComponentError(SNotEditing);
      // A record of a trigger outside editing is only read.
      for_writing = false;
      // Switching the mode to Read also skips the Write truncation below.
      mode = TBlobStreamMode::Read;
    }
  }
  // A slot naming an open BLOB (a negative handle) holds its data in memory
  // already; other buffers of the filter and old-value states always open
  // their own.
  bool is_null = false;
  int32_t slot = 0;
  if (table_descs_)
    cursor_->GetTableField(field_number_, buffer_, is_null, &slot);
  else
    cursor_->GetField(field_number_, buffer_, is_null, &slot);
  const bool in_memory = slot < 0 && state != TDataSetState::FilterRecord && state != TDataSetState::OldValue;
  if (!for_writing && !in_memory) {
    // A read stream over a BLOB not held in memory copies the whole record buffer, so its open
    // acts on the copy and leaves the dataset's buffer unchanged.
    own_record_.assign(buffer_, buffer_ + data_set_.FieldBufferSize());
    buffer_ = own_record_.data();
  }
  if (!in_memory || for_writing) {
    cursor_->OpenBlob(field_number_, buffer_, for_writing ? kBlobOpenReadWrite : kBlobOpenRead, table_descs_);
    // A write stream's BLOB stays open with the record until post or cancel.
    owns_open_ = !for_writing && !in_memory;
    if (for_writing && in_memory) {
      // Re-opening for writing counted one more open: give it back, the
      // record keeps the first.
      cursor_->FreeBlob(field_number_, buffer_, table_descs_);
    }
  }
  opened_ = true;
  writable_ = for_writing;
  // Write mode empties the BLOB and counts as a change even if nothing is ever written.
  if (mode == TBlobStreamMode::Write) {
    cursor_->TruncateBlob(field_number_, buffer_, table_descs_, 0);
    modified_ = true;
  }
  data_set_.AddBlobStream(this);
  registered_ = true;
}

TVORLEKBlobStream::~TVORLEKBlobStream() {
  // A stream closed by its dataset or never opened has nothing left to release.
  if (closed_ || !opened_) return;
  if (registered_) data_set_.RemoveBlobStream(this);
  // The field is marked modified before its change event below.
  if (modified_) field_.SetModified(true);
  if (owns_open_) {
    // Failures while freeing are swallowed so the destructor never throws.
    try {
      cursor_->FreeBlob(field_number_, buffer_, table_descs_);
    } catch (...) {
    }
  }
  if (modified_) {
    try {
      data_set_.DataEventFieldChange(field_);
    } catch (...) {
    }
  }
}

void TVORLEKBlobStream::DataSetClosed() {
  registered_ = false;
  // The open is freed while cursor_ and buffer_ are still set; they are cleared afterwards.
  if (owns_open_) {
    try {
      cursor_->FreeBlob(field_number_, buffer_, table_descs_);
    } catch (...) {
    }
  }
  closed_ = true;
  opened_ = false;
  cursor_ = nullptr;
  buffer_ = nullptr;
}

void TVORLEKBlobStream::CheckDataSetOpen() const {
  if (closed_) RaiseComponentError(kDataSetClosedText);
}

uint32_t TVORLEKBlobStream::Read(void* buffer, uint32_t count) {
  CheckDataSetOpen();
  if (!opened_ || count == 0) return 0;
  // The position advances by the bytes actually read, which can be fewer than count at the end.
  const uint32_t got = cursor_->GetBlob(field_number_, buffer_, table_descs_, position_, count, buffer);
  position_ += got;
  return got;
}

uint32_t TVORLEKBlobStream::Write(const void* buffer, uint32_t count) {
  CheckDataSetOpen();
  if (!opened_ || !writable_ || count == 0) return 0;
  cursor_->PutBlob(field_number_, buffer_, table_descs_, position_, count, buffer);
  position_ += count;
  modified_ = true;
  return count;
}

int64_t TVORLEKBlobStream::Seek(int64_t offset, TSeekOrigin origin) {
  CheckDataSetOpen();
  int64_t target = offset;
  // From position 10 an offset of -4 gives 6; from End with a size of 100, an offset of -1 gives
  // 99.
  if (origin == TSeekOrigin::Current) target = int64_t{position_} + offset;
  if (origin == TSeekOrigin::End) target = Size() + offset;
  // A position before the first byte names nothing; the 32-bit position
  // would wrap to a huge offset.
  if (target < 0 || target > std::numeric_limits<uint32_t>::max()) RaiseComponentError(kNegativeSeekText);
  position_ = static_cast<uint32_t>(target);
  return position_;
}

int64_t TVORLEKBlobStream::Size() {
  CheckDataSetOpen();
  if (!opened_) return 0;
  return cursor_->GetBlobSize(field_number_, buffer_, table_descs_);
}

void TVORLEKBlobStream::SetSize(int64_t size) {
  CheckDataSetOpen();
  if (!opened_ || !writable_) return;
  // The size must fit the 32-bit BLOB length, the same range as a seek target.
  if (size < 0 || size > std::numeric_limits<uint32_t>::max()) RaiseComponentError(kNegativeSeekText);
  cursor_->TruncateBlob(field_number_, buffer_, table_descs_, static_cast<uint32_t>(size));
  modified_ = true;
}

}  // namespace vorlek
