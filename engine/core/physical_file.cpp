#include "engine/core/physical_file.h"

#include "engine/core/file_change_counter.h"
#include "engine/lib/file_handle_size.h"
#include "engine/lib/last_error.h"

namespace vorlek {

TPhysicalFile::~TPhysicalFile() { CloseOSHandle(); }

uint64_t TPhysicalFile::NewOwnWriteStampBase() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(uint64_t{1} << 32, std::memory_order_relaxed);
}

void TPhysicalFile::CloseOSHandle() {
  // The next handle may be on another file under the name.
  MoveOwnWriteStamp();
  if (os_handle_ == kInvalidFileHandle) return;
  CloseFileHandle(os_handle_);
  os_handle_ = kInvalidFileHandle;
}

int64_t TPhysicalFile::GetSize() {
  TCriticalSectionGuard guard(file_lock_);
  int64_t size = GetFileHandleSize(os_handle_);
  if (size < 0) FailWithLastOSError();
  return size;
}

int32_t TPhysicalFile::CreateNew() {
  TCriticalSectionGuard guard(file_lock_);
  // A file in use cannot be created anew; the lists never ask for it.
  if (OpenCount() > 0) return FailWithOSError(kOSErrorSharingViolation);
  CloseOSHandle();
  CountFileChange();
  TFileHandle handle = CreateFileHandle(FileName, Temporary, Hidden);
  if (handle == kInvalidFileHandle) return FailWithLastOSError();
  os_handle_ = handle;
  os_handle_read_only_ = false;
  ReadOnly = false;
  ReadOnlyAttribute = false;
  int32_t result = TBaseFile::CreateNew();
  if (result < 0) CloseOSHandle();
  return result;
}

int32_t TPhysicalFile::Open() {
  TCriticalSectionGuard guard(file_lock_);
  if (OpenCount() == 0) {
    CloseOSHandle();
    ReadOnlyAttribute = false;
    // An open for writing succeeds only on a file with its write bit, so a
    // file opened that way needs no look at its attribute first; the look
    // and the steps after it are for an open that fails.
    TFileHandle handle =
        ReadOnly ? kInvalidFileHandle : OpenFileHandle(FileName, false, Exclusive, Temporary, Hidden);
    if (handle == kInvalidFileHandle) {
      int state = GetFileReadOnlyState(FileName);
      if (state < 0) return FailWithOSError(kOSErrorFileNotFound);
      if (state == 1) {
        ReadOnly = true;
        ReadOnlyAttribute = true;
      }
      handle = OpenFileHandle(FileName, ReadOnly, Exclusive, Temporary, Hidden);
    }
    if (handle == kInvalidFileHandle) {
      // Only a file that cannot be written is opened for reading instead. A
      // file another user holds exclusively for a moment (a rename of a new
      // lock file into place, say) is in use, not read-only: reading it now
      // would leave this user without write access for good.
      const uint32_t refusal = GetLastOSError();
      if (ReadOnly || refusal == kOSErrorSharingViolation || refusal == kOSErrorLockViolation)
        return FailWithLastOSError();
      handle = OpenFileHandle(FileName, true, Exclusive, Temporary, Hidden);
      if (handle == kInvalidFileHandle) return FailWithLastOSError();
      ReadOnly = true;
    }
    os_handle_ = handle;
    os_handle_read_only_ = ReadOnly;
  } else if (os_handle_read_only_) {
    // A later user cannot get more access than the shared handle has; telling
    // it otherwise would only make its first write fail.
    ReadOnly = true;
  }
  int32_t result = TBaseFile::Open();
  if (result < 0 && OpenCount() == 0) CloseOSHandle();
  return result;
}

void TPhysicalFile::Close(uint32_t handle) {
  TCriticalSectionGuard guard(file_lock_);
  TBaseFile::Close(handle);
  if (OpenCount() == 0)
    CloseOSHandle();
  else if (OnlyParked())
    ReleaseFileShareLock(os_handle_);
}

int32_t TPhysicalFile::ParkHandle(uint32_t handle) {
  TCriticalSectionGuard guard(file_lock_);
  const int32_t result = TBaseFile::ParkHandle(handle);
  // A shared file keeps its lock a moment for the next statement; an
  // exclusive one is never parked with its lock, as nobody else can wait
  // for it.
  if (result == 0 && OnlyParked()) {
    if (Exclusive)
      ReleaseFileShareLock(os_handle_);
    else
      LingerFileShareLock(os_handle_);
  }
  return result;
}

int32_t TPhysicalFile::ResumeHandle(uint32_t handle) {
  TCriticalSectionGuard guard(file_lock_);
  resume_stamp_.reset();
  // Others may have written the file while it was parked.
  MoveOwnWriteStamp();
  TFileStamp stamp;
  // A lock still lingering is kept rather than taken again; the name is
  // looked at either way.
  const bool retaking = OnlyParked();
  if (retaking &&
      !RetakeFileShareLock(os_handle_, FileName, Exclusive, &stamp, ReclaimFileShareLock(os_handle_)))
    return FailWithLastOSError();
  const int32_t result = TBaseFile::ResumeHandle(handle);
  // A handle that was not parked leaves the others as they were.
  if (result < 0 && OnlyParked()) ReleaseFileShareLock(os_handle_);
  if (result >= 0 && retaking) resume_stamp_ = stamp;
  return result;
}

