#include "engine/core/data_file.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/lib/borrowed_room.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// TDataFileHeader
// ---------------------------------------------------------------------------

int32_t TDataFileHeader::LastRecordID() const { return ReadInt32Value(image_ + kDataHeaderLastRecordIDOffset); }
void TDataFileHeader::SetLastRecordID(int32_t value) {
  WriteInt32Value(image_ + kDataHeaderLastRecordIDOffset, value);
}

int32_t TDataFileHeader::LastAutoInc() const { return ReadInt32Value(image_ + kDataHeaderLastAutoIncOffset); }
void TDataFileHeader::SetLastAutoInc(int32_t value) { WriteInt32Value(image_ + kDataHeaderLastAutoIncOffset, value); }

int32_t TDataFileHeader::RecordCount() const { return ReadInt32Value(image_ + kDataHeaderRecordCountOffset); }
void TDataFileHeader::SetRecordCount(int32_t value) { WriteInt32Value(image_ + kDataHeaderRecordCountOffset, value); }

uint16_t TDataFileHeader::RecordSize() const { return ReadUInt16Value(image_ + kDataHeaderRecordSizeOffset); }
void TDataFileHeader::SetRecordSize(uint16_t value) { WriteUInt16Value(image_ + kDataHeaderRecordSizeOffset, value); }

uint16_t TDataFileHeader::FieldCount() const { return ReadUInt16Value(image_ + kDataHeaderFieldCountOffset); }
void TDataFileHeader::SetFieldCount(uint16_t value) { WriteUInt16Value(image_ + kDataHeaderFieldCountOffset, value); }

uint16_t TDataFileHeader::BlobFieldCount() const {
  return ReadUInt16Value(image_ + kDataHeaderBlobFieldCountOffset);
}
void TDataFileHeader::SetBlobFieldCount(uint16_t value) {
  WriteUInt16Value(image_ + kDataHeaderBlobFieldCountOffset, value);
}

int32_t TDataFileHeader::BlobBlockSize() const { return ReadInt32Value(image_ + kDataHeaderBlobBlockSizeOffset); }
void TDataFileHeader::SetBlobBlockSize(int32_t value) {
  WriteInt32Value(image_ + kDataHeaderBlobBlockSizeOffset, value);
}

int32_t TDataFileHeader::BlobStamp() const { return ReadInt32Value(image_ + kDataHeaderBlobStampOffset); }
void TDataFileHeader::SetBlobStamp(int32_t value) { WriteInt32Value(image_ + kDataHeaderBlobStampOffset, value); }

int32_t TDataFileHeader::IndexPageSize() const { return ReadInt32Value(image_ + kDataHeaderIndexPageSizeOffset); }
void TDataFileHeader::SetIndexPageSize(int32_t value) {
  WriteInt32Value(image_ + kDataHeaderIndexPageSizeOffset, value);
}

double TDataFileHeader::StoredLastUpdate() const { return ReadDoubleValue(image_ + kDataHeaderLastUpdateOffset); }
void TDataFileHeader::SetStoredLastUpdate(double value) {
  WriteDoubleValue(image_ + kDataHeaderLastUpdateOffset, value);
}

std::string TDataFileHeader::Description() const {
  return ReadShortString(image_ + kDataHeaderDescriptionOffset, kMaxTableDescriptionLength);
}
void TDataFileHeader::SetDescription(std::string_view value) {
  WriteShortString(image_ + kDataHeaderDescriptionOffset, kMaxTableDescriptionLength, value);
}

bool TDataFileHeader::Encrypted() const { return image_[kDataHeaderEncryptedOffset] != 0; }
void TDataFileHeader::SetEncrypted(bool value) { image_[kDataHeaderEncryptedOffset] = value ? 1 : 0; }

TPasswordCheck TDataFileHeader::PasswordCheck() const {
  TPasswordCheck check;
  std::memcpy(check.data(), image_ + kDataHeaderPasswordCheckOffset, check.size());
  return check;
}
void TDataFileHeader::SetPasswordCheck(const TPasswordCheck& value) {
  std::memcpy(image_ + kDataHeaderPasswordCheckOffset, value.data(), value.size());
}

uint32_t TDataFileHeader::LocaleID() const {
  return static_cast<uint32_t>(ReadInt32Value(image_ + kDataHeaderLocaleIDOffset));
}
void TDataFileHeader::SetLocaleID(uint32_t value) {
  WriteInt32Value(image_ + kDataHeaderLocaleIDOffset, static_cast<int32_t>(value));
}

uint16_t TDataFileHeader::UserMajorVersion() const {
  return ReadUInt16Value(image_ + kDataHeaderUserMajorVersionOffset);
}
void TDataFileHeader::SetUserMajorVersion(uint16_t value) {
  WriteUInt16Value(image_ + kDataHeaderUserMajorVersionOffset, value);
}

uint16_t TDataFileHeader::UserMinorVersion() const {
  return ReadUInt16Value(image_ + kDataHeaderUserMinorVersionOffset);
}
void TDataFileHeader::SetUserMinorVersion(uint16_t value) {
  WriteUInt16Value(image_ + kDataHeaderUserMinorVersionOffset, value);
}

