/*
 * Keeps the 512-byte header of a table file in memory and moves it between memory and disk.
 * TTableFileHeader reads and writes the common fields inside its plain image. TTableFile reads the
 * header at open and at change checks, deciphers or enciphers it when the table is encrypted, and
 * writes it back with the counter moved. Beside the working header it keeps disk_image_, the plain
 * bytes last read or written, together with the own-write stamp and journal put-back count at that
 * moment, so later calls can tell without a read whether the disk still holds those bytes. A flush
 * calls BeforeWritingBuffers before any buffer goes out, so the free-list head on disk never names
 * a unit being refilled.
 */
#include "engine/core/table_file_header.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "engine/core/commit_journal.h"
#include "engine/core/data_engine.h"
#include "engine/lib/field_types.h"

namespace vorlek {

// Built from the engine's default signature text on the first call only; every later call returns
// the same digest.
const TMD5Digest& DefaultSignatureDigest() {
  static const TMD5Digest digest = MD5DigestString(kDefaultEngineSignature);
  return digest;
}

// ---------------------------------------------------------------------------
// TTableFileHeader
// ---------------------------------------------------------------------------

void TTableFileHeader::Initialize(const TMD5Digest& signature_digest) {
  // Clearing first zeroes the reserved bytes and every file-specific field. The changed byte is
  // set last, so the first WriteHeader writes this header even without force.
  Clear();
  SetVersion(kCurrentTableVersion);
  SetSignatureDigest(signature_digest);
  SetNextBufferNumber(1);
  SetChanged(true);
}

void TTableFileHeader::SetChangeCounter(uint32_t counter) {
  // Stored through the signed writer, which keeps the bit pattern: a counter past 2^31 reads back
  // unchanged through ChangeCounter's cast.
  WriteInt32Value(image_.data() + kHeaderChangeCounterOffset, static_cast<int32_t>(counter));
}

TMD5Digest TTableFileHeader::SignatureDigest() const {
  TMD5Digest digest;
  std::copy_n(image_.begin() + kHeaderSignatureDigestOffset, digest.size(), digest.begin());
  return digest;
}

void TTableFileHeader::SetSignatureDigest(const TMD5Digest& digest) {
  std::copy(digest.begin(), digest.end(), image_.begin() + kHeaderSignatureDigestOffset);
}

int32_t TTableFileHeader::FreeListHead() const { return ReadInt32Value(image_.data() + kHeaderFreeListHeadOffset); }

void TTableFileHeader::SetFreeListHead(int32_t head) {
  // Compared before the write, so setting the same head again leaves the mark alone. Only a real
  // change makes BeforeWritingBuffers blank the head on disk.
  if (head != FreeListHead()) free_list_moved_ = true;
  WriteInt32Value(image_.data() + kHeaderFreeListHeadOffset, head);
}

int32_t TTableFileHeader::NextBufferNumber() const {
  return ReadInt32Value(image_.data() + kHeaderNextBufferOffset);
}

void TTableFileHeader::SetNextBufferNumber(int32_t next) {
  WriteInt32Value(image_.data() + kHeaderNextBufferOffset, next);
}

uint32_t TTableFileHeader::AllocatedBuffers() const {
  const int32_t next = NextBufferNumber();
  // Example: next 1 gives 0 buffers and next 5 gives 4. A stored 0 or a negative value counts as
  // none instead of wrapping to a huge unsigned count.
  return next < 1 ? 0 : static_cast<uint32_t>(next - 1);
}

bool TTableFileHeader::IsValidBufferPointer(int32_t pointer) const {
  // 0 is the empty list or no buffer. With next buffer 5, the pointers 1..4 pass, while 5 and -1
  // fail.
  if (pointer == 0) return true;
  return pointer > 0 && static_cast<uint32_t>(pointer) <= AllocatedBuffers();
}

TErrorCode TTableFileHeader::CheckVersionAndSignature(const TMD5Digest& engine_digest) const {
  const uint8_t version = Version();
  // The version is decided before the digest is read. An old file is therefore reported as old
  // even when its digest would not match either.
  if (version != kCurrentTableVersion)
    return TDataEngine::IsKnownTableVersion(version) ? VORLEK_OLDVERSION : VORLEK_BADSIGNATURE;
  const TMD5Digest digest = SignatureDigest();
  if (MD5DigestsEqual(digest, engine_digest) || MD5DigestsEqual(digest, DefaultSignatureDigest())) return 0;
  return VORLEK_BADSIGNATURE;
}

// ---------------------------------------------------------------------------
// TTableFile
// ---------------------------------------------------------------------------

TTableFile::TTableFile(TTableServices& table, TTableFileKind kind, uint32_t changed_offset)
    : TBufferedFile(table, kind), header_(changed_offset) {}

void TTableFile::Open() {
  if (IsOpen) return;
  TBufferedFile::Open();
  // Any failure in the checks or the hooks closes the file again before the error passes on.
  try {
    ReadBack();
  } catch (...) {
    // A file that fails its checks is not open for the table.
    Close();
    throw;
  }
}

void TTableFile::ReadBack() {
  // Cleared first so the image holds nothing from an earlier header.
  header_.Clear();
  ReadHeader();
  // This error names the file, while RaiseHeaderCorrupt names the table.
  if (TErrorCode code = header_.CheckVersionAndSignature(Engine().SignatureDigest()); code != 0)
    Engine().RaiseError(code, {.table = FileName});
  // The hooks run only on a header that passed, and OpenDefinitions runs before AfterOpen.
  OpenDefinitions();
  AfterOpen();
}

void TTableFile::CreateFile() {
  TBufferedFile::CreateFile();
  // The new file's header bytes match nothing yet: with stamp 0, KnownDiskBytes answers false
  // until the first header read or write.
  disk_image_.fill(0);
  disk_image_stamp_ = 0;
  header_.Initialize(Engine().SignatureDigest());
  InitDefinitions();
}

bool TTableFile::EnciphersHeader() const { return Table().CipherContext() != nullptr; }

bool TTableFile::ReadHeaderWithCompanion(uint8_t* image) {
  // Taken with exchange, so a companion serves at most one read, even when that read fails.
  TChangeCheckCompanion* const companion = std::exchange(change_check_companion_, nullptr);
  if (companion == nullptr || companion->file == nullptr) return false;
  TEngineFile* const files[2] = {this, companion->file};
  // The header read goes first and the companion's prepared read second; both run as one batch.
  TFileRead reads[2] = {{0, image, int64_t{kTableHeaderSize}, 0}, companion->read};
  if (!ReadEachOnFiles(files, reads, 2)) return false;
  companion->read.moved = reads[1].moved;
  companion->done = true;
  // The companion's result is recorded even when the header's read came back short. Only then does
  // the caller read the header again on its own.
  return reads[0].moved == int64_t{kTableHeaderSize};
}

void TTableFile::ReadHeader() {
  // Taken before the read: a write after it moves the stamp.
  header_read_stamp_ = WriteStamp();
  // Both values are taken before the read, and the stamp stays 0 while the read runs. A read that
  // throws therefore leaves the kept image marked unknown, and a write landing after these values
  // moves OwnWriteStamp past them.
  const uint64_t own_stamp = OwnWriteStamp();
  const uint64_t put_backs = JournalPutBackCount();
  disk_image_stamp_ = 0;
  TTableFileHeader::TImage& image = header_.Image();
  if (!ReadHeaderWithCompanion(image.data())) ReadAt(0, image.data(), kTableHeaderSize);
  disk_image_stamp_ = own_stamp;
  disk_image_put_backs_ = put_backs;
  // Deciphered in place after the stamps are set. disk_image_ keeps the plain bytes, which is why
  // KnownDiskBytes refuses an enciphered header.
  if (EnciphersHeader()) Engine().DecryptBuffer(*Table().CipherContext(), image.data(), kTableHeaderSize);
  disk_image_ = image;
  // A fresh read makes memory match the disk: the free list has not moved against it, units may be
  // claimed once more, and the changed byte is clear.
  header_.ClearFreeListMoved();
  units_on_disk_claimed_ = false;
  header_.SetChanged(false);
}

void TTableFile::WriteHeaderImage(const TTableFileHeader::TImage& image) {
  // Taken before the write; the stamp stays unknown while the write runs, so a throw leaves
  // nothing claimed.
  const uint64_t before = OwnWriteStamp();
  const uint64_t put_backs = JournalPutBackCount();
  disk_image_stamp_ = 0;
  if (EnciphersHeader()) {
    // Enciphered in a copy, so the caller's image and disk_image_ stay plain.
    TTableFileHeader::TImage copy = image;
    Engine().EncryptBuffer(*Table().CipherContext(), copy.data(), kTableHeaderSize);
    WriteAt(0, copy.data(), kTableHeaderSize);
  } else {
    WriteAt(0, image.data(), kTableHeaderSize);
  }
  disk_image_ = image;
  // Another write in between (a thread of this process) leaves it unknown.
  const uint64_t after = OwnWriteStamp();
  // Example: own stamp 7 before and 8 after means this write was the only one, so the disk holds
  // image at stamp 8. Going from 7 to 9 means another write came in between, and the stamp stays
  // 0. A before of 0 is never trusted.
  if (before != 0 && after == before + 1) {
    disk_image_stamp_ = after;
    disk_image_put_backs_ = put_backs;
  }
}

bool TTableFile::KnownDiskBytes(int64_t offset, void* buffer, uint32_t count) const {
  // Bytes past the header belong to the buffered base file.
  if (offset >= int64_t{kTableHeaderSize}) return TBufferedFile::KnownDiskBytes(offset, buffer, count);
  // Every condition must hold, otherwise the caller reads the disk. For example, offset 500 with
  // count 20 runs past byte 512 and falls back to a read.
  if (!IsOpen || disk_image_stamp_ == 0 || EnciphersHeader() || offset < 0 ||
      offset + int64_t{count} > int64_t{kTableHeaderSize} || OwnWriteStamp() != disk_image_stamp_ ||
      JournalPutBackCount() != disk_image_put_backs_)
    return false;
  std::memcpy(buffer, disk_image_.data() + offset, count);
  return true;
}

bool TTableFile::WriteHeader(bool force) {
  // An unchanged header without force writes nothing and returns false.
  if (!force && !header_.Changed()) return false;
  // The counter and the stamp enter the image before the write, so other processes see both
  // together.
  header_.CountChange();
  StampHeader();
  WriteHeaderImage(header_.Image());
  // The disk now matches the image, so the free list no longer counts as moved against it.
  header_.ClearFreeListMoved();
  Table().SetModified();
  header_.SetChanged(false);
  return true;
}

void TTableFile::BeforeWritingBuffers() {
  // The head is read from the disk copy, not from the working header.
  const int32_t disk_head = ReadInt32Value(disk_image_.data() + kHeaderFreeListHeadOffset);
  // A head of 0 on disk names no unit, so there is nothing to guard.
  if (disk_head == 0) return;
  // An unmoved list with an equal head means the list on disk is still the one in memory.
  if (!header_.FreeListMoved() && header_.FreeListHead() == disk_head) return;
  // Only the head is zeroed, and only in a copy of the disk image. The working header, its counter
  // and its changed byte stay as they are.
  TTableFileHeader::TImage image = disk_image_;
  WriteInt32Value(image.data() + kHeaderFreeListHeadOffset, 0);
  WriteHeaderImage(image);
}

void TTableFile::ClaimUnitsOnDisk() {
  // Once per header read: ReadHeader and the no-read path of HeaderChanged both clear the flag.
  if (units_on_disk_claimed_ || !IsOpen) return;
  units_on_disk_claimed_ = true;
  const int64_t disk_size = DiskSize();
  // Under the write lock the length this object last learned or left holds.
  const int64_t size = Table().DiskSettledUnderWriteLock() ? KnownOrAskedSize() : GetSize();
  // Example: units of 1024 bytes, the first buffer at 512 and a length of 3000 leave 2488 bytes,
  // which round up to 3 units. With a header count of 2, the next number becomes 4.
  const int64_t beyond_first = size - FirstBufferOffset();
  if (disk_size <= 0 || beyond_first <= 0) return;
  // A unit cut short by the kill counts as well: part of it may be written.
  const int64_t units = (beyond_first + disk_size - 1) / disk_size;
  // The count only ever grows. A unit count too large for the signed next number is ignored.
  if (units <= int64_t{BufferCount()} || units >= std::numeric_limits<int32_t>::max()) return;
  header_.SetNextBufferNumber(static_cast<int32_t>(units + 1));
}

void TTableFile::NoteHeaderChange() {
  header_.CountChange();
  header_.SetChanged(true);
  Table().SetModified();
}

bool TTableFile::HeaderImageMoved() {
  // A copy, because ReadHeader overwrites disk_image_.
  const TTableFileHeader::TImage before = disk_image_;
  ReadHeader();
  // Whole plain images are compared, so a change in any byte counts, file-specific ones included.
  return disk_image_ != before;
}

bool TTableFile::HeaderAsRead() const {
  // A read leaves the bytes on disk with the header-changed byte clear.
  const TTableFileHeader::TImage& image = header_.Image();
  const uint32_t flag = header_.ChangedOffset();
  // Example: for a data header (flag at 197), bytes 0..196 and 198..511 must equal the disk image,
  // and byte 197 must be 0.
  return image[flag] == 0 && std::memcmp(image.data(), disk_image_.data(), flag) == 0 &&
         std::memcmp(image.data() + flag + 1, disk_image_.data() + flag + 1, image.size() - flag - 1) == 0;
}

bool TTableFile::HeaderChanged() {
  // An in-memory file nobody wrote since its header was read holds that
  // header still: with the header in hand the one read, a read would give
  // the same bytes, and only its effects on the header's flags are left.
  const uint64_t stamp = WriteStamp();
  // A stamp of 0 means none was kept, so this case always takes the read path.
  if (stamp != 0 && stamp == header_read_stamp_ && HeaderAsRead()) {
    // The companion is withdrawn unread; this path never marks it done.
    change_check_companion_ = nullptr;
    // These are the same flag effects ReadHeader has, without the read.
    header_.ClearFreeListMoved();
    units_on_disk_claimed_ = false;
    header_.SetChanged(false);
    return false;
  }
  // Example: with 41 remembered and 42 now on disk, the result is true, and the freshly read
  // header replaces the one in hand.
  const uint32_t counter = header_.ChangeCounter();
  ReadHeader();
  return header_.ChangeCounter() != counter;
}

void TTableFile::TruncateBuffers() {
  TBufferedFile::TruncateBuffers();
  Table().SetModified();
  // Set after the base truncation, so the fields describe the now-empty file: next buffer 1 means
  // 0 allocated.
  header_.SetFreeListHead(0);
  header_.SetNextBufferNumber(1);
  // The hook runs before the changed byte is set, so whatever it resets goes out with the next
  // header write.
  ResetHeaderCounters();
  header_.SetChanged(true);
}

void TTableFile::ResetHeaderCounters() { header_.SetVersion(kCurrentTableVersion); }

void TTableFile::IncBufferCount() {
  // Built from AllocatedBuffers + 2 rather than next + 1. A stored next of 0 or less becomes 2,
  // which counts one buffer.
  header_.SetNextBufferNumber(static_cast<int32_t>(header_.AllocatedBuffers() + 2));
  header_.SetChanged(true);
}

void TTableFile::VerifyHeader() {
  // Only the free-list head is checked here.
  if (!header_.IsValidBufferPointer(header_.FreeListHead())) RaiseHeaderCorrupt();
}

void TTableFile::CheckStructure() {
  // Example: a header with next 5 on a file shorter than FileSizeFromBuffers raises.
  if (header_.NextBufferNumber() < 1 || GetSize() < FileSizeFromBuffers()) RaiseHeaderCorrupt();
}

bool TTableFile::RepairFreeListHead(TRepairLog& log, bool verify_only, std::string_view finding) {
  if (header_.IsValidBufferPointer(header_.FreeListHead())) return true;
  LogRepairFinding(log, finding, verify_only);
  if (!verify_only) {
    // The repaired head is 0, an empty list: units the old list held are no longer handed out from
    // it.
    header_.SetFreeListHead(0);
    header_.SetChanged(true);
  }
  // False even after a repair, so the caller learns that a finding was made.
  return false;
}

void TTableFile::RaiseHeaderCorrupt() {
  const std::string database = Table().DatabaseName();
  const std::string table = Table().TableName();
  Engine().RaiseError(VORLEK_HEADERCORRUPT, {.database = database, .table = table});
}

}  // namespace vorlek
