#pragma once
// TVORLEKBlobStream: reads and writes the BLOB of one field of a dataset's
// buffer for its state through the cursor's open-BLOB operations. A write
// stream leaves the BLOB open with the record, so that posting the record
// stores it (and cancelling drops it); a read stream closes what it opened.
// When the dataset closes (or goes) the stream lets go of the cursor, and
// every later call raises "Cannot perform this operation on a closed
// dataset".
//
// A read stream reads the record it was made on for as long as it lives:
// it keeps its own copy of that record's image, since the dataset's buffer
// is filled with other records as the dataset moves (and a record read
// again no longer names the BLOB the stream opened). A write stream works
// on the dataset's edit buffer, which stays put until post or cancel.
#include <cstdint>
#include <vector>

#include "engine/components/data_set.h"
#include "engine/components/stream.h"

namespace vorlek {

class TDataCursor;
class TVORLEKBaseDataSet;

class TVORLEKBlobStream : public TStream {
 public:
  // Write and read-write need an editing state ("Table is not in edit or
  // insert mode") and a writable field ("Field '%s' cannot be modified");
  // write empties the BLOB first.
  TVORLEKBlobStream(TField& field, TBlobStreamMode mode);
  ~TVORLEKBlobStream() override;

  uint32_t Read(void* buffer, uint32_t count) override;
  uint32_t Write(const void* buffer, uint32_t count) override;
  // A position before 0 is refused with an error; the position stays.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;

  // From the dataset, before its cursor goes.
  void DataSetClosed();

 private:
  void CheckDataSetOpen() const;

  TField& field_;
  TVORLEKBaseDataSet& data_set_;
  TDataCursor* cursor_ = nullptr;
  uint8_t* buffer_ = nullptr;
  // A read stream's copy of the record image; buffer_ points into it.
  std::vector<uint8_t> own_record_;
  uint16_t field_number_ = 0;
  bool table_descs_ = false;
  bool opened_ = false;
  // This stream opened the BLOB itself and closes it again.
  bool owns_open_ = false;
  bool writable_ = false;
  bool modified_ = false;
  uint32_t position_ = 0;
  // The dataset closed under the stream: cursor, buffer and field are gone.
  bool closed_ = false;
  // The dataset knows this stream (until it closes).
  bool registered_ = false;
};

}  // namespace vorlek
