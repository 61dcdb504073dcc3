#pragma once
// The rollback journal of one commit: what makes a group of writes to the
// table files of one directory reach the disk all or nothing, whenever the
// process is killed or the machine stops.
//
// Before the first byte of a part of a file that holds data (anything below
// the length the file had when the group first touched it) is overwritten or
// cut off, that part's bytes as they stand on disk (its before-image) are in
// the journal, and with durable set the journal and its directory entry are
// flushed to disk. Units a commit adds past a file's end need no image: the
// journal holds each file's old length, and a rollback cuts the file back to
// it. The group's commit point is the journal's removal (durable: with the
// directory flushed after it), or, while a database of the folder is open
// in this process, the mark that ends it (durable: flushed), after which the
// process keeps it for the folder's next group; the table files are flushed
// before it. An empty journal, an ended one, or one cut short of its first
// record puts nothing back.
//
// The journal lies beside the table files as ~journal.<process id>.<number>,
// a name no table listing matches. Its writer holds an open-file-description
// lock on it from before its first record until after its removal (a kept
// journal stays locked while it waits), so a process that finds a journal it
// can lock knows its writer is gone: it puts every file the journal names
// back as it was (RecoverCommitJournals) before it reads any of them, and
// removes the journal.
//
// File layout (little-endian):
//   offset  size  field
//   0       8     kJournalMagic
//   8       4     writer's process id
//   12      4     0
//   16      8     the group's generation: odd while the group runs; the next
//                 (even) number once it ended
//   24      ...   records, each:
//                   0   4  kind (kRecordFile, kRecordImage)
//                   4   4  payload length n
//                   8   4  CRC-32 of the generation (8 bytes), bytes 0..7
//                          and the payload
//                   12  n  payload
// A file record's payload: file number (4), old length (8), the file's name
// in the directory. An image record's: file number (4), offset (8), the bytes.
// A record cut short or failing its CRC ends the journal: the kill came while
// it was written, before anything it protects was overwritten. A kept
// journal is written again from its start by the next group, over the
// records of the groups before it: every group of the process has a
// generation of its own, so those records fail the CRC of the new one, and
// the end of a small group is one write of 8 bytes rather than a cut of the
// file, which costs several times as much. The first version of the file
// (kJournalMagic ending in 1, records from offset 16, no generation in the
// CRC) is still read back.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlek {

class TEngineFile;

class TCommitJournal {
 public:
  // directory: the tables' folder with its trailing separator. durable: the
  // journal reaches the disk (file and directory entry) before the first
  // overwrite, and its removal before Commit returns.
  TCommitJournal(std::string directory, bool durable);
  // A journal neither committed nor rolled back is rolled back: the files go
  // back to how they were before the group.
  ~TCommitJournal();

  TCommitJournal(const TCommitJournal&) = delete;
  TCommitJournal& operator=(const TCommitJournal&) = delete;

  // Takes the before-image of count bytes at offset of file into the records
  // to write (count 0: of everything from offset on, which is about to be
  // cut off). Parts taken before and parts past the old length are skipped.
  void Cover(TEngineFile& file, int64_t offset, int64_t count);
  // Cover of each (offset, count) of ranges in turn, the same records, with
  // the before-images read in one batch: a commit of edits spread over a
  // file covers thousands of small ranges, one read each otherwise.
  void CoverEach(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges);
  // Cover of each range (ascending, disjoint), then Persist: the runs a
  // flush is about to write, with one search of the parts taken for all of
  // them instead of one per run. In a durable group the disk writes of the
  // runs the previous call announced (written by now) are started, so that
  // the flush of the files at the end waits only for the last of them.
  void CoverWrites(TEngineFile& file, const std::vector<std::pair<int64_t, int64_t>>& ranges);
  // Writes the records taken and, when durable, flushes every record
  // written since the last flush; the first write creates the journal.
  // Nothing when no record waits and none is unflushed. Records taken in
  // bulk go out in chunks as they are taken, unflushed until here.
  void Persist();
  // Cover and Persist: called right before every write of a file of the
  // group.
  void BeforeWrite(TEngineFile& file, int64_t offset, int64_t count) {
    Cover(file, offset, count);
    Persist();
  }
  // From now on the journal is flushed as written (a group that began
  // without flushing ends with it): what was written so far is flushed now.
  void MakeDurable();
  bool Durable() const { return durable_; }
  // The commit point: removes the journal. The caller has flushed the files
  // when durable.
  void Commit();
  // Puts every file back from the journal and removes it.
  void RollBack();
  // True while the group has written records that are neither committed nor
  // rolled back.
  bool Active() const { return fd_ >= 0; }
  const std::string& FileName() const { return name_; }

 private:
  // One before-image record of a batch: where it starts in pending_ and
  // the bytes it holds.
  struct TPiece {
    size_t record;
    int64_t offset;
    uint32_t size;
  };

  // A part of a file: start, end.
  using TPart = std::pair<int64_t, int64_t>;

  struct TFileEntry {
    uint32_t number = 0;
    int64_t old_length = 0;
    // Parts whose image is taken, ascending, disjoint, not adjacent. A
    // commit takes them in file order, nearly always past the last one: an
    // ordered map spent a node on each (one per edited record of a large
    // commit), and allocating and freeing them cost more than the search.
    std::vector<TPart> covered;
  };

