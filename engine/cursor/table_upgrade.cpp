// Upgrade of a table of versions 0..5 to the current format.
//
// The old files are read and checked whole while the new ones are written
// under a temporary table name of the same directory; the closing repair then
// builds the indexes, the free list, the BLOB owners and the counters of the
// new table, still under its temporary name. Only a new table that passed all
// of that takes the old one's place, through TTableReplacement, which keeps
// the old files under the upgrade extensions. A failure or a kill before the
// swap leaves the old table exactly as it was; the swap itself finishes at the
// next open when it was cut short.
#include "engine/cursor/table_upgrade.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/blob_file.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/data_password.h"
#include "engine/core/engine_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/core/index_file.h"
#include "engine/core/index_page.h"
#include "engine/core/record_image.h"
#include "engine/core/rewrite_claim.h"
#include "engine/core/session.h"
#include "engine/core/table_replacement.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/old_data_header.h"
#include "engine/cursor/old_table_layout.h"
#include "engine/lib/bcd.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// Placed between a table name and the version text in the progress log lines, as in "Field
// definitions of " + name + this + version_text_.
constexpr std::string_view kLatestVersion = " upgraded to latest table version ";

// Formats the current local date and time with the short date format and the long time format
// joined by one space, for the start and end lines of the upgrade log.
std::string NowText() {
  const auto settings = CurrentFormatSettings();
  return FormatDateTime(settings->short_date_format + " " + settings->long_time_format, CurrentLocalDateTime(),
                        *settings);
}

// Every line sent to the repair log passes through here and is cut to at most kMaxRepairLogLine
// characters; the argument is taken by value, so the caller's string stays whole.
std::string CutLine(std::string line) {
  if (line.size() > kMaxRepairLogLine) line.resize(kMaxRepairLogLine);
  return line;
}

// Adds 7 and clears the low three bits: 500 becomes 504, and 504 stays 504.
uint32_t RoundUpTo8(uint32_t n) { return (n + 7u) & ~7u; }

