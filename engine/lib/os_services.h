#pragma once
// The engine's operating-system layer: critical sections, events, files,
// byte-range locks, system information, time and raw buffers.
//
// Everything above this layer is written against these calls and the result
// conventions they keep: booleans, -1 for a failed read, write or seek, the
// four-way wait result, and the thread's last error (engine/lib/last_error.h)
// left in the numbering the engine's error mapping reads. Nothing here raises.
//
// Locale comparison, case mapping and the language-id packing helpers live in
// engine/lib/locale_services.h.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

// ---------------------------------------------------------------------------
// Critical sections
// ---------------------------------------------------------------------------

// The engine's one lock primitive: re-entrant for the owning thread, entered
// and left strictly in pairs. A new record is inert until initialised.
struct TCriticalSection {
  std::optional<std::recursive_mutex> mutex;

  // BasicLockable, so std::lock_guard and std::unique_lock work on it too.
  void lock() { mutex->lock(); }
  void unlock() { mutex->unlock(); }
  bool try_lock() { return mutex->try_lock(); }
};

TCriticalSection* NewCriticalSection();
void InitCriticalSection(TCriticalSection* section);
void DoneCriticalSection(TCriticalSection* section);
void EnterCriticalSectionLock(TCriticalSection* section);
void LeaveCriticalSectionLock(TCriticalSection* section);
// Frees the record and sets the variable to nullptr.
void FreeCriticalSection(TCriticalSection*& section);

// Holds a critical section for the life of the guard.
class TCriticalSectionGuard {
 public:
  explicit TCriticalSectionGuard(TCriticalSection* section) : section_(section) {
    EnterCriticalSectionLock(section_);
  }
  explicit TCriticalSectionGuard(TCriticalSection& section) : TCriticalSectionGuard(&section) {}
  ~TCriticalSectionGuard() { LeaveCriticalSectionLock(section_); }
  TCriticalSectionGuard(const TCriticalSectionGuard&) = delete;
  TCriticalSectionGuard& operator=(const TCriticalSectionGuard&) = delete;

 private:
  TCriticalSection* section_;
};

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

// An event is a number in the process's event table, never an address, so a
// wait on a closed handle fails instead of touching freed memory. 0 is no event.
using TEventHandle = uint32_t;

inline constexpr uint32_t kWaitInfinite = 0xFFFFFFFF;
// Results of WaitForEventObject.
inline constexpr int kWaitAbandoned = 0;
inline constexpr int kWaitSignalled = 1;
inline constexpr int kWaitTimedOut = 2;
inline constexpr int kWaitFailed = 3;

// A new unnamed manual-reset event, not signalled; 0 on failure.
TEventHandle CreateEventObject();
bool SignalEvent(TEventHandle event);
bool ResetEventObject(TEventHandle event);
// Waits up to timeout_ms (kWaitInfinite: no limit). Closing the event while a
// thread waits on it ends that wait with kWaitFailed.
int WaitForEventObject(TEventHandle event, uint32_t timeout_ms);
// Closes the event and sets the variable to 0.
bool CloseEventObject(TEventHandle& event);

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------
//
// Names are accepted with "\" or "/" separators and are cut to 255 characters
// before use. When the exact name does not exist, an existing file whose name
// differs only in letter case is used instead (names compare case-insensitively
// throughout the engine); a new file keeps the case it was given. The temporary
// and hidden attributes have no meaning here and are ignored.
//
// Share modes: a shared open excludes exclusive opens and an exclusive open
// excludes every other open, in this and every other process; a refused open
// leaves last error 32 (sharing violation). A file whose mode has no write bit
// carries the read-only attribute: it cannot be opened for writing, created
// over or deleted (last error 5).

// A file handle is a number in the process's open-file table.
using TFileHandle = int64_t;
inline constexpr TFileHandle kInvalidFileHandle = -1;

// Opens an existing file, reading only or reading and writing, shared or
// exclusive. kInvalidFileHandle on failure.
TFileHandle OpenFileHandle(std::string_view name, bool read_only, bool exclusive, bool temporary,
                           bool hidden);