// ---------------------------------------------------------------------------
// The password check
// ---------------------------------------------------------------------------

TPasswordCheck PasswordCheckFor(TCryptoContext& context, const TMD5Digest& password_digest) {
  TPasswordCheck check = password_digest;
  Engine().EncryptBuffer(context, check.data(), static_cast<uint32_t>(check.size()));
  return check;
}

TPasswordCheck PasswordCheckFor(std::string_view password) {
  const TMD5Digest digest = MD5DigestString(password);
  std::unique_ptr<TCryptoContext> context =
      Engine().CryptoInit(digest.data(), static_cast<uint32_t>(digest.size()));
  return PasswordCheckFor(*context, digest);
}

bool PasswordCheckMatches(TCryptoContext& context, const TMD5Digest& password_digest, const TPasswordCheck& check) {
  TMD5Digest deciphered = check;
  Engine().DecryptBuffer(context, deciphered.data(), static_cast<uint32_t>(deciphered.size()));
  return MD5DigestsEqual(deciphered, password_digest);
}

bool PasswordCheckMatches(std::string_view password, const TPasswordCheck& check) {
  const TMD5Digest digest = MD5DigestString(password);
  std::unique_ptr<TCryptoContext> context =
      Engine().CryptoInit(digest.data(), static_cast<uint32_t>(digest.size()));
  return PasswordCheckMatches(*context, digest, check);
}

// ---------------------------------------------------------------------------
// TRecord
// ---------------------------------------------------------------------------

uint8_t* TRecord::HeaderBytes() {
  // A damaged header may give a record size too small for the record header;
  // such a slot is never read or written as a record.
  if (Size() < kRecordHeaderSize) File().RaiseCorrupt();
  return Data();
}

const uint8_t* TRecord::HeaderBytes() const {
  if (Size() < kRecordHeaderSize) File().RaiseCorrupt();
  return Data();
}

uint8_t TRecord::Status() const { return GetRecordStatus(HeaderBytes()); }

void TRecord::SetStatus(uint8_t status) {
  SetRecordStatus(HeaderBytes(), status);
  SetDirty(true);
}

int32_t TRecord::NextFree() const { return GetRecordNextFree(HeaderBytes()); }

void TRecord::SetNextFree(int32_t next) {
  SetRecordLink(HeaderBytes(), next);
  SetDirty(true);
}

void TRecord::SetNextFreeWithoutDirty(int32_t next) { SetRecordLink(HeaderBytes(), next); }

int32_t TRecord::Link() const { return GetRecordLink(HeaderBytes()); }

int32_t TRecord::RecordID() const { return GetRecordID(HeaderBytes()); }

void TRecord::SetRecordID(int32_t record_id) {
  ::vorlek::SetRecordID(HeaderBytes(), record_id);
  SetDirty(true);
}

TMD5Digest TRecord::RecordHash() const { return GetRecordHash(HeaderBytes()); }

void TRecord::SetRecordHash(const TMD5Digest& hash) {
  ::vorlek::SetRecordHash(HeaderBytes(), hash);
  SetDirty(true);
}

// ---------------------------------------------------------------------------
// Header checks
// ---------------------------------------------------------------------------

// One run of the header checks. A verify run (no log) raises 8961 at the
// first finding; a repair run logs every finding and tells the caller
// whether to apply the fix.
class TDataFile::TCheckRun {
 public:
  TCheckRun(TDataFile& file, TRepairLog* log, bool verify_only)
      : file_(file), log_(log), verify_only_(verify_only || log == nullptr) {}

  // -> true when the fix is to be applied.
  bool Fixable(std::string_view finding) {
    Report(finding, ", error fixed");
    return !verify_only_;
  }
  void Unfixable(std::string_view finding) { Report(finding, ", error cannot be fixed"); }

  bool Fixing() const { return !verify_only_; }
  bool Clean() const { return clean_; }

 private:
  void Report(std::string_view finding, std::string_view repair_suffix) {
    clean_ = false;
    if (log_ == nullptr) file_.RaiseHeaderCorrupt();
    std::string line(finding);
    if (!verify_only_) line += repair_suffix;
    if (line.size() > kMaxRepairLogLine) line.resize(kMaxRepairLogLine);
    log_->DoRepairLog(line);
  }

  TDataFile& file_;
  TRepairLog* log_;
  bool verify_only_;
  bool clean_ = true;
};