// Runs one conversion and turns an EConvertError into an empty result, so ConvertOldValueText can
// try several parsers in turn; any other exception still propagates.
std::optional<std::string> Converted(const auto& convert) {
  try {
    return convert();
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

// The engine's format settings replaced by a locale's standard ones for the
// life of the object, under the format-settings lock.
class TStandardFormats {
 public:
  // The lock is taken before the current settings are saved, so no other holder of the lock can
  // change them between the save and the swap to the locale's standard settings.
  explicit TStandardFormats(uint32_t locale_id) {
    TDataEngine& engine = Engine();
    engine.LockFormatSettings();
    engine.SaveFormatSettings(saved_);
    TFormatSettings standard;
    engine.GetStandardFormatSettings(locale_id, standard);
    engine.RestoreFormatSettings(standard);
  }
  // Restores the saved settings before unlocking, so no other lock holder ever sees the standard
  // settings left in place.
  ~TStandardFormats() {
    TDataEngine& engine = Engine();
    engine.RestoreFormatSettings(saved_);
    engine.UnlockFormatSettings();
  }
  TStandardFormats(const TStandardFormats&) = delete;
  TStandardFormats& operator=(const TStandardFormats&) = delete;

 private:
  // The settings in force when the object was built; the destructor puts them back.
  TFormatSettings saved_;
};

}  // namespace

// A file of the table opened on its own (not through the table cache) and
// closed with the object.
class TUpgradeFile {
 public:
  // Only records the mode and the path; nothing touches the disk until Open or Create.
  TUpgradeFile(bool in_memory, std::string name) {
    file_.InMemory = in_memory;
    file_.FileName = std::move(name);
  }
  // Closes only a handle this object opened, and swallows errors because it also runs while Run is
  // unwinding from an earlier exception.
  ~TUpgradeFile() {
    try {
      if (open_) file_.Close();
    } catch (...) {
    }
  }
  TUpgradeFile(const TUpgradeFile&) = delete;
  TUpgradeFile& operator=(const TUpgradeFile&) = delete;

  bool Exists() { return file_.FileExists(); }
  // The size is taken once, at open; ReadAt checks against this cached value, so a file made with
  // Create (size_ 0) fails every read of one byte or more.
  void Open() {
    file_.Open();
    open_ = true;
    size_ = file_.GetSize();
  }
  void Create() {
    file_.CreateFile();
    open_ = true;
  }
  int64_t Size() const { return size_; }
  // Reads count bytes at offset; a short read is the caller's finding.
  bool ReadAt(int64_t offset, uint8_t* buffer, uint32_t count) {
    // A range that ends past the cached size is refused before any read: with a size of 100,
    // offset 96 and count 8 give 104 > 100, so false. A read that returns fewer bytes is false
    // too.
    if (offset < 0 || offset + int64_t{count} > size_) return false;
    return file_.ReadAt(offset, buffer, count, true) == count;
  }
  void WriteAt(int64_t offset, const uint8_t* buffer, uint32_t count) { file_.WriteAt(offset, buffer, count); }
  // Flushes before closing and clears open_, so neither the destructor nor Delete closes the file
  // a second time.
  void Finish() {
    file_.Flush();
    file_.Close();
    open_ = false;
  }
  // Closes an open handle first, then removes the file only if it exists, so Run's cleanup can
  // call it on files that were never created.
  void Delete() {
    if (open_) {
      file_.Close();
      open_ = false;
    }
    if (file_.FileExists()) file_.DeleteFile();
  }

 private:
  TEngineFile file_;
  bool open_ = false;
  int64_t size_ = 0;
};

// ---------------------------------------------------------------------------
// ConvertOldValueText
// ---------------------------------------------------------------------------

std::string ConvertOldValueText(std::string_view text, TFieldType type) {
  // Empty text, a failed parse and types other than the five handled all return the text
  // unchanged; otherwise a keyword becomes its SQL word and a parsed value becomes SQL literal
  // text. Inside ReadFieldDescs the settings read below are the locale's standard ones set by
  // TStandardFormats.
  const std::string unchanged(text);
  if (text.empty()) return unchanged;
  // Matches the whole text against a keyword with CompareNames, so the match follows that
  // function's rules for case.
  auto is = [&](std::string_view word) { return CompareNames(text, word) == 0; };
  // Read once, before the switch; Float and BCD parse with this decimal separator, so with ',' the
  // text "1,5" becomes the SQL text of 1.5.
  const auto settings = CurrentFormatSettings();
  switch (type) {
    case kFieldTypeDate:
      if (is("DATE")) return "CURRENT_DATE";
      return Converted([&] { return DateToSQLText(LocalTextToDate(text)); }).value_or(unchanged);
    case kFieldTypeTime:
      if (is("TIME")) return "CURRENT_TIME";
      return Converted([&] { return TimeToSQLText(true, LocalTextToTime(text)); }).value_or(unchanged);
    // Only the keywords NOW, DATE and TIME are mapped for this type; any other text goes to the
    // three parsers that follow.
    case kFieldTypeTimestamp: {
      if (is("NOW")) return "CURRENT_TIMESTAMP";
      if (is("DATE")) return "CURRENT_DATE";
      if (is("TIME")) return "CURRENT_TIME";
      // Tries date-time first, then date only, then time only; the first parse that succeeds is
      // returned, and if none does the text stays as it was.
      if (auto value = Converted([&] { return DateTimeToSQLText(true, LocalTextToDateTime(text)); })) return *value;
      if (auto value = Converted([&] { return DateToSQLText(LocalTextToDate(text)); })) return *value;
      return Converted([&] { return TimeToSQLText(true, LocalTextToTime(text)); }).value_or(unchanged);
    }
    case kFieldTypeFloat:
      return Converted([&] { return FloatToSQLText(TextToFloat(text, settings->decimal_separator)); })
          .value_or(unchanged);
    case kFieldTypeBcd:
      return Converted([&] { return BcdToSQLText(TextToCurrency(text, settings->decimal_separator)); })
          .value_or(unchanged);
    // Types without literal conversion keep their old text as it stands.
    default:
      return unchanged;
  }
}

// ---------------------------------------------------------------------------
// TTableUpgrade
// ---------------------------------------------------------------------------

TTableUpgrade::TTableUpgrade(TDataCursor& cursor, std::string new_table_name)
    : TCursorMaintenance(cursor),
      directory_(cursor.Directory()),
      name_(cursor.GetTableName()),
      new_table_name_(std::move(new_table_name)),
      version_text_(TDataEngine::GetTableVersionText(kCurrentTableVersion)) {}

// Builds the path, inside the table's directory, of the given table's file with the given
// extension: ChangeFileExtension is given the table name, the engine's data extension and the
// wanted one.
std::string TTableUpgrade::FileName(std::string_view table, std::string_view extension) const {
  return JoinPath(directory_.Path(), ChangeFileExtension(table, Engine().TableDataExtension(), extension));
}

void TTableUpgrade::Log(const std::string& line) { cursor_.DoRepairLog(CutLine(line)); }

// The percent is done/total rounded to the nearest whole number: 1 of 3 gives (200 + 3) / 6 = 33,
// and 2 of 3 gives 403 / 6 = 67; a total of 0 counts as 100. It is reported only when it is at
// least one progress step above the last report, or when 100 is reached for the first time. With a
// step of 10 and 33 reported, 40 stays silent and 43 is sent. The percent > reported test keeps a
// step of 0 from repeating the same value.
void TTableUpgrade::Progress(std::string_view step, uint64_t done, uint64_t total, uint16_t& reported) {
  const uint64_t percent = total == 0 ? 100 : std::min<uint64_t>((done * 200 + total) / (total * 2), 100);
  const uint16_t progress_step = cursor_.GetProgressStep();
  if ((percent >= uint64_t{reported} + progress_step && percent > reported) || (percent == 100 && reported != 100)) {
    reported = static_cast<uint16_t>(percent);
    cursor_.DoSteppedProgress(step, reported);
  }
}

// Runs only for an encrypted old table; every run read from the old files passes here before it is
// parsed, with the same fixed seeds each time.
void TTableUpgrade::Unscramble(uint8_t* run, size_t length) const {
  if (encrypted_) ScrambleBytes(run, length, kOldDataScrambleSeedHigh, kOldDataScrambleSeedLow);
}

// Encrypts with the context of the session's password when the table is encrypted. It is called
// only after a buffer's contents are final, so the record hash is computed over the plain bytes.
void TTableUpgrade::Encipher(uint8_t* buffer, uint32_t length) const {
  if (cipher_ != nullptr) Engine().EncryptBuffer(*cipher_, buffer, length);
}

// Field numbers are 1-based; 0 or a number past the count gives null. fields_ is filled by
// UpgradeDataFile, so this lookup is usable only once that step has run.
const TFieldDesc* TTableUpgrade::FieldByNumber(uint16_t number) const {
  if (number == 0 || number > fields_.size()) return nullptr;
  return &fields_[number - 1];
}

// The order matters. The data file comes first because it sets version_, encrypted_, cipher_ and
// fields_, starts the new BLOB file and copies every BLOB chain. The index file comes next because
// its validation looks fields up by number. The BLOB header is written last because only then is
// next_new_block_ final. On any exception the three new files are deleted and the exception is
// rethrown; the old files are only ever read.
void TTableUpgrade::Run(const std::string& password) {
  const bool in_memory = directory_.IsMemory();
  TDataEngine& engine = Engine();
  TUpgradeFile new_data(in_memory, FileName(new_table_name_, engine.TableDataExtension()));
  TUpgradeFile new_index(in_memory, FileName(new_table_name_, engine.TableIndexExtension()));
  TUpgradeFile new_blob(in_memory, FileName(new_table_name_, engine.TableBlobExtension()));
  // Opened only by StartBlobFile, and so only for tables with BLOB fields.
  TUpgradeFile old_blob(in_memory, FileName(cursor_.TableNameValue(), engine.TableBlobExtension()));
  // Both pointers point at locals of this call; they are cleared on both exits so they never
  // outlive the files.
  old_blob_ = &old_blob;
  new_blob_ = &new_blob;
  try {
    {
      // The block scope closes the old data file before the old index file is opened.
      TUpgradeFile old_data(in_memory, FileName(cursor_.TableNameValue(), engine.TableDataExtension()));
      old_data.Open();
      UpgradeDataFile(old_data, new_data, password);
    }
    {
      TUpgradeFile old_index(in_memory, FileName(cursor_.TableNameValue(), engine.TableIndexExtension()));
      // A missing index file counts as header damage.
      if (!old_index.Exists()) cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
      old_index.Open();
      UpgradeIndexFile(old_index, new_index);
    }
    if (blob_field_count_ > 0) FinishBlobFile();
  } catch (...) {
    old_blob_ = nullptr;
    new_blob_ = nullptr;
    // Each deletion has its own try, so a failure on one file does not keep the others from being
    // removed or replace the original exception.
    for (TUpgradeFile* file : {&new_data, &new_index, &new_blob}) {
      try {
        file->Delete();
      } catch (...) {
      }
    }
    throw;
  }
  old_blob_ = nullptr;
  new_blob_ = nullptr;
}

// ----- Data file -----

void TTableUpgrade::UpgradeDataFile(TUpgradeFile& old_file, TUpgradeFile& new_file, const std::string& password) {
  // Reads and checks the old header and sets the members later steps depend on, then writes the
  // new header and field descriptors and converts the records. Nothing is written until every
  // check on the old header and the old file's size has passed.
  TTableFileHeader::TImage old_header{};
  if (!old_file.ReadAt(0, old_header.data(), kOldDataHeaderSize)) cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
  const uint8_t* old = old_header.data();
  version_ = old[kOldDataHeaderVersionOffset];
  encrypted_ = old[kOldDataHeaderEncryptedOffset] != 0;
  // An encrypted table needs a password the session knows and that has a crypto context; its
  // context enciphers the new files, and its encrypted digest goes into the new header.
  if (encrypted_) {
    TDataPassword* known = cursor_.GetSession().FindPassword(password);
    if (known == nullptr || known->CryptoContext() == nullptr) cursor_.RaiseCursorError(VORLEK_NOTSUFFTABLERIGHTS);
    cipher_ = known->CryptoContext();
    password_check_ = known->EncryptedDigest();
  }

  const uint16_t field_count = ReadUInt16Value(old + kOldDataHeaderFieldCountOffset);
  const uint32_t old_record_size = ReadUInt16Value(old + kOldDataHeaderRecordSizeOffset);
  const int32_t next_record = ReadInt32Value(old + kOldDataHeaderNextRecordOffset);
  const int32_t free_head = ReadInt32Value(old + kOldDataHeaderFreeRecordOffset);
  blob_field_count_ = ReadUInt16Value(old + kOldDataHeaderBlobFieldCountOffset);
  const int64_t old_block_size = ReadInt32Value(old + kOldDataHeaderBlobBlockSizeOffset);
  // next_record is one past the last slot, so it must be at least 1, and the free head must lie
  // below it.
  if (field_count == 0 || field_count > kMaxFieldCount || old_record_size < kOldRecordHeaderSize ||
      next_record < 1 || free_head < 0 || free_head >= next_record || blob_field_count_ > kMaxBlobFieldCount) {
    cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
  }
  // With next_record 11 there are 10 slots, numbered 1 to 10.
  record_slots_ = static_cast<uint32_t>(next_record - 1);
  // A BLOB block must be larger than its header, or it holds no payload.
  if (blob_field_count_ > 0 &&
      (old_block_size <= int64_t{kBlockHeaderSize} || old_block_size > int64_t{kMaxBlobBlockSize})) {
    cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
  }
  // Clamped so the member is in range even for a table without BLOB fields, whose header value was
  // not checked.
  old_block_size_ = static_cast<uint32_t>(std::clamp<int64_t>(old_block_size, 0, kMaxBlobBlockSize));
  // The new block size is the old one rounded up to a multiple of 8 and kept within the minimum
  // and maximum: an old 500 becomes 504 when that lies within the bounds.
  new_block_size_ = std::clamp<uint32_t>(RoundUpTo8(old_block_size_), kMinBlobBlockSize, kMaxBlobBlockSize);

  // The whole old file must be there before anything is converted.
  const uint32_t desc_size = OldFieldDescSize(version_);
  // The records start after the fixed header area and one descriptor per field; every slot must
  // lie inside the file before anything is converted.
  const int64_t records_offset = int64_t{kOldFieldDescsOffset} + int64_t{desc_size} * field_count;
  if (old_file.Size() < records_offset + int64_t{record_slots_} * old_record_size)
    cursor_.RaiseCursorError(VORLEK_FILECORRUPT);

  ReadFieldDescs(old_file, field_count, old_record_size);
  // LayoutFieldSlots gives each field its new offset and returns the new record size, which can
  // differ from the old one.
  const uint32_t new_record_size = LayoutFieldSlots(fields_);
  if (new_record_size > kMaxRecordSize) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);

  // The header in the current layout.
  TConvertedDataHeader converted = ConvertOldDataHeader(old_header, Engine().SignatureDigest());
  TTableFileHeader header(kDataHeaderChangedOffset);
  header.Image() = converted.header;
  header.SetVersion(kCurrentTableVersion);
  TDataFileHeader data(header.Image());
  data.SetBlobBlockSize(static_cast<int32_t>(new_block_size_));
  data.SetPasswordCheck(password_check_);
  // Versions up to 3 had no BLOB stamps. ConvertFields gives them 1 up to fields × slots, so the
  // counter starts at that highest value: with 2 BLOB fields and 10 slots it is 20.
  if (version_ <= 3) {
    const int64_t stamps = int64_t{blob_field_count_} * record_slots_;
    if (stamps > std::numeric_limits<int32_t>::max()) cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
    data.SetBlobStamp(static_cast<int32_t>(stamps));
  }
  data.SetRecordSize(static_cast<uint16_t>(new_record_size));
  header.SetChanged(false);

  new_file.Create();
  // The data header is written as is, while the field descriptors after it go through Encipher.
  new_file.WriteAt(0, header.Image().data(), kTableHeaderSize);
  std::vector<uint8_t> descs(size_t{kFieldDescSize} * field_count, 0);
  for (uint16_t i = 0; i < field_count; ++i) WriteFieldDescImage(fields_[i], descs.data() + size_t{kFieldDescSize} * i);
  Encipher(descs.data(), static_cast<uint32_t>(descs.size()));
  new_file.WriteAt(kTableHeaderSize, descs.data(), static_cast<uint32_t>(descs.size()));
  Log("Field definitions of " + name_ + std::string(kLatestVersion) + version_text_);

  // Must come before ConvertRecords, which copies every BLOB chain into the new BLOB file as it
  // converts each record.
  if (blob_field_count_ > 0) StartBlobFile();
  ConvertRecords(old_file, new_file, records_offset, old_record_size, new_record_size);
  new_file.Finish();
}

