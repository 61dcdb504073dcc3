// The table stream: the records of a table in one self-describing byte
// buffer, written by SaveToStream and read back by LoadFromStream.
//
// Layout (integers little-endian; no record count, records run to the end):
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//        0     16  MD5 digest of the engine signature text
//       16      8  writer's engine version x 10000, signed (written: 42200)
//       24      2  field count N (at most 1024)
//       26    ...  N field definitions: type (1), physical size (2; 1 below
//                  version 40200), physical scale (1), name length L (1),
//                  name (L)
//      ...    ...  records: in modes 1 and 2 a header of physical record
//                  number (4), RecordID (4), RecordHash (16, from version
//                  41800 on) and status (1); then per field a presence byte
//                  (1 = value) and the value: a non-BLOB value as its stored
//                  image (physical size bytes), a BLOB as length (4) and
//                  bytes
//
// The header's first dword names the record's own slot in both modes 1 and
// 2: a mode 2 load changes or deletes exactly that slot (0: a new record).
#include "engine/cursor/table_stream.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/step_progress.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

constexpr int64_t kStreamVersion = 42200;
constexpr int64_t kTwoByteSizesVersion = 40200;
constexpr int64_t kRecordHashVersion = 41800;
constexpr uint16_t kMaxStreamFields = 1024;

struct TStreamField {
  TFieldType type = 0;
  uint16_t physical_size = 0;
  uint8_t scale = 0;
  std::string name;
  const TFieldDesc* table_field = nullptr;
};

// The bytes of a stream being read: every read checks what is left first.
class TStreamReader {
 public:
  TStreamReader(TDataCursor& cursor, std::span<const uint8_t> bytes) : cursor_(cursor), bytes_(bytes) {}

  size_t Left() const { return bytes_.size() - position_; }
  size_t Position() const { return position_; }
  [[noreturn]] void Fail(std::string_view message, std::string_view field = {}) const {
    cursor_.RaiseCursorError(VORLEK_LOADSTREAMERROR, {.field = field, .message = message});
  }
  const uint8_t* Take(size_t count, std::string_view message, std::string_view field = {}) {
    if (Left() < count) Fail(message, field);
    const uint8_t* at = bytes_.data() + position_;
    position_ += count;
    return at;
  }
  uint8_t Byte(std::string_view message, std::string_view field = {}) { return *Take(1, message, field); }

 private:
  TDataCursor& cursor_;
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
};

void PutBytes(std::vector<uint8_t>& out, const void* data, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + count);
}
void PutUInt16(std::vector<uint8_t>& out, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  PutBytes(out, bytes, 2);
}
void PutInt32(std::vector<uint8_t>& out, int32_t value) {
  uint8_t bytes[4];
  WriteInt32Value(bytes, value);
  PutBytes(out, bytes, 4);
}

// The part of a stream before its records.
struct TStreamHeader {
  int64_t version = 0;
  std::vector<TStreamField> fields;
};

// Signature, version and field definitions; each field is matched by name
// to the cursor's (an unknown name is the cursor's own error).
TStreamHeader ReadStreamHeader(TDataCursor& cursor, TStreamReader& reader, const TMD5Digest& signature,
                               TStepProgress& progress, size_t stream_size) {
  const uint8_t* digest = reader.Take(16, "Invalid signature in stream data");
  const TMD5Digest default_digest = MD5DigestString(kDefaultEngineSignature);
  if (std::memcmp(digest, signature.data(), 16) != 0 && std::memcmp(digest, default_digest.data(), 16) != 0)
    reader.Fail("Invalid signature in stream data");
  TStreamHeader header;
  const uint8_t* version_bytes = reader.Take(8, "Invalid engine version number in stream data");
  uint64_t version_bits = 0;
  for (int i = 7; i >= 0; --i) version_bits = (version_bits << 8) | version_bytes[i];
  header.version = static_cast<int64_t>(version_bits);
  const uint8_t* count_bytes = reader.Take(2, "Invalid field count in stream data");
  const uint16_t field_count = static_cast<uint16_t>(count_bytes[0] | (count_bytes[1] << 8));
  if (field_count > kMaxStreamFields) reader.Fail("Invalid field count in stream data");

  constexpr std::string_view kBadDefinition = "Invalid field definitions in stream data";
  header.fields.resize(field_count);
  for (TStreamField& field : header.fields) {
    field.type = reader.Byte(kBadDefinition);
    if (header.version < kTwoByteSizesVersion) {
      field.physical_size = reader.Byte(kBadDefinition);
    } else {
      const uint8_t* size = reader.Take(2, kBadDefinition);
      field.physical_size = static_cast<uint16_t>(size[0] | (size[1] << 8));
    }
    field.scale = reader.Byte(kBadDefinition);
    const uint8_t length = reader.Byte(kBadDefinition);
    const uint8_t* name = reader.Take(length, kBadDefinition);
    field.name.assign(reinterpret_cast<const char*>(name), length);
    field.table_field = &cursor.FindField(field.name);
    progress.Report(TruncatedPercent(reader.Position(), stream_size));
  }
  return header;
}