// Creates the file, or empties an existing one that nobody else has open,
// for reading and writing without sharing. kInvalidFileHandle on failure.
// The handle holds the file the name leads to: a file that another process
// opened before the handle held it and removed (or put another file under
// its name) is made again.
TFileHandle CreateFileHandle(std::string_view name, bool temporary, bool hidden);
// Closing drops the handle's byte-range locks.
bool CloseFileHandle(TFileHandle handle);
// The share lock of an open handle given up without closing it, as a close
// would give it up: other processes may then open the file exclusively,
// delete or rename it.
bool ReleaseFileShareLock(TFileHandle handle);
// The same a moment later (share_lock_linger.h), unless it is reclaimed
// first: a file parked between two statements keeps its lock for the next.
bool LingerFileShareLock(TFileHandle handle);
// True when the handle's lingering share lock was still held and is the
// caller's again; false when it was given up. Either way RetakeFileShareLock
// follows, to look at the name.
bool ReclaimFileShareLock(TFileHandle handle);
// What a look at a file's status saw: its change and modification times
// and its size, and the clock when the look began.
struct TFileStamp {
  int64_t changed_ns = 0;
  int64_t modified_ns = 0;
  int64_t size = 0;
  int64_t taken_ns = 0;
  // The file stood the same at both looks (their clock readings aside).
  bool SameState(const TFileStamp& other) const {
    return changed_ns == other.changed_ns && modified_ns == other.modified_ns && size == other.size;
  }
  // The file had not changed for a while before the look, so that any later
  // write gives it another change time, whatever the granularity of the
  // file system's clock.
  bool Settled() const;
};
// Takes the share lock of such a handle again, without waiting (or keeps the
// one reclaimed, when kept), and only while name still names the file the
// handle has open (same device and inode): a file can be replaced by someone
// who minds no share lock. stamp, when given, receives what that look at the
// name saw. False, nothing held, when the lock is refused or the name now
// names another file or none.
bool RetakeFileShareLock(TFileHandle handle, std::string_view name, bool exclusive, TFileStamp* stamp = nullptr,
                         bool kept = false);
// Refused (32) while any handle has the file open; the file stays intact.
bool DeleteFileByName(std::string_view name);
// Never replaces an existing file (183); refused (32) while the file is open.
bool RenameFileByName(std::string_view old_name, std::string_view new_name);

// Non-waiting exclusive lock of length bytes from offset. A range overlapping
// one already held through any handle of any process is refused (33), the
// locking handle included. A handle opened for reading only is never granted a
// lock. Unlocking needs the exact offset and length of a held range (else 158).
bool LockFileRegion(TFileHandle handle, int64_t offset, int64_t length);
bool UnlockFileRegion(TFileHandle handle, int64_t offset, int64_t length);
// Releases many held ranges of length bytes each (starts ascending) with as
// few system calls as the other held ranges allow: one call covers every
// released range between two ranges that stay held. False, nothing released,
// when one of them is not held.
bool UnlockFileRegions(TFileHandle handle, const std::vector<int64_t>& offsets, int64_t length);
// Locks length bytes from offset over the ranges this handle already holds
// inside them, held_inside of them, which become part of the new range: the
// system merges an open file's own locks, so no byte of them is free at any
// moment. Refused (33), nothing changed, when another handle or process holds
// a byte of the range, when a range this handle holds reaches across its
// bounds, or when it holds another number of ranges inside it (the others
// belong to another locker sharing the handle).
bool LockFileRegionOver(TFileHandle handle, int64_t offset, int64_t length, size_t held_inside);
// Releases a held range except the ranges of keep_length bytes at
// keep_offsets (ascending, inside it), which stay held, each a range of its
// own that was never free. 158 when the range is not held as given.
bool UnlockFileRegionExcept(TFileHandle handle, int64_t offset, int64_t length,
                            const std::vector<int64_t>& keep_offsets, int64_t keep_length);

// A reader's byte of the area that starts at area_start, shared by every
// reader of the process: the first takes the byte at offset as
// LockFileRegion does, the others only join it, and the last to leave gives
// it back. To every other locker (of this process or another) the area holds
// one locked byte while any reader of the process is in it, as it would hold
// one byte per reader; the system's lock list is asked only when the first
// reader comes and the last goes. The unlock names the area (158 when no
// reader of the process holds it).
bool LockFileSharedByte(TFileHandle handle, int64_t area_start, int64_t offset);
bool UnlockFileSharedByte(TFileHandle handle, int64_t area_start);

inline constexpr int kSeekFromBeginning = 0;
inline constexpr int kSeekFromCurrent = 1;
inline constexpr int kSeekFromEnd = 2;

