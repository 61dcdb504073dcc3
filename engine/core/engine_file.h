#pragma once
// One user's view of one table file (or a lock file, or a backup file). It
// carries the name and open options, holds a handle on the shared TBaseFile
// from the engine's file lists, and raises engine errors, with the file name
// as the table of the error context, where the file layer returns codes.
//
// The caller fills InMemory, FileName and the option flags before Open or
// CreateFile. The shared file and its OS position belong to every user of the
// name: a position and a transfer that must be one step are wrapped in
// EnterFileLock / LeaveFileLock (or a TEngineFileLock).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base_file.h"
#include "engine/core/copy_stream.h"
#include "engine/lib/engine_error.h"

namespace vorlek {

class TEngineFile {
 public:
  TEngineFile() = default;
  // Closes the handle when one is still held.
  virtual ~TEngineFile();

  TEngineFile(const TEngineFile&) = delete;
  TEngineFile& operator=(const TEngineFile&) = delete;

  virtual std::string GetFileName() const { return FileName; }
  // Raises 11010 when the file exists neither in the lists nor on disk, else
  // the code of a failed open. ReadOnly may come back true; ReadOnlyAttribute
  // tells whether the file carries the read-only attribute.
  virtual void Open();
  virtual void Close();
  // Creates the file anew, exclusively (a file in use: 11013).
  virtual void CreateFile();
  virtual void DeleteFile();
  // On success FileName becomes new_name.
  virtual void RenameFile(std::string_view new_name);

  // Whole-file copies in the copy stream format (engine/core/copy_stream.h).
  // The other file of CopyToFile / CopyFromFile is in memory when this one is.
  virtual void CopyToFile(std::string_view destination_name, int level,
                          const TFileProgressEvent& progress, uint16_t progress_step);
  virtual void CopyFromFile(std::string_view source_name, const TFileProgressEvent& progress,
                            uint16_t progress_step);
  virtual void CopyToFileObject(TEngineFile& destination, int level,
                                const TFileProgressEvent& progress, uint16_t progress_step);
  virtual void CopyFromFileObject(TEngineFile& source, int64_t size,
                                  const TFileProgressEvent& progress, uint16_t progress_step);
  virtual void SkipFileObject(TEngineFile& source, int64_t size);

  // Reads at the current position. A count other than the one asked raises
  // 9217 unless allow_short; a failed read raises 9217 always.
  virtual uint32_t Read(void* buffer, uint32_t count, bool allow_short = false);
  // A count written other than the one asked raises 9218.
  virtual void Write(const void* buffer, uint32_t count);
  // Read and Write at an offset, as one step (no file lock needed around
  // them); the position is undefined afterwards. count > 0.
  virtual uint32_t ReadAt(int64_t offset, void* buffer, uint32_t count, bool allow_short = false);
  virtual void WriteAt(int64_t offset, const void* buffer, uint32_t count);
  // Runs every read of the batch, each as ReadAt with allow_short would, but
  // leaves what a short or failed read means to the caller (a read's moved:
  // bytes, or -1).
  void ReadEachAt(TFileRead* reads, size_t count);
  // Runs reads[i] on files[i] (count <= 4) in one batch, each as ReadAt with
  // allow_short would, leaving what each read's moved (bytes, or -1) means
  // to the caller. False, with nothing read, when one of the files is closed or not
  // a disk file: the caller then reads each the ordinary way.
  static bool ReadEachOnFiles(TEngineFile* const* files, TFileRead* reads, size_t count);
  // Raises 9218 when the system cannot flush the file.
  virtual void Flush();
  // Copies count bytes at offset as the file holds them from what this
  // object knows of them, without a read: false when it does not know them.
  // Another process's writes are not seen here; only a caller that keeps
  // them out by the table's locks, and whose change check has run under
  // them, may ask.
  virtual bool KnownDiskBytes(int64_t offset, void* buffer, uint32_t count) const;
  // GetSize, or the size this object knows without asking the system; the
  // same rules as KnownDiskBytes for who may ask.
  virtual int64_t KnownOrAskedSize() { return GetSize(); }