namespace {

bool SameFieldName(std::string_view a, std::string_view b) {
  return CompareNames(TrimBlanks(a), TrimBlanks(b)) == 0;
}

// The stored field of that name, or null. The sought name is trimmed once,
// not once per field: every column a statement names is looked up here.
const TFieldDesc* StoredFieldByName(std::span<const TFieldDesc> fields, std::string_view name) {
  const std::string_view trimmed = TrimBlanks(name);
  for (const TFieldDesc& desc : fields) {
    // Names of other lengths never compare equal: no letter is compared.
    const std::string_view stored = TrimBlanks(desc.name);
    if (stored.size() == trimmed.size() && CompareNames(trimmed, stored) == 0) return &desc;
  }
  return nullptr;
}

// True when a field other than fields[except] has that name.
bool FieldNameTaken(const std::vector<TFieldDesc>& fields, size_t except, std::string_view name) {
  for (size_t i = 0; i < fields.size(); ++i)
    if (i != except && SameFieldName(fields[i].name, name)) return true;
  return false;
}

// True when a field in front of fields[index] has its name: of two fields
// with one name, the first keeps it.
bool FieldNameTakenBefore(const std::vector<TFieldDesc>& fields, size_t index) {
  for (size_t i = 0; i < index; ++i)
    if (SameFieldName(fields[i].name, fields[index].name)) return true;
  return false;
}

std::string CutFieldName(std::string name) {
  if (name.size() > kMaxFieldNameLength) name.resize(kMaxFieldNameLength);
  return name;
}

// A name for a field that duplicates an earlier one's, free among all the
// others (earlier names are final, later ones still get checked). A "_" in
// front keeps the name recognisable and its first character valid; a number
// in front would fail the first-character check of the next verify.
// Prefixing again until the name is free ends after at most 60 tries (the
// name is then all underscores); only a table built to defeat that falls
// back to a numbered name.
std::string UniqueFieldName(const std::vector<TFieldDesc>& fields, size_t index) {
  std::string candidate = fields[index].name;
  for (uint32_t tries = 0; tries < kMaxFieldNameLength; ++tries) {
    candidate = CutFieldName("_" + candidate);
    if (!FieldNameTaken(fields, index, candidate)) return candidate;
  }
  for (uint32_t n = 1;; ++n) {
    candidate = "_" + std::to_string(index + 1) + "_" + std::to_string(n);
    if (!FieldNameTaken(fields, index, candidate)) return candidate;
  }
}

bool IsSizedFieldType(TFieldType type) {
  return type == kFieldTypeString || type == kFieldTypeBytes || type == kFieldTypeVarBytes;
}

uint16_t MaxDeclaredSize(const TFieldDesc& desc) {
  const bool wide = desc.type == kFieldTypeString &&
                    NormalizeFieldSubtype(desc.type, desc.subtype) == kFieldSubtypeWideChar;
  return wide ? kMaxDeclaredWideFieldSize : kMaxDeclaredFieldSize;
}

void RecomputeStoredSize(TFieldDesc& desc) {
  CalcFieldPhysicalSize(desc);
  CalcFieldPhysicalDecimals(desc);
}

}  // namespace

void TDataFile::CheckHeaderStructure() {
  if (FieldCount() > kMaxFieldCount) RaiseHeaderCorrupt();
  if (BlobBlockSize() < kMinBlobBlockSize || BlobBlockSize() > kMaxBlobBlockSize) RaiseHeaderCorrupt();
  if (IndexPageSize() < kMinIndexPageSize || IndexPageSize() > kMaxIndexPageSize) RaiseHeaderCorrupt();
  if (definitions_loaded_ && FieldCount() != descriptors_.size()) RaiseHeaderCorrupt();
}