// Returns the new position, -1 on failure.
int64_t SeekFile(TFileHandle handle, int64_t distance, int origin);
// Bytes moved (0 at the end of the file), -1 on failure; short transfers are
// continued until count bytes have moved or the file ends.
int64_t ReadFileBytes(TFileHandle handle, void* buffer, int64_t count);
int64_t WriteFileBytes(TFileHandle handle, const void* buffer, int64_t count);
// The same at an offset, leaving the file position alone (one system call
// per transfer instead of a seek and a transfer).
int64_t ReadFileBytesAt(TFileHandle handle, int64_t offset, void* buffer, int64_t count);
int64_t WriteFileBytesAt(TFileHandle handle, int64_t offset, const void* buffer, int64_t count);
// One read of a batch: count bytes at offset into buffer. moved receives what
// ReadFileBytesAt would have returned for it alone (-1 when it failed).
struct TFileRead {
  int64_t offset = 0;
  void* buffer = nullptr;
  int64_t count = 0;
  int64_t moved = 0;
};
// Runs every read of the batch, each as ReadFileBytesAt would, with fewer
// system calls than one per read where the system allows. False, with the
// last error a failed read left, when a read failed or the handle is not
// open; the reads' own results tell which.
bool ReadFileBytesAtEach(TFileHandle handle, TFileRead* reads, size_t count);
// The same with each read on its own file (handles[i] for reads[i]): reads of
// several files in one batch.
bool ReadFileBytesAtEachOf(const TFileHandle* handles, TFileRead* reads, size_t count);
// Sets the end of the file at the current position.
bool TruncateFile(TFileHandle handle);
bool FlushFile(TFileHandle handle);

// 1 when the file carries the read-only attribute, 0 when not, -1 (last
// error 2) when it cannot be found.
int GetFileReadOnlyState(std::string_view name);
// The last-write time of the first file matching name (which may hold the
// wildcards * and ?) as a packed DOS date-time in local time: date in the high
// word ((year - 1980) << 9 | month << 5 | day), time in the low word
// (hour << 11 | minute << 5 | second / 2). -1 when nothing matches, the match
// is a directory, or its year lies outside 1980..2107.
int32_t FileAge(std::string_view name);
// True when name (which may hold wildcards) matches an existing file that is
// not a directory, whatever its date.
bool FileExistsByFind(std::string_view name);
// Clears list and fills it with the names (without folder) of the files, not
// directories, that match mask: a folder followed by a name pattern where *
// matches any run of characters and ? one character, compared
// case-insensitively; a pattern ending in ".*" also matches names without an
// extension. Names are sorted case-insensitively; without extensions they lose
// everything from their last dot.
void ListFilesMatching(std::vector<std::string>& list, std::string_view mask,
                       bool with_extensions);

// ---------------------------------------------------------------------------
// System information and time
// ---------------------------------------------------------------------------

std::string GetCurrentDirectoryName();
// The temporary-files directory ($TMPDIR, else /tmp), always ending in "/".
std::string GetTempDirectoryName();
// The host name cut to 15 characters.
std::string GetComputerNameText();
uint32_t GetProcessIdValue();
uint32_t GetThreadIdValue();
// The kernel release "major.minor" read as a currency value, a 64-bit count
// of ten-thousandths: release 6.18 gives 61800, release 5.1 gives 51000.
int64_t GetOSVersionNumber();
inline constexpr uint32_t kOSPlatformWindowsNT = 2;
uint32_t GetOSPlatformId();
bool IsWindows95();

// Milliseconds of a monotonic clock, cut to 32 bits: the count wraps. It
// moves in steps of the system's timer tick, as a tick count does.
uint32_t GetTicks();
// now - start modulo 2^32, so one wrap of the counter is absorbed.
uint32_t TicksElapsed(uint32_t start, uint32_t now);
// The current UTC date-time: days since 1899-12-30, the time of day as the fraction.
double NowUTC();
// A new random (version 4) GUID: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case.
std::string NewGUIDText();

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Keeps buffer at new_size bytes: below 1 frees it (allocated_size 0); growing
// allocates or reallocates and zero-fills the new bytes; shrinking reallocates
// only when may_shrink, otherwise the block and allocated_size stay. Blocks
// come from malloc and are only ever resized or freed through this call.
// False (buffer unchanged, last error 8) when memory runs out.
bool ResizeBuffer(int64_t new_size, uint8_t*& buffer, int64_t& allocated_size, bool may_shrink);
// n when it is a multiple of unit, else the next multiple above; n when unit < 1.
int64_t RoundUpToMultiple(int64_t n, int64_t unit);

}  // namespace vorlek
