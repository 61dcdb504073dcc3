/*
 * Keeps two name-sorted lists of shared TBaseFile objects, one for disk files and one for memory
 * files, each guarded by its own critical section, so that every user of a name shares one object.
 * Lookups are binary searches on names cut to the short-string length, trimmed, and compared with
 * ASCII case folded and either slash. Open and create reuse a listed object or insert a new one at
 * the position the search returned. Closing the last handle removes the entry, except a memory
 * file that is not temporary, which stays listed with its content. An entry held only by parked
 * handles gives way to the next use of its name.
 */
#include "engine/core/file_lists.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/core/physical_file.h"
#include "engine/core/rewrite_claim.h"
#include "engine/core/table_replacement.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/last_error.h"
#include "engine/lib/like_match.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// The name as the lists compare it: a short string, trimmed, with "/" as the
// only separator so that both spellings of a path find the same object (the
// separator is mapped byte by byte in ComparePathNames, so that a search
// builds no key for each entry it passes).
std::string_view ComparableView(std::string_view name) {
  // Cutting comes before trimming, so two names that differ only past kMaxShortStringLength
  // compare equal, matching the cut that ShortName gives every stored name.
  return TrimBlanks(name.substr(0, std::min(name.size(), kMaxShortStringLength)));
}

// CompareNames of the two names with "\\" read as "/": the lists' order.
int ComparePathNames(std::string_view a, std::string_view b) {
  // Only ASCII a..z are upper-cased; every other byte, including those above 127, compares as a
  // raw unsigned byte.
  auto fold = [](char c) {
    const auto byte = static_cast<uint8_t>(c == '\\' ? '/' : c);
    return (byte >= 'a' && byte <= 'z') ? static_cast<uint8_t>(byte - 32) : byte;
  };
  const size_t common = std::min(a.size(), b.size());
  // Bytes that are equal as they stand are equal folded: the names of one
  // folder share a long start, which is passed over without folding.
  size_t start = 0;
  while (start + 8 <= common && std::memcmp(a.data() + start, b.data() + start, 8) == 0) start += 8;
  while (start < common && a[start] == b[start]) ++start;
  // Folding starts at the first raw difference: for "data/Orders" and "data\orders" the skip stops
  // at the slash, both slashes fold to '/', 'O' and 'o' fold alike, and the equal lengths give 0.
  for (size_t index = start; index < common; ++index) {
    const uint8_t byte_a = fold(a[index]);
    const uint8_t byte_b = fold(b[index]);
    if (byte_a != byte_b) return byte_a > byte_b ? 1 : -1;
  }
  // When one name is the start of the other, the shorter sorts first: "ab" before "abc".
  return a.size() == b.size() ? 0 : (a.size() > b.size() ? 1 : -1);
}

// The name is cut but not trimmed; the comparisons trim the blanks away.
std::string ShortName(std::string_view name) {
  return std::string(name.substr(0, std::min(name.size(), kMaxShortStringLength)));
}

// A refusal found by the lists themselves is reported like the OS refusal it
// stands for, so that the message of the raised error reads the same.
int32_t Refuse(uint32_t os_error) {
  // The OS error is set first so that SaveOSError records it, and its negated result is the
  // failure form every function here returns.
  SetLastOSError(os_error);
  return -static_cast<int32_t>(EngineErrors().SaveOSError());
}

int32_t RefuseInUse() { return Refuse(kOSErrorSharingViolation); }
int32_t RefuseNotFound() { return Refuse(kOSErrorFileNotFound); }

// Whether the name ends in the extension, case aside.
bool EndsWithExtension(std::string_view name, std::string_view extension) {
  // A name shorter than the extension never matches.
  return name.size() >= extension.size() && CompareNames(name.substr(name.size() - extension.size()), extension) == 0;
}

}  // namespace

void TFileLists::NoteMemoryName(std::string_view name) {
  const std::string_view listed = TrimBlanks(name);
  // The length is checked on the name as given, the extensions on the trimmed name. The flag is
  // only ever set here, never cleared.
  if (name.size() >= kMaxShortStringLength || EndsWithExtension(listed, kRewriteClaimExtension) ||
      EndsWithExtension(listed, kTableReplacementExtension))
    memory_leftover_names_.store(true, std::memory_order_release);
}

TFileLists::TFileLists() {
  InitCriticalSection(&disk_files_.lock);
  InitCriticalSection(&memory_files_.lock);
}

// Clear enters each list's lock, so it must run before the critical sections are destroyed.
TFileLists::~TFileLists() {
  Clear();
  DoneCriticalSection(&disk_files_.lock);
  DoneCriticalSection(&memory_files_.lock);
}