// Reads every old descriptor in one block and unscrambles it, then builds each TFieldDesc.
// old_slots_ keeps the old value offsets in field order, so ConvertFields can pair old_slots_[i]
// with fields_[i].
void TTableUpgrade::ReadFieldDescs(TUpgradeFile& old_file, uint16_t field_count, uint32_t old_record_size) {
  const uint32_t desc_size = OldFieldDescSize(version_);
  std::vector<uint8_t> block(size_t{desc_size} * field_count);
  if (!old_file.ReadAt(kOldFieldDescsOffset, block.data(), static_cast<uint32_t>(block.size())))
    cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
  Unscramble(block.data(), block.size());

  const std::string step = "Upgrading field definitions for " + name_;
  uint16_t reported = 0;
  cursor_.DoSteppedProgress(step, 0);
  // Held for the whole loop so old minimum, maximum and default texts are parsed with the standard
  // formats of the locale that SetLocaleID gave from the table header.
  TStandardFormats formats(locale_id_);
  uint32_t blob_fields = 0;
  for (uint16_t i = 0; i < field_count; ++i) {
    const TOldFieldDesc old = ReadOldFieldDesc({block.data() + size_t{desc_size} * i, desc_size}, version_);
    // Fields must be numbered 1..n in file order; FieldByNumber indexes fields_ on that
    // assumption.
    if (old.number != i + 1) cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
    TFieldDesc field;
    field.number = old.number;
    field.name = old.name;
    field.description = old.description;
    field.type = old.type;
    field.subtype = old.subtype;
    field.size = old.size;
    field.decimals = old.scale;
    field.required = old.required;
    field.character_case = old.character_case;
    field.blob_compression = 0;
    // An unknown BLOB subtype falls back to none rather than failing the upgrade.
    if (field.type == kFieldTypeBlob) {
      ++blob_fields;
      if (field.subtype != kFieldSubtypeNone && field.subtype != kFieldSubtypeMemo &&
          field.subtype != kFieldSubtypeGraphic) {
        field.subtype = kFieldSubtypeNone;
      }
    }
    // Only versions up to 4 kept these texts in local formats; version 5 texts are copied as they
    // are.
    if (version_ <= 4) {
      field.min_value = ConvertOldValueText(old.min_value, field.type);
      field.max_value = ConvertOldValueText(old.max_value, field.type);
      field.default_value = ConvertOldValueText(old.default_value, field.type);
    } else {
      field.min_value = old.min_value;
      field.max_value = old.max_value;
      field.default_value = old.default_value;
    }
    CalcFieldPhysicalSize(field);
    CalcFieldPhysicalDecimals(field);
    // An unknown type and subtype pair, or a field with no physical size, means the descriptor is
    // damaged.
    if (FieldTypeDisplayName(field.type, field.subtype).empty() || field.physical_size == 0)
      cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
    // The old slot must lie inside the old record.
    const uint32_t old_value_size = OldFieldValueSize(version_, field.type, field.physical_size);
    // The status byte at slot_offset and the value after it must fit: with slot_offset 20 and a
    // value size of 8, bytes 20..28 need an old record of at least 29 bytes.
    if (old.slot_offset < kOldRecordHeaderSize || uint32_t{old.slot_offset} + 1 + old_value_size > old_record_size)
      cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
    old_slots_.push_back(old.slot_offset);
    fields_.push_back(std::move(field));
    Progress(step, i + 1u, field_count, reported);
  }
  // The header's BLOB field count must match the descriptors, since stamps and the BLOB file rely
  // on it.
  if (blob_fields != blob_field_count_) cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
  // Runs after every field is read, so a new name is checked against all the names of the table.
  RenameReservedFields();
}