std::optional<TFileStamp> TPhysicalFile::ResumeStamp() const {
  TCriticalSectionGuard guard(file_lock_);
  return resume_stamp_;
}

void TPhysicalFile::DropParkedHandles() {
  TCriticalSectionGuard guard(file_lock_);
  TBaseFile::DropParkedHandles();
  if (OpenCount() == 0) CloseOSHandle();
}

int32_t TPhysicalFile::Rename(std::string_view new_name) {
  TCriticalSectionGuard guard(file_lock_);
  CountFileChange();
  if (!RenameFileByName(FileName, new_name)) return FailWithLastOSError();
  return TBaseFile::Rename(new_name);
}

int32_t TPhysicalFile::Delete() {
  TCriticalSectionGuard guard(file_lock_);
  CountFileChange();
  if (!DeleteFileByName(FileName)) return FailWithLastOSError();
  return 0;
}

int64_t TPhysicalFile::Read(uint32_t /*handle*/, void* buffer, uint32_t count) {
  TCriticalSectionGuard guard(file_lock_);
  int64_t moved = ReadFileBytes(os_handle_, buffer, count);
  if (moved < 0) FailWithLastOSError();
  return moved;
}

int64_t TPhysicalFile::Write(uint32_t /*handle*/, const void* buffer, uint32_t count) {
  TCriticalSectionGuard guard(file_lock_);
  CountFileChange();
  MoveOwnWriteStamp();
  if (count == 0) {
    if (TruncateFile(os_handle_)) return 0;
    FailWithLastOSError();
    return -1;
  }
  int64_t moved = WriteFileBytes(os_handle_, buffer, count);
  if (moved < 0) FailWithLastOSError();
  return moved;
}

int64_t TPhysicalFile::ReadAt(uint32_t /*handle*/, int64_t offset, void* buffer, uint32_t count) {
  int64_t moved = ReadFileBytesAt(os_handle_, offset, buffer, count);
  if (moved < 0) FailWithLastOSError();
  return moved;
}

int64_t TPhysicalFile::WriteAt(uint32_t /*handle*/, int64_t offset, const void* buffer, uint32_t count) {
  // A transfer of no bytes would be a truncation on this file's Write.
  if (count == 0) return 0;
  CountFileChange();
  MoveOwnWriteStamp();
  int64_t moved = WriteFileBytesAt(os_handle_, offset, buffer, count);
  if (moved < 0) FailWithLastOSError();
  return moved;
}

void TPhysicalFile::ReadEachAt(uint32_t /*handle*/, TFileRead* reads, size_t count) {
  if (!ReadFileBytesAtEach(os_handle_, reads, count)) FailWithLastOSError();
}

bool TPhysicalFile::Flush() {
  TCriticalSectionGuard guard(file_lock_);
  if (FlushFile(os_handle_)) return true;
  FailWithLastOSError();
  return false;
}

int64_t TPhysicalFile::Seek(uint32_t /*handle*/, uint16_t origin, int64_t offset) {
  TCriticalSectionGuard guard(file_lock_);
  int64_t position = SeekFile(os_handle_, offset, origin);
  if (position < 0) FailWithLastOSError();
  return position;
}

// A byte-range lock and its release need no turn at the file: the system
// layer keeps the ranges of the shared OS handle consistent itself, and the
// handle stays while the caller holds one of the file's handles. Every
// reader of every table of a directory locks through its one lock file.
bool TPhysicalFile::LockRange(uint32_t /*handle*/, int64_t offset, int64_t length) {
  return LockFileRegion(os_handle_, offset, length);
}

bool TPhysicalFile::UnlockRange(uint32_t /*handle*/, int64_t offset, int64_t length) {
  return UnlockFileRegion(os_handle_, offset, length);
}

bool TPhysicalFile::LockSharedByte(uint32_t /*handle*/, int64_t area_start, int64_t offset) {
  return LockFileSharedByte(os_handle_, area_start, offset);
}

bool TPhysicalFile::UnlockSharedByte(uint32_t /*handle*/, int64_t area_start, int64_t /*offset*/) {
  return UnlockFileSharedByte(os_handle_, area_start);
}

bool TPhysicalFile::UnlockRanges(uint32_t /*handle*/, const std::vector<int64_t>& offsets, int64_t length) {
  TCriticalSectionGuard guard(file_lock_);
  return UnlockFileRegions(os_handle_, offsets, length);
}

bool TPhysicalFile::LockRangeOver(uint32_t /*handle*/, int64_t offset, int64_t length, size_t held_inside) {
  TCriticalSectionGuard guard(file_lock_);
  return LockFileRegionOver(os_handle_, offset, length, held_inside);
}

bool TPhysicalFile::UnlockRangeExcept(uint32_t /*handle*/, int64_t offset, int64_t length,
                                      const std::vector<int64_t>& keep_offsets, int64_t keep_length) {
  TCriticalSectionGuard guard(file_lock_);
  return UnlockFileRegionExcept(os_handle_, offset, length, keep_offsets, keep_length);
}

}  // namespace vorlek