// Reads the stream's records one at a time and stores each as the mode
// says: 0 appends, 1 appends keeping the header's RecordID and slot link, 2
// appends (slot 0), changes or deletes the slot the header names. In mode 2
// a record that fails goes to the stream record-error event, which may skip
// it, stop the load or have it stored again.
class TStreamRecordLoader {
 public:
  TStreamRecordLoader(TDataCursor& cursor, TStreamReader& reader, const TStreamHeader& header, uint8_t mode)
      : cursor_(cursor),
        reader_(reader),
        fields_(header.fields),
        mode_(mode),
        header_size_(header.version >= kRecordHashVersion ? 25 : 9),
        image_(cursor.GetRecordSize(), 0),
        saved_(cursor.GetRecordSize(), 0),
        old_image_(cursor.GetRecordSize(), 0) {}

  void LoadRecord();

 private:
  void ReadRecord();
  void DecodeFields(bool deleted);
  void DecodeValue(const TStreamField& field, const TFieldDesc& target, bool deleted);
  void DecodeBlob(const TStreamField& field, const TFieldDesc& target, bool deleted);
  void StoreRecord();
  void StandOnSlot(int32_t number);
  void ModifySlot();
  // -> the event's answer: 0 fail, 1 stop the load, 2 store again, else skip.
  uint8_t AskAfterError(const std::exception& error, bool retry);

  TDataCursor& cursor_;
  TStreamReader& reader_;
  const std::vector<TStreamField>& fields_;
  const uint8_t mode_;
  const size_t header_size_;
  std::vector<uint8_t> image_;
  // The decoded record, for a retry after the event.
  std::vector<uint8_t> saved_;
  std::vector<uint8_t> old_image_;
  std::vector<uint8_t> value_;
  std::vector<uint8_t> slot_;
  // The record header (mode 1 and 2).
  int32_t physical_ = 0;
  int32_t record_id_ = 0;
  TMD5Digest hash_{};
  uint8_t status_ = kRecordStatusInUse;
  bool has_hash_ = false;
};

void TStreamRecordLoader::LoadRecord() {
  physical_ = 0;
  record_id_ = 0;
  hash_ = TMD5Digest{};
  status_ = kRecordStatusInUse;
  has_hash_ = false;
  bool decoded = false;
  bool retry = false;
  uint8_t action = 2;
  while (action == 2) {
    action = 0;
    try {
      if (!decoded) {
        decoded = true;
        ReadRecord();
      }
      StoreRecord();
    } catch (const EEngineAbort&) {
      throw;
    } catch (const std::exception& error) {
      if (mode_ != 2) throw;
      action = AskAfterError(error, retry);
      if (action == 0) throw;
      if (action == 1) throw EEngineAbort();
      if (action == 2) {
        retry = true;
        image_ = saved_;
      }
    }
  }
}

uint8_t TStreamRecordLoader::AskAfterError(const std::exception& error, bool retry) {
  uint8_t action = 0;
  const uint8_t kind = physical_ == 0 ? 0 : (status_ == kRecordStatusFree ? 2 : 1);
  if (const TStreamRecordErrorEvent event = cursor_.StreamRecordErrorEvent())
    event(cursor_.GetRecordSize(), static_cast<uint32_t>(physical_), image_.data(), old_image_.data(), error, kind,
          retry, action);
  return action;
}