// Fields named RecordID or RecordHash (matched by CompareNames) get a leading "_", cut to the
// maximum length. If that name is taken, a number from 2 upward replaces its tail: "RecordID",
// with "_RecordID" already present, becomes "_RecordID2". Each rename is logged.
void TTableUpgrade::RenameReservedFields() {
  auto taken = [&](std::string_view name) {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const TFieldDesc& field) { return CompareNames(field.name, name) == 0; });
  };
  for (TFieldDesc& field : fields_) {
    if (CompareNames(field.name, "RecordID") != 0 && CompareNames(field.name, "RecordHash") != 0) continue;
    const std::string old_name = field.name;
    std::string new_name = ("_" + old_name).substr(0, kMaxFieldNameLength);
    // A name another field has already is not free: a number goes behind it.
    for (uint32_t n = 2; taken(new_name); ++n) {
      const std::string suffix = std::to_string(n);
      new_name = ("_" + old_name).substr(0, kMaxFieldNameLength - suffix.size()) + suffix;
    }
    field.name = new_name;
    Log("Field name '" + old_name + "' is a reserved field name and has been changed to '" + new_name + "'");
  }
}

// Versions without BLOB offsets store block numbers directly. Newer ones store offsets that
// OldBlobOffsetToBlock turns into block numbers using the old block size. A negative result, or
// one beyond int32, raises the given error code.
int32_t TTableUpgrade::OldBlockRef(int64_t stored, TErrorCode code) const {
  if (!OldVersionHasBlobOffsets(version_)) {
    if (stored < 0) cursor_.RaiseCursorError(code);
    return static_cast<int32_t>(stored);
  }
  const int64_t block = OldBlobOffsetToBlock(stored, old_block_size_);
  if (block < 0 || block > std::numeric_limits<int32_t>::max()) cursor_.RaiseCursorError(code);
  return static_cast<int32_t>(block);
}

