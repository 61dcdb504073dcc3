#pragma once
// What a caller hands to the cursor's maintenance operations besides flags:
// the options of a delimited text import or export (TTableImportExport), the
// new definition of a restructure (TTableAlter) and the full-text parameters
// a rewrite creates its table with (TTableRewrite). The cursor's own header
// includes this one, so that every caller of those operations has them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/index_desc.h"
#include "engine/lib/field_desc.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

// The options of a delimited text import or export.
struct TDelimitedTextOptions {
  std::string file_name;
  char delimiter = ',';
  // One entry per column, in column order; the entry names a field by its
  // number (the cursor's own descriptor of that number is what counts). An
  // import skips a column whose entry is nullptr; with headers the header
  // line makes the list.
  std::vector<const TFieldDesc*> fields;
  std::string date_format = "yyyy-mm-dd";
  std::string time_format = "hh:mm:ss";
  char decimal_separator = '.';
  bool headers = false;
  bool want_progress = false;
};

// The full-text parameters a table is created with.
struct TTextIndexParams {
  std::vector<std::string> stop_words;
  TCharSet space_chars{};
  TCharSet include_chars{};
};

// The new definition a restructure gives a table. Field numbers name the old
// field a new field continues (new fields: numbers above the highest old
// one); index key fields use the same numbers.
struct TAlterTableDefinition {
  uint32_t locale_id = 0;
  uint16_t user_major_version = 0;
  uint16_t user_minor_version = 0;
  bool encrypted = false;
  std::string password;
  std::string description;
  int32_t blob_block_size = 512;
  int32_t index_page_size = 4096;
  // -1 keeps the table's value.
  int32_t last_autoinc = -1;
  std::vector<TFieldDesc> fields;
  TIndexDesc primary_index = DefaultPrimaryIndexDesc();
  std::vector<TIndexDesc> secondary_indexes;
  TIndexDesc text_index = DefaultTextIndexDesc();
  // The full-text parameters: no list, or an all-zero set, keeps the table's.
  std::optional<std::vector<std::string>> stop_words;
  TCharSet space_chars{};
  TCharSet include_chars{};
  bool no_backup = false;
};

}  // namespace vorlek