  // -> the new position; 0 when closed.
  int64_t Seek(uint16_t origin, int64_t offset);
  // The size, leaving the position where it was; 0 when closed.
  int64_t GetSize();
  // Locks (lock true) or unlocks a byte range; false when closed.
  bool LockBytes(bool lock, int64_t offset, int64_t length);
  // TBaseFile::LockSharedByte / UnlockSharedByte; false when closed.
  bool LockSharedByte(bool lock, int64_t area_start, int64_t offset);
  // Unlocks many ranges of length bytes (starts ascending) together.
  bool UnlockByteRanges(const std::vector<int64_t>& offsets, int64_t length);
  // TBaseFile::LockRangeOver / UnlockRangeExcept; false when closed.
  bool LockBytesOver(int64_t offset, int64_t length, size_t held_inside);
  bool UnlockBytesExcept(int64_t offset, int64_t length, const std::vector<int64_t>& keep_offsets,
                         int64_t keep_length);
  bool FileExists();
  // The shared file's critical section; nothing when closed.
  void EnterFileLock();
  void LeaveFileLock();

  TBaseFile* BaseFile() const { return base_file_; }
  uint32_t Handle() const { return handle_; }

  // Parks the open handle between two uses (TFileLists::ParkBaseFile), or
  // takes it back into use. Resume is false when the handle is gone: another
  // user's open, create, rename or delete of the name closed it, or the
  // share lock of a disk file was refused or its name names another file
  // now. The file still counts as open then, without a handle, until Close.
  void Park();
  bool Resume();
  // What the last Resume saw of the file on disk (TBaseFile::ResumeStamp).
  std::optional<TFileStamp> ResumeStamp() const;
  bool Parked() const { return parked_serial_ != 0; }
  // An open memory file taken out of the engine's list while its one user
  // keeps it between two uses (TFileLists::TakeOutMemoryFile): reads and
  // writes go on through the handle, no name finds it. PutBack lists it
  // again as new_name, which FileName becomes (a name taken raises 11013,
  // the file staying aside). A close of a file set aside drops its handle
  // and the file with it.
  void SetAside();
  void PutBack(std::string_view new_name);
  bool IsSetAside() const { return set_aside_ != nullptr; }
  // The base file's write stamp (TBaseFile::WriteStamp) while open; 0
  // otherwise.
  uint64_t WriteStamp() const { return IsOpen && base_file_ != nullptr ? base_file_->WriteStamp() : 0; }
  // TBaseFile::OwnWriteStamp while open; 0 otherwise.
  uint64_t OwnWriteStamp() const { return IsOpen && base_file_ != nullptr ? base_file_->OwnWriteStamp() : 0; }

  bool InMemory = false;
  std::string FileName;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  bool IsOpen = false;
  bool Temporary = false;
  bool Hidden = false;

 private:
  TCopyFile AsCopyFile() const { return {base_file_, handle_, FileName}; }
  // Raises code with name as the table of the error context.
  [[noreturn]] static void RaiseFileError(TErrorCode code, std::string_view name);
  // Raises a negative file-layer result (minus an engine code) with name.
  static void CheckResult(int32_t result, std::string_view name);
  // Raises code with this file's name when no file is open.
  void RequireOpen(TErrorCode code) const;

  TBaseFile* base_file_ = nullptr;
  uint32_t handle_ = 0;
  // The serial of base_file_ while the handle is parked, else 0.
  uint64_t parked_serial_ = 0;
  // base_file_ while it is set aside: this object owns it then.
  std::unique_ptr<TBaseFile> set_aside_;
};

// Holds an engine file's lock for the life of the guard (nothing when the
// file is closed). The file must stay open while the guard lives: the last
// close may free the shared file.
class TEngineFileLock {
 public:
  explicit TEngineFileLock(TEngineFile& file) : base_file_(file.BaseFile()) {
    if (base_file_ != nullptr) base_file_->EnterFileLock();
  }
  ~TEngineFileLock() {
    if (base_file_ != nullptr) base_file_->LeaveFileLock();
  }
  TEngineFileLock(const TEngineFileLock&) = delete;
  TEngineFileLock& operator=(const TEngineFileLock&) = delete;

 private:
  TBaseFile* base_file_;
};

}  // namespace vorlek