// Each slot is read, unscrambled, rebuilt in a zeroed record, hashed, enciphered and written under
// the same slot number, so free-chain links stay valid without renumbering.
void TTableUpgrade::ConvertRecords(TUpgradeFile& old_file, TUpgradeFile& new_file, int64_t records_offset,
                                   uint32_t old_record_size, uint32_t new_record_size) {
  const std::string step = "Upgrading records for " + name_;
  uint16_t reported = 0;
  cursor_.DoSteppedProgress(step, 0);
  // New records start right after the table header and one descriptor per field.
  const int64_t new_records_offset = int64_t{kTableHeaderSize} + int64_t{kFieldDescSize} * fields_.size();
  std::vector<uint8_t> old_record(old_record_size);
  std::vector<uint8_t> record(new_record_size);
  for (uint32_t r = 1; r <= record_slots_; ++r) {
    if (!old_file.ReadAt(records_offset + int64_t{r - 1} * old_record_size, old_record.data(), old_record_size))
      cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
    Unscramble(old_record.data(), old_record.size());
    // Zeroed for every slot, so unused bytes and free slots are all zero and the hash depends only
    // on what was set.
    std::fill(record.begin(), record.end(), 0);
    const bool free_slot = old_record[kOldRecordStatusOffset] == kRecordStatusFree;
    SetRecordStatus(record.data(), old_record[kOldRecordStatusOffset]);
    // Only free slots link to the next free one; a record in use holds its
    // own number, as everywhere in today's files (the old files kept 0).
    SetRecordLink(record.data(),
                  free_slot ? ReadInt32Value(old_record.data() + kOldRecordNextFreeOffset) : static_cast<int32_t>(r));
    SetRecordID(record.data(), ReadInt32Value(old_record.data() + kOldRecordIDOffset));
    // A free slot carries no values: its old bytes are not to be trusted.
    if (!free_slot) ConvertFields(r, old_record.data(), record.data());
    // Hashed over the plain record before Encipher.
    SetRecordHash(record.data(), ComputeRecordHash(record.data(), new_record_size, fields_));
    Encipher(record.data(), new_record_size);
    new_file.WriteAt(new_records_offset + int64_t{r - 1} * new_record_size, record.data(), new_record_size);
    Progress(step, r, record_slots_, reported);
  }
  // Matters only for a table with no slots, where the loop never runs; a total of 0 reports 100.
  Progress(step, record_slots_, record_slots_, reported);
  Log(std::to_string(record_slots_) + " records of " + name_ + std::string(kLatestVersion) + version_text_);
}

// Copies each field from its old slot to its new offset; the first byte of every slot is the null
// or value flag.
void TTableUpgrade::ConvertFields(uint32_t r, const uint8_t* old_record, uint8_t* record) {
  // Counts BLOB fields inside this record from 1, and is used only for the stamps of versions up
  // to 3.
  uint32_t blob_ordinal = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TFieldDesc& field = fields_[i];
    const uint8_t* from = old_record + old_slots_[i];
    uint8_t* to = record + field.offset;
    if (field.type == kFieldTypeBlob) {
      ++blob_ordinal;
      // Versions before 4 had no stamps: the values get 1, 2, ... in slot
      // order, which the header's stamp counter continues.
      const int32_t stamp = version_ <= 3
                                ? static_cast<int32_t>(int64_t{r - 1} * blob_field_count_ + blob_ordinal)
                                : ReadInt32Value(from + kOldBlobStampOffset);
      const int32_t first = OldBlockRef(ReadInt32Value(from + kOldBlobFirstBlockOffset), VORLEK_MEMOCORRUPT);
      // A value exists only when the flag is not null and the chain is nonzero; a null slot still
      // keeps its stamp, with first block 0.
      const bool has_value = from[0] != kFieldSlotNull && first != 0;
      to[0] = has_value ? kFieldSlotHasValue : kFieldSlotNull;
      WriteInt32Value(to + kBlobSlotFirstBlockOffset, has_value ? CopyBlobChain(first, stamp) : 0);
      WriteInt32Value(to + kBlobSlotStampOffset, stamp);
    } else if (field.type == kFieldTypeBcd && version_ <= 4) {
      to[0] = from[0];
      if (from[0] != kFieldSlotNull) {
        try {
          CurrencyToBcd(ScaledDigitsToCurrency(ReadInt64Value(from + 1)), field.decimals, to + 1);
        } catch (const EConvertError&) {
          cursor_.RaiseCursorError(VORLEK_FILECORRUPT);
        }
      }
    } else if (field.type == kFieldTypeInteger && field.subtype == kFieldSubtypeAutoInc) {
      // Auto-increment values are always flagged as present, whatever the old flag said.
      to[0] = kFieldSlotHasValue;
      std::memcpy(to + 1, from + 1, field.physical_size);
    } else {
      std::memcpy(to, from, 1 + size_t{field.physical_size});
    }
  }
}

// ----- Index file -----

