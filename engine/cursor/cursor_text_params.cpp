// The full-text parameters of a cursor's table (TCursorTextParams).
//
// The parameters of a table are one byte stream in a chain of raw pages
// (type 4) of the index file; the first page is the data page of slot 31.
// Each page carries page size - 13 bytes of the stream; a page's next-page
// link leads to the rest, and an item that does not fit the rest of a page
// continues on the next one. Integers little-endian:
//
//   item                 content
//   -------------------  ---------------------------------------------------
//   stop-word count      4 bytes, signed, at least 0
//   per stop word        4-byte length, then that many characters
//   space characters     4-byte length (32), then the 32-byte set image
//   include characters   4-byte length (32), then the 32-byte set image
#include "engine/cursor/cursor_text_params.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_table.h"
#include "engine/core/index_page.h"
#include "engine/cursor/cursor_constants.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_locks.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_remote.h"

namespace vorlek {

namespace {

// A 32-byte set image (ReadCharSetImage reads it).
void WriteCharSetImage(const TCharSet& set, uint8_t* image) {
  std::memset(image, 0, kCharSetImageSize);
  for (size_t b = 0; b < set.size(); ++b)
    if (set.test(b)) image[b / 8] = static_cast<uint8_t>(image[b / 8] | (1u << (b % 8)));
}

// The open local table the parameters are stored in.
TDataTable& OpenLocalTable(const TCursorTextParams::TParts& parts) {
  TDataTable* table = parts.open_state.Table();
  if (table == nullptr) parts.errors.RaiseCursorError(VORLEK_OSEBADF);
  return *table;
}

// Reads the byte stream of a raw-page chain, page by page.
class TTextParamsReader {
 public:
  TTextParamsReader(const TCursorTextParams::TParts& parts, TDataTable& table, int32_t first_page)
      : parts_(parts), table_(table), next_page_(first_page) {}

  void Read(uint8_t* target, uint32_t count) {
    while (count > 0) {
      if (offset_ == payload_.size()) NextPage();
      const uint32_t part = std::min<uint32_t>(count, static_cast<uint32_t>(payload_.size() - offset_));
      std::memcpy(target, payload_.data() + offset_, part);
      offset_ += part;
      target += part;
      count -= part;
    }
  }

  int32_t ReadInt32() {
    uint8_t bytes[4];
    Read(bytes, sizeof bytes);
    return ReadInt32Value(bytes);
  }

  // A length that cannot be right: negative, or beyond what a page carries.
  uint32_t ReadLength() {
    const int32_t length = ReadInt32();
    if (length < 0 || static_cast<uint32_t>(length) > PagePayload()) Corrupt();
    return static_cast<uint32_t>(length);
  }

  [[noreturn]] void Corrupt() const { parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT); }

 private:
  uint32_t PagePayload() const { return static_cast<uint32_t>(table_.GetIndexPageSize()) - kPageHeaderSize; }

  void NextPage() {
    // The chain ends early, or loops back on a page it already passed.
    if (next_page_ <= 0 || ++pages_read_ > table_.GetIndexPageCount()) Corrupt();
    for (int attempt = 0;; ++attempt) {
      TPinnedPage page = table_.GetIndexPage(&parts_.services, kNoIndexPage, next_page_);
      if (!page) {
        if (attempt == 0) continue;
        Corrupt();
      }
      if (!page->IsRaw()) Corrupt();
      payload_.assign(page->Data(), page->Data() + std::min<uint32_t>(page->Size(), PagePayload()));
      payload_.resize(PagePayload(), 0);
      next_page_ = page->NextPage();
      offset_ = 0;
      return;
    }
  }

  const TCursorTextParams::TParts& parts_;
  TDataTable& table_;
  int32_t next_page_;
  uint32_t pages_read_ = 0;
  std::vector<uint8_t> payload_;
  size_t offset_ = 0;
};

}  // namespace

TCharSet ReadCharSetImage(const uint8_t* image) {
  TCharSet set;
  for (size_t b = 0; b < set.size(); ++b)
    if ((image[b / 8] >> (b % 8)) & 1u) set.set(b);
  return set;
}