void TDataFile::CheckDefinitions(TCheckRun& run) {
  // The running offset: where the next stored field's slot must begin.
  uint32_t running_offset = kRecordHeaderSize;
  for (size_t index = 0; index < descriptors_.size(); ++index) {
    TFieldDesc& desc = descriptors_[index];
    const uint32_t position = static_cast<uint32_t>(index + 1);
    RecomputeStoredSize(desc);

    if (TrimBlanks(desc.name).empty()) {
      if (run.Fixable("Invalid field name (blank) for field # " + std::to_string(position) + " in table header"))
        desc.name = "Repaired_Fld" + std::to_string(position);
    } else if (!IsIdentStartChar(desc.name[0])) {
      if (run.Fixable("Invalid field name (first character) for field " + desc.name + " in table header"))
        desc.name = CutFieldName("_" + desc.name);
    }
    if (desc.name.size() > kMaxFieldNameLength) {
      if (run.Fixable("Invalid field name (too long) for field " + desc.name + " in table header"))
        desc.name = CutFieldName(desc.name);
    }
    if (FieldNameTakenBefore(descriptors_, index)) {
      if (run.Fixable("Invalid field name (duplicate) for field " + desc.name + " in table header"))
        desc.name = UniqueFieldName(descriptors_, index);
    }
    const std::string& name = desc.name;

    if (desc.type == kFieldTypeNone)
      run.Unfixable("Invalid field data type (Unknown) for field " + name + " in table header");

    const std::string length_finding =
        "Invalid field length for field " + name + " in table header (" + std::to_string(desc.size) + ")";
    if (!IsSizedFieldType(desc.type)) {
      if (desc.size != 0 && run.Fixable(length_finding)) desc.size = 0;
    } else if (desc.size > MaxDeclaredSize(desc)) {
      if (run.Fixable(length_finding)) desc.size = MaxDeclaredSize(desc);
    } else if (desc.size < 1) {
      run.Unfixable(length_finding);
    }
    RecomputeStoredSize(desc);

    if (!IsValidFieldValueText(desc.default_value, desc.type)) {
      if (run.Fixable("Invalid default value for field " + name + " in table header")) desc.default_value.clear();
    }
    if (!IsValidFieldValueText(desc.min_value, desc.type)) {
      if (run.Fixable("Invalid minimum value for field " + name + " in table header")) desc.min_value.clear();
    }
    if (!IsValidFieldValueText(desc.max_value, desc.type)) {
      if (run.Fixable("Invalid maximum value for field " + name + " in table header")) desc.max_value.clear();
    }
    if (desc.type != kFieldTypeBcd && desc.decimals != 0) {
      if (run.Fixable("Invalid field decimals for field " + name + " in table header")) {
        desc.decimals = 0;
        RecomputeStoredSize(desc);
      }
    }
    // Computed fields have no slot: their offset means nothing and they take
    // no room, as when the record was laid out.
    if (!desc.computed && desc.offset != running_offset) {
      if (run.Fixable("Invalid field offset for field " + name + " in table header"))
        desc.offset = static_cast<uint16_t>(std::min<uint32_t>(running_offset, UINT16_MAX));
    }
    if (desc.number != position) {
      if (run.Fixable("Invalid field number for field " + name + " in table header"))
        desc.number = static_cast<uint16_t>(position);
    }
    running_offset += FieldSlotSize(desc);
  }

  // Every stored field must fit the record: the only sound record size is
  // the laid-out one.
  const uint32_t computed_size = RoundUpRecordSize(running_offset);
  const bool computed_size_valid = computed_size <= kMaxRecordSize;
  bool record_size_sound = RecordSize() == computed_size;
  if (!record_size_sound) {
    if (!computed_size_valid) {
      run.Unfixable("Invalid physical record length in table header");
    } else if (run.Fixable("Invalid physical record length in table header")) {
      SetRecordSize(static_cast<uint16_t>(computed_size));
      record_size_sound = true;
    }
  }

  // The slots are judged by the record size the header has once repaired (a
  // verify-only run reports what the repair would find).
  uint32_t slot_size = record_size_sound ? RecordSize() : (computed_size_valid ? computed_size : 0);
  if (slot_size != 0) {
    const int64_t definitions_end = FirstBufferOffset();
    int64_t slot_bytes = std::max<int64_t>(GetSize() - definitions_end, 0);
    if (slot_bytes % slot_size != 0) {
      if (run.Fixable("Physical records not aligned on even record size boundaries")) {
        slot_bytes -= slot_bytes % slot_size;
        {
          TEngineFileLock lock(*this);
          Seek(kFileSeekStart, definitions_end + slot_bytes);
          const uint8_t nothing = 0;
          Write(&nothing, 0);  // a write of no bytes sets the end of the file
        }
        if (Table().ForceBufferFlush()) Flush();
        Table().SetWritten();
        FreeAllBuffers();
      }
    }
    const int64_t slots = slot_bytes / slot_size;
    if (slots + 1 != Header().NextBufferNumber()) {
      if (slots + 1 > INT32_MAX) {
        run.Unfixable("Physical record count not correct");
      } else if (run.Fixable("Physical record count not correct")) {
        Header().SetNextBufferNumber(static_cast<int32_t>(slots + 1));
        Header().SetChanged(true);
      }
    }
    const int32_t head = Header().FreeListHead();
    if (head < 0 || head > slots) {
      if (run.Fixable("Invalid next free record pointer")) {
        Header().SetFreeListHead(0);
        Header().SetChanged(true);
      }
    }
  }

  uint32_t blob_fields = 0;
  for (const TFieldDesc& desc : descriptors_)
    if (desc.type == kFieldTypeBlob) ++blob_fields;
  if (BlobFieldCount() != blob_fields || blob_fields > kMaxBlobFieldCount) {
    if (blob_fields > kMaxBlobFieldCount) {
      run.Unfixable("Invalid BLOB field count in table header");
    } else if (run.Fixable("Invalid BLOB field count in table header")) {
      data_header_.SetBlobFieldCount(static_cast<uint16_t>(blob_fields));
      Header().SetChanged(true);
    }
  }
}

void TDataFile::CheckStructure() {
  CheckHeaderStructure();
  // A slot must hold the record header before any field.
  if (RecordSize() < kRecordHeaderSize) RaiseHeaderCorrupt();
  uint32_t running_offset = kRecordHeaderSize;
  uint32_t blob_fields = 0;
  for (const TFieldDesc& desc : descriptors_) {
    if (desc.type == kFieldTypeNone) RaiseHeaderCorrupt();
    if (IsSizedFieldType(desc.type) && (desc.size < 1 || desc.size > MaxDeclaredSize(desc))) RaiseHeaderCorrupt();
    // Values are copied by the stored size; a type changed under it would
    // have them copied into or out of buffers of the type's own size.
    if (desc.physical_size != FieldStoredSize(desc.type, desc.subtype, desc.size)) RaiseHeaderCorrupt();
    if (desc.type == kFieldTypeBlob) ++blob_fields;
    if (desc.computed) continue;
    if (desc.offset != running_offset) RaiseHeaderCorrupt();
    running_offset += FieldSlotSize(desc);
    if (running_offset > RecordSize()) RaiseHeaderCorrupt();
  }
  if (blob_fields != BlobFieldCount()) RaiseHeaderCorrupt();
  TTableFile::CheckStructure();
}