void TTableUpgrade::UpgradeIndexFile(TUpgradeFile& old_file, TUpgradeFile& new_file) {
  const std::string step = "Upgrading index definitions for " + name_;
  cursor_.DoSteppedProgress(step, 0);
  std::vector<uint8_t> old_header(OldIndexHeaderSize(version_));
  if (!old_file.ReadAt(0, old_header.data(), static_cast<uint32_t>(old_header.size())))
    cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
  Unscramble(old_header.data(), old_header.size());
  // The secondary count is checked before parsing, so ReadOldIndexHeader only sees a count within
  // both limits.
  if (old_header[kOldIndexSecondaryCountOffset] > std::min<uint32_t>(MaxOldSecondaryCount(version_), kMaxSecondaryIndexes))
    cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
  const TOldIndexHeader old = ReadOldIndexHeader(old_header, version_);

  const TIndexFieldLookup lookup = [this](uint16_t number) { return FieldByNumber(number); };
  std::vector<TIndexDesc> slots(kIndexSlotCount);
  uint16_t reported = 0;
  for (uint32_t slot = 0; slot < old.indexes.size(); ++slot) {
    const TOldIndexDesc& from = old.indexes[slot];
    TIndexDesc& desc = slots[slot];
    // The primary slot never takes the old name.
    if (slot == kPrimaryIndexSlot && (old.default_primary || from.key_field_count == 0)) {
      desc = DefaultPrimaryIndexDesc();
    } else {
      if (from.key_field_count > kOldIndexKeyFieldCount) cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
      if (slot != kPrimaryIndexSlot) desc.name = from.name;
      desc.descending = from.descending != 0 ? 1 : 0;
      desc.case_insensitive = from.case_insensitive != 0 ? 1 : 0;
      desc.unique = from.unique != 0 ? 1 : 0;
      // Versions up to 2 had no key compression.
      desc.key_compression = version_ <= 2 ? kKeyCompressionNone : from.key_compression;
      desc.key_field_count = from.key_field_count;
      for (uint32_t i = 0; i < from.key_field_count; ++i) {
        // Every key field takes the index's single descending flag.
        desc.descending_flags[i] = desc.descending;
        desc.key_field_numbers[i] = from.key_fields[i];
      }
      // The key images of some types grew (BCD), so the size is the one the
      // fields give today, not the old byte.
      desc.key_size = static_cast<uint16_t>(ExpectedKeySize(desc, lookup));
    }
    // A compression above kMaxKeyCompression, or a descriptor that fails IsSoundIndexDesc at the
    // old page size, is header damage.
    if (desc.key_compression > kMaxKeyCompression ||
        !IsSoundIndexDesc(static_cast<uint8_t>(slot), desc, kOldTableIndexPageSize, lookup)) {
      cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
    }
    Progress(step, slot + 1u, old.indexes.size(), reported);
  }
  TIndexDesc& text = slots[kTextIndexSlot];
  text = DefaultTextIndexDesc();
  if (version_ == 5) {
    if (old.text_key_field_count > kOldIndexKeyFieldCount) cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
    text.key_field_count = old.text_key_field_count;
    for (uint32_t i = 0; i < old.text_key_field_count; ++i) text.key_field_numbers[i] = old.text_key_fields[i];
    if (!IsSoundTextIndexDesc(text, lookup)) cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
  }

  const std::vector<std::vector<uint8_t>> pages = ReadTextParamPages(old_file, old.text_params_page);

  TTableFileHeader header(kIndexHeaderChangedOffset);
  header.SetChangeCounter(old.change_counter);
  header.SetVersion(kCurrentTableVersion);
  header.SetSignatureDigest(Engine().SignatureDigest());
  header.SetFreeListHead(0);
  // One past the last page written: 3 pages give 4, and no pages give 1.
  header.SetNextBufferNumber(static_cast<int32_t>(pages.size()) + 1);
  header.Image()[kIndexSecondaryCountOffset] = old.secondary_count;
  // The text index's data page entry points at page 1 when there are pages, and 0 otherwise.
  WriteInt32Value(header.Image().data() + kIndexDataPagesOffset + 4 * kTextIndexSlot, pages.empty() ? 0 : 1);
  header.SetChanged(false);

  new_file.Create();
  TTableFileHeader::TImage header_image = header.Image();
  Encipher(header_image.data(), kTableHeaderSize);
  new_file.WriteAt(0, header_image.data(), kTableHeaderSize);
  std::vector<uint8_t> descs(kIndexDescriptorsSize, 0);
  for (uint32_t slot = 0; slot < kIndexSlotCount; ++slot) {
    // Only slot 0 (primary), slots 1 through secondary_count and the text slot are written; the
    // other descriptors stay zero.
    if (slot <= old.secondary_count || slot == kTextIndexSlot)
      WriteIndexDesc(slots[slot], descs.data() + size_t{kIndexDescSize} * slot);
  }
  Encipher(descs.data(), kIndexDescriptorsSize);
  new_file.WriteAt(kIndexDescriptorsOffset, descs.data(), kIndexDescriptorsSize);
  for (size_t n = 1; n <= pages.size(); ++n) {
    std::vector<uint8_t> page = pages[n - 1];
    // The chain gets the page numbers it now has: 1, 2, ... in chain order.
    WriteInt32Value(page.data() + kPagePriorPageOffset, static_cast<int32_t>(n - 1));
    WriteInt32Value(page.data() + kPageNextPageOffset, n < pages.size() ? static_cast<int32_t>(n + 1) : 0);
    Encipher(page.data(), kOldIndexPageSize);
    new_file.WriteAt(kIndexFirstPageOffset + int64_t(n - 1) * kOldIndexPageSize, page.data(), kOldIndexPageSize);
  }
  new_file.Finish();
  // Reports 100 unless it was already reported.
  Progress(step, 1, 1, reported);
  Log("Index definitions of " + name_ + std::string(kLatestVersion) + version_text_);
}

// Only version 5 tables with a first page have these pages. The page count comes from the file
// size: the bytes after the first page offset divided by the page size, ignoring a partial page.
// visited marks every page number, so a chain that loops or points outside the file is header
// damage. Pages come back unscrambled and in chain order.
std::vector<std::vector<uint8_t>> TTableUpgrade::ReadTextParamPages(TUpgradeFile& old_file, int32_t first_page) {
  std::vector<std::vector<uint8_t>> pages;
  if (version_ != 5 || first_page == 0) return pages;
  const int64_t page_count =
      std::max<int64_t>(old_file.Size() - int64_t{kOldIndexFirstPageOffset}, 0) / kOldIndexPageSize;
  std::vector<bool> visited(static_cast<size_t>(page_count) + 1, false);
  for (int64_t p = first_page; p != 0;) {
    // A page outside the file, or one the chain passed already.
    if (p < 0 || p > page_count || visited[static_cast<size_t>(p)]) cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
    visited[static_cast<size_t>(p)] = true;
    std::vector<uint8_t> page(kOldIndexPageSize);
    if (!old_file.ReadAt(kOldIndexFirstPageOffset + (p - 1) * kOldIndexPageSize, page.data(), kOldIndexPageSize))
      cursor_.RaiseCursorError(VORLEK_HEADERCORRUPT);
    Unscramble(page.data(), page.size());
    // The next link is read after unscrambling, since the stored bytes are scrambled.
    p = ReadInt32Value(page.data() + kPageNextPageOffset);
    pages.push_back(std::move(page));
  }
  return pages;
}