// Only the object type depends on in_memory; the name is stored cut to the short-string length.
std::unique_ptr<TBaseFile> TFileLists::NewFile(bool in_memory, std::string_view name) {
  std::unique_ptr<TBaseFile> file;
  if (in_memory)
    file = std::make_unique<TMemoryFile>();
  else
    file = std::make_unique<TPhysicalFile>();
  file->FileName = ShortName(name);
  return file;
}

// Binary search over a list kept sorted by ComparePathNames; every caller holds the list's lock.
// On a miss, index is the insertion point that keeps the order: for stored names A, C and key B,
// middle 1 gives high 1, middle 0 gives low 1, and index is 1.
bool TFileLists::Find(const TFileList& list, std::string_view name, size_t& index) {
  const std::string_view key = ComparableView(name);
  size_t low = 0;
  size_t high = list.files.size();
  while (low < high) {
    size_t middle = low + (high - low) / 2;
    int order = ComparePathNames(ComparableView(list.files[middle]->FileName), key);
    if (order == 0) {
      index = middle;
      return true;
    }
    if (order < 0)
      low = middle + 1;
    else
      high = middle;
  }
  index = low;
  return false;
}

// The index stays meaningful only while the list is unchanged, and the lock is released on return.
bool TFileLists::FindOpenFile(std::string_view name, bool in_memory, size_t& index) {
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  return Find(list, name, index);
}

bool TFileLists::FileExists(std::string_view name, bool in_memory) {
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  size_t index;
  // A disk entry held only by parked handles is not taken as proof that the file exists, so the
  // disk is asked instead. A memory name is known only from the list.
  if (Find(list, name, index) && (in_memory || !list.files[index]->OnlyParked())) return true;
  return !in_memory && FileExistsByFind(name.substr(0, std::min(name.size(), kMaxShortStringLength)));
}

int32_t TFileLists::CreateBaseFile(std::string_view name, bool hidden, bool temporary, bool in_memory,
                                   TBaseFile*& file) {
  file = nullptr;
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  size_t index;
  // A name some handle still holds is refused as in use; a listed object with no open handle is
  // recreated in place.
  if (FindForUse(list, name, in_memory, index)) {
    TBaseFile& existing = *list.files[index];
    if (existing.OpenCount() > 0) return RefuseInUse();
    existing.Exclusive = true;
    existing.Temporary = temporary;
    existing.Hidden = hidden;
    int32_t result = existing.CreateNew();
    if (result > 0) file = &existing;
    return result;
  }
  // When FindForUse has just taken out a parked disk entry, index is where that entry stood, the
  // right place for this one. The new object is inserted only after CreateNew succeeds, so a
  // failure leaves the list as it was.
  std::unique_ptr<TBaseFile> created = NewFile(in_memory, name);
  created->Exclusive = true;
  created->Temporary = temporary;
  created->Hidden = hidden;
  int32_t result = created->CreateNew();
  if (result < 0) return result;
  file = created.get();
  if (in_memory) NoteMemoryName(created->FileName);
  list.files.insert(list.files.begin() + static_cast<std::ptrdiff_t>(index), std::move(created));
  return result;
}

int32_t TFileLists::OpenBaseFile(std::string_view name, bool hidden, bool temporary, bool exclusive,
                                 bool& read_only, bool& read_only_attribute, bool in_memory,
                                 TBaseFile*& file) {
  file = nullptr;
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  size_t index;
  if (FindForUse(list, name, in_memory, index)) {
    TBaseFile& existing = *list.files[index];
    // An object with no opens takes this caller's options. One already open is shared only when
    // neither its first opener nor this caller asked for exclusive use, and this caller's
    // read_only then replaces the shared flag. read_only goes in as a wish and comes back as what
    // Open settled.
    if (existing.OpenCount() == 0) {
      existing.Exclusive = exclusive;
      existing.Temporary = temporary;
      existing.Hidden = hidden;
      existing.ReadOnly = read_only;
    } else if (!existing.Exclusive && !exclusive) {
      existing.ReadOnly = read_only;
    } else {
      return RefuseInUse();
    }
    int32_t result = existing.Open();
    read_only = existing.ReadOnly;
    read_only_attribute = existing.ReadOnlyAttribute;
    if (result > 0) file = &existing;
    return result;
  }
  // An unlisted memory name cannot be opened: a memory file enters the lists only by creation or
  // PutBackMemoryFile.
  if (in_memory) return RefuseNotFound();
  std::unique_ptr<TBaseFile> opened = NewFile(false, name);
  opened->Exclusive = exclusive;
  opened->Temporary = temporary;
  opened->Hidden = hidden;
  opened->ReadOnly = read_only;
  int32_t result = opened->Open();
  read_only = opened->ReadOnly;
  read_only_attribute = opened->ReadOnlyAttribute;
  if (result < 0) return result;
  file = opened.get();
  list.files.insert(list.files.begin() + static_cast<std::ptrdiff_t>(index), std::move(opened));
  return result;
}