void TDataFile::VerifyHeader() {
  const uint32_t locale_id = LocaleID();
  if (locale_id != 0 && !Engine().IsValidLocaleID(locale_id)) RaiseTableError(VORLEK_CANNOTLOADLDDRV);
  CheckHeaderStructure();
  TCheckRun run(*this, nullptr, true);
  CheckDefinitions(run);
}

bool TDataFile::RepairHeader(TRepairLog& log, bool verify_only) {
  TCheckRun run(*this, &log, verify_only);
  CheckDefinitions(run);
  if (run.Fixing()) {
    Header().SetVersion(kCurrentTableVersion);
    Header().SetFreeListHead(0);
    Header().SetChanged(true);
    descriptors_changed_ = true;
  }
  return run.Clean();
}

// ---------------------------------------------------------------------------
// TDataFile: life
// ---------------------------------------------------------------------------

TDataFile::TDataFile(TTableServices& table, TTablePasswords& passwords)
    : TTableFile(table, TTableFileKind::Data, kDataHeaderChangedOffset),
      passwords_(&passwords),
      data_header_(Header().Image()) {}

TDataFile::~TDataFile() = default;

void TDataFile::Close() {
  TTableFile::Close();
  descriptors_.clear();
  descriptors_changed_ = false;
  definitions_loaded_ = false;
}

void TDataFile::InitDefinitions() {
  descriptors_.clear();
  descriptors_changed_ = false;
  definitions_loaded_ = true;
}

void TDataFile::OpenDefinitions() {
  definitions_loaded_ = false;
  descriptors_.clear();
  descriptors_changed_ = false;
  CheckHeaderStructure();
  // The descriptors must be there to be read: a header that counts more
  // than the file holds is damaged, not merely short. An enciphered file is
  // measured before its password is asked for; a plain one learns it from
  // the read of its descriptors, which ends where the first slot begins.
  if (Encrypted()) {
    if (GetSize() < FirstBufferOffset()) RaiseHeaderCorrupt();
    passwords_->CheckPassword(PasswordCheck());
    if (Table().CipherContext() == nullptr) RaiseTableError(VORLEK_NOTSUFFTABLERIGHTS);
  }
  ReadFieldDescriptors();
  definitions_loaded_ = true;
}

void TDataFile::ReadHeader() {
  TTableFile::ReadHeader();
  if (definitions_loaded_) CheckHeaderStructure();
}

void TDataFile::StampHeader() {
  data_header_.SetStoredLastUpdate(CurrentLocalDateTime() - kLastUpdateBias);
}

void TDataFile::ResetHeaderCounters() {
  TTableFile::ResetHeaderCounters();
  Header().SetChangeCounter(0);
  data_header_.SetLastRecordID(0);
  data_header_.SetLastAutoInc(0);
  data_header_.SetRecordCount(0);
}

void TDataFile::RaiseTableError(TErrorCode code) {
  const std::string database = Table().DatabaseName();
  const std::string table = Table().TableName();
  Engine().RaiseError(code, {.database = database, .table = table});
}

// ---------------------------------------------------------------------------
// Creating a table, descriptors
// ---------------------------------------------------------------------------

void TDataFile::SetTableInfo(const TDataFileInfo& info) {
  data_header_.SetLocaleID(info.locale_id);
  data_header_.SetUserMajorVersion(info.user_major_version);
  data_header_.SetUserMinorVersion(info.user_minor_version);
  data_header_.SetEncrypted(info.encrypted);
  data_header_.SetPasswordCheck(info.encrypted ? info.password_check : TPasswordCheck{});
  data_header_.SetDescription(info.description);
  data_header_.SetIndexPageSize(info.index_page_size);
  data_header_.SetBlobBlockSize(info.blob_block_size);
  data_header_.SetLastAutoInc(info.last_autoinc);
  Header().SetChanged(true);
}

void TDataFile::CreateHeader(std::span<const TFieldDesc> fields) {
  if (fields.size() > kMaxFieldCount) RaiseTableError(VORLEK_FLDLIMIT);
  std::vector<TFieldDesc> laid_out(fields.begin(), fields.end());
  uint32_t blob_fields = 0;
  for (size_t index = 0; index < laid_out.size(); ++index) {
    TFieldDesc& desc = laid_out[index];
    if (desc.type == kFieldTypeBlob && ++blob_fields > kMaxBlobFieldCount) RaiseTableError(VORLEK_BLOBLIMIT);
    RecomputeStoredSize(desc);
    desc.position = static_cast<uint16_t>(index + 1);
  }
  const uint32_t record_size = LayoutFieldSlots(laid_out);
  if (record_size > kMaxRecordSize) RaiseTableError(VORLEK_RECTOOBIG);

  descriptors_ = std::move(laid_out);
  data_header_.SetFieldCount(static_cast<uint16_t>(descriptors_.size()));
  data_header_.SetBlobFieldCount(static_cast<uint16_t>(blob_fields));
  data_header_.SetRecordSize(static_cast<uint16_t>(record_size));
  Header().SetChanged(true);
  descriptors_changed_ = true;
  definitions_loaded_ = true;
  FreeAllBuffers();
  AfterOpen();
}