// ----- BLOB file -----

void TTableUpgrade::StartBlobFile() {
  // A table with BLOB fields but no BLOB file is BLOB damage.
  if (!old_blob_->Exists()) cursor_.RaiseCursorError(VORLEK_MEMOCORRUPT);
  old_blob_->Open();
  std::array<uint8_t, kOldBlobHeaderSize> old_header{};
  if (!old_blob_->ReadAt(0, old_header.data(), kOldBlobHeaderSize)) cursor_.RaiseCursorError(VORLEK_MEMOCORRUPT);
  Unscramble(old_header.data(), old_header.size());
  const TOldBlobHeader old = ReadOldBlobHeader(old_header);
  const int32_t next_block = OldBlockRef(old.next_block, VORLEK_MEMOCORRUPT);
  const int32_t free_head = OldBlockRef(old.free_head, VORLEK_MEMOCORRUPT);
  // next_block is one past the last block, and the free head must lie below it.
  if (next_block < 1 || free_head >= next_block) cursor_.RaiseCursorError(VORLEK_MEMOCORRUPT);
  old_block_count_ = static_cast<uint32_t>(next_block - 1);
  // Every block named by the header must lie inside the file before any chain is read.
  if (old_blob_->Size() < int64_t{kOldBlobHeaderSize} + int64_t{old_block_count_} * old_block_size_)
    cursor_.RaiseCursorError(VORLEK_MEMOCORRUPT);
  blob_change_counter_ = old.change_counter;
  // One flag per block number from 1 to the count; entry 0 is not used.
  claimed_blocks_.assign(size_t{old_block_count_} + 1, false);
  new_blob_->Create();
}

// Reads the old chain in full, then writes it as consecutive new blocks from next_new_block_, and
// returns the number of the first one. The value's size comes from the first block; the used bytes
// of all blocks must add up to exactly that size.
int32_t TTableUpgrade::CopyBlobChain(int32_t first, int32_t stamp) {
  // The value as the old chain holds it. Every block is claimed once, so a
  // chain that loops or runs into another value's blocks is found.
  const uint32_t old_payload = old_block_size_ - kBlockHeaderSize;
  std::vector<uint8_t> block(old_block_size_);
  std::vector<uint8_t> value;
  int64_t size = -1;
  for (int64_t b = first; b != 0;) {
    if (b < 0 || b > old_block_count_ || claimed_blocks_[static_cast<size_t>(b)])
      cursor_.RaiseCursorError(VORLEK_MEMOCORRUPT);
    claimed_blocks_[static_cast<size_t>(b)] = true;
    if (!old_blob_->ReadAt(int64_t{kOldBlobHeaderSize} + (b - 1) * old_block_size_, block.data(), old_block_size_))
      cursor_.RaiseCursorError(VORLEK_MEMOCORRUPT);
    // The block header and the payload are unscrambled as two separate runs.
    Unscramble(block.data(), kBlockHeaderSize);
    Unscramble(block.data() + kBlockHeaderSize, old_payload);
    const uint32_t used = ReadUInt16Value(block.data() + kBlockUsedBytesOffset);
    if (size < 0) {
      size = ReadInt32Value(block.data() + kBlockBlobSizeOffset);
      // No value is longer than the blocks the file holds.
      if (size < 0 || size > int64_t{old_block_count_} * old_payload) cursor_.RaiseCursorError(VORLEK_MEMOCORRUPT);
      value.reserve(static_cast<size_t>(size));
    }
    // A block with more used bytes than fit its payload, or that would overrun the announced size,
    // is BLOB damage.
    if (used > old_payload || value.size() + used > static_cast<uint64_t>(size))
      cursor_.RaiseCursorError(VORLEK_MEMOCORRUPT);
    value.insert(value.end(), block.begin() + kBlockHeaderSize, block.begin() + kBlockHeaderSize + used);
    b = OldBlockRef(ReadInt32Value(block.data() + kBlockNextOffset), VORLEK_MEMOCORRUPT);
  }
  if (static_cast<int64_t>(value.size()) != size) cursor_.RaiseCursorError(VORLEK_MEMOCORRUPT);

  // Written again in blocks of the new size: a block larger than the old one
  // holds more, and today's chains are full up to their last block.
  const uint32_t new_payload = new_block_size_ - kBlockHeaderSize;
  // The block count is the size divided by the payload, rounded up, with at least 1: a payload of
  // 496 and a size of 1000 give 3 blocks holding 496, 496 and 8 bytes. An empty value still gets
  // one block with 0 used bytes.
  const uint32_t blocks = std::max<uint32_t>(1, static_cast<uint32_t>((value.size() + new_payload - 1) / new_payload));
  const int32_t new_first = next_new_block_;
  std::vector<uint8_t> image(new_block_size_);
  for (uint32_t k = 0; k < blocks; ++k) {
    const int32_t number = new_first + static_cast<int32_t>(k);
    const size_t start = size_t{k} * new_payload;
    // Takes the bytes left from start, capped at one payload; the inner min keeps the subtraction
    // from wrapping.
    const size_t used = std::min<size_t>(new_payload, value.size() - std::min(start, value.size()));
    std::fill(image.begin(), image.end(), 0);
    // The links run in sequence: the first block has prior 0 and the last has next 0.
    WriteInt32Value(image.data() + kBlockPriorOffset, k == 0 ? 0 : number - 1);
    WriteInt32Value(image.data() + kBlockNextOffset, k + 1 == blocks ? 0 : number + 1);
    WriteUInt16Value(image.data() + kBlockUsedBytesOffset, static_cast<uint16_t>(used));
    WriteInt32Value(image.data() + kBlockOwnerStampOffset, stamp);
    // Only the first block of a chain carries the total size.
    WriteInt32Value(image.data() + kBlockBlobSizeOffset, k == 0 ? static_cast<int32_t>(value.size()) : 0);
    if (used > 0) std::memcpy(image.data() + kBlockHeaderSize, value.data() + start, used);
    Encipher(image.data(), new_block_size_);
    // Block n lies at kTableHeaderSize + (n - 1) × new_block_size_.
    new_blob_->WriteAt(int64_t{kTableHeaderSize} + int64_t{number - 1} * new_block_size_, image.data(),
                       new_block_size_);
  }
  next_new_block_ += static_cast<int32_t>(blocks);
  return new_first;
}

