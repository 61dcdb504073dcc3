#pragma once
// The data file of a table: its definition (the header and one field
// descriptor per field) and its records, in fixed-size slots numbered from 1.
//
//   offset                          content
//   ------------------------------  ------------------------------------------
//   0                               512-byte header (below), never enciphered
//   512 + 768 x (n - 1)             field descriptor n (field_desc_image.h),
//                                   all of them enciphered as one unit when
//                                   the table is encrypted
//   512 + 768 x count + (r - 1) x   record slot r (record_image.h), each
//     record size                   enciphered on its own when encrypted
//
// Data-file header (bytes 0..32 are the common part, table_file_header.h);
// integers little-endian:
//
//   offset  width  field
//   ------  -----  ------------------------------------------------------------
//       25      4  free-record head: first slot of the free list, 0 = none
//       29      4  next record number: allocated slots + 1
//       33      4  last RecordID handed out, signed
//       37      4  last AutoInc value handed out, signed
//       41      4  record count: records in use, signed
//       45      2  record size: bytes per slot, a multiple of 8, <= 65534
//       47      2  field count: 0..1024
//       49      2  BLOB field count: fields of type 3, at most 128
//       51      4  BLOB block size of the BLOB file (64..65536), signed
//       55      4  BLOB stamp counter: last stamp handed out, signed
//       59      4  index page size of the index file (1024..16384), signed
//       63      8  last update: the local date-time of the last header write
//                  as a day count (day 0 = 1899-12-30) minus 693594.0
//       71    101  description: short string of up to 100 characters
//      172      1  encrypted: 1 when descriptors, records, index and BLOB data
//                  are enciphered with the table password
//      173     16  password check: the MD5 digest of the password enciphered
//                  with that password's own cipher (zero when not encrypted)
//      189      4  locale ID of the table's collation, 0 = byte order
//      193      2  user major version, free for the application
//      195      2  user minor version
//      197      1  header changed (table_file_header.h)
//      198    314  reserved, zero
//
// Records, the whole table and the table's semaphores are locked with
// byte-range locks far beyond the end of any real file (T = the engine's
// DataFileBase, M = MaxRecords): record n is the byte T - n, the table the M
// bytes from T - M (every record byte), semaphore s the byte T - M - s.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/buffer_cache.h"
#include "engine/core/record_image.h"
#include "engine/core/table_file_header.h"
#include "engine/core/table_services.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/md5.h"
#include "engine/lib/recycled_blocks.h"

namespace vorlek {

class TCryptoContext;

inline constexpr uint32_t kDataHeaderLastRecordIDOffset = 33;
inline constexpr uint32_t kDataHeaderLastAutoIncOffset = 37;
inline constexpr uint32_t kDataHeaderRecordCountOffset = 41;
inline constexpr uint32_t kDataHeaderRecordSizeOffset = 45;
inline constexpr uint32_t kDataHeaderFieldCountOffset = 47;
inline constexpr uint32_t kDataHeaderBlobFieldCountOffset = 49;
inline constexpr uint32_t kDataHeaderBlobBlockSizeOffset = 51;
inline constexpr uint32_t kDataHeaderBlobStampOffset = 55;
inline constexpr uint32_t kDataHeaderIndexPageSizeOffset = 59;
inline constexpr uint32_t kDataHeaderLastUpdateOffset = 63;
inline constexpr uint32_t kDataHeaderDescriptionOffset = 71;
inline constexpr uint32_t kDataHeaderEncryptedOffset = 172;
inline constexpr uint32_t kDataHeaderPasswordCheckOffset = 173;
inline constexpr uint32_t kDataHeaderLocaleIDOffset = 189;
inline constexpr uint32_t kDataHeaderUserMajorVersionOffset = 193;
inline constexpr uint32_t kDataHeaderUserMinorVersionOffset = 195;
// kDataHeaderChangedOffset (197) is in table_file_header.h.

inline constexpr uint32_t kMaxTableDescriptionLength = 100;
inline constexpr uint32_t kMaxFieldCount = 1024;
inline constexpr uint32_t kMaxBlobFieldCount = 128;
inline constexpr int32_t kMinBlobBlockSize = 64;
inline constexpr int32_t kMaxBlobBlockSize = 65536;
inline constexpr int32_t kMinIndexPageSize = 1024;
inline constexpr int32_t kMaxIndexPageSize = 16384;
// Sized types may declare at most this many bytes (wide strings characters).
inline constexpr uint16_t kMaxDeclaredFieldSize = 512;
inline constexpr uint16_t kMaxDeclaredWideFieldSize = 256;
// The last-update field holds the date-time less this many days.
inline constexpr double kLastUpdateBias = 693594.0;

using TPasswordCheck = TMD5Digest;

// The readers and writers of the data file's own header fields, over a
// 512-byte header image (the file's, or a copy that crossed the wire). The
// common part is read and written by TTableFileHeader.
class TDataFileHeader {
 public:
  explicit TDataFileHeader(TTableFileHeader::TImage& image) : image_(image.data()) {}
  TDataFileHeader(const TDataFileHeader&) = delete;
  TDataFileHeader& operator=(const TDataFileHeader&) = delete;