int32_t TFileLists::CloseBaseFile(TBaseFile* file, uint32_t handle, bool in_memory) {
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  // Looked up by address, so an object that is gone is never touched.
  auto found = std::find_if(list.files.begin(), list.files.end(),
                            [file](const std::unique_ptr<TBaseFile>& entry) { return entry.get() == file; });
  // An object with no open handle reports not found, so a second close of the same object does
  // nothing to it.
  if (found == list.files.end() || file->OpenCount() == 0) return RefuseNotFound();
  CloseAt(list, found - list.files.begin(), handle, in_memory);
  return 0;
}

// The caller holds the list's lock, so position stays valid. After the last handle closes, a
// temporary file is deleted and dropped from the list, and a disk file is dropped.
void TFileLists::CloseAt(TFileList& list, std::ptrdiff_t position, uint32_t handle, bool in_memory) {
  TBaseFile& file = *list.files[static_cast<size_t>(position)];
  file.Close(handle);
  if (file.OpenCount() > 0) return;
  if (file.Temporary) {
    file.Delete();
  } else if (in_memory) {
    return;
  }
  list.files.erase(list.files.begin() + position);
}

// The search is linear because the list is sorted by name, not by address. The serial must match
// too, so a different object that now sits at a remembered address is not taken for the one
// parked.
std::ptrdiff_t TFileLists::Locate(const TFileList& list, const TBaseFile* file, uint64_t serial) {
  auto found = std::find_if(list.files.begin(), list.files.end(),
                            [file](const std::unique_ptr<TBaseFile>& entry) { return entry.get() == file; });
  if (found == list.files.end() || (*found)->Serial() != serial) return -1;
  return found - list.files.begin();
}

// An entry held only by parked handles gives way to this use: its parked handles are dropped, a
// memory entry stays listed for reuse with its content, and a disk entry is taken out so the
// caller treats the name as unlisted, with index left at its insertion point.
bool TFileLists::FindForUse(TFileList& list, std::string_view name, bool in_memory, size_t& index) {
  if (!Find(list, name, index)) return false;
  TBaseFile& file = *list.files[index];
  if (!file.OnlyParked()) return true;
  file.DropParkedHandles();
  if (in_memory) return true;
  list.files.erase(list.files.begin() + static_cast<std::ptrdiff_t>(index));
  return false;
}

int32_t TFileLists::ParkBaseFile(TBaseFile* file, uint32_t handle, bool in_memory, uint64_t& serial) {
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  serial = 0;
  if (Locate(list, file, file->Serial()) < 0) return RefuseNotFound();
  const int32_t result = file->ParkHandle(handle);
  // The serial is handed back only on success; ResumeBaseFile and CloseParkedBaseFile need it to
  // find the same object again.
  if (result >= 0) serial = file->Serial();
  return result;
}

int32_t TFileLists::ResumeBaseFile(TBaseFile* file, uint64_t serial, uint32_t handle, bool in_memory) {
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  const std::ptrdiff_t position = Locate(list, file, serial);
  if (position < 0) return RefuseNotFound();
  const int32_t result = file->ResumeHandle(handle);
  // A refused resume closes this user's handle on the spot; when it was the last handle, the entry
  // goes as in any last close.
  if (result < 0) CloseAt(list, position, handle, in_memory);
  return result;
}

void TFileLists::CloseParkedBaseFile(TBaseFile* file, uint64_t serial, uint32_t handle, bool in_memory) {
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  const std::ptrdiff_t position = Locate(list, file, serial);
  // Does nothing when the object is gone, has another serial or has no opens left.
  if (position >= 0 && file->OpenCount() > 0) CloseAt(list, position, handle, in_memory);
}

int32_t TFileLists::RenameFile(std::string_view old_name, std::string_view new_name, bool in_memory) {
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  size_t index;
  // The new name must be free: an entry there with live handles is refused, and one held only by
  // parked handles is dropped first.
  if (FindForUse(list, new_name, in_memory, index)) return RefuseInUse();
  if (!FindForUse(list, old_name, in_memory, index)) {
    if (in_memory) return RefuseNotFound();
    // An unlisted disk name is renamed through a short-lived object that is never listed.
    std::unique_ptr<TBaseFile> transient = NewFile(false, old_name);
    return transient->Rename(ShortName(new_name));
  }
  if (list.files[index]->OpenCount() > 0) return RefuseInUse();
  int32_t result = list.files[index]->Rename(ShortName(new_name));
  if (result != 0) return result;
  std::unique_ptr<TBaseFile> moved = std::move(list.files[index]);
  if (in_memory) NoteMemoryName(moved->FileName);
  // The entry is erased before Find runs, so the search sees the list without it and returns the
  // place its new name sorts to, which keeps the list ordered.
  list.files.erase(list.files.begin() + static_cast<std::ptrdiff_t>(index));
  Find(list, moved->FileName, index);
  list.files.insert(list.files.begin() + static_cast<std::ptrdiff_t>(index), std::move(moved));
  return 0;
}