TCursorTextParams::TCursorTextParams(const TParts& parts) : parts_(parts) {
  stop_words_.SetSorted(true);
  stop_words_.SetDuplicates(TDuplicates::Ignore);
}

void TCursorTextParams::Forget() {
  stop_words_.Clear();
  changed_ = false;
  loaded_ = false;
  defaults_pending_ = false;
  held_over_cut_ = false;
}

void TCursorTextParams::Load() {
  if (loaded_) return;
  stop_words_.Clear();
  stop_words_.SetSorted(true);
  stop_words_.SetDuplicates(TDuplicates::Ignore);
  if (defaults_pending_) {
    // Still to be written: they stay changed.
    Engine().GetDefaultTextIndexParams(stop_words_, space_chars_, include_chars_);
    defaults_pending_ = false;
    loaded_ = true;
    return;
  }
  ReadStored();
  loaded_ = true;
  changed_ = false;
}

void TCursorTextParams::ReadStored() {
  parts_.locks.RefreshView();
  try {
    ReadFromPages();
  } catch (...) {
    parts_.locks.EndRead();
    throw;
  }
  parts_.locks.EndRead();
}

void TCursorRemoteTextParams::ReadStored() { remote_.LoadTextIndexParams(stop_words_, space_chars_, include_chars_); }

void TCursorTextParams::ReadFromPages() {
  TDataTable& table = OpenLocalTable(parts_);
  const int32_t first_page = table.GetIndexDataPage(kTextIndexSlot);
  if (first_page == 0) {
    Engine().GetDefaultTextIndexParams(stop_words_, space_chars_, include_chars_);
    return;
  }
  TTextParamsReader reader(parts_, table, first_page);
  const int32_t count = reader.ReadInt32();
  if (count < 0) reader.Corrupt();
  std::string word;
  for (int32_t i = 0; i < count; ++i) {
    word.assign(reader.ReadLength(), '\0');
    reader.Read(reinterpret_cast<uint8_t*>(word.data()), static_cast<uint32_t>(word.size()));
    // Saved in the list's order: each word follows the ones before it.
    stop_words_.AddInOrder(word);
  }
  uint8_t set[kCharSetImageSize];
  for (TCharSet* target : {&space_chars_, &include_chars_}) {
    if (reader.ReadLength() != kCharSetImageSize) reader.Corrupt();
    reader.Read(set, sizeof set);
    *target = ReadCharSetImage(set);
  }
}

const TLocaleStringList& TCursorTextParams::StopWords() {
  Load();
  return stop_words_;
}

const TCharSet& TCursorTextParams::SpaceChars() {
  Load();
  return space_chars_;
}

const TCharSet& TCursorTextParams::IncludeChars() {
  Load();
  return include_chars_;
}

void TCursorTextParams::Set(const TLocaleStringList& stop_words, const TCharSet& space_chars,
                            const TCharSet& include_chars) {
  stop_words_.Clear();
  stop_words_.SetSorted(true);
  stop_words_.SetDuplicates(TDuplicates::Ignore);
  stop_words_.AssignTexts(stop_words);
  space_chars_ = space_chars;
  include_chars_ = include_chars;
  loaded_ = true;
  changed_ = true;
  defaults_pending_ = false;
}

void TCursorTextParams::SetDefaults() {
  stop_words_.Clear();
  loaded_ = false;
  changed_ = true;
  defaults_pending_ = true;
}

void TCursorTextParams::Save() {
  if (!changed_) return;
  if (defaults_pending_) Load();
  WriteToPages();
  changed_ = false;
  held_over_cut_ = false;
}