// Runs after every chain is copied, since next_new_block_ becomes the next buffer number and
// next_new_block_ - 1 is the count of blocks written.
void TTableUpgrade::FinishBlobFile() {
  TTableFileHeader header(kBlobHeaderChangedOffset);
  header.SetChangeCounter(blob_change_counter_);
  header.SetVersion(kCurrentTableVersion);
  header.SetSignatureDigest(Engine().SignatureDigest());
  // Only the blocks of values were copied: none is free.
  header.SetFreeListHead(0);
  header.SetNextBufferNumber(next_new_block_);
  header.SetChanged(false);
  TTableFileHeader::TImage header_image = header.Image();
  Encipher(header_image.data(), kTableHeaderSize);
  new_blob_->WriteAt(0, header_image.data(), kTableHeaderSize);
  Log("BLOB header of " + name_ + std::string(kLatestVersion) + version_text_);
  cursor_.DoSteppedProgress("Upgrading BLOB blocks for " + name_, 100);
  new_blob_->Finish();
  Log(std::to_string(next_new_block_ - 1) + " BLOB blocks of " + name_ + std::string(kLatestVersion) +
      version_text_);
}

// ---------------------------------------------------------------------------
// TTableUpgrade::UpgradeTable
// ---------------------------------------------------------------------------

void TTableUpgrade::UpgradeTable(TDataCursor& cursor, bool want_progress, bool want_log) {
  const std::string& table_name = cursor.TableNameValue();

  TDataEngine& engine = Engine();
  TDataDirectory& directory = cursor.Directory();
  const std::string name = cursor.GetTableName();
  const std::string version_text = TDataEngine::GetTableVersionText(kCurrentTableVersion);
  uint8_t version = 0;
  {
    TUpgradeFile file(directory.IsMemory(),
                      JoinPath(directory.Path(), ChangeFileExtension(table_name, engine.TableDataExtension(),
                                                                     engine.TableDataExtension())));
    file.Open();
    // The single version byte is read on its own so that a current table is not rejected over its
    // header length.
    if (!file.ReadAt(kOldDataHeaderVersionOffset, &version, 1)) cursor.RaiseCursorError(VORLEK_HEADERCORRUPT);
    // A cut old header is damage, not a failed read.
    std::array<uint8_t, kOldDataHeaderSize> old_header{};
    // A lower version also needs its whole old header readable.
    if (version < kCurrentTableVersion && !file.ReadAt(0, old_header.data(), kOldDataHeaderSize))
      cursor.RaiseCursorError(VORLEK_HEADERCORRUPT);
  }
  if (version == kCurrentTableVersion) {
    cursor.DoRepairLog(
        CutLine(name + " is already at the highest table version of " + version_text + ", upgrade aborted"));
    return;
  }
  if (version > kCurrentTableVersion) {
    cursor.DoRepairLog(
        CutLine(name + " is already at a higher table version then the current engine version, upgrade aborted"));
    return;
  }
  cursor.DoRepairLog(
      CutLine("Upgrade of table " + name + " to version " + version_text + " started at " + NowText()));

  // The password: the session must know it, its password event is asked
  // once (VORLEK_NOTSUFFTABLERIGHTS otherwise); the old header's texts are checked on the way.
  TTableFileHeader::TImage mapped{};
  // Fills mapped with the header; the password it returns is handed to Run.
  const std::string password = cursor.GetDataHeader(mapped);

  // Nothing may hold the table's files while they are read and replaced.
  size_t index = 0;
  // An open table counts as an access error.
  if (directory.FindOpenTable(table_name, index)) cursor.RaiseCursorError(VORLEK_OSEACCES);
  const std::string temp_name = directory.GetTempTableName();
  // Held until the new table is in place: a kill leaves a temporary table
  // the next open knows to remove.
  const TRewriteClaim claim(directory, table_name, temp_name);
  TTableUpgrade upgrade(cursor, temp_name);
  // The locale from the table header decides which standard formats ReadFieldDescs parses old
  // texts with.
  upgrade.SetLocaleID(TDataFileHeader(mapped).LocaleID());
  upgrade.Run(password);

  // The closing repair runs on the new table under its temporary name, so
  // that a table that fails it never takes the old one's place.
  try {
    TDataCursor repair(directory);
    repair.SetTableName(temp_name);
    repair.SetDisplayName(name);
    repair.SetExclusive(true);
    repair.SetSteppedProgressEvent(cursor.SteppedProgressEvent());
    repair.SetRepairLogEvent(cursor.RepairLogEvent());
    // want_progress and want_log are passed through to the repair; its progress and log go to this
    // cursor's events.
    repair.RepairTable(false, true, want_progress, want_log, true);
    // The temporary table must be closed once the repair ends, or this access error is raised and
    // the temporary table is deleted.
    if (directory.FindOpenTable(temp_name, index)) cursor.RaiseCursorError(VORLEK_OSEACCES);
  } catch (...) {
    try {
      // A failure to delete is swallowed so the original exception propagates.
      directory.DeleteTable(temp_name);
    } catch (...) {
    }
    throw;
  }
  // Reached only after Run and the repair have both succeeded.
  TTableReplacement(directory, table_name, temp_name, TReplacedFiles::kUpgrade).Run();
  cursor.DoRepairLog(
      CutLine("Upgrade of table " + name + " to version " + version_text + " completed at " + NowText()));
}

}  // namespace vorlek