// The record header, then the fields over a fresh record (a deleted slot's
// values are read past).
void TStreamRecordLoader::ReadRecord() {
  if (mode_ != 0) {
    const uint8_t* header = reader_.Take(header_size_, "Invalid NULL byte in stream data");
    physical_ = ReadInt32Value(header);
    record_id_ = ReadInt32Value(header + 4);
    has_hash_ = header_size_ == 25;
    if (has_hash_) std::memcpy(hash_.data(), header + 8, 16);
    status_ = header[header_size_ - 1];
  }
  const bool deleted = mode_ == 2 && physical_ != 0 && status_ == kRecordStatusFree;
  if (!deleted) cursor_.InitRecord(image_.data());
  DecodeFields(deleted);
  if (mode_ != 0) {
    TDataCursor::SetRecordID(image_.data(), record_id_);
    TDataCursor::SetRecordHash(image_.data(), has_hash_ ? hash_ : cursor_.ComputeRecordHash(image_.data()));
  }
  saved_ = image_;
}

void TStreamRecordLoader::DecodeFields(bool deleted) {
  for (const TStreamField& field : fields_) {
    const TFieldDesc& target = *field.table_field;
    const uint8_t presence = reader_.Byte("Invalid NULL byte in stream data", target.name);
    if (presence != 1) {
      if (!deleted) cursor_.PutField(target.number, image_.data(), true, false, nullptr);
      continue;
    }
    if (target.type != kFieldTypeBlob) {
      DecodeValue(field, target, deleted);
    } else {
      DecodeBlob(field, target, deleted);
    }
  }
}

void TStreamRecordLoader::DecodeValue(const TStreamField& field, const TFieldDesc& target, bool deleted) {
  if (field.type == kFieldTypeBlob) reader_.Fail("Invalid data value in stream data", target.name);
  const uint8_t* bytes = reader_.Take(field.physical_size, "Invalid data value in stream data", target.name);
  if (deleted) return;
  value_.assign(std::max<size_t>({field.physical_size, target.physical_size, 64}) + 1, 0);
  std::memcpy(value_.data(), bytes, field.physical_size);
  if (field.type != target.type || field.physical_size != target.physical_size) {
    if (!ConvertFieldValue(field.type, field.physical_size, std::span(value_), target.physical_decimals,
                           target.physical_size, target.type))
      reader_.Fail("Invalid data value in stream data", target.name);
  }
  // The stored image as it stands: the slot's null byte, then the value.
  slot_.assign(target.physical_size + 1u, 0);
  slot_[0] = kFieldSlotHasValue;
  std::memcpy(slot_.data() + 1, value_.data(), target.physical_size);
  cursor_.PutFieldBytes(target.number, image_.data(), slot_.data());
}

void TStreamRecordLoader::DecodeBlob(const TStreamField& field, const TFieldDesc& target, bool deleted) {
  if (field.type != kFieldTypeBlob) reader_.Fail("Invalid data value in stream data", target.name);
  const uint8_t* length_bytes = reader_.Take(4, "Invalid BLOB field size in stream data", target.name);
  const int32_t length = ReadInt32Value(length_bytes);
  if (length < 0 || static_cast<size_t>(length) > reader_.Left())
    reader_.Fail("Invalid BLOB data value in stream data", target.name);
  const uint8_t* bytes = reader_.Take(static_cast<size_t>(length), "Invalid BLOB data value in stream data");
  if (deleted) return;
  cursor_.OpenBlob(target.number, image_.data(), kBlobOpenReadWrite);
  cursor_.TruncateBlob(target.number, image_.data(), false, 0);
  if (length > 0) cursor_.PutBlob(target.number, image_.data(), false, 0, static_cast<uint32_t>(length), bytes);
}