void TDataFile::ReadFieldDescriptors() {
  if (FieldCount() > kMaxFieldCount) RaiseHeaderCorrupt();
  const uint32_t count = FieldCount();
  // Not cleared first: a read that does not fill it is refused below.
  const uint32_t block_size = count * kFieldDescSize;
  const std::unique_ptr<uint8_t[]> block = std::make_unique_for_overwrite<uint8_t[]>(block_size);
  if (block_size != 0) {
    // Read where it lies, one transfer with no seek before it. The block
    // ends at FirstBufferOffset, so a read cut short is a file shorter than
    // its header says.
    if (ReadAt(kTableHeaderSize, block.get(), block_size, true) != block_size) RaiseHeaderCorrupt();
    if (Encrypted()) {
      TCryptoContext* cipher = Table().CipherContext();
      if (cipher == nullptr) RaiseTableError(VORLEK_NOTSUFFTABLERIGHTS);
      Engine().DecryptBuffer(*cipher, block.get(), block_size);
    }
  }
  std::vector<TFieldDesc> read(count);
  for (uint32_t i = 0; i < count; ++i) {
    ReadFieldDescImage(block.get() + size_t{i} * kFieldDescSize, read[i]);
    read[i].position = static_cast<uint16_t>(i + 1);
  }
  descriptors_ = std::move(read);
  descriptors_changed_ = false;
}

void TDataFile::InstallFieldDescriptors(std::vector<TFieldDesc> descriptors) {
  for (size_t i = 0; i < descriptors.size(); ++i) descriptors[i].position = static_cast<uint16_t>(i + 1);
  descriptors_ = std::move(descriptors);
  descriptors_changed_ = false;
}

bool TDataFile::WriteFieldDescriptors() {
  if (!descriptors_changed_) return false;
  const uint32_t block_size = static_cast<uint32_t>(descriptors_.size() * kFieldDescSize);
  // Every table made writes its descriptors: the block, larger than the heap
  // hands out cheaply, is the thread's, kept from one table to the next.
  thread_local std::vector<uint8_t> spare;
  TBorrowedRoom<uint8_t> room(spare);
  std::vector<uint8_t>& block = *room;
  block.resize(block_size);
  for (size_t i = 0; i < descriptors_.size(); ++i)
    WriteFieldDescImage(descriptors_[i], block.data() + i * kFieldDescSize);
  if (block_size != 0) {
    if (Encrypted()) {
      TCryptoContext* cipher = Table().CipherContext();
      if (cipher == nullptr) RaiseTableError(VORLEK_NOTSUFFTABLERIGHTS);
      Engine().EncryptBuffer(*cipher, block.data(), block_size);
    }
    TEngineFileLock lock(*this);
    Seek(kFileSeekStart, kTableHeaderSize);
    Write(block.data(), block_size);
  }
  if (Table().ForceBufferFlush()) Flush();
  descriptors_changed_ = false;
  return true;
}

void TDataFile::SetFieldDefinitionText(uint32_t position, const TFieldDesc& definition) {
  if (position < 1 || position > descriptors_.size()) RaiseHeaderCorrupt();
  TFieldDesc& desc = descriptors_[position - 1];
  desc.number = definition.number;
  desc.name = definition.name;
  desc.subtype = definition.subtype;
  desc.description = definition.description;
  desc.required = definition.required;
  desc.min_value = definition.min_value;
  desc.max_value = definition.max_value;
  desc.default_value = definition.default_value;
  descriptors_changed_ = true;
}

const TFieldDesc* TDataFile::FieldDescByPosition(uint32_t position) const {
  if (position == kRecordIDFieldNumber) return &RecordIDFieldDesc();
  if (position == kRecordHashFieldNumber) return &RecordHashFieldDesc();
  if (position < 1 || position > descriptors_.size()) return nullptr;
  return &descriptors_[position - 1];
}

const TFieldDesc* TDataFile::FieldDescByNumber(uint32_t number) const {
  if (number == kRecordIDFieldNumber) return &RecordIDFieldDesc();
  if (number == kRecordHashFieldNumber) return &RecordHashFieldDesc();
  // In a sound table the number is the position.
  if (number >= 1 && number <= descriptors_.size() && descriptors_[number - 1].number == number)
    return &descriptors_[number - 1];
  for (const TFieldDesc& desc : descriptors_)
    if (desc.number == number) return &desc;
  return nullptr;
}

// The sought name is trimmed once for the system fields and the stored ones:
// every column a statement names is looked up here.
const TFieldDesc* TDataFile::FieldDescByName(std::string_view name) const {
  const std::string_view trimmed = TrimBlanks(name);
  // The system fields' names are constants, trimmed once.
  static const std::string_view record_id_name = TrimBlanks(RecordIDFieldDesc().name);
  static const std::string_view record_hash_name = TrimBlanks(RecordHashFieldDesc().name);
  if (trimmed.size() == record_id_name.size() && CompareNames(trimmed, record_id_name) == 0)
    return &RecordIDFieldDesc();
  if (trimmed.size() == record_hash_name.size() && CompareNames(trimmed, record_hash_name) == 0)
    return &RecordHashFieldDesc();
  return StoredFieldByName(descriptors_, trimmed);
}