  int32_t LastRecordID() const;
  void SetLastRecordID(int32_t value);
  int32_t LastAutoInc() const;
  void SetLastAutoInc(int32_t value);
  int32_t RecordCount() const;
  void SetRecordCount(int32_t value);
  uint16_t RecordSize() const;
  void SetRecordSize(uint16_t value);
  uint16_t FieldCount() const;
  void SetFieldCount(uint16_t value);
  uint16_t BlobFieldCount() const;
  void SetBlobFieldCount(uint16_t value);
  int32_t BlobBlockSize() const;
  void SetBlobBlockSize(int32_t value);
  int32_t BlobStamp() const;
  void SetBlobStamp(int32_t value);
  int32_t IndexPageSize() const;
  void SetIndexPageSize(int32_t value);
  // As stored: the date-time less kLastUpdateBias.
  double StoredLastUpdate() const;
  void SetStoredLastUpdate(double value);
  std::string Description() const;
  // Cut to kMaxTableDescriptionLength characters.
  void SetDescription(std::string_view value);
  bool Encrypted() const;
  void SetEncrypted(bool value);
  TPasswordCheck PasswordCheck() const;
  void SetPasswordCheck(const TPasswordCheck& value);
  uint32_t LocaleID() const;
  void SetLocaleID(uint32_t value);
  uint16_t UserMajorVersion() const;
  void SetUserMajorVersion(uint16_t value);
  uint16_t UserMinorVersion() const;
  void SetUserMinorVersion(uint16_t value);

 private:
  uint8_t* image_;
};

// ----- The password check (header bytes 173..188) -----

// The check bytes of a password: its MD5 digest enciphered, as one 16-byte
// unit, with the cipher keyed by that digest.
TPasswordCheck PasswordCheckFor(TCryptoContext& context, const TMD5Digest& password_digest);
TPasswordCheck PasswordCheckFor(std::string_view password);
// True when deciphering check with the password's cipher gives its digest.
bool PasswordCheckMatches(TCryptoContext& context, const TMD5Digest& password_digest, const TPasswordCheck& check);
bool PasswordCheckMatches(std::string_view password, const TPasswordCheck& check);

// What the data file asks of its table when it opens an encrypted file.
class TTablePasswords {
 public:
  // Makes the table's cipher (TTableServices::CipherContext) that of the
  // session password whose check matches, asking the application for
  // passwords until one does; raises 10498 when none does.
  virtual void CheckPassword(const TPasswordCheck& check) = 0;

 protected:
  ~TTablePasswords() = default;
};

// What SetTableInfo stores in a new header.
struct TDataFileInfo {
  uint32_t locale_id = 0;
  uint16_t user_major_version = 0;
  uint16_t user_minor_version = 0;
  bool encrypted = false;
  TPasswordCheck password_check{};  // zero when not encrypted
  std::string description;          // cut to 100 characters
  int32_t index_page_size = 0;
  int32_t blob_block_size = 0;
  int32_t last_autoinc = 0;
};

// One cached record slot. Its data block is the whole slot; the cache
// deciphers and enciphers it as one unit when the table is encrypted. Every
// accessor raises 8962 when the table's record size is too small to hold the
// record header.
class TRecord : public TBuffer {
 public:
  explicit TRecord(TBufferedFile& file) : TBuffer(file) {}

  uint8_t Status() const;
  void SetStatus(uint8_t status);
  bool IsFree() const { return Status() == kRecordStatusFree; }
  // The next free slot: the link of a free slot, 0 for any other.
  int32_t NextFree() const;
  void SetNextFree(int32_t next);
  // Sets the link without marking the buffer dirty (the link of a live slot
  // is only a copy of its number, refreshed whenever the slot is fetched).
  void SetNextFreeWithoutDirty(int32_t next);
  // The link dword as stored (a live slot's own number).
  int32_t Link() const;
  int32_t RecordID() const;
  void SetRecordID(int32_t record_id);
  TMD5Digest RecordHash() const;
  void SetRecordHash(const TMD5Digest& hash);