void TStreamRecordLoader::StoreRecord() {
  if (mode_ == 0) {
    cursor_.AppendRecord(image_.data());
  } else if (mode_ == 1) {
    SetRecordLink(image_.data(), physical_);
    cursor_.AppendRecord(image_.data(), {.compute_hash = false, .keep_next_free_link = true});
  } else if (physical_ == 0) {
    old_image_ = image_;
    cursor_.AppendRecord(image_.data());
  } else if (status_ == kRecordStatusFree) {
    StandOnSlot(physical_);
    old_image_ = cursor_.CurrentRecord();
    cursor_.DeleteRecord(nullptr);
  } else {
    ModifySlot();
  }
}

// Mode 2 moves to the slot the header names: a live slot to change, or any
// slot to delete; nothing else is taken for it.
void TStreamRecordLoader::StandOnSlot(int32_t number) {
  if (number < 1 || static_cast<uint32_t>(number) > cursor_.GetPhysicalRecordCount())
    cursor_.RaiseStatus(kReadRecordNotFound);
  cursor_.SetToPhysicalRecord(static_cast<uint32_t>(number));
  if (cursor_.GetPhysicalRecordNumber() != static_cast<uint32_t>(number)) cursor_.RaiseStatus(kReadRecordNotFound);
}

void TStreamRecordLoader::ModifySlot() {
  StandOnSlot(physical_);
  // Read for editing: the version seen is the one just positioned on.
  image_ = cursor_.CurrentRecord();
  if (cursor_.GetCurrentRecord(image_.data(), true) != kReadOK) cursor_.RaiseStatus(kReadRecordNotFound);
  old_image_ = image_;
  image_ = saved_;
  // The version just read is the one the change applies to.
  TDataCursor::SetRecordID(image_.data(), TDataCursor::GetRecordID(old_image_.data()));
  TDataCursor::SetRecordHash(image_.data(), TDataCursor::GetRecordHash(old_image_.data()));
  cursor_.ModifyRecord(image_.data());
}

}  // namespace

// ---------------------------------------------------------------------------
// Save
// ---------------------------------------------------------------------------

