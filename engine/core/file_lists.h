#pragma once
// The engine's two lists of shared file objects: open disk files and memory
// files. Every user of a file name gets the same TBaseFile, so the users of
// one process share one OS handle per file and see each other's byte-range
// locks. A disk file leaves its list when its last user closes it; a memory
// file stays (that keeps in-memory tables alive between uses) until it is
// deleted, or is temporary and closed for the last time.
//
// Each list has its own critical section, held for a whole operation; a
// file's own section is taken only inside it (list first, then file), never
// the other way round.
//
// Results are 0 or a handle number, or minus an engine error code: -11010 the
// file does not exist, -11013 it is in use (open, held exclusively, or the
// new name of a rename is taken). Nothing here raises.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base_file.h"
#include "engine/lib/os_services.h"

namespace vorlek {

class TFileLists {
 public:
  TFileLists();
  // Frees every file object of both lists.
  ~TFileLists();

  TFileLists(const TFileLists&) = delete;
  TFileLists& operator=(const TFileLists&) = delete;

  // Binary search of the list, which is sorted by file name compared
  // case-insensitively after trimming blanks (either separator, "\" or "/",
  // names the same path). index: the file's place, or where it would go.
  bool FindOpenFile(std::string_view name, bool in_memory, size_t& index);
  // Memory: in the memory list. Disk: in the open list, or an existing file
  // (not a directory) on disk.
  bool FileExists(std::string_view name, bool in_memory);

  // Creates the file anew, exclusively, and opens a handle on it. A name in
  // use gives -11013. -> handle number or minus an error code.
  int32_t CreateBaseFile(std::string_view name, bool hidden, bool temporary, bool in_memory,
                         TBaseFile*& file);
  // Opens a handle on the named file: the one shared object when the name is
  // already open (unless it or this request is exclusive: -11013). A missing
  // memory file gives -11010. read_only may come back true (a disk file that
  // can only be read); read_only_attribute tells whether the file carries the
  // read-only attribute. -> handle number or minus an error code.
  int32_t OpenBaseFile(std::string_view name, bool hidden, bool temporary, bool exclusive,
                       bool& read_only, bool& read_only_attribute, bool in_memory,
                       TBaseFile*& file);
  // Closes the handle. At the last close a temporary file is deleted and
  // freed, a disk file is freed, and a memory file keeps its content in the
  // list. -11010 when the object is not in the list or not open.
  int32_t CloseBaseFile(TBaseFile* file, uint32_t handle, bool in_memory);
  // A user that keeps its view of a file between two uses parks its handle
  // (TBaseFile::ParkHandle): a file open only through parked handles is not
  // in use. An open, create, rename or delete of its name closes the parked
  // handles first (a disk file leaves the list as at its last close), and
  // FileExists asks the disk. ResumeBaseFile takes the handle back into use
  // when serial (TBaseFile::Serial) still finds it parked on that object;
  // -11010 when it was closed so, or the code of the refusal (the handle is
  // then closed). CloseParkedBaseFile closes a parked handle that is still
  // there and is silent about one that is not.
  // ParkBaseFile gives the serial the file has while the list's lock is held:
  // once the lock is gone, another thread may take the only-parked file out
  // of the list and delete it.
  int32_t ParkBaseFile(TBaseFile* file, uint32_t handle, bool in_memory, uint64_t& serial);
  int32_t ResumeBaseFile(TBaseFile* file, uint64_t serial, uint32_t handle, bool in_memory);
  void CloseParkedBaseFile(TBaseFile* file, uint64_t serial, uint32_t handle, bool in_memory);
  // Files in use cannot be renamed or deleted (-11013); a missing memory file
  // gives -11010. A disk file not open in this process is renamed or deleted
  // on disk directly.
  int32_t RenameFile(std::string_view old_name, std::string_view new_name, bool in_memory);
  int32_t DeleteFile(std::string_view name, bool in_memory);
  // A memory file set aside by its one user between two uses: out of the
  // list, so that no name, listing or count finds it, and still open through
  // that user's handle, which now owns the object (nullptr when the object is
  // not in the list). PutBackMemoryFile lists it again under a new name and
  // gives the object back to the list: -11013, the file staying with the
  // caller, when the name is taken.
  std::unique_ptr<TBaseFile> TakeOutMemoryFile(TBaseFile* file);
  int32_t PutBackMemoryFile(std::unique_ptr<TBaseFile>& file, std::string_view new_name);
  // Clears names and fills it with the matching file names. Memory: the names
  // of the memory list that match the mask ("%" or "*" any run of characters,
  // "_" one character, no escape). Disk: the directory listing of the mask
  // (read-only files included), sorted by name. Without extensions each name
  // loses its extension.
  void GetFileNames(std::string_view mask, std::vector<std::string>& names, bool in_memory,
                    bool with_extensions);

  // Whether a memory file has ever been listed under a name a table's open
  // looks for leftovers by: a rewrite claim or a replacement marker
  // (TRewriteClaim, TTableReplacement), or a name cut to the short length,
  // whose end is not known. While none has, no memory table has a leftover
  // to recover and no temporary name is claimed: those looks are skipped.
  // It never goes back to false: a leftover left is found as before.
  bool MemoryLeftoverNamesListed() const { return memory_leftover_names_.load(std::memory_order_acquire); }

  // The number of file objects in a list.
  size_t Count(bool in_memory);
  // Frees every file object of both lists (engine shutdown).
  void Clear();

 private:
  struct TFileList {
    TCriticalSection lock;
    // Sorted as FindOpenFile searches it.
    std::vector<std::unique_ptr<TBaseFile>> files;
  };

  TFileList& List(bool in_memory) { return in_memory ? memory_files_ : disk_files_; }
  // The search of FindOpenFile; the caller holds the list's lock.
  static bool Find(const TFileList& list, std::string_view name, size_t& index);
  // Find for a use of the name: a file open only through parked handles
  // has them closed first, and a disk file then leaves the list (false).
  static bool FindForUse(TFileList& list, std::string_view name, bool in_memory, size_t& index);
  // The position of the object in the list, compared by address (an object
  // that is gone is never touched) and then by serial; -1 when not there.
  static std::ptrdiff_t Locate(const TFileList& list, const TBaseFile* file, uint64_t serial);
  // CloseBaseFile's work once the object is found at position.
  static void CloseAt(TFileList& list, std::ptrdiff_t position, uint32_t handle, bool in_memory);
  static std::unique_ptr<TBaseFile> NewFile(bool in_memory, std::string_view name);
  // Notes a name entering the memory list (MemoryLeftoverNamesListed).
  void NoteMemoryName(std::string_view name);

  TFileList disk_files_;
  TFileList memory_files_;
  std::atomic<bool> memory_leftover_names_{false};
};

}  // namespace vorlek
