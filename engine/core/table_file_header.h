#pragma once
// The 512-byte header that begins each of a table's files (data, index,
// BLOB), and the buffered file that keeps it.
//
// Common part of every table file header (integers little-endian):
//
//   offset  width  field
//   ------  -----  -----------------------------------------------------------
//        0      4  change counter, unsigned: + 1 on every header write and
//                  every header-change notice; other processes compare it to
//                  learn that the file changed
//        4      4  reserved, zero
//        8      1  version: the table format version, 6 is current
//        9     16  signature digest: MD5 of the engine signature text the file
//                  was made under
//       25      4  free-list head, signed: first free buffer, 0 = none
//       29      4  next buffer number, signed: allocated buffers + 1 (1 in an
//                  empty file)
//       33    ...  file-specific; the header-changed byte lies at 197 (data),
//                  290 (index) or 33 (BLOB)
//
// Bytes no file kind names are zero. The in-memory copy is always plain; the
// index and BLOB headers are enciphered on disk as one 512-byte unit when the
// table is encrypted, the data header never (it carries the encryption flag
// and the password check).
#include <array>
#include <cstdint>
#include <string_view>

#include "engine/core/buffer_cache.h"
#include "engine/core/table_services.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/md5.h"

namespace vorlek {

inline constexpr uint32_t kTableHeaderSize = 512;
inline constexpr uint32_t kHeaderChangeCounterOffset = 0;
inline constexpr uint32_t kHeaderReservedOffset = 4;
inline constexpr uint32_t kHeaderReservedSize = 4;
inline constexpr uint32_t kHeaderVersionOffset = 8;
inline constexpr uint32_t kHeaderSignatureDigestOffset = 9;
inline constexpr uint32_t kHeaderFreeListHeadOffset = 25;
inline constexpr uint32_t kHeaderNextBufferOffset = 29;
inline constexpr uint32_t kHeaderCommonSize = 33;

// Where each file kind keeps its header-changed byte.
inline constexpr uint32_t kDataHeaderChangedOffset = 197;
inline constexpr uint32_t kIndexHeaderChangedOffset = 290;
inline constexpr uint32_t kBlobHeaderChangedOffset = 33;

// The signature every engine accepts besides its own: files made under it
// open anywhere.
const TMD5Digest& DefaultSignatureDigest();

// The header image of one table file with the readers and writers of its
// common part. The file-specific parts read and write the same image.
class TTableFileHeader {
 public:
  using TImage = std::array<uint8_t, kTableHeaderSize>;

  // changed_offset: where this kind keeps its header-changed byte.
  explicit TTableFileHeader(uint32_t changed_offset) : changed_offset_(changed_offset) {}

  TImage& Image() { return image_; }
  const TImage& Image() const { return image_; }

  // All 512 bytes zero.
  void Clear() { image_.fill(0); }
  // A new file's header: zero, the current version, the given signature
  // digest, next buffer number 1, changed.
  void Initialize(const TMD5Digest& signature_digest);

  // Inline: a cursor's change check reads it at every row it steps over.
  uint32_t ChangeCounter() const {
    return static_cast<uint32_t>(ReadInt32Value(image_.data() + kHeaderChangeCounterOffset));
  }
  void SetChangeCounter(uint32_t counter);
  // + 1; the counter wraps after 2^32 changes.
  void CountChange() { SetChangeCounter(ChangeCounter() + 1); }
  uint8_t Version() const { return image_[kHeaderVersionOffset]; }
  void SetVersion(uint8_t version) { image_[kHeaderVersionOffset] = version; }
  TMD5Digest SignatureDigest() const;
  void SetSignatureDigest(const TMD5Digest& digest);
  int32_t FreeListHead() const;
  // A different head also marks the free list as moved.
  void SetFreeListHead(int32_t head);
  // Whether the free-list head changed since the mark was last cleared (the
  // file clears it whenever the header on disk matches the image).
  bool FreeListMoved() const { return free_list_moved_; }
  void ClearFreeListMoved() { free_list_moved_ = false; }
  int32_t NextBufferNumber() const;
  void SetNextBufferNumber(int32_t next);
  // Next buffer number - 1; 0 when the header holds less than 1.
  uint32_t AllocatedBuffers() const;
  bool Changed() const { return image_[changed_offset_] != 0; }
  void SetChanged(bool changed) { image_[changed_offset_] = changed ? 1 : 0; }
  uint32_t ChangedOffset() const { return changed_offset_; }