 private:
  // The buffer's bytes once it is known to hold a record header.
  uint8_t* HeaderBytes();
  const uint8_t* HeaderBytes() const;
};

class TDataFile : public TTableFile {
 public:
  TDataFile(TTableServices& table, TTablePasswords& passwords);
  ~TDataFile() override;
  // A statement's answer table makes and frees one each time (recycled_blocks.h).
  static void* operator new(size_t size) { return TRecycledBlocks<TDataFile>::Take(size); }
  static void operator delete(void* block, size_t size) noexcept { TRecycledBlocks<TDataFile>::Give(block, size); }

  // Frees the descriptors and the cached records.
  void Close() override;

  // ----- Creating a table -----

  // Locale, user versions, encryption and password check, description,
  // index page size, BLOB block size and last autoinc; header changed.
  void SetTableInfo(const TDataFileInfo& info);
  // Installs the field descriptors of a new table: lays out the record (the
  // stored sizes and scales recomputed, slot offsets assigned, positions set),
  // counts the BLOB fields (9498 beyond 128) and stores the record size
  // (9477 beyond 65534); more than 1024 fields raise 9492. Header and
  // descriptors changed; the cache is sized for the record.
  void CreateHeader(std::span<const TFieldDesc> fields);
  // Reads all descriptors in one transfer (deciphered as one unit when
  // encrypted); descriptors unchanged.
  void ReadFieldDescriptors();
  // When the descriptors changed: writes them in one transfer (enciphered as
  // one unit when encrypted) and flushes under ForceBufferFlush. -> true when
  // written.
  bool WriteFieldDescriptors();
  // A remote table's descriptors as its server sent them (positions set
  // here); descriptors unchanged, nothing is written.
  void InstallFieldDescriptors(std::vector<TFieldDesc> descriptors);
  // Alter in place: copies number, name, subtype, description, required flag
  // and the minimum, maximum and default texts of definition into descriptor
  // position (1..field count); descriptors changed.
  void SetFieldDefinitionText(uint32_t position, const TFieldDesc& definition);
  bool DescriptorsChanged() const { return descriptors_changed_; }

  // ----- Header fields -----
  // Setters mark the header changed only when the value changes; the "Next"
  // counters always do.

  const TDataFileHeader& DataHeader() const { return data_header_; }
  int32_t RecordCount() const { return data_header_.RecordCount(); }
  void SetRecordCount(int32_t count);
  void IncRecordCount();
  void DecRecordCount();
  uint16_t RecordSize() const { return data_header_.RecordSize(); }
  uint16_t FieldCount() const { return data_header_.FieldCount(); }
  uint16_t BlobFieldCount() const { return data_header_.BlobFieldCount(); }
  int32_t LastRecordID() const { return data_header_.LastRecordID(); }
  void SetLastRecordID(int32_t record_id);
  // The last RecordID + 1, 1 after 2147483647; stored as the last.
  int32_t NextRecordID();
  int32_t LastAutoInc() const { return data_header_.LastAutoInc(); }
  void SetLastAutoInc(int32_t value);
  // The next BLOB stamp, with the RecordID's wrap.
  int32_t NextBlobStamp();
  int32_t BlobBlockSize() const { return data_header_.BlobBlockSize(); }
  int32_t IndexPageSize() const { return data_header_.IndexPageSize(); }
  uint32_t LocaleID() const { return data_header_.LocaleID(); }
  uint16_t UserMajorVersion() const { return data_header_.UserMajorVersion(); }
  uint16_t UserMinorVersion() const { return data_header_.UserMinorVersion(); }
  std::string Description() const { return data_header_.Description(); }
  // The local date-time of the last header write.
  double LastUpdate() const;
  bool Encrypted() const { return data_header_.Encrypted(); }
  TPasswordCheck PasswordCheck() const { return data_header_.PasswordCheck(); }
  // The free-list head, or the next record number when the list is empty:
  // the slot the next append takes.
  int32_t FreeRecord() const;
  void SetFreeRecord(int32_t head);

  // ----- Field descriptors -----
  // Lookups give nullptr when nothing matches; 65535 and 65534 (by position
  // or number) and the names "RecordID" and "RecordHash" give the system
  // fields, which no table field can hide.

  std::span<const TFieldDesc> FieldDescs() const { return descriptors_; }
  // position 1..field count.
  const TFieldDesc* FieldDescByPosition(uint32_t position) const;
  const TFieldDesc* FieldDescByNumber(uint32_t number) const;
  // Trimmed names, compared case-insensitively.
  const TFieldDesc* FieldDescByName(std::string_view name) const;
  // -1 for "RecordID", -2 for "RecordHash", the field's number, 0 for none.
  int32_t FieldNumberByName(std::string_view name) const;

