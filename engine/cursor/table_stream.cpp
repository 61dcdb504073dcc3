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

}  // namespace

// ---------------------------------------------------------------------------
// Save
// ---------------------------------------------------------------------------

std::vector<uint8_t> TCursorOperationCalls::SaveToStream(uint8_t mode, bool want_progress) {
  return TTableStream(OperationCursor()).Save(mode, want_progress);
}

std::vector<uint8_t> TTableStream::Save(uint8_t mode, bool want_progress) {
  if (cursor_.IsRemoteSession()) return Remote().SaveToStream(mode, want_progress);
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

void TCursorOperationCalls::LoadFromStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress,
                                           bool want_error_event) {
  TTableStream(OperationCursor()).Load(stream, mode, want_progress, want_error_event);
}

void TTableStream::Load(std::span<const uint8_t> stream, uint8_t mode, bool want_progress, bool want_error_event) {
  if (cursor_.IsRemoteSession()) return Remote().LoadFromStream(stream, mode, want_progress, want_error_event);
  CheckOpenCursor();
  TStepProgress progress(cursor_);
  if (stream.empty()) {
    progress.Finish();
    return;
  }
  if (stream.size() > static_cast<size_t>(INT32_MAX)) cursor_.RaiseCursorError(VORLEK_LOADSTREAMERROR);

  TStreamReader reader(cursor_, stream);
  const uint8_t* digest = reader.Take(16, "Invalid signature in stream data");
  const TMD5Digest default_digest = MD5DigestString(kDefaultEngineSignature);
  if (std::memcmp(digest, Engine().SignatureDigest().data(), 16) != 0 &&
      std::memcmp(digest, default_digest.data(), 16) != 0)
    reader.Fail("Invalid signature in stream data");
  const uint8_t* version_bytes = reader.Take(8, "Invalid engine version number in stream data");
  uint64_t version_bits = 0;
  for (int i = 7; i >= 0; --i) version_bits = (version_bits << 8) | version_bytes[i];
  const auto version = static_cast<int64_t>(version_bits);
  const uint8_t* count_bytes = reader.Take(2, "Invalid field count in stream data");
  const uint16_t field_count = static_cast<uint16_t>(count_bytes[0] | (count_bytes[1] << 8));
  if (field_count > kMaxStreamFields) reader.Fail("Invalid field count in stream data");

  constexpr std::string_view kBadDefinition = "Invalid field definitions in stream data";
  std::vector<TStreamField> fields(field_count);
  for (TStreamField& field : fields) {
    field.type = reader.Byte(kBadDefinition);
    if (version < kTwoByteSizesVersion) {
      field.physical_size = reader.Byte(kBadDefinition);
    } else {
      const uint8_t* size = reader.Take(2, kBadDefinition);
      field.physical_size = static_cast<uint16_t>(size[0] | (size[1] << 8));
    }
    field.scale = reader.Byte(kBadDefinition);
    const uint8_t length = reader.Byte(kBadDefinition);
    const uint8_t* name = reader.Take(length, kBadDefinition);
    field.name.assign(reinterpret_cast<const char*>(name), length);
    field.table_field = &cursor_.FindField(field.name);
    progress.Report(TruncatedPercent(reader.Position(), stream.size()));
  }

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

  const size_t header_size = version >= kRecordHashVersion ? 25 : 9;
  std::vector<uint8_t> image(cursor_.GetRecordSize(), 0);
  std::vector<uint8_t> saved(cursor_.GetRecordSize(), 0);
  std::vector<uint8_t> old_image(cursor_.GetRecordSize(), 0);
  std::vector<uint8_t> value;

  // One record's fields over image; a deleted record's values are read past.
  auto decode = [&](bool deleted) {
    for (const TStreamField& field : fields) {
      const TFieldDesc& target = *field.table_field;
      const uint8_t presence = reader.Byte("Invalid NULL byte in stream data", target.name);
      if (presence != 1) {
        if (!deleted) cursor_.PutField(target.number, image.data(), true, false, nullptr);
        continue;
      }
      if (target.type != kFieldTypeBlob) {
        if (field.type == kFieldTypeBlob) reader.Fail("Invalid data value in stream data", target.name);
        const uint8_t* bytes = reader.Take(field.physical_size, "Invalid data value in stream data", target.name);
        if (deleted) continue;
        value.assign(std::max<size_t>({field.physical_size, target.physical_size, 64}) + 1, 0);
        std::memcpy(value.data(), bytes, field.physical_size);
        if (field.type != target.type || field.physical_size != target.physical_size) {
          if (!ConvertFieldValue(field.type, field.physical_size, std::span(value), target.physical_decimals,
                                 target.physical_size, target.type))
            reader.Fail("Invalid data value in stream data", target.name);
        }
        // The stored image as it stands: the slot's null byte, then the value.
        std::vector<uint8_t> slot(target.physical_size + 1u, 0);
        slot[0] = kFieldSlotHasValue;
        std::memcpy(slot.data() + 1, value.data(), target.physical_size);
        cursor_.PutFieldBytes(target.number, image.data(), slot.data());
        continue;
      }
      if (field.type != kFieldTypeBlob) reader.Fail("Invalid data value in stream data", target.name);
      const uint8_t* length_bytes = reader.Take(4, "Invalid BLOB field size in stream data", target.name);
      const int32_t length = ReadInt32Value(length_bytes);
      if (length < 0 || static_cast<size_t>(length) > reader.Left())
        reader.Fail("Invalid BLOB data value in stream data", target.name);
      const uint8_t* bytes = reader.Take(static_cast<size_t>(length), "Invalid BLOB data value in stream data");
      if (deleted) continue;
      cursor_.OpenBlob(target.number, image.data(), kBlobOpenReadWrite);
      cursor_.TruncateBlob(target.number, image.data(), false, 0);
      if (length > 0) cursor_.PutBlob(target.number, image.data(), false, 0, static_cast<uint32_t>(length), bytes);
    }
  };

  // Mode 2 moves to the slot the header names: a live slot to change, or
  // any slot to delete; nothing else is taken for it.
  auto stand_on_slot = [&](int32_t number) {
    if (number < 1 || static_cast<uint32_t>(number) > cursor_.GetPhysicalRecordCount())
      cursor_.RaiseStatus(kReadRecordNotFound);
    cursor_.SetToPhysicalRecord(static_cast<uint32_t>(number));
    if (cursor_.GetPhysicalRecordNumber() != static_cast<uint32_t>(number)) cursor_.RaiseStatus(kReadRecordNotFound);
  };

  try {
    while (reader.Left() > 0) {
      int32_t physical = 0;
      int32_t record_id = 0;
      TMD5Digest hash{};
      uint8_t status = kRecordStatusInUse;
      bool has_hash = false;
      bool decoded = false;
      bool retry = false;
      uint8_t action = 2;
      while (action == 2) {
        action = 0;
        try {
          if (!decoded) {
            decoded = true;
            if (mode != 0) {
              const uint8_t* header = reader.Take(header_size, "Invalid NULL byte in stream data");
              physical = ReadInt32Value(header);
              record_id = ReadInt32Value(header + 4);
              has_hash = header_size == 25;
              if (has_hash) std::memcpy(hash.data(), header + 8, 16);
              status = header[header_size - 1];
            }
            if (mode != 2 || physical == 0 || status != kRecordStatusFree) cursor_.InitRecord(image.data());
            decode(mode == 2 && physical != 0 && status == kRecordStatusFree);
            if (mode != 0) {
              TDataCursor::SetRecordID(image.data(), record_id);
              TDataCursor::SetRecordHash(image.data(), has_hash ? hash : cursor_.ComputeRecordHash(image.data()));
            }
            saved = image;
          }
          if (mode == 0) {
            cursor_.AppendRecord(image.data());
          } else if (mode == 1) {
            SetRecordLink(image.data(), physical);
            cursor_.AppendRecord(image.data(), {.compute_hash = false, .keep_next_free_link = true});
          } else if (physical == 0) {
            old_image = image;
            cursor_.AppendRecord(image.data());
          } else if (status == kRecordStatusFree) {
            stand_on_slot(physical);
            old_image = cursor_.CurrentRecord();
            cursor_.DeleteRecord(nullptr);
          } else {
            stand_on_slot(physical);
            // Read for editing: the version seen is the one just positioned on.
            image = cursor_.CurrentRecord();
            if (cursor_.GetCurrentRecord(image.data(), true) != kReadOK) cursor_.RaiseStatus(kReadRecordNotFound);
            old_image = image;
            image = saved;
            // The version just read is the one the change applies to.
            TDataCursor::SetRecordID(image.data(), TDataCursor::GetRecordID(old_image.data()));
            TDataCursor::SetRecordHash(image.data(), TDataCursor::GetRecordHash(old_image.data()));
            cursor_.ModifyRecord(image.data());
          }
        } catch (const EEngineAbort&) {
          throw;
        } catch (const std::exception& error) {
          if (mode != 2) throw;
          action = 0;
          const uint8_t kind = physical == 0 ? 0 : (status == kRecordStatusFree ? 2 : 1);
          if (const TStreamRecordErrorEvent event = cursor_.StreamRecordErrorEvent())
            event(cursor_.GetRecordSize(), static_cast<uint32_t>(physical), image.data(), old_image.data(), error, kind,
                  retry, action);
          if (action == 0) throw;
          if (action == 1) throw EEngineAbort();
          if (action == 2) {
            retry = true;
            image = saved;
          }
        }
      }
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
