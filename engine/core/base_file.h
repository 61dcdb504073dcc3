#pragma once
// The shared file object under every table file, lock file and backup file.
//
// One TBaseFile exists per file name and process; every user of the name gets
// a handle number on it (1, 2, 3 ... in the order of opening, never given out
// twice in the object's life). The primitives never raise: they return a
// handle, a count, or minus an engine error code (-11010 the file does not
// exist, -11013 access denied or in use), after keeping the mapped OS error in
// the engine's error reporter for the next message. Raising is left to
// TEngineFile, which knows the names that locate a failure.
//
// Every primitive runs inside the file's critical section. A user that needs
// a seek and a transfer to be one step holds the section around both through
// EnterFileLock / LeaveFileLock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib/os_services.h"

namespace vorlek {

// Seek origins of the file primitives.
inline constexpr uint16_t kFileSeekStart = 0;
inline constexpr uint16_t kFileSeekCurrent = 1;
inline constexpr uint16_t kFileSeekEnd = 2;

class TBaseFile {
 public:
  TBaseFile();
  virtual ~TBaseFile();

  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;

  // The file size. The base class returns the size it tracks (memory files);
  // a disk file asks the OS and leaves the OS position at the end.
  virtual int64_t GetSize();
  // Empties (or creates) the file and opens a handle on it at position 0.
  // -> handle number or minus an engine error code.
  virtual int32_t CreateNew();
  // Opens one more handle on the file. -> handle number or minus an error code.
  virtual int32_t Open();
  // Drops the handle; the open count falls only when the handle was open.
  virtual void Close(uint32_t handle);
  // -> 0 or minus an engine error code.
  virtual int32_t Rename(std::string_view new_name);
  virtual int32_t Delete();
  // -> bytes moved, or -1 on failure. A write of 0 bytes sets the end of the
  // file at the handle's position.
  virtual int64_t Read(uint32_t handle, void* buffer, uint32_t count);
  virtual int64_t Write(uint32_t handle, const void* buffer, uint32_t count);
  // A transfer at an offset, the handle's position left undefined: the base
  // class seeks and transfers under the file's critical section; a disk file
  // transfers in one system call without moving the OS position. count > 0.
  virtual int64_t ReadAt(uint32_t handle, int64_t offset, void* buffer, uint32_t count);
  virtual int64_t WriteAt(uint32_t handle, int64_t offset, const void* buffer, uint32_t count);
  virtual bool Flush();
  // A number that moves on, to one no file had before, with every change of
  // the file's bytes; 0 where they may change unseen (a disk file, which
  // other processes write).
  virtual uint64_t WriteStamp() const { return 0; }
  // A number that moves on with every write or cut of the file made through
  // this object, and whenever the object's hold on the file changes; 0 where
  // none is kept. Other processes' writes do not move it: a caller who
  // trusts an unmoved stamp to mean unchanged bytes keeps them out by the
  // table's locks and sees their changes through its change check.
  virtual uint64_t OwnWriteStamp() const { return 0; }
  // Runs every read of the batch as ReadAt would (each read's moved: bytes,
  // or -1 on failure); a disk file needs fewer system calls than one each.
  virtual void ReadEachAt(uint32_t handle, TFileRead* reads, size_t count);
  // The system's handle under a disk file, through which reads of several
  // files go in one batch; kInvalidFileHandle for every other file.
  virtual TFileHandle OSHandle() const { return kInvalidFileHandle; }
  // origin kFileSeekStart / kFileSeekCurrent / kFileSeekEnd (from the end,
  // position = size - offset). -> the new position.
  virtual int64_t Seek(uint32_t handle, uint16_t origin, int64_t offset);
  // Non-waiting exclusive lock of length bytes from offset. Locks belong to the
  // file, not to a handle: a locked range blocks every handle, the locking one
  // included, until it is unlocked (by the exact start offset).
  virtual bool LockRange(uint32_t handle, int64_t offset, int64_t length);
  virtual bool UnlockRange(uint32_t handle, int64_t offset, int64_t length);
  // UnlockRange for many ranges of length bytes (starts ascending), as
  // together as the file can: false when one was not held.
  virtual bool UnlockRanges(uint32_t handle, const std::vector<int64_t>& offsets, int64_t length);
  // Locks length bytes from offset over the ranges already held inside them
  // (held_inside of them, no other and none reaching across a bound), which
  // become part of it without ever being free.
  virtual bool LockRangeOver(uint32_t handle, int64_t offset, int64_t length, size_t held_inside);
  // Unlocks a range held as given except the ranges of keep_length bytes at
  // keep_offsets (ascending, inside it), which stay held each on its own.
  virtual bool UnlockRangeExcept(uint32_t handle, int64_t offset, int64_t length,
                                 const std::vector<int64_t>& keep_offsets, int64_t keep_length);
  // A reader's byte at offset of the area from area_start. Here every reader
  // holds its own byte; a disk file lets the readers of the process share
  // one (LockFileSharedByte). The unlock names the byte the lock named.
  virtual bool LockSharedByte(uint32_t handle, int64_t /*area_start*/, int64_t offset) {
    return LockRange(handle, offset, 1);
  }
  virtual bool UnlockSharedByte(uint32_t handle, int64_t /*area_start*/, int64_t offset) {
    return UnlockRange(handle, offset, 1);
  }