  TFileEntry& EntryOf(TEngineFile& file);
  // The pieces of the parts of ranges not taken yet, marked taken.
  std::vector<TPiece> TakeParts(TFileEntry& entry, const std::vector<std::pair<int64_t, int64_t>>& ranges);
  // The image records of pieces (in file order), read in chunks.
  void TakeEach(TEngineFile& file, uint32_t file_number, std::vector<TPiece>& pieces);
  // Appends the sealed image records of count pieces (added bytes of
  // records) to pending_, the images read in one batch.
  void TakeImages(TEngineFile& file, uint32_t file_number, TPiece* pieces, size_t count, size_t added);
  // Writes pending_ to the journal (created first when it is not yet),
  // unflushed.
  void WriteOut();
  TFileEntry& RememberEntry(TEngineFile& file, std::map<std::string, TFileEntry>::iterator found);
  // The parts (start, end) of count bytes at offset (count 0: up to the old
  // length) below the old length whose image is not taken yet.
  std::vector<TPart> UncoveredParts(const TFileEntry& entry, int64_t offset, int64_t count) const;
  void MarkCovered(TFileEntry& entry, int64_t start, int64_t end);
  // Marks parts taken (ascending, disjoint, none of them taken before) in
  // one pass over the parts taken.
  void MarkEachCovered(TFileEntry& entry, const std::vector<TPart>& parts);
  void AddRecord(uint32_t kind, const void* head, size_t head_size, const void* bytes, size_t size);
  // A record of size bytes after head appended to pending_ zero-filled and
  // without its checksum; returns where it starts. SealRecord sets the
  // checksum once the bytes are in.
  size_t ReserveRecord(uint32_t kind, const void* head, size_t head_size, size_t size);
  void SealRecord(size_t start);
  // Capacity for added more bytes in pending_.
  void Room(size_t added);
  // Creates and locks the journal; header receives the 16 bytes it starts
  // with.
  void Create(uint8_t* header);
  // Empties the journal and keeps it for the folder's next commit, when a
  // database of the folder is open in this process: -> false (nothing done)
  // when none is.
  bool KeepForNextCommit();
  void Close();
  // Starts the disk writes of the runs the last CoverWrites announced.
  void StartPendingWriteBack();
  [[noreturn]] void RaiseWriteError() const;
  // A generation of its own for the next group.
  void NewGeneration();

  // Bytes that start uninitialised when the buffer grows: the before-images
  // of a large commit are read straight into it, and zeroing them first
  // cost as much as the copy.
  template <class T>
  struct TUninitialisedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = TUninitialisedAllocator<U>;
    };
    template <class U>
    void construct(U* at) noexcept {
      ::new (static_cast<void*>(at)) U;
    }
    template <class U, class... TArguments>
    void construct(U* at, TArguments&&... arguments) {
      ::new (static_cast<void*>(at)) U(std::forward<TArguments>(arguments)...);
    }
  };

  std::string directory_;
  bool durable_;
  std::string name_;
  int fd_ = -1;
  int64_t written_ = 0;
  // Records are written that no flush has reached yet.
  bool unsynced_ = false;
  // The journal's name is flushed into its directory.
  bool name_synced_ = false;
  // The joined reads of TakeImages, used again for every batch: a scratch
  // the size of a large commit's reads would be fresh memory each time.
  std::unique_ptr<uint8_t[]> scratch_;
  size_t scratch_capacity_ = 0;
  std::vector<uint8_t, TUninitialisedAllocator<uint8_t>> pending_;
  // The extent of the runs the last CoverWrites of a durable group
  // announced: the system's handle of their file (kept as a number, the
  // file object may be gone by the next call), offset and bytes.
  struct TWriteBack {
    int64_t handle = -1;
    int64_t offset = 0;
    int64_t count = 0;
  };
  TWriteBack write_back_;
  // By the engine file's full name.
  std::map<std::string, TFileEntry> files_;
  // The entry EntryOf found last, for the file object (under the name) it
  // found it for.
  const TEngineFile* last_file_ = nullptr;
  const std::string* last_name_ = nullptr;
  TFileEntry* last_entry_ = nullptr;
  uint32_t next_file_number_ = 1;
  // This group's generation and the CRC of its bytes, where every record's
  // CRC starts.
  uint64_t generation_ = 0;
  uint32_t generation_crc_ = 0;
};

// Rolls back every journal in directory whose writer is gone and that names
// one of file_names (full names of the table's files): the next opener of a
// table finds it as before the commit that was cut, or as after it. A
// journal whose writer still runs is waited for up to retries times wait_ms
// and then left to it. Left-over journals without a complete record are
// removed. The journals of this process are passed by: their writer runs.
// Raises 9218 naming the journal when a file cannot be put back.
void RecoverCommitJournals(std::string_view directory, std::initializer_list<std::string_view> file_names,
                           uint32_t retries, uint32_t wait_ms);

// A database of directory is open in this process from HoldCommitJournals
// to the matching ReleaseCommitJournals: meanwhile the commits of the folder
// keep their journals for the next one, and the last release removes the
// journals kept.
void HoldCommitJournals(const std::string& directory);
void ReleaseCommitJournals(const std::string& directory) noexcept;

// True for a name the journals of this file take (never a table's file).
bool IsCommitJournalName(std::string_view file_name);

// How many journals this process has put back, a rollback's or a dead
// writer's. A put-back writes the tables' files by their names, past the
// file objects that hold them open, so what an object knows of its file's
// bytes holds only while this count stays.
uint64_t JournalPutBackCount();

}  // namespace vorlek
