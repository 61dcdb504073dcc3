#pragma once
// A file of the operating system behind the shared file object. All handles
// of the object share one OS handle, opened at the first open and closed at
// the last close; every user positions it with Seek right before each
// transfer, inside the file's critical section.
#include <atomic>
#include <cstdint>
#include <string_view>

#include "engine/core/base_file.h"
#include "engine/lib/os_services.h"

namespace vorlek {

class TPhysicalFile : public TBaseFile {
 public:
  TPhysicalFile() = default;
  // Closes the OS handle when one is still open.
  ~TPhysicalFile() override;

  // The size of the file (-1 on failure); the OS position stays.
  int64_t GetSize() override;
  // Creates the file, or empties one nobody else has open, for reading and
  // writing without sharing.
  int32_t CreateNew() override;
  // At the first open: reads the read-only attribute (it forces ReadOnly and
  // sets ReadOnlyAttribute), opens with the share mode of Exclusive, and when
  // opening for writing fails tries once more for reading only (ReadOnly
  // becomes true). Later opens only add a handle.
  int32_t Open() override;
  void Close(uint32_t handle) override;
  // While only parked handles remain, the share lock is given up as a close
  // would give it up; the first handle taken back into use takes it again,
  // provided the name still names the file the OS handle has open.
  int32_t ParkHandle(uint32_t handle) override;
  int32_t ResumeHandle(uint32_t handle) override;
  std::optional<TFileStamp> ResumeStamp() const override;
  void DropParkedHandles() override;
  // Never replaces an existing file.
  int32_t Rename(std::string_view new_name) override;
  int32_t Delete() override;
  // Transfers at the shared OS position; the handle number is not used.
  int64_t Read(uint32_t handle, void* buffer, uint32_t count) override;
  int64_t Write(uint32_t handle, const void* buffer, uint32_t count) override;
  int64_t ReadAt(uint32_t handle, int64_t offset, void* buffer, uint32_t count) override;
  int64_t WriteAt(uint32_t handle, int64_t offset, const void* buffer, uint32_t count) override;
  bool Flush() override;
  void ReadEachAt(uint32_t handle, TFileRead* reads, size_t count) override;
  TFileHandle OSHandle() const override { return os_handle_; }
  // Positions the shared OS handle; -1 on failure.
  int64_t Seek(uint32_t handle, uint16_t origin, int64_t offset) override;
  // The system's non-waiting byte-range locks: a range held through any handle
  // of any process cannot be locked again until it is unlocked.
  bool LockRange(uint32_t handle, int64_t offset, int64_t length) override;
  bool UnlockRange(uint32_t handle, int64_t offset, int64_t length) override;
  bool UnlockRanges(uint32_t handle, const std::vector<int64_t>& offsets, int64_t length) override;
  bool LockRangeOver(uint32_t handle, int64_t offset, int64_t length, size_t held_inside) override;
  bool UnlockRangeExcept(uint32_t handle, int64_t offset, int64_t length, const std::vector<int64_t>& keep_offsets,
                         int64_t keep_length) override;
  // The readers of the process share one byte of the area.
  bool LockSharedByte(uint32_t handle, int64_t area_start, int64_t offset) override;
  bool UnlockSharedByte(uint32_t handle, int64_t area_start, int64_t offset) override;

  bool IsOSHandleOpen() const { return os_handle_ != kInvalidFileHandle; }
  // Moves by exactly one per write or cut: whoever reads it before and after
  // a write of its own and finds it one further knows no other write came
  // between.
  uint64_t OwnWriteStamp() const override { return own_writes_.load(std::memory_order_acquire); }

 private:
  void CloseOSHandle();

  TFileHandle os_handle_ = kInvalidFileHandle;
  // The access the OS handle was opened with, which later opens cannot change.
  bool os_handle_read_only_ = false;
  std::optional<TFileStamp> resume_stamp_;
  // Starts where no other object's stamps will be, so that a stamp noted for
  // a file object that is gone never matches its successor's.
  std::atomic<uint64_t> own_writes_{NewOwnWriteStampBase()};

  static uint64_t NewOwnWriteStampBase();
  void MoveOwnWriteStamp() { own_writes_.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace vorlek