  void EnterFileLock() { file_lock_.lock(); }
  void LeaveFileLock() { file_lock_.unlock(); }
  TCriticalSection& FileLock() { return file_lock_; }

  // Open options; set by the file lists before CreateNew / Open.
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  // Deleted when the last user closes it.
  bool Temporary = false;
  // Kept for callers that pass it; hidden files have no meaning on this system.
  bool Hidden = false;
  // The full path of a disk file, the bare table file name of a memory file.
  std::string FileName;

  // The size as the base class tracks it (memory files).
  int64_t Size() const { return size_; }
  uint16_t OpenCount() const { return open_count_; }
  // Handles parked by a user that keeps its view of the file between two
  // uses (TFileLists::ParkBaseFile): open, but not using the file. They
  // count in OpenCount.
  uint16_t ParkedCount() const { return parked_count_; }
  // Whether the file is open only through parked handles.
  bool OnlyParked() const { return open_count_ > 0 && parked_count_ == open_count_; }
  // Never the same for two objects of the process's life: a user that parked
  // a handle tells its object from a later one at the same address.
  uint64_t Serial() const { return serial_; }
  // Parks an open handle, or takes a parked one back into use. -> 0, or
  // minus an engine error code (the handle is not open or not in that
  // state; a disk file whose share lock cannot be taken again or whose name
  // names another file now).
  virtual int32_t ParkHandle(uint32_t handle);
  virtual int32_t ResumeHandle(uint32_t handle);
  // What the last ResumeHandle saw of a disk file whose share lock it took
  // again; none when that resume took nothing again (another handle was in
  // use) or the file is not on disk.
  virtual std::optional<TFileStamp> ResumeStamp() const { return std::nullopt; }
  // Closes every parked handle; their users find them gone.
  virtual void DropParkedHandles();
  // The handle numbers open at the moment, in the order of opening.
  std::vector<uint32_t> OpenHandles() const;
  // The position of a handle kept by the base class; -1 when not open.
  int64_t HandlePosition(uint32_t handle) const;

 protected:
  struct THandleRecord {
    uint32_t handle;
    int64_t position;
    bool parked = false;
  };
  struct TLockRange {
    int64_t start;
    int64_t last_byte;
    int64_t length;
  };

  // nullptr when the handle is not open.
  THandleRecord* FindHandle(uint32_t handle);
  const THandleRecord* FindHandle(uint32_t handle) const;
  // Adds a handle at position 0: -> its number, or minus an engine error code
  // when the counters are exhausted.
  int32_t AddHandle();
  // The base size bookkeeping of a read or write; see the definitions.
  int64_t BaseRead(THandleRecord& record, uint32_t count);
  int64_t BaseWrite(THandleRecord& record, uint32_t count);
  void SetSize(int64_t size) { size_ = size; }

  // Keeps the OS error the caller's failed call left and returns minus its
  // engine code.
  static int32_t FailWithLastOSError();
  // Sets the last OS error to os_error first.
  static int32_t FailWithOSError(uint32_t os_error);

