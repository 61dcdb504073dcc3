/*
 * Keeps an index file on top of the common table file: header fields with a root and a data page
 * pointer per slot and the secondary count, a 32-slot descriptor block read and written whole or
 * in two parts, and pinned access to B-tree pages through the buffer cache. The page size must be
 * set before Open or CreateFile, since both check it first. Definition edits change descriptors_
 * and set descriptors_changed_, and WriteIndexDescriptors later puts them on file. Page pointer
 * setters mark the header changed only when the value differs. VerifyHeader raises at the first
 * fault, while RepairHeader logs every fault and, unless verify_only, fixes it, removing slots
 * flagged by repair_flag at the end.
 */
#include "engine/core/index_file.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/lib/borrowed_room.h"
#include "engine/lib/field_types.h"

namespace vorlek {

// ---------------------------------------------------------------------------
// TPinnedPage
// ---------------------------------------------------------------------------

TPinnedPage& TPinnedPage::operator=(TPinnedPage&& other) noexcept {
  // Self-move guard: without it Release would unpin the page and the copy back would leave this
  // guard holding an unpinned page.
  if (this != &other) {
    // Unpins what this guard held before taking over. The moved-from guard keeps file_ but its
    // page_ becomes null, so its destructor releases nothing.
    Release();
    file_ = other.file_;
    page_ = other.page_;
    other.page_ = nullptr;
  }
  return *this;
}

void TPinnedPage::Release() {
  // A default guard has a null file_ and releases nothing. page_ is cleared in every case, so a
  // second Release or the destructor does nothing.
  if (page_ != nullptr && file_ != nullptr) file_->ReleaseBuffer(page_);
  page_ = nullptr;
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

TIndexFile::TIndexFile(TTableServices& table) : TTableFile(table, TTableFileKind::Index, kIndexHeaderChangedOffset) {}

void TIndexFile::CheckPageSize(TErrorCode code) {
  // Both bounds are inclusive. The error code is the caller's: Open reports a damaged header,
  // while creation reports an index limit.
  if (int64_t{page_size_} >= kMinIndexPageSize && int64_t{page_size_} <= kMaxIndexPageSize) return;
  const std::string database = Table().DatabaseName();
  const std::string table = Table().TableName();
  Engine().RaiseError(code, {.database = database, .table = table});
}

void TIndexFile::Open() {
  // Opening an open file does nothing.
  if (IsOpen) return;
  // Every page offset and the cache size follow from the page size.
  CheckPageSize(VORLEK_HEADERCORRUPT);
  TTableFile::Open();
}

void TIndexFile::CreateFile() {
  // Forced, so the block is written even if nothing marked the descriptors changed.
  CreateFileWithoutDescriptors();
  WriteIndexDescriptors(true);
}

void TIndexFile::CreateFileWithoutDescriptors() {
  CheckPageSize(VORLEK_INDEXLIMIT);
  // Held true through the common creation and false after it. A descriptor write made inside it
  // therefore writes the whole block, and the first write after it writes only the used slots and
  // slot 31, while the file still ends at its header.
  descriptor_block_on_file_ = true;
  TTableFile::CreateFile();
  descriptor_block_on_file_ = false;
  AfterOpen();
  // Forced so the new header reaches the file.
  WriteHeader(true);
}

void TIndexFile::InitDefinitions() {
  descriptors_.Clear();
  // Slot 0 gets the default primary and slot 31 the default text index. The flag set below makes
  // the next unforced WriteIndexDescriptors write them.
  descriptors_[kPrimaryIndexSlot] = DefaultPrimaryIndexDesc();
  descriptors_[kTextIndexSlot] = DefaultTextIndexDesc();
  descriptors_changed_ = true;
}

void TIndexFile::OpenDefinitions() {
  if (SecondaryCount() > kMaxSecondaryIndexes) {
    // The slots are emptied before raising rather than left as they were.
    descriptors_.Clear();
    RaiseHeaderCorrupt();
  }
  // Sets every slot.
  ReadIndexDescriptors();
}

void TIndexFile::ResetHeaderCounters() {
  TTableFile::ResetHeaderCounters();
  auto& image = Header().Image();
  // Zeroes header bytes 34 up to 290: the 32 root and 32 data page pointers (the static_assert
  // ties their end to the changed flag). The secondary count at 33 is left alone.
  std::fill(image.begin() + kIndexRootPagesOffset, image.begin() + kIndexHeaderChangedOffset, uint8_t{0});
}

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

void TIndexFile::RaiseIndexCorrupt() const {
  const std::string database = Table().DatabaseName();
  const std::string table = Table().TableName();
  Engine().RaiseError(VORLEK_INDEXCORRUPT, {.database = database, .table = table});
}

void TIndexFile::CheckSlot(uint8_t slot) const {
  // RaiseIndexCorrupt does not return, so callers past this line always hold a slot of 0..31.
  if (slot >= kIndexSlotCount) RaiseIndexCorrupt();
}

int32_t TIndexFile::RootPage(uint8_t slot) const {
  CheckSlot(slot);
  // Four bytes per slot: slot 3 reads at 34 + 12 = 46.
  return ReadInt32Value(Header().Image().data() + kIndexRootPagesOffset + 4 * slot);
}

int32_t TIndexFile::DataPage(uint8_t slot) const {
  CheckSlot(slot);
  return ReadInt32Value(Header().Image().data() + kIndexDataPagesOffset + 4 * slot);
}

void TIndexFile::SetPagePointer(uint32_t offset, int32_t page) {
  uint8_t* field = Header().Image().data() + offset;
  // An unchanged value leaves the header-changed flag as it is.
  if (ReadInt32Value(field) == page) return;
  WriteInt32Value(field, page);
  Header().SetChanged(true);
}

void TIndexFile::SetRootPage(uint8_t slot, int32_t page) {
  CheckSlot(slot);
  SetPagePointer(kIndexRootPagesOffset + 4 * slot, page);
}

void TIndexFile::SetDataPage(uint8_t slot, int32_t page) {
  CheckSlot(slot);
  SetPagePointer(kIndexDataPagesOffset + 4 * slot, page);
}

void TIndexFile::SetSecondaryCount(uint8_t count) {
  // Raised before anything changes.
  if (count > kMaxSecondaryIndexes) {
    const std::string database = Table().DatabaseName();
    const std::string table = Table().TableName();
    Engine().RaiseError(VORLEK_INDEXLIMIT, {.database = database, .table = table});
  }
  if (SecondaryCount() == count) return;
  Header().Image()[kIndexSecondaryCountOffset] = count;
  Header().SetChanged(true);
}

int32_t TIndexFile::FreePageHead() const {
  const int32_t head = Header().FreeListHead();
  // A head of 0 means no free page. With 10 pages allocated and an empty free list this returns
  // the next buffer number, 11.
  return head != 0 ? head : Header().NextBufferNumber();
}

void TIndexFile::SetFreePageHead(int32_t page) {
  if (Header().FreeListHead() == page) return;
  Header().SetFreeListHead(page);
  Header().SetChanged(true);
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

const TIndexDesc& TIndexFile::IndexDescriptor(uint8_t slot) const {
  CheckSlot(slot);
  return descriptors_[slot];
}

int32_t TIndexFile::FindIndex(std::string_view name) const {
  // Caps a count read from a damaged header, so the loop never passes slot 30 and never reaches
  // slot 31.
  const uint32_t count = std::min<uint32_t>(SecondaryCount(), kMaxSecondaryIndexes);
  for (uint32_t slot = 0; slot <= count; ++slot)
    if (SameIndexName(descriptors_[slot].name, name)) return static_cast<int32_t>(slot);
  return -1;
}

void TIndexFile::ReadIndexDescriptors() {
  const uint32_t count = std::min<uint32_t>(SecondaryCount(), kMaxSecondaryIndexes);
  // Only the slots in use and the full-text slot are decoded; an unenciphered
  // file gives only those to read, the unused slots between them being most
  // of the block. The cipher runs over the whole block as it was written.
  const bool whole = EnciphersHeader();
  // With two secondaries used = 3 x 768 = 2304 and text_offset = 31 x 768 = 23808. A plain file
  // then reads 2304 + 768 = 3072 bytes, with the text slot at 2304.
  const uint32_t used = (count + 1) * kIndexDescSize;
  const uint32_t text_offset = kTextIndexSlot * kIndexDescSize;
  std::vector<uint8_t> block(whole ? kIndexDescriptorsSize : used + kIndexDescSize);
  uint8_t* const text_image = block.data() + (whole ? text_offset : used);
  // Each part read where it lies, with no seek before it; the two parts of
  // a plain file go out as one batch.
  if (whole) {
    ReadAt(kIndexDescriptorsOffset, block.data(), kIndexDescriptorsSize);
  } else {
    // moved starts at 0, and ReadEachAt sets it to what each part got.
    TFileRead parts[] = {{kIndexDescriptorsOffset, block.data(), int64_t{used}, 0},
                         {kIndexDescriptorsOffset + text_offset, text_image, int64_t{kIndexDescSize}, 0}};
    ReadEachAt(parts, std::size(parts));
    // A part that came back short or failed is read again on its own, which
    // raises the read error a single read of it raises.
    for (const TFileRead& part : parts)
      if (part.moved != part.count) ReadAt(part.offset, part.buffer, static_cast<uint32_t>(part.count));
  }
  // Deciphered only after all 24576 bytes are in, since the cipher covers the block as one unit.
  if (whole) Engine().DecryptBuffer(*Table().CipherContext(), block.data(), kIndexDescriptorsSize);
  for (uint32_t slot = 0; slot <= count; ++slot)
    descriptors_[slot] = ReadIndexDesc(block.data() + size_t{slot} * kIndexDescSize);
  // Slots above the count are cleared, so none keeps a definition not read from this file.
  descriptors_.ClearSecondariesFrom(count + 1);
  descriptors_[kTextIndexSlot] = ReadIndexDesc(text_image);
  // What is held now matches the file.
  descriptors_changed_ = false;
}

void TIndexFile::InstallIndexDescriptors(const std::array<TIndexDesc, kIndexSlotCount>& descriptors) {
  descriptors_.Assign(descriptors);
  // Cleared so an unforced WriteIndexDescriptors writes nothing for these.
  descriptors_changed_ = false;
}

bool TIndexFile::WriteIndexDescriptors(bool force) {
  // Returns false with no I/O.
  if (!force && !descriptors_changed_) return false;
  const uint32_t count = std::min<uint32_t>(SecondaryCount(), kMaxSecondaryIndexes);
  const uint32_t used = (count + 1) * kIndexDescSize;
  const uint32_t text_offset = kTextIndexSlot * kIndexDescSize;
  // A file just made holds nothing past its header, and the unused slots
  // between the slots in use and slot 31 are zero: those two parts are all
  // it needs written. Otherwise the whole block goes, unused slots zeroed
  // over what they held, and a cipher runs over it as one unit.
  const bool parts = !descriptor_block_on_file_ && !EnciphersHeader();
  // Every table made writes its descriptors: the block, larger than the heap
  // hands out cheaply, is the thread's, kept from one table to the next.
  thread_local std::vector<uint8_t> spare;
  TBorrowedRoom<uint8_t> room(spare);
  std::vector<uint8_t>& zeroed = *room;
  // For a plain, newly made file with two secondaries this is 3072 bytes; otherwise it is the
  // whole 24576.
  zeroed.resize(parts ? used + kIndexDescSize : kIndexDescriptorsSize);
  uint8_t* const block = zeroed.data();
  uint8_t* const text_image = block + (parts ? used : text_offset);
  for (uint32_t slot = 0; slot <= count; ++slot)
    WriteIndexDesc(descriptors_[slot], block + size_t{slot} * kIndexDescSize);
  WriteIndexDesc(descriptors_[kTextIndexSlot], text_image);
  // parts is false whenever the header is enciphered, so the block then has the full length the
  // cipher covers.
  if (EnciphersHeader()) Engine().EncryptBuffer(*Table().CipherContext(), block, kIndexDescriptorsSize);
  {
    // Each Write goes where the preceding Seek left the position, so the seeks and writes are done
    // together under the file lock.
    TEngineFileLock lock(*this);
    Seek(kFileSeekStart, kIndexDescriptorsOffset);
    if (parts) {
      Write(block, used);
      Seek(kFileSeekStart, kIndexDescriptorsOffset + text_offset);
      Write(text_image, kIndexDescSize);
    } else {
      Write(block, kIndexDescriptorsSize);
    }
  }
  // Flushed to the system only when the table asks for it.
  if (Table().ForceBufferFlush()) Flush();
  descriptors_changed_ = false;
  // From now on the block exists on file, so later writes always go out whole.
  descriptor_block_on_file_ = true;
  return true;
}

void TIndexFile::MarkDefinitionsChanged() {
  // Both the header and the descriptors are marked, so both get written.
  Header().SetChanged(true);
  descriptors_changed_ = true;
}

void TIndexFile::RaiseDefinitionError(const TIndexDefinitionFault& fault, std::string_view index_name) {
  const std::string database = Table().DatabaseName();
  const std::string table = Table().TableName();
  Engine().RaiseError(fault.code, {.database = database, .table = table, .field = fault.field, .index = index_name});
}

void TIndexFile::SetPrimaryIndex(const TIndexDesc& definition) {
  // The check sees the current slot 0 and the table's fields, and raising here leaves everything
  // unchanged.
  if (TIndexDefinitionFault fault = CheckPrimaryIndexDefinition(descriptors_[kPrimaryIndexSlot], definition, fields_))
    RaiseDefinitionError(fault, definition.name);
  TIndexDesc primary = definition;
  primary.name.clear();
  primary.unique = 1;
  // Stored unnamed and unique whatever the definition says, with no repair mark.
  primary.repair_flag = 0;
  descriptors_[kPrimaryIndexSlot] = primary;
  // The old tree no longer fits the new definition: both pointers go to 0, an empty index. No page
  // is freed here.
  SetRootPage(kPrimaryIndexSlot, 0);
  SetDataPage(kPrimaryIndexSlot, 0);
  MarkDefinitionsChanged();
}

uint8_t TIndexFile::AddIndex(const TIndexDesc& definition) {
  const uint32_t count = std::min<uint32_t>(SecondaryCount(), kMaxSecondaryIndexes);
  std::vector<TIndexDesc> secondaries;
  secondaries.reserve(count);
  // Slots 1..count are copied for the name and limit checks against the indexes already there.
  for (uint32_t slot = 1; slot <= count; ++slot) secondaries.push_back(descriptors_[slot]);
  if (TIndexDefinitionFault fault = CheckSecondaryIndexDefinition(definition, secondaries, fields_))
    RaiseDefinitionError(fault, definition.name);
  // With two secondaries the new index takes slot 3, and the count becomes 3 below.
  const auto slot = static_cast<uint8_t>(count + 1);
  TIndexDesc added = definition;
  if (added.name.size() > kMaxIndexNameLength) added.name.resize(kMaxIndexNameLength);
  added.repair_flag = 0;
  descriptors_[slot] = added;
  SetRootPage(slot, 0);
  SetDataPage(slot, 0);
  SetSecondaryCount(slot);
  MarkDefinitionsChanged();
  return slot;
}

void TIndexFile::SetIndexDefinition(uint8_t slot, const TIndexDesc& definition) {
  CheckSlot(slot);
  TIndexDesc& desc = descriptors_[slot];
  // The repair flag survives the replacement. The data page pointer is kept and only the root is
  // emptied.
  const uint8_t repair_flag = desc.repair_flag;
  desc = definition;
  if (desc.name.size() > kMaxIndexNameLength) desc.name.resize(kMaxIndexNameLength);
  desc.repair_flag = repair_flag;
  SetRootPage(slot, 0);
  MarkDefinitionsChanged();
}

void TIndexFile::UpdateIndexDefinition(uint8_t slot, const TIndexDesc& definition) {
  CheckSlot(slot);
  TIndexDesc& desc = descriptors_[slot];
  // Key size, flags and the tree stay as they were, and only the descriptors, not the header, are
  // marked changed.
  desc.name = definition.name.substr(0, kMaxIndexNameLength);
  desc.key_field_numbers = definition.key_field_numbers;
  desc.descending_flags = definition.descending_flags;
  descriptors_changed_ = true;
}

void TIndexFile::DeleteIndex(uint8_t slot, bool remove) {
  CheckSlot(slot);
  // Removal applies only to slots 1..30; slot 0 or 31 with remove set is emptied instead.
  if (remove && slot >= 1 && slot <= kMaxSecondaryIndexes) {
    descriptors_.RemoveSecondary(slot);
    // The pointers follow the descriptors down: removing slot 2 gives slot 2 the pointers of 3,
    // slot 3 those of 4, and so on up to slot 29 taking 30's.
    for (uint32_t s = slot; s < kMaxSecondaryIndexes; ++s) {
      SetRootPage(static_cast<uint8_t>(s), RootPage(static_cast<uint8_t>(s + 1)));
      SetDataPage(static_cast<uint8_t>(s), DataPage(static_cast<uint8_t>(s + 1)));
    }
    SetRootPage(kMaxSecondaryIndexes, 0);
    SetDataPage(kMaxSecondaryIndexes, 0);
    const uint8_t count = SecondaryCount();
    // The count drops only when the removed slot was in use.
    if (count > 0 && slot <= count) SetSecondaryCount(static_cast<uint8_t>(count - 1));
  } else if (slot != kPrimaryIndexSlot || !HasNoPrimaryKeyFields()) {
    SetRootPage(slot, 0);
    if (slot == kPrimaryIndexSlot) descriptors_[kPrimaryIndexSlot] = DefaultPrimaryIndexDesc();
  }
  // Marked changed in every branch, even when nothing above ran.
  MarkDefinitionsChanged();
}

// ---------------------------------------------------------------------------
// Pages
// ---------------------------------------------------------------------------

TPageKeyFormat TIndexFile::PageKeyFormat(uint8_t index) const {
  // An index number past the slots, such as 128 or 255, gets the default format with no check.
  if (index >= kIndexSlotCount) return {};
  const TIndexDesc& desc = descriptors_[index];
  // A page must hold three keys, and the compression must be one the pages
  // know: otherwise no page of the index can be read or written soundly.
  if (desc.key_size > MaxIndexKeySizeFor(page_size_) || desc.key_compression > kMaxKeyCompression)
    RaiseIndexCorrupt();
  return {desc.key_size, desc.unique != 0, desc.text_index != 0, desc.key_compression};
}

TPinnedPage TIndexFile::GetPage(TCursorServices* cursor, uint8_t index, int64_t number) {
  // Anything else would read past the end of the file, or append a page when
  // a damaged pointer happens to name the next one.
  if (number < 1 || number > int64_t{AllocatedPages()} + 1) RaiseIndexCorrupt();
  TBuffer* buffer = GetBuffer(cursor, index, kReadNoAhead, false, static_cast<uint32_t>(number));
  // A null buffer gives an empty guard rather than an error.
  if (buffer == nullptr) return {};
  return TPinnedPage(*this, static_cast<TPage*>(buffer));
}

TPinnedPage TIndexFile::PeekPage(uint8_t index, int64_t number) {
  // Stricter than GetPage: the next page number is refused too, and nothing is raised.
  if (number < 1 || number > int64_t{AllocatedPages()}) return {};
  TBuffer* buffer = PeekBuffer(index, static_cast<uint32_t>(number));
  if (buffer == nullptr) return {};
  return TPinnedPage(*this, static_cast<TPage*>(buffer));
}

// Each cache buffer is a page bound to this file.
std::unique_ptr<TBuffer> TIndexFile::CreateBuffer() { return std::make_unique<TPage>(*this); }

void TIndexFile::CheckNewBuffer() {
  // Page numbers are signed 32-bit and the next page number is allocated + 1, so the count stops
  // short of the largest int32.
  const bool counter_full = AllocatedPages() >= static_cast<uint32_t>(std::numeric_limits<int32_t>::max() - 1);
  if (!counter_full && FileSizeFromBuffers() <= Engine().MaxFileSize()) return;
  const std::string database = Table().DatabaseName();
  const std::string table = Table().TableName();
  Engine().RaiseError(VORLEK_TABLEFULL, {.database = database, .table = table});
}

// ---------------------------------------------------------------------------
// Verify
// ---------------------------------------------------------------------------

void TIndexFile::VerifyHeader() {
  TTableFile::VerifyHeader();
  const uint8_t count = SecondaryCount();
  // Checked before the loop, which indexes descriptors_ by the count.
  if (count > kMaxSecondaryIndexes) RaiseHeaderCorrupt();
  const TTableFileHeader& header = Header();
  auto pointers_valid = [&](uint8_t slot) {
    return header.IsValidBufferPointer(RootPage(slot)) && header.IsValidBufferPointer(DataPage(slot));
  };
  for (uint8_t slot = 0; slot <= count; ++slot) {
    const TIndexDesc& desc = descriptors_[slot];
    if (!IsSoundIndexDesc(slot, desc, page_size_, fields_) || !pointers_valid(slot)) RaiseHeaderCorrupt();
    // Only slots 1..slot-1 are compared, so the unnamed primary is left out and each pair is
    // checked once.
    for (uint8_t other = 1; other < slot; ++other)
      if (SameIndexName(descriptors_[other].name, desc.name)) RaiseHeaderCorrupt();
  }
  if (!IsSoundTextIndexDesc(descriptors_[kTextIndexSlot], fields_) || !pointers_valid(kTextIndexSlot))
    RaiseHeaderCorrupt();
}

// ---------------------------------------------------------------------------
// Repair
// ---------------------------------------------------------------------------

namespace {

// One finding: as found when only verifying, else with what the fix did.
void LogFinding(TRepairLog& log, std::string_view finding, bool verify_only,
                std::string_view fixed = ", error fixed") {
  std::string line(finding);
  // The fix suffix is added only when fixing, and the line is then cut to the log's maximum.
  if (!verify_only) line += fixed;
  if (line.size() > kMaxRepairLogLine) line.resize(kMaxRepairLogLine);
  log.DoRepairLog(line);
}

std::string PrefixedName(std::string_view name) {
  // "abc" becomes "_abc"; a name already at the maximum length loses its last character to the
  // cut.
  std::string prefixed = "_" + std::string(name);
  if (prefixed.size() > kMaxIndexNameLength) prefixed.resize(kMaxIndexNameLength);
  return prefixed;
}

// Drops key field i, moving the later ones (and their descending flags) down.
void RemoveKeyField(TIndexDesc& desc, uint32_t i) {
  // Key fields [5, 7, 9, 0, ...] with i = 1 become [5, 9, 0, ...]; the last entry is zeroed after
  // the shift.
  std::copy(desc.key_field_numbers.begin() + i + 1, desc.key_field_numbers.end(), desc.key_field_numbers.begin() + i);
  desc.key_field_numbers.back() = 0;
  std::copy(desc.descending_flags.begin() + i + 1, desc.descending_flags.end(), desc.descending_flags.begin() + i);
  desc.descending_flags.back() = 0;
  // The count never goes below 0.
  if (desc.key_field_count > 0) --desc.key_field_count;
}

}  // namespace

bool TIndexFile::RepairKeyFields(TIndexDesc& desc, bool text_index, TRepairLog& log, bool verify_only) {
  bool sound = true;
  uint32_t listed = CountListedKeyFields(desc);
  uint32_t i = 0;
  // i advances only past a kept field. A removal shifts the next field into i, so i stays where it
  // is.
  while (i < listed) {
    const uint16_t number = desc.key_field_numbers[i];
    const bool usable = text_index ? IsTextIndexableField(number, fields_) : IsKeyableField(number, fields_);
    if (usable) {
      ++i;
      continue;
    }
    sound = false;
    LogFinding(log, "Invalid field number " + std::to_string(number) + " in index " + desc.name, verify_only,
               ", error fixed and field removed from index");
    if (verify_only) {
      // Only verifying: the bad field is counted and left in place.
      ++i;
      continue;
    }
    RemoveKeyField(desc, i);
    --listed;
  }

  // Text indexes keep their fixed key size, which RepairTextSlot checks, so the size checks apply
  // only here.
  if (!text_index) {
    const uint32_t sum = SumKeyFieldSizes(desc, fields_);
    // The limit holds for the whole key, RecordID suffix included. An index
    // left without key fields has nothing to order by (the suffix alone of
    // a non-unique one would pass the limit): it goes as well.
    if (sum == 0 || !IsValidIndexKeySize(ExpectedKeySize(desc, fields_), page_size_)) {
      sound = false;
      LogFinding(log, "Invalid key size of " + std::to_string(sum) + " for index " + desc.name, verify_only,
                 ", error fixed and index removed");
      // The index is only marked here; RepairHeader removes marked slots once every slot has been
      // checked.
      if (!verify_only) desc.repair_flag = 1;
    } else if (const uint32_t expected = ExpectedKeySize(desc, fields_); desc.key_size != expected) {
      sound = false;
      LogFinding(log, "Invalid key size of " + std::to_string(desc.key_size) + " for index " + desc.name,
                 verify_only);
      if (!verify_only) desc.key_size = static_cast<uint16_t>(expected);
    }
  }

  // The count must say how many numbers the list holds, and nothing may
  // follow the 0 that ends the list.
  if (desc.key_field_count != listed || KeyFieldListHasGap(desc)) {
    sound = false;
    LogFinding(log, "Invalid key field count of " + std::to_string(desc.key_field_count) + " for index " + desc.name,
               verify_only);
    if (!verify_only) {
      desc.key_field_count = static_cast<uint8_t>(listed);
      std::fill(desc.key_field_numbers.begin() + listed, desc.key_field_numbers.end(), uint16_t{0});
      std::fill(desc.descending_flags.begin() + listed, desc.descending_flags.end(), uint8_t{0});
    }
  }
  return sound;
}

bool TIndexFile::RepairPagePointers(uint8_t slot, TRepairLog& log, bool verify_only) {
  bool sound = true;
  const std::string& name = descriptors_[slot].name;
  if (!Header().IsValidBufferPointer(RootPage(slot))) {
    sound = false;
    LogFinding(log, "Invalid root page pointer for index " + name, verify_only);
    // A pointer reset to 0 leaves an empty index, to be built again.
    if (!verify_only) SetRootPage(slot, 0);
  }
  if (!Header().IsValidBufferPointer(DataPage(slot))) {
    sound = false;
    LogFinding(log, "Invalid data root page pointer for index " + name, verify_only);
    if (!verify_only) SetDataPage(slot, 0);
  }
  return sound;
}

bool TIndexFile::RepairSlot(uint8_t slot, TRepairLog& log, bool verify_only) {
  TIndexDesc& desc = descriptors_[slot];
  bool sound = true;
  if (slot == kPrimaryIndexSlot) {
    // The primary must be unnamed and unique, and list at least one key field.
    if (!desc.name.empty() || desc.unique != 1 || desc.key_field_numbers[0] == 0) {
      sound = false;
      LogFinding(log, "Invalid primary index definition", verify_only);
      if (!verify_only) {
        // Without key fields it becomes the default primary; otherwise only the name and
        // uniqueness are fixed, and the key fields are checked below.
        if (desc.key_field_numbers[0] == 0) {
          desc = DefaultPrimaryIndexDesc();
        } else {
          desc.name.clear();
          desc.unique = 1;
        }
      }
    }
  } else {
    if (!IsValidIndexNameStart(desc.name)) {
      sound = false;
      LogFinding(log, "Invalid index name for index " + desc.name, verify_only);
      if (!verify_only) desc.name = PrefixedName(desc.name);
    }
    if (desc.name.size() > kMaxIndexNameLength) {
      sound = false;
      LogFinding(log, "Invalid index name (too long) for index " + desc.name, verify_only);
      if (!verify_only) desc.name.resize(kMaxIndexNameLength);
    }
    // The same cap as elsewhere, so a damaged count cannot reach slot 31.
    const uint32_t count = std::min<uint32_t>(SecondaryCount(), kMaxSecondaryIndexes);
    auto taken = [&](std::string_view name) {
      // Compared only with the other slots in use.
      for (uint32_t other = 1; other <= count; ++other)
        if (other != slot && SameIndexName(descriptors_[other].name, name)) return true;
      return false;
    };
    if (taken(desc.name)) {
      sound = false;
      LogFinding(log, "Duplicate index name for index " + desc.name, verify_only);
      if (!verify_only) {
        // "_" + name may be taken as well: prefixing goes on until it is
        // not, and a name too long to grow ends in the slot number instead.
        std::string renamed = PrefixedName(desc.name);
        // Each try adds one underscore: "ab" then "_ab" then "__ab". There are at most as many
        // tries as the name's maximum length.
        for (uint32_t attempt = 0; attempt < kMaxIndexNameLength && taken(renamed); ++attempt)
          renamed = PrefixedName(renamed);
        if (taken(renamed)) {
          // For slot 5 the suffix is "_5": the name is cut to leave room for its 2 characters,
          // then it is appended.
          const std::string suffix = "_" + std::to_string(slot);
          renamed.resize(std::min<size_t>(renamed.size(), kMaxIndexNameLength - suffix.size()));
          renamed += suffix;
        }
        desc.name = renamed;
      }
    }
  }
  // The call comes before && sound, so key fields are checked and logged even when the slot is
  // already unsound.
  sound = RepairKeyFields(desc, false, log, verify_only) && sound;
  return RepairPagePointers(slot, log, verify_only) && sound;
}

bool TIndexFile::RepairTextSlot(TRepairLog& log, bool verify_only) {
  TIndexDesc& desc = descriptors_[kTextIndexSlot];
  bool sound = true;
  // Slot 31 must carry the text index name, the fixed text key size, full compression and the text
  // flag.
  if (!SameIndexName(desc.name, kTextIndexName) || desc.key_size != kTextIndexKeySize ||
      desc.key_compression != kKeyCompressionFull || desc.text_index == 0) {
    sound = false;
    LogFinding(log, "Invalid index definition for index " + desc.name, verify_only);
    if (!verify_only) {
      desc.name = std::string(kTextIndexName);
      desc.key_size = kTextIndexKeySize;
      desc.key_compression = kKeyCompressionFull;
      desc.text_index = 1;
    }
  }
  // Checked as text-indexable fields, which skips the key size checks.
  sound = RepairKeyFields(desc, true, log, verify_only) && sound;
  return RepairPagePointers(kTextIndexSlot, log, verify_only) && sound;
}

bool TIndexFile::RepairHeader(TRepairLog& log, bool verify_only) {
  bool sound = true;
  // A file shorter than its header says (cut by a kill, or copied short)
  // keeps its definitions; the pages its header counts go, and the repair
  // builds every index again from the records.
  if (GetSize() < FileSizeFromBuffers()) {
    // For example, a header counting 10 pages of 4096 bytes expects 25088 + 40960 bytes, and a
    // file shorter than that is flagged.
    sound = false;
    LogRepairFinding(log, "Index file shorter than its header says", verify_only);
    if (!verify_only) {
      // No free pages and next page 1: no pages at all. The reset below zeroes every root and data
      // pointer, so every index is empty.
      Header().SetFreeListHead(0);
      Header().SetNextBufferNumber(1);
      ResetHeaderCounters();
      Header().SetChanged(true);
    }
  }
  sound = RepairFreeListHead(log, verify_only, "Invalid free index page pointer") && sound;
  const auto count = static_cast<uint8_t>(std::min<uint32_t>(SecondaryCount(), kMaxSecondaryIndexes));
  // Each slot runs before && sound, so every slot is checked and logged even after a fault is
  // found.
  for (uint8_t slot = 0; slot <= count; ++slot) sound = RepairSlot(slot, log, verify_only) && sound;
  sound = RepairTextSlot(log, verify_only) && sound;
  // Only verifying: no slot is removed and no version is stamped.
  if (verify_only) return sound;

  // From the top down, so that the slots still to be removed keep their
  // places while the ones above them move.
  for (int32_t slot = count; slot >= 1; --slot)
    if (descriptors_[slot].repair_flag != 0) DeleteIndex(static_cast<uint8_t>(slot), true);
  // A primary beyond repair becomes the default one, even when it began with
  // the RecordID (emptying would leave such a slot as it is).
  if (descriptors_[kPrimaryIndexSlot].repair_flag != 0) {
    descriptors_[kPrimaryIndexSlot] = DefaultPrimaryIndexDesc();
    SetRootPage(kPrimaryIndexSlot, 0);
  }
  // The version is stamped, and the marking below gets both header and descriptors written.
  Header().SetVersion(kCurrentTableVersion);
  MarkDefinitionsChanged();
  return sound;
}

}  // namespace vorlek