int32_t TDataFile::FieldNumberByName(std::string_view name) const {
  const TFieldDesc* desc = FieldDescByName(name);
  if (desc == &RecordIDFieldDesc()) return -1;
  if (desc == &RecordHashFieldDesc()) return -2;
  return desc == nullptr ? 0 : desc->number;
}

// ---------------------------------------------------------------------------
// Header fields
// ---------------------------------------------------------------------------

void TDataFile::SetRecordSize(uint16_t size) {
  if (size == RecordSize()) return;
  data_header_.SetRecordSize(size);
  Header().SetChanged(true);
  // Cached slots of the old size mean nothing now.
  FreeAllBuffers();
  AfterOpen();
}

void TDataFile::SetRecordCount(int32_t count) {
  if (count == RecordCount()) return;
  data_header_.SetRecordCount(count);
  Header().SetChanged(true);
}

void TDataFile::IncRecordCount() {
  SetRecordCount(static_cast<int32_t>(static_cast<uint32_t>(RecordCount()) + 1));
}

void TDataFile::DecRecordCount() {
  SetRecordCount(static_cast<int32_t>(static_cast<uint32_t>(RecordCount()) - 1));
}

void TDataFile::SetLastRecordID(int32_t record_id) {
  if (record_id == LastRecordID()) return;
  data_header_.SetLastRecordID(record_id);
  Header().SetChanged(true);
}

int32_t TDataFile::NextRecordID() {
  const int32_t next = IncWrapped(LastRecordID());
  data_header_.SetLastRecordID(next);
  Header().SetChanged(true);
  return next;
}

void TDataFile::SetLastAutoInc(int32_t value) {
  if (value == LastAutoInc()) return;
  data_header_.SetLastAutoInc(value);
  Header().SetChanged(true);
}

int32_t TDataFile::NextBlobStamp() {
  const int32_t next = IncWrapped(data_header_.BlobStamp());
  data_header_.SetBlobStamp(next);
  Header().SetChanged(true);
  return next;
}

double TDataFile::LastUpdate() const { return data_header_.StoredLastUpdate() + kLastUpdateBias; }

int32_t TDataFile::FreeRecord() const {
  const int32_t head = Header().FreeListHead();
  return head != 0 ? head : Header().NextBufferNumber();
}

void TDataFile::SetFreeRecord(int32_t head) {
  if (head == Header().FreeListHead()) return;
  Header().SetFreeListHead(head);
  Header().SetChanged(true);
}

// ---------------------------------------------------------------------------
// Cache slots
// ---------------------------------------------------------------------------

std::unique_ptr<TBuffer> TDataFile::CreateBuffer() { return std::make_unique<TRecord>(*this); }

void TDataFile::CheckNewBuffer() {
  TDataEngine& engine = Engine();
  const uint64_t slots = BufferCount();
  const int64_t file_size = FirstBufferOffset() + static_cast<int64_t>(slots * RecordSize());
  if (slots >= engine.MaxRecords() || file_size > engine.MaxFileSize()) RaiseTableError(VORLEK_TABLEFULL);
}

int64_t TDataFile::FirstBufferOffset() const {
  return int64_t{kTableHeaderSize} + int64_t{kFieldDescSize} * FieldCount();
}

// ---------------------------------------------------------------------------
// Record slots and the free list
// ---------------------------------------------------------------------------

namespace {

// The most free slots one read of the free list brings in ahead of their
// allocation: each read costs a system call and a change check. A slot
// taken is marked recently used before it turns dirty, so that it joins the
// dirty chain at its new end however many of the batch's slots, read with
// it, wait in the cache.
constexpr uint32_t kFreeListReadAhead = 256;

// Releases a pinned buffer unless the caller took it over.
class TPinnedRecord {
 public:
  TPinnedRecord(TBufferedFile& file, TRecord* record) : file_(file), record_(record) {}
  ~TPinnedRecord() { file_.ReleaseBuffer(record_); }
  TPinnedRecord(const TPinnedRecord&) = delete;
  TPinnedRecord& operator=(const TPinnedRecord&) = delete;
  TRecord* Take() { return std::exchange(record_, nullptr); }
  TRecord* operator->() const { return record_; }

 private:
  TBufferedFile& file_;
  TRecord* record_;
};

}  // namespace

TRecord* TDataFile::GetRecord(TCursorServices* cursor, uint8_t direction, bool allow_read_ahead, uint32_t number) {
  // Every buffer of this file is made by CreateBuffer, so it is a TRecord.
  return static_cast<TRecord*>(GetBuffer(cursor, 0, direction, allow_read_ahead, number));
}