  // A free-list head or page pointer of this file: 0, or 1..allocated buffers.
  bool IsValidBufferPointer(int32_t pointer) const;

  // 0 when a file with this header may be opened by an engine whose signature
  // has engine_digest: the current version with the engine's digest or the
  // default signature's. An older known version gives 12035, anything else
  // 12036.
  TErrorCode CheckVersionAndSignature(const TMD5Digest& engine_digest) const;

 private:
  TImage image_{};
  uint32_t changed_offset_;
  bool free_list_moved_ = false;
};

// A buffered file that begins with a table file header: the data, index and
// BLOB files derive from it and add their own header fields, definitions and
// checks through the hooks below.
class TTableFile : public TBufferedFile {
 public:
  TTableFile(TTableServices& table, TTableFileKind kind, uint32_t changed_offset);

  TTableFileHeader& Header() { return header_; }
  const TTableFileHeader& Header() const { return header_; }

  // Opens the file, reads the header, checks version and signature (12035,
  // 12036, naming the file), runs OpenDefinitions and AfterOpen. A failure
  // leaves the file closed. Nothing when already open.
  void Open() override;
  // What Open does once the file is open, on a file that stayed open: the
  // header read, its version and signature checked, OpenDefinitions and
  // AfterOpen run, so that the file then holds what a fresh open would.
  void ReadBack();
  // Creates the file and initialises the header (current version, the
  // engine's signature digest, next buffer 1, changed), then InitDefinitions.
  // The format's create runs AfterOpen once the header holds its sizes.
  void CreateFile() override;

  // Reads the 512 bytes at 0 under the file lock, deciphers them when the
  // header is enciphered, clears the header-changed flag.
  virtual void ReadHeader();
  // When forced or changed: counter + 1, StampHeader, write the 512 bytes at 0
  // under the file lock (an enciphered copy when the header is enciphered),
  // the table's modified flag set, header-changed cleared. The image carries
  // the header-changed byte as it stood: 1 for a changed header, 0 for a
  // forced write of an unchanged one. -> true when written.
  virtual bool WriteHeader(bool force);
  // The header changed in memory without being written (inside a
  // transaction): counter + 1, changed, the table modified.
  void NoteHeaderChange();
  // Remembers the counter, reads the header again; true when the counter
  // moved (another process changed the file, its cached buffers are stale).
  // A companion offered meanwhile (SetChangeCheckCompanion) is read in the
  // same batch as the header and then withdrawn.
  virtual bool HeaderChanged();
  // Reads the header again; true when any of its bytes differs from the
  // image last read or written (the file may hold anything else then).
  bool HeaderImageMoved();
  // The header's bytes from the image last read or written, while no write
  // of this process has touched the file since (a commit's journal takes
  // the header's before-image from here instead of reading it again, right
  // after the change check read it or the last commit wrote it). Never for
  // an enciphered header: the image kept is the plain one.
  bool KnownDiskBytes(int64_t offset, void* buffer, uint32_t count) const override;
  // The read the next HeaderChanged carries along; nullptr for none.
  void SetChangeCheckCompanion(TChangeCheckCompanion* companion) { change_check_companion_ = companion; }
  // The base truncation, the table modified, then the header reset: free head
  // 0, next buffer 1, changed, and ResetHeaderCounters.
  void TruncateBuffers() override;
  // Raises 8961 when the header is not sound. The common check: the free-list
  // head must be a valid buffer pointer.
  virtual void VerifyHeader();
  // What reading and writing the file rely on, checked at every open of the
  // table whether or not it verifies: 8961 naming the table when it does not
  // hold. The common part: a next buffer number of at least 1, and a file
  // long enough for every buffer the header counts (reads past the end would
  // come back short, and appends would leave a hole that later reads take
  // for buffers). A longer file is sound: its header was not yet written
  // after buffers were added.
  virtual void CheckStructure();
  // Logs each finding; fixes it unless verify_only. -> true when nothing was
  // wrong.
  virtual bool RepairHeader(TRepairLog& log, bool verify_only) = 0;