  mutable TCriticalSection file_lock_;

 private:
  int64_t size_ = 0;
  uint16_t open_count_ = 0;
  uint16_t parked_count_ = 0;
  uint64_t serial_;
  uint32_t last_handle_ = 0;
  std::vector<THandleRecord> handles_;
  // Sorted by start, highest first; ranges never overlap.
  std::vector<TLockRange> lock_ranges_;
};

// A file held entirely in memory (the tables of the in-memory database),
// kept in blocks of kMemoryFileBlockSize bytes. A file smaller than one block
// holds a single shorter block (a multiple of kMemoryFileFirstBlockStep, at
// least doubled at each growth), so a table of a few records costs a few
// kilobytes, not a zeroed block per file; past one block the blocks are
// whole and never move.
//
// A file that grows shows zeros in the bytes it never wrote, never the old
// content of its blocks: the bytes past Size() are not kept zero, a growth
// writes or zeroes them. A write past the end only notes the gap it leaves
// as a range still to be zeroed; a write into that range takes its bytes out
// of it, so the commit of a large transaction, which writes its appended
// units from the highest down, fills its new bytes once instead of zeroing
// them first. A read shows zeros over what is still noted.
// Positions are 32-bit in the block arithmetic: a write that would carry the
// file to kMaxMemoryFileSize bytes or beyond is refused (-1, OS error 8).
class TMemoryFile : public TBaseFile {
 public:
  static constexpr uint32_t kMemoryFileBlockSize = 65528;
  static constexpr uint32_t kMemoryFileFirstBlockStep = 4096;
  static constexpr int64_t kMaxMemoryFileSize = int64_t{1} << 31;

  TMemoryFile();
  // Whole blocks go to TMemoryBlockPool for the next file that grows.
  ~TMemoryFile() override;

  int32_t CreateNew() override;
  int64_t Read(uint32_t handle, void* buffer, uint32_t count) override;
  int64_t Write(uint32_t handle, const void* buffer, uint32_t count) override;
  // The seek and the read under one hold of the critical section.
  int64_t ReadAt(uint32_t handle, int64_t offset, void* buffer, uint32_t count) override;
  uint64_t WriteStamp() const override { return write_stamp_.load(std::memory_order_acquire); }

  // Bytes held in the blocks: a multiple of kMemoryFileFirstBlockStep below
  // one block, else a multiple of kMemoryFileBlockSize.
  uint32_t Allocated() const { return allocated_; }

 private:
  // Read from the handle's position, the critical section held.
  int64_t ReadFromPosition(THandleRecord& record, void* buffer, uint32_t count);
  // Grows the blocks to hold n bytes; n < 1 frees every block. False when
  // memory runs out (what is held stays). The bytes past the size are not
  // kept zero: a write or an extension that moves the size over them writes
  // or zeroes them (or notes them as zeros, see NoteUnzeroed).
  bool Allocate(int64_t n);
  // Zeroes the bytes in [from, to) that lie within the allocation.
  void ZeroRange(int64_t from, int64_t to);
  // Notes [from, to), below the new size, as zeros not yet in the blocks;
  // zeroes it at once when too many ranges are noted already.
  void NoteUnzeroed(int64_t from, int64_t to);
  // Takes [from, to), about to be written, out of the noted ranges.
  void TakeWritten(int64_t from, int64_t to);
  // Cuts the noted ranges at a new, smaller size.
  void CutUnzeroed(int64_t size);

  // A noted range: [start, end) reads as zeros whatever the blocks hold.
  struct TUnzeroed {
    int64_t start;
    int64_t end;
  };
  // A bound on the noted ranges, so that a write looks through a few: a
  // commit's write-back leaves one and fills it from its top down.
  static constexpr size_t kMaxUnzeroedRanges = 16;

  // Moved on, under the critical section, before the bytes change: whoever
  // reads the stamp and then the bytes, and finds the stamp unmoved later,
  // read the bytes the file still holds.
  void MoveWriteStamp();

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::atomic<uint64_t> write_stamp_;
  uint32_t allocated_ = 0;
  // Disjoint, below the size, in no order.
  std::vector<TUnzeroed> unzeroed_;
};

}  // namespace vorlek