  // ----- Record slots -----

  // The cached record slot of that number, pinned (GetBuffer's rules).
  [[nodiscard]] TRecord* GetRecord(TCursorServices* cursor, uint8_t direction, bool allow_read_ahead,
                                   uint32_t number);
  // A slot for a new record, pinned and dirty: the free-list head, whose
  // next free slot becomes the head, or else a new slot at the end. The
  // slot is zero-filled with status 3 and its own number as its link. A
  // free-list head or link that is not a free slot of the file raises 8962.
  // nullptr when the table changed on disk (the caller starts over).
  [[nodiscard]] TRecord* AllocateRecordSlot(TCursorServices* cursor);
  // Marks the slot free and makes it the head of the free list, linked to
  // the old head (0 when the list was empty). A slot that is already free
  // raises 8962 (linking it again would loop the list). Its BLOB fields
  // become NULL with first block 0 (DropBlobReferences).
  void FreeRecordSlot(TRecord& record);
  // The same without linking the slot into the free list (a reload keeps
  // its deleted slots where they are).
  void MarkRecordSlotFree(TRecord& record);

  // ----- Locks (one non-blocking try each; true when granted / released) -----

  bool LockRecord(uint32_t number);
  bool UnlockRecord(uint32_t number);
  // The locks of many records (numbers ascending), released together.
  bool UnlockRecords(const std::vector<uint32_t>& numbers);
  bool LockTable();
  // The table lock taken over the held_records record locks this table holds
  // (no other lock may lie in the range): they become part of it.
  bool LockTableOverRecords(size_t held_records);
  // Releases the table lock except the bytes of the records (numbers
  // ascending), which stay locked each on its own.
  bool UnlockTableExceptRecords(const std::vector<uint32_t>& numbers);
  bool UnlockTable();
  bool LockSemaphore(uint32_t semaphore);
  bool UnlockSemaphore(uint32_t semaphore);
  // The lock bytes of the engine's current limits; -1 for a record number
  // outside 1..MaxRecords or a semaphore outside 1..1024.
  static int64_t RecordLockOffset(uint32_t number);
  static int64_t SemaphoreLockOffset(uint32_t semaphore);

  // ----- Verify and repair -----

  // Beyond the common check (the file holds every slot the header counts):
  // the header structure of CheckHeaderStructure, and descriptors that lay
  // out the record as every read and write of a value assumes. Each field
  // has a type, a declared size within its limits when its type has one,
  // the stored size that its type, subtype and declared size give, and
  // (unless computed) the slot that follows the one before it, inside the
  // record; the BLOB field count is the number of BLOB fields (it decides
  // whether the table has a BLOB file). 8961.
  void CheckStructure() override;
  // Raises 15878 for a locale the system does not have, 8961 for any other
  // fault of the header or the descriptors, or a file whose size does not
  // match the slots the header counts.
  void VerifyHeader() override;
  // Logs each finding (verify form, or repair form ending in ", error fixed"
  // / ", error cannot be fixed") and, unless verify_only, fixes it; then
  // sets version 6, empties the free list (the table repair rebuilds it) and
  // marks header and descriptors changed. -> true when nothing was wrong.
  bool RepairHeader(TRepairLog& log, bool verify_only) override;

  // ----- Cache slots -----

  std::unique_ptr<TBuffer> CreateBuffer() override;
  // 9479 when the table holds MaxRecords slots or the file passed MaxFileSize.
  void CheckNewBuffer() override;
  uint32_t DiskSize() const override { return RecordSize(); }
  int64_t FirstBufferOffset() const override;
  // The base read; once the definitions are loaded, a header that another
  // process left inconsistent with them raises 8961.
  void ReadHeader() override;

 protected:
  bool EnciphersHeader() const override { return false; }
  void StampHeader() override;
  void ResetHeaderCounters() override;
  void InitDefinitions() override;
  void OpenDefinitions() override;

 private:
  class TCheckRun;

  // The checks every header must pass before anything is read with it:
  // field count, BLOB block size, index page size, and once the descriptors
  // are loaded, the field count they were read with. 8961.
  void CheckHeaderStructure();
  // The checks shared by VerifyHeader and RepairHeader.
  void CheckDefinitions(TCheckRun& run);
  void SetRecordSize(uint16_t size);
  [[noreturn]] void RaiseTableError(TErrorCode code);

  TTablePasswords* passwords_;
  TDataFileHeader data_header_;
  std::vector<TFieldDesc> descriptors_;
  bool descriptors_changed_ = false;
  // Descriptors read or created: from then on every header read must agree
  // with them.
  bool definitions_loaded_ = false;
};

}  // namespace vorlek