  // Slots of the cache that the header answers.
  uint32_t BufferCount() const override { return header_.AllocatedBuffers(); }
  uint32_t ChangeCounter() const override { return header_.ChangeCounter(); }
  // Next buffer number + 1; the header changed.
  void IncBufferCount() override;
  // Counts the units the file's length shows beyond the header's count, once
  // per header read. A writer killed between writing its buffers and its
  // header leaves such units behind, and pages or blocks already on disk may
  // point at them: handing their numbers out again would give one unit two
  // owners. Only the in-memory count moves; it reaches the disk with the
  // next header write. Nothing while the file is shorter than the header says
  // (appended units held back inside a transaction or while exclusive).
  void ClaimUnitsOnDisk();

 protected:
  // True when the header is enciphered on disk: the default (index and BLOB
  // files) whenever the table is encrypted; the data file says never.
  virtual bool EnciphersHeader() const;
  // Called by WriteHeader after the counter moved (the data file stamps its
  // last-update time).
  virtual void StampHeader() {}
  // After a truncation, beyond the common reset (the data file zeroes its
  // counters; the default sets the current version).
  virtual void ResetHeaderCounters();
  // CreateFile: zero the definition area kept beside the header.
  virtual void InitDefinitions() {}
  // Open: the file-specific checks and the reading of the definitions.
  virtual void OpenDefinitions() {}
  // The common repair of the free-list head: logs finding when the head is
  // not a valid buffer pointer and, unless verify_only, sets it to 0.
  // -> true when it was valid.
  bool RepairFreeListHead(TRepairLog& log, bool verify_only, std::string_view finding);
  // Raises 8961 naming the table.
  [[noreturn]] void RaiseHeaderCorrupt();
  // The header's bytes read into image together with the offered companion
  // (which is withdrawn): false when there is none, the batch cannot run, or
  // the header's read came back short or failed (the caller reads it the
  // ordinary way, which reports what it finds).
  bool ReadHeaderWithCompanion(uint8_t* image);

  // Before the first run of a flush: while the free list moved since the
  // header on disk was written, that header's free-list head may name a unit
  // this flush is about to fill (taken from the list), or the list behind it
  // may run into one. Until the new header follows the buffers, the header
  // on disk says the list is empty: a kill in between loses the free list
  // (table maintenance finds the units again) but never lets a unit in use
  // be handed out twice. The change counter does not move for this write.
  void BeforeWritingBuffers() override;

 private:
  // Writes a plain header image at 0 under the file lock (enciphered copy
  // when the header is enciphered) and remembers it as the image on disk.
  void WriteHeaderImage(const TTableFileHeader::TImage& image);

  TTableFileHeader header_;
  // The header as the disk holds it (plain).
  TTableFileHeader::TImage disk_image_{};
  bool units_on_disk_claimed_ = false;
  TChangeCheckCompanion* change_check_companion_ = nullptr;
  // The file's write stamp when the header was last read (0: none kept).
  uint64_t header_read_stamp_ = 0;
  // The file's own-write stamp (TBaseFile::OwnWriteStamp) at which
  // disk_image_ was what the file held: taken before the header's read, or
  // right after its write when that write was the only one; 0 for unknown.
  uint64_t disk_image_stamp_ = 0;
  // JournalPutBackCount as it stood then: a journal put back writes the
  // file past this object.
  uint64_t disk_image_put_backs_ = 0;
  // Whether the header in hand is what the last read left: the image on
  // disk with the header-changed byte clear.
  bool HeaderAsRead() const;
};

}  // namespace vorlek