TRecord* TDataFile::AllocateRecordSlot(TCursorServices* cursor) {
  const int32_t head = Header().FreeListHead();
  const uint32_t slots = BufferCount();
  uint32_t number = slots + 1;
  if (head != 0) {
    // The head must be a slot of the file, and free: a live record taken for
    // a new one would be overwritten.
    if (head < 0 || static_cast<uint32_t>(head) > slots) RaiseCorrupt();
    number = static_cast<uint32_t>(head);
    // The slots a DELETE frees go onto the list one after another, so a
    // list taken back slot by slot runs downwards through the file: when the
    // slot above the head was just taken (the cache holds it), the slots
    // below come in with the head's read, instead of one read each.
    if (cursor != nullptr && !Holds(number) && number > 1 && Holds(number + 1)) {
      const uint32_t count = std::min<uint32_t>({number, kFreeListReadAhead, std::max<uint32_t>(ReadAheadLimit(), 1)});
      std::vector<uint32_t> below(count);
      for (uint32_t i = 0; i < count; ++i) below[i] = number - count + 1 + i;
      // False: the table changed on disk and its caches are gone; the caller
      // starts over from the new head.
      if (!ReadScattered(cursor, 0, below)) return nullptr;
    }
  }
  TRecord* fetched = GetRecord(cursor, kReadNoAhead, false, number);
  if (fetched == nullptr) return nullptr;
  TPinnedRecord record(*this, fetched);
  if (head != 0) {
    const int32_t next = record->NextFree();
    if (!record->IsFree() || next < 0 || static_cast<uint32_t>(next) > slots || next == head) RaiseCorrupt();
    SetFreeRecord(next);
    if (!fetched->Dirty()) MarkRecentlyUsed(*fetched);
  }
  uint8_t* image = record->Data();
  if (record->Size() < kRecordHeaderSize) RaiseCorrupt();
  std::memset(image, 0, record->Size());
  SetRecordStatus(image, kRecordStatusInUse);
  SetRecordLink(image, static_cast<int32_t>(number));
  record->SetDirty(true);
  return record.Take();
}

void TDataFile::MarkRecordSlotFree(TRecord& record) {
  if (record.IsFree()) RaiseCorrupt();
  record.SetStatus(kRecordStatusFree);
  if (BlobFieldCount() == 0) return;
  DropBlobReferences(record.Data(), record.Size(), descriptors_);
  record.SetDirty(true);
}

void TDataFile::FreeRecordSlot(TRecord& record) {
  MarkRecordSlotFree(record);
  record.SetNextFree(Header().FreeListHead());
  SetFreeRecord(static_cast<int32_t>(record.BufferNo()));
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------

int64_t TDataFile::RecordLockOffset(uint32_t number) {
  TDataEngine& engine = Engine();
  if (number < 1 || number > engine.MaxRecords()) return -1;
  return engine.DataFileBase() - int64_t{number};
}

int64_t TDataFile::SemaphoreLockOffset(uint32_t semaphore) {
  if (semaphore < 1 || semaphore > kSemaphoreCount) return -1;
  return Engine().SemaphoreBase() - int64_t{semaphore};
}

bool TDataFile::LockRecord(uint32_t number) {
  const int64_t offset = RecordLockOffset(number);
  return offset >= 0 && LockBytes(true, offset, 1);
}

bool TDataFile::UnlockRecord(uint32_t number) {
  const int64_t offset = RecordLockOffset(number);
  return offset >= 0 && LockBytes(false, offset, 1);
}

namespace {

// The lock bytes of ascending record numbers, in ascending order: record n's
// byte lies below record n - 1's. -> false when a number has no lock byte.
bool RecordLockOffsets(const std::vector<uint32_t>& numbers, std::vector<int64_t>& offsets) {
  offsets.clear();
  offsets.reserve(numbers.size());
  for (auto it = numbers.rbegin(); it != numbers.rend(); ++it) {
    const int64_t offset = TDataFile::RecordLockOffset(*it);
    if (offset < 0) return false;
    offsets.push_back(offset);
  }
  return true;
}

}  // namespace

bool TDataFile::UnlockRecords(const std::vector<uint32_t>& numbers) {
  std::vector<int64_t> offsets;
  return RecordLockOffsets(numbers, offsets) && UnlockByteRanges(offsets, 1);
}

bool TDataFile::LockTable() {
  TDataEngine& engine = Engine();
  return LockBytes(true, engine.RecordLockAreaStart(), engine.RecordLockAreaSize());
}

bool TDataFile::LockTableOverRecords(size_t held_records) {
  TDataEngine& engine = Engine();
  return LockBytesOver(engine.RecordLockAreaStart(), engine.RecordLockAreaSize(), held_records);
}

bool TDataFile::UnlockTableExceptRecords(const std::vector<uint32_t>& numbers) {
  TDataEngine& engine = Engine();
  std::vector<int64_t> offsets;
  if (!RecordLockOffsets(numbers, offsets)) return false;
  return UnlockBytesExcept(engine.RecordLockAreaStart(), engine.RecordLockAreaSize(), offsets, 1);
}

bool TDataFile::UnlockTable() {
  TDataEngine& engine = Engine();
  return LockBytes(false, engine.RecordLockAreaStart(), engine.RecordLockAreaSize());
}

bool TDataFile::LockSemaphore(uint32_t semaphore) {
  const int64_t offset = SemaphoreLockOffset(semaphore);
  return offset >= 0 && LockBytes(true, offset, 1);
}

bool TDataFile::UnlockSemaphore(uint32_t semaphore) {
  const int64_t offset = SemaphoreLockOffset(semaphore);
  return offset >= 0 && LockBytes(false, offset, 1);
}

}  // namespace vorlek
