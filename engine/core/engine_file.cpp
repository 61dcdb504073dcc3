/*
 * Wraps one base file from the engine's file lists as a base-file pointer plus a handle number.
 * Open or CreateFile fills both, and Close releases them. A negative result from the file lists is
 * raised as an engine error under the file's name. An open in-memory file can be set aside (taken
 * out of the engine's list) and put back under a new name. An open file can be parked under a
 * serial and resumed later. Reads, writes and copies raise an error when nothing is open, while
 * seeks, sizes and locks answer 0 or false.
 */
#include "engine/core/engine_file.h"

#include "engine/core/data_engine.h"
#include "engine/core/file_lists.h"
#include "engine/core/physical_file.h"

namespace vorlek {

TEngineFile::~TEngineFile() { Close(); }

// The file name goes into the error's table field, so messages name the file.
void TEngineFile::RaiseFileError(TErrorCode code, std::string_view name) {
  Engine().RaiseError(code, {.table = name});
}

// Failures arrive as the negated error code: a result of -5 raises code 5, and 0 or more passes.
void TEngineFile::CheckResult(int32_t result, std::string_view name) {
  if (result < 0) RaiseFileError(static_cast<TErrorCode>(-result), name);
}

// Only the base-file pointer is checked, not IsOpen.
void TEngineFile::RequireOpen(TErrorCode code) const {
  if (base_file_ == nullptr) RaiseFileError(code, FileName);
}

void TEngineFile::Open() {
  ReadOnlyAttribute = false;
  TBaseFile* file = nullptr;
  // On success the result is the handle number, and a negative result is an error code.
  int32_t result = Engine().Files().OpenBaseFile(FileName, Hidden, Temporary, Exclusive, ReadOnly,
                                                 ReadOnlyAttribute, InMemory, file);
  // Whether the file is there is asked only of an open that failed: a name
  // that names no file is missing, whatever the open's own refusal was.
  if (result < 0 && !Engine().Files().FileExists(FileName, InMemory)) RaiseFileError(VORLEK_OSENOENT, FileName);
  // Reached only when the file exists, so the open's own error code is raised.
  CheckResult(result, FileName);
  base_file_ = file;
  handle_ = static_cast<uint32_t>(result);
  IsOpen = true;
}

void TEngineFile::Close() {
  // The set-aside case goes first: that file is out of the engine's list, so only this object can
  // close and delete it.
  if (set_aside_ != nullptr) {
    // Nobody else holds it: it goes with its last handle, as a temporary
    // file's last close lets it go.
    std::unique_ptr<TBaseFile> file = std::move(set_aside_);
    file->Close(handle_);
    file->Delete();
  } else if (handle_ >= 1) {
    // A parked file is closed through its serial, so the parked entry is dropped too.
    if (parked_serial_ != 0)
      Engine().Files().CloseParkedBaseFile(base_file_, parked_serial_, handle_, InMemory);
    else
      Engine().Files().CloseBaseFile(base_file_, handle_, InMemory);
  }
  // Everything is reset, so a second Close (or the destructor after Close) finds handle 0 and does
  // nothing.
  base_file_ = nullptr;
  handle_ = 0;
  parked_serial_ = 0;
  IsOpen = false;
}

void TEngineFile::SetAside() {
  // Already set aside: the file is held and nothing changes.
  if (set_aside_ != nullptr) return;
  // Only an open, unparked in-memory file that this handle alone holds (open count 1) may leave
  // the list, or others would lose it.
  if (!InMemory || handle_ < 1 || parked_serial_ != 0 || base_file_ == nullptr || base_file_->OpenCount() != 1)
    RaiseFileError(VORLEK_OSEACCES, FileName);
  set_aside_ = Engine().Files().TakeOutMemoryFile(base_file_);
  if (set_aside_ == nullptr) RaiseFileError(VORLEK_OSENOENT, FileName);
}

void TEngineFile::PutBack(std::string_view new_name) {
  // Nothing set aside: no-op. FileName changes only after the put-back succeeds, because
  // CheckResult raises first.
  if (set_aside_ == nullptr) return;
  CheckResult(Engine().Files().PutBackMemoryFile(set_aside_, new_name), new_name);
  FileName.assign(new_name);
}

void TEngineFile::Park() {
  // Needs an open, unparked file, so parking twice does nothing. The serial is stored only after
  // the park succeeds.
  if (handle_ < 1 || parked_serial_ != 0) return;
  uint64_t serial = 0;
  CheckResult(Engine().Files().ParkBaseFile(base_file_, handle_, InMemory, serial), FileName);
  parked_serial_ = serial;
}

bool TEngineFile::Resume() {
  // Not parked: reports only whether a handle is open.
  if (parked_serial_ == 0) return handle_ >= 1;
  const int32_t result = Engine().Files().ResumeBaseFile(base_file_, parked_serial_, handle_, InMemory);
  // The serial is cleared whatever the outcome. On failure the pointer and handle are dropped, so
  // later reads raise and Close skips the release.
  parked_serial_ = 0;
  if (result >= 0) return true;
  base_file_ = nullptr;
  handle_ = 0;
  return false;
}

std::optional<TFileStamp> TEngineFile::ResumeStamp() const {
  if (base_file_ == nullptr) return std::nullopt;
  return base_file_->ResumeStamp();
}

// Unlike Open, no existence check is made and ReadOnlyAttribute is left as it was.
void TEngineFile::CreateFile() {
  TBaseFile* file = nullptr;
  int32_t result = Engine().Files().CreateBaseFile(FileName, Hidden, Temporary, InMemory, file);
  CheckResult(result, FileName);
  base_file_ = file;
  handle_ = static_cast<uint32_t>(result);
  IsOpen = true;
}

void TEngineFile::DeleteFile() { CheckResult(Engine().Files().DeleteFile(FileName, InMemory), FileName); }

void TEngineFile::RenameFile(std::string_view new_name) {
  // FileName is updated only after the rename succeeds.
  CheckResult(Engine().Files().RenameFile(FileName, new_name, InMemory), FileName);
  FileName = std::string(new_name);
}

void TEngineFile::CopyToFile(std::string_view destination_name, int level,
                             const TFileProgressEvent& progress, uint16_t progress_step) {
  RequireOpen(VORLEK_READERR);
  int32_t result = CopyFileCompressed(AsCopyFile(), destination_name, InMemory, level,
                                      {progress, progress_step, FileName});
  CheckResult(result, destination_name);
}

void TEngineFile::CopyFromFile(std::string_view source_name, const TFileProgressEvent& progress,
                               uint16_t progress_step) {
  RequireOpen(VORLEK_WRITEERR);
  int32_t result = CopyFileUncompressed(AsCopyFile(), source_name, InMemory,
                                        {progress, progress_step, FileName});
  CheckResult(result, source_name);
}

void TEngineFile::CopyToFileObject(TEngineFile& destination, int level,
                                   const TFileProgressEvent& progress, uint16_t progress_step) {
  RequireOpen(VORLEK_READERR);
  destination.RequireOpen(VORLEK_WRITEERR);
  CopyFileObjectCompressed(AsCopyFile(), destination.AsCopyFile(), level,
                           {progress, progress_step, FileName});
}

// Copies size bytes from source's stream into this file uncompressed. Both must be open.
void TEngineFile::CopyFromFileObject(TEngineFile& source, int64_t size,
                                     const TFileProgressEvent& progress, uint16_t progress_step) {
  source.RequireOpen(VORLEK_READERR);
  RequireOpen(VORLEK_WRITEERR);
  CopyFileObjectUncompressed(source.AsCopyFile(), AsCopyFile(), size,
                             {progress, progress_step, FileName});
}

// Moves past size bytes of source's stream without writing them anywhere.
void TEngineFile::SkipFileObject(TEngineFile& source, int64_t size) {
  source.RequireOpen(VORLEK_READERR);
  SkipFileObjectStream(source.AsCopyFile(), size);
}

uint32_t TEngineFile::Read(void* buffer, uint32_t count, bool allow_short) {
  RequireOpen(VORLEK_READERR);
  int64_t moved = base_file_->Read(handle_, buffer, count);
  // A failed read is never a short one: the caller would take -1 for a count.
  if (moved < 0 || (moved != int64_t{count} && !allow_short)) RaiseFileError(VORLEK_READERR, FileName);
  return static_cast<uint32_t>(moved);
}

void TEngineFile::Write(const void* buffer, uint32_t count) {
  RequireOpen(VORLEK_WRITEERR);
  if (base_file_->Write(handle_, buffer, count) != int64_t{count}) RaiseFileError(VORLEK_WRITEERR, FileName);
}

uint32_t TEngineFile::ReadAt(int64_t offset, void* buffer, uint32_t count, bool allow_short) {
  RequireOpen(VORLEK_READERR);
  int64_t moved = base_file_->ReadAt(handle_, offset, buffer, count);
  if (moved < 0 || (moved != int64_t{count} && !allow_short)) RaiseFileError(VORLEK_READERR, FileName);
  return static_cast<uint32_t>(moved);
}

void TEngineFile::ReadEachAt(TFileRead* reads, size_t count) {
  RequireOpen(VORLEK_READERR);
  base_file_->ReadEachAt(handle_, reads, count);
}

// A batch read straight from the system handles of up to four files. It returns false without
// reading when count is 0 or above four, or when any file lacks an open system handle, and the
// caller then reads one by one.
bool TEngineFile::ReadEachOnFiles(TEngineFile* const* files, TFileRead* reads, size_t count) {
  constexpr size_t kMaxFiles = 4;
  if (count == 0 || count > kMaxFiles) return false;
  TFileHandle handles[kMaxFiles];
  for (size_t i = 0; i < count; ++i) {
    const TBaseFile* base = files[i]->base_file_;
    handles[i] = base != nullptr && files[i]->IsOpen ? base->OSHandle() : kInvalidFileHandle;
    if (handles[i] == kInvalidFileHandle) return false;
  }
  // A read that did not run or failed shows -1; the caller's ordinary read
  // of it meets the failure again and reports it.
  for (size_t i = 0; i < count; ++i) reads[i].moved = -1;
  (void)ReadFileBytesAtEachOf(handles, reads, count);
  return true;
}

void TEngineFile::WriteAt(int64_t offset, const void* buffer, uint32_t count) {
  RequireOpen(VORLEK_WRITEERR);
  if (base_file_->WriteAt(handle_, offset, buffer, count) != int64_t{count}) RaiseFileError(VORLEK_WRITEERR, FileName);
}

// This class never has bytes at hand and always answers false.
bool TEngineFile::KnownDiskBytes(int64_t /*offset*/, void* /*buffer*/, uint32_t /*count*/) const { return false; }

void TEngineFile::Flush() {
  if (base_file_ == nullptr) return;
  // Data the system could not make durable must not be reported as saved.
  if (!base_file_->Flush()) RaiseFileError(VORLEK_WRITEERR, FileName);
}

int64_t TEngineFile::Seek(uint16_t origin, int64_t offset) {
  // With no base file there is no position, so 0 is answered.
  if (base_file_ == nullptr) return 0;
  return base_file_->Seek(handle_, origin, offset);
}

int64_t TEngineFile::GetSize() {
  if (base_file_ == nullptr) return 0;
  // A file of the system is asked its size outright, the position left
  // alone: a table's open learns the sizes of its files several times.
  if (auto* physical = dynamic_cast<TPhysicalFile*>(base_file_)) return physical->GetSize();
  // The file's lock keeps other threads' seeks from landing between saving and restoring the
  // position. From position 100 in a 4096-byte file, 4096 is returned and the position goes back
  // to 100.
  TCriticalSectionGuard guard(base_file_->FileLock());
  int64_t position = base_file_->Seek(handle_, kFileSeekCurrent, 0);
  int64_t end = base_file_->Seek(handle_, kFileSeekEnd, 0);
  base_file_->Seek(handle_, kFileSeekStart, position);
  return end;
}

// The flag chooses between locking and unlocking the range. With no base file the answer is false.
bool TEngineFile::LockBytes(bool lock, int64_t offset, int64_t length) {
  if (base_file_ == nullptr) return false;
  return lock ? base_file_->LockRange(handle_, offset, length) : base_file_->UnlockRange(handle_, offset, length);
}

bool TEngineFile::LockSharedByte(bool lock, int64_t area_start, int64_t offset) {
  if (base_file_ == nullptr) return false;
  return lock ? base_file_->LockSharedByte(handle_, area_start, offset)
              : base_file_->UnlockSharedByte(handle_, area_start, offset);
}

bool TEngineFile::UnlockByteRanges(const std::vector<int64_t>& offsets, int64_t length) {
  if (base_file_ == nullptr) return false;
  return base_file_->UnlockRanges(handle_, offsets, length);
}

// held_inside is passed through to the base file's LockRangeOver.
bool TEngineFile::LockBytesOver(int64_t offset, int64_t length, size_t held_inside) {
  if (base_file_ == nullptr) return false;
  return base_file_->LockRangeOver(handle_, offset, length, held_inside);
}

// Unlocks the range but keeps each range of keep_length bytes at keep_offsets.
bool TEngineFile::UnlockBytesExcept(int64_t offset, int64_t length, const std::vector<int64_t>& keep_offsets,
                                    int64_t keep_length) {
  if (base_file_ == nullptr) return false;
  return base_file_->UnlockRangeExcept(handle_, offset, length, keep_offsets, keep_length);
}

// The check goes by name, so it works whether or not this object has the file open.
bool TEngineFile::FileExists() { return Engine().Files().FileExists(FileName, InMemory); }

// Does nothing with no base file, so a matching LeaveFileLock after a close also does nothing.
void TEngineFile::EnterFileLock() {
  if (base_file_ != nullptr) base_file_->EnterFileLock();
}

void TEngineFile::LeaveFileLock() {
  if (base_file_ != nullptr) base_file_->LeaveFileLock();
}

}  // namespace vorlek