std::vector<uint8_t> TTableStream::Save(uint8_t mode) {
  CheckOpenCursor();
  const uint8_t saved_index = cursor_.CurrentIndexNumber();
  const bool saved_range = cursor_.RangeActive();
  if (mode == 2) {
    cursor_.SetIndexNumber(kNaturalOrder);
    SetRangeInUse(false);
  }
  auto restore = [&] {
    if (mode != 2) return;
    cursor_.SetIndexNumber(saved_index);
    SetRangeInUse(saved_range);
    cursor_.RefreshDerivedState();
  };

  std::vector<uint8_t> out;
  try {
    PutBytes(out, Engine().SignatureDigest().data(), 16);
    uint8_t version[8];
    for (int i = 0; i < 8; ++i) version[i] = static_cast<uint8_t>(static_cast<uint64_t>(kStreamVersion) >> (8 * i));
    PutBytes(out, version, 8);
    std::vector<const TFieldDesc*> fields;
    for (uint16_t position = 1; position <= cursor_.GetFieldCount(); ++position) {
      const TFieldDesc& field = cursor_.GetFieldDescChecked(position);
      if (!field.computed) fields.push_back(&field);
    }
    PutUInt16(out, static_cast<uint16_t>(fields.size()));
    for (const TFieldDesc* field : fields) {
      out.push_back(field->type);
      PutUInt16(out, field->physical_size);
      out.push_back(field->physical_decimals);
      const size_t length = std::min<size_t>(field->name.size(), 255);
      out.push_back(static_cast<uint8_t>(length));
      PutBytes(out, field->name.data(), length);
    }

    std::vector<uint8_t> record(cursor_.GetRecordSize(), 0);
    std::vector<uint8_t> value(std::max<size_t>(cursor_.GetRecordSize(), 16), 0);
    TStepProgress progress(cursor_);
    const uint32_t total = mode == 2 ? cursor_.GetPhysicalRecordCount() : cursor_.GetRecordCount();
    uint32_t counter = 0;
    auto write_record = [&](uint32_t physical) {
      if (mode != 0) {
        PutInt32(out, static_cast<int32_t>(physical));
        PutInt32(out, TDataCursor::GetRecordID(record.data()));
        const TMD5Digest hash = TDataCursor::GetRecordHash(record.data());
        PutBytes(out, hash.data(), hash.size());
        out.push_back(vorlek::GetRecordStatus(record.data()));
      }
      for (const TFieldDesc* field : fields) {
        bool is_null = false;
        cursor_.GetField(field->number, record.data(), is_null, value.data());
        out.push_back(is_null ? 0 : 1);
        if (is_null) continue;
        if (field->type != kFieldTypeBlob) {
          PutBytes(out, value.data(), field->physical_size);
          continue;
        }
        const uint32_t size = cursor_.OpenBlob(field->number, record.data(), kBlobOpenRead);
        try {
          PutInt32(out, static_cast<int32_t>(size));
          const size_t at = out.size();
          out.resize(at + size);
          if (size > 0) cursor_.GetBlob(field->number, record.data(), false, 0, size, out.data() + at);
        } catch (...) {
          cursor_.FreeBlob(field->number, record.data());
          throw;
        }
        cursor_.FreeBlob(field->number, record.data());
      }
      if (out.size() > static_cast<size_t>(INT32_MAX)) cursor_.RaiseCursorError(VORLEK_SAVESTREAMERROR);
    };

    // A shared table keeps its read lock across the walk instead of taking
    // and giving it back for every record; it goes every K records so that
    // writers can proceed, and at the walk's end.
    TDataCursor::TReadRun run(cursor_, total);
    if (mode == 2) {
      // The slot pass is one read bracket, whose lock the run gives back at
      // its end; each slot not cached comes with the slots after it in one
      // transfer.
      cursor_.RefreshView();
      TDataCursor::TWalkYield yield(cursor_, total);
      for (uint32_t n = 1; n <= total; ++n) {
        cursor_.ReadSlotsAhead(n, total);
        TRecord* slot = cursor_.GetRecordBuffer(n, kReadNoAhead);
        if (slot == nullptr) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
        std::copy_n(slot->Data(), std::min<size_t>(slot->Size(), record.size()), record.begin());
        cursor_.ReleaseRecordBuffer(slot);
        if (vorlek::GetRecordStatus(record.data()) != 0) write_record(n);
        progress.Report(TruncatedPercent(++counter, total));
        yield.Step();
      }
    } else {
      cursor_.SetToBegin();
      while (cursor_.GetNextRecord(record.data()) == kReadOK) {
        write_record(cursor_.GetPhysicalRecordNumber());
        progress.Report(TruncatedPercent(++counter, total));
        run.Step();
      }
    }
    progress.Finish();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  return out;
}

// ---------------------------------------------------------------------------
// Load
// ---------------------------------------------------------------------------

void TTableStream::Load(std::span<const uint8_t> stream, uint8_t mode) {
  CheckOpenCursor();
  TStepProgress progress(cursor_);
  if (stream.empty()) {
    progress.Finish();
    return;
  }
  if (stream.size() > static_cast<size_t>(INT32_MAX)) cursor_.RaiseCursorError(VORLEK_LOADSTREAMERROR);

  TStreamReader reader(cursor_, stream);
  const TStreamHeader header = ReadStreamHeader(cursor_, reader, Engine().SignatureDigest(), progress, stream.size());

  const uint8_t saved_index = cursor_.CurrentIndexNumber();
  const bool saved_range = cursor_.RangeActive();
  if (mode == 2) {
    cursor_.SetIndexNumber(kNaturalOrder);
    SetRangeInUse(false);
  }
  if (mode == 1) cursor_.SetKeepRecordIDs(true);
  auto restore = [&] {
    cursor_.SetKeepRecordIDs(false);
    if (mode == 2) {
      cursor_.SetIndexNumber(saved_index);
      SetRangeInUse(saved_range);
      cursor_.RefreshDerivedState();
    }
    cursor_.UpdateChangeState();
  };

  TStreamRecordLoader loader(cursor_, reader, header, mode);
  try {
    while (reader.Left() > 0) {
      loader.LoadRecord();
      cursor_.FreeAllBlobs(true, true);
      progress.Report(TruncatedPercent(reader.Position(), stream.size()));
    }
    progress.Finish();
  } catch (...) {
    cursor_.FreeAllBlobs(true, true);
    restore();
    throw;
  }
  restore();
}

}  // namespace vorlek
