// Copy of the records an open cursor shows into a new table of the same
// structure, in its own or another database.
#include "engine/cursor/table_copy.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "engine/core/rewrite_claim.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  a = TrimBlanks(a);
  b = TrimBlanks(b);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The references a directory opened for the copy holds, released in every
// case.
class TDestination {
 public:
  TDestination(TDataSession& session, TDataDirectory& own, std::string_view name) {
    std::string trimmed(name);
    while (!trimmed.empty() && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
    if (trimmed.empty()) {
      directory_ = &own;
      return;
    }
    session_ = &session;
    if (IsMemoryDirectory(trimmed))
      directory_ = &session.OpenDatabase(TrimBlanks(trimmed), {}, false, false);
    else
      directory_ = &session.OpenDatabase(trimmed, trimmed, false, false);
  }
  ~TDestination() {
    if (session_ != nullptr) session_->CloseDatabase(directory_, false);
  }
  TDestination(const TDestination&) = delete;
  TDestination& operator=(const TDestination&) = delete;

  TDataDirectory& Directory() const { return *directory_; }

 private:
  TDataSession* session_ = nullptr;
  TDataDirectory* directory_ = nullptr;
};

}  // namespace

void TTableCopy::Run(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes) {
  CheckOpenCursor();

  try {
    TDataTable& table = cursor_.Table();
    TDestination destination(cursor_.GetSession(), cursor_.Directory(), dest_database);
    auto target = std::make_unique<TDataCursor>(destination.Directory());
    target->SetTableName(dest_table_name);
    // Overwriting the table being read would destroy the records on their
    // way out.
    if (&destination.Directory() == &cursor_.Directory() &&
        SameName(target->TableNameValue(), cursor_.TableNameValue()))
      cursor_.RaiseCursorError(VORLEK_TABLEOPEN);

    // The cursor's stored fields, numbered by position; an index is copied
    // only when each of its key fields is one of them.
    TTableDefinition definition;
    std::vector<uint16_t> position_of_number(65536, 0);
    for (uint16_t position = 1; position <= cursor_.GetFieldCount(); ++position) {
      TFieldDesc field = cursor_.GetFieldDescChecked(position);
      if (field.computed) continue;
      position_of_number[field.number] = static_cast<uint16_t>(definition.fields.size() + 1);
      field.number = position_of_number[field.number];
      definition.fields.push_back(field);
    }
    auto copied_index = [&](const TIndexDesc& source, TIndexDesc& copy) {
      copy = source;
      for (uint8_t k = 0; k < source.key_field_count; ++k) {
        const uint16_t number = source.key_field_numbers[k];
        if (number == kRecordIDFieldNumber || number == kRecordHashFieldNumber) continue;
        if (position_of_number[number] == 0) return false;
        copy.key_field_numbers[k] = position_of_number[number];
      }
      return true;
    };
    if (copy_indexes) {
      TIndexDesc copy;
      if (copied_index(table.GetIndexDefinition(kPrimaryIndexSlot), copy)) definition.primary_index = copy;
      for (uint8_t slot = 1; slot <= table.GetIndexCount(); ++slot)
        if (copied_index(table.GetIndexDefinition(slot), copy)) definition.secondary_indexes.push_back(copy);
      if (copied_index(table.GetIndexDefinition(kTextIndexSlot), copy)) definition.text_index = copy;
    }
    CopyHeaderSettings(definition);
    // The destination is claimed under its own name until every record is
    // in: a copy killed on the way leaves no table there rather than part
    // of one (see engine/core/rewrite_claim.h).
    TDataDirectory& target_directory = destination.Directory();
    const std::string target_name = target->TableNameValue();
    std::unique_ptr<TRewriteClaim> claim;
    if (!target_directory.IsMemory()) {
      if (TRewriteClaim::Exists(target_directory, target_name))
        TRewriteClaim::RemoveDead(target_directory, target_name);
      claim = std::make_unique<TRewriteClaim>(target_directory, target_name, target_name);
    }
    CreateCopyTarget(*target, definition, CurrentTextIndexParams());
    try {
      CopyRecordsTo(*target);
    } catch (...) {
      target->CloseCursor();
      throw;
    }
    target->CloseCursor();
    if (claim) claim->Complete();
  } catch (...) {
    // The copy's own failure is the one to report.
    try {
      ReapplyFiltersAfterCopy();
    } catch (...) {
    }
    throw;
  }
  ReapplyFiltersAfterCopy();
}

// The copy walked the view from its start: the active filters are built
// again, so that records others changed meanwhile are judged afresh, and the
// cursor is put back on a record of its view.
void TTableCopy::ReapplyFiltersAfterCopy() {
  if (!cursor_.IsOpen()) return;
  if (!AnyFilterActive()) return;
  WithinRead([&] {
    cursor_.RefreshRangeState();
    cursor_.RefreshFilters();
    cursor_.Reposition();
  });
}

}  // namespace vorlek