void TCursorTextParams::WriteToPages() {
  TDataTable& table = OpenLocalTable(parts_);
  const uint32_t payload = static_cast<uint32_t>(table.GetIndexPageSize()) - kPageHeaderSize;

  // The stream; a word longer than a page could carry is cut to the payload.
  std::vector<uint8_t> stream;
  auto put_int32 = [&](int32_t value) {
    uint8_t bytes[4];
    WriteInt32Value(bytes, value);
    stream.insert(stream.end(), bytes, bytes + 4);
  };
  put_int32(stop_words_.Count());
  for (int i = 0; i < stop_words_.Count(); ++i) {
    const std::string& word = stop_words_.Strings(i);
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(word.size()), payload);
    put_int32(static_cast<int32_t>(length));
    stream.insert(stream.end(), word.begin(), word.begin() + length);
  }
  uint8_t set[kCharSetImageSize];
  for (const TCharSet* source : {&space_chars_, &include_chars_}) {
    put_int32(static_cast<int32_t>(kCharSetImageSize));
    WriteCharSetImage(*source, set);
    stream.insert(stream.end(), set, set + kCharSetImageSize);
  }

  // Pages of the existing chain are reused in order; the chain is extended
  // with pages from the free-page chain (or new ones) when it is too short,
  // and pages it no longer needs are given back.
  parts_.locks.BeginWrite();
  try {
    int32_t page_number = table.GetIndexDataPage(kTextIndexSlot);
    int32_t prior_number = 0;
    size_t offset = 0;
    bool first = true;
    while (first || offset < stream.size()) {
      if (page_number == 0) {
        page_number = TakeFreeIndexPage();
        if (first) {
          table.SetIndexDataPage(kTextIndexSlot, page_number);
        } else {
          TPinnedPage prior = table.GetIndexPage(&parts_.services, kNoIndexPage, prior_number);
          if (!prior) parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT);
          prior->SetNextPage(page_number);
          prior->SetDirty(true);
        }
      }
      TPinnedPage page = table.GetIndexPage(&parts_.services, kNoIndexPage, page_number);
      if (!page) parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT);
      const int32_t old_next = page->IsRaw() ? page->NextPage() : 0;
      page->SetPageType(kPageTypeRaw);
      page->ResizeToPageSize();
      const uint32_t part = static_cast<uint32_t>(std::min<size_t>(payload, stream.size() - offset));
      std::memset(page->Data(), 0, page->Size());
      std::memcpy(page->Data(), stream.data() + offset, part);
      offset += part;
      page->SetPriorPage(prior_number);
      const bool more = offset < stream.size();
      page->SetNextPage(more ? old_next : 0);
      page->SetDirty(true);
      page.Release();
      if (!more && old_next != 0) FreeIndexPageChain(old_next);
      prior_number = page_number;
      page_number = more ? old_next : 0;
      first = false;
    }
    parts_.locks.FlushBuffers(false, false, false, true, false);
  } catch (...) {
    parts_.locks.EndWrite();
    throw;
  }
  parts_.locks.EndWrite();
}

int32_t TCursorTextParams::TakeFreeIndexPage() {
  TDataTable& table = OpenLocalTable(parts_);
  const int32_t head = table.GetFreeIndexPage();
  const int64_t new_page = int64_t{table.GetIndexPageCount()} + 1;
  TPinnedPage page = table.GetIndexPage(&parts_.services, kNoIndexPage, head);
  if (!page) parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT);
  if (head != new_page) {
    const int32_t next = page->NextPage();
    // A free chain that loops or leads outside the file would hand out a
    // page twice.
    if (next == head || next < 0 || next > new_page) parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT);
    table.SetFreeIndexPage(next);
  }
  page->Clear(kNoIndexPage);
  page->SetDirty(true);
  return head;
}

void TCursorTextParams::FreeIndexPageChain(int32_t first_page) {
  TDataTable& table = OpenLocalTable(parts_);
  int32_t number = first_page;
  for (uint32_t freed = 0; number != 0; ++freed) {
    if (freed >= table.GetIndexPageCount()) parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT);
    TPinnedPage page = table.GetIndexPage(&parts_.services, kNoIndexPage, number);
    if (!page || !page->IsRaw()) parts_.errors.RaiseCursorError(VORLEK_INDEXCORRUPT);
    const int32_t next = page->NextPage();
    const int32_t head = table.GetFreeIndexPage();
    const int32_t new_page = static_cast<int32_t>(table.GetIndexPageCount()) + 1;
    page->Clear(kNoIndexPage);
    page->SetNextPage(head == new_page ? 0 : head);
    page->SetDirty(true);
    table.SetFreeIndexPage(number);
    number = next;
  }
}

}  // namespace vorlek