int32_t TFileLists::DeleteFile(std::string_view name, bool in_memory) {
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  size_t index;
  if (!FindForUse(list, name, in_memory, index)) {
    if (in_memory) return RefuseNotFound();
    // An unlisted disk name is deleted through a short-lived object; a listed one must have no
    // opens, and its entry leaves the list only when the delete succeeds.
    std::unique_ptr<TBaseFile> transient = NewFile(false, name);
    return transient->Delete();
  }
  if (list.files[index]->OpenCount() > 0) return RefuseInUse();
  int32_t result = list.files[index]->Delete();
  if (result != 0) return result;
  list.files.erase(list.files.begin() + static_cast<std::ptrdiff_t>(index));
  return 0;
}

// Ownership of the listed object passes to the caller, found by address; nullptr when it is not
// listed. Its open count is left as it is.
std::unique_ptr<TBaseFile> TFileLists::TakeOutMemoryFile(TBaseFile* file) {
  TCriticalSectionGuard guard(memory_files_.lock);
  auto found = std::find_if(memory_files_.files.begin(), memory_files_.files.end(),
                            [file](const std::unique_ptr<TBaseFile>& entry) { return entry.get() == file; });
  if (found == memory_files_.files.end()) return nullptr;
  std::unique_ptr<TBaseFile> taken = std::move(*found);
  memory_files_.files.erase(found);
  return taken;
}

int32_t TFileLists::PutBackMemoryFile(std::unique_ptr<TBaseFile>& file, std::string_view new_name) {
  TCriticalSectionGuard guard(memory_files_.lock);
  size_t index;
  // Until the rename succeeds the caller keeps ownership: the move into the list is the last step,
  // so a refusal or a failed rename leaves file with the caller.
  if (FindForUse(memory_files_, new_name, true, index)) return RefuseInUse();
  const int32_t result = file->Rename(ShortName(new_name));
  if (result != 0) return result;
  NoteMemoryName(file->FileName);
  memory_files_.files.insert(memory_files_.files.begin() + static_cast<std::ptrdiff_t>(index), std::move(file));
  return 0;
}

void TFileLists::GetFileNames(std::string_view mask, std::vector<std::string>& names, bool in_memory,
                              bool with_extensions) {
  names.clear();
  // Disk names come from ListFilesMatching; memory names are matched against the list under its
  // lock.
  if (!in_memory) {
    ListFilesMatching(names, mask, with_extensions);
    return;
  }
  // "*" is an any-run wildcard here as well as "%".
  std::string pattern(mask);
  std::replace(pattern.begin(), pattern.end(), '*', '%');
  // Past the pattern's last run its characters stand for themselves unless
  // one is a "_": a name that does not end in them cannot match, and most
  // names of the shared list (other directories, other extensions) go on
  // that one comparison rather than through the matcher.
  const size_t last_run = pattern.rfind('%');
  std::string_view tail;
  if (last_run != std::string::npos && pattern.find('_', last_run) == std::string::npos)
    tail = std::string_view(pattern).substr(last_run + 1);
  TCriticalSectionGuard guard(memory_files_.lock);
  for (const std::unique_ptr<TBaseFile>& file : memory_files_.files) {
    const std::string_view name = file->FileName;
    if (name.size() < tail.size() || CompareNames(name.substr(name.size() - tail.size()), tail) != 0) continue;
    if (!MatchesLikePattern(name, pattern, true, '\0', false)) continue;
    names.push_back(with_extensions ? file->FileName : RemoveFileExtension(file->FileName, ""));
  }
}

size_t TFileLists::Count(bool in_memory) {
  TFileList& list = List(in_memory);
  TCriticalSectionGuard guard(list.lock);
  return list.files.size();
}

// Each list is emptied under its own lock in turn, and its objects are destroyed with their
// entries.
void TFileLists::Clear() {
  for (TFileList* list : {&disk_files_, &memory_files_}) {
    TCriticalSectionGuard guard(list->lock);
    list->files.clear();
  }
}

}  // namespace vorlek
