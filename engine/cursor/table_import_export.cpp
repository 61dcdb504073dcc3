// Delimited text import into the cursor's table and export of its view.
//
// The file moves in blocks of at most kTextBlockSize bytes. The import scans
// the complete rows of a block in place and carries the unfinished last row
// over to the next block; a row that does not fit a block is refused. A row
// ends at a CR LF outside double quotes: a value in double quotes may hold
// line breaks, as the export writes them.
//
// Field entries come from callers and from the wire: each names a field by
// its number only, and the value goes in and out through the cursor's own
// descriptor of that number, never through the entry's offsets.
#include "engine/cursor/table_import_export.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <span>
#include <string>
#include <vector>

#include "engine/core/engine_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/step_progress.h"
#include "engine/expr/import_parser.h"
#include "engine/lib/conversions.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

constexpr uint32_t kTextBlockSize = 65528;
// The longest value text an import stores and an export writes.
constexpr size_t kMaxValueText = 512;
constexpr uint32_t kExportStringSize = kMaxValueText + 1;

bool IsDateTimeType(TFieldType type) {
  return type == kFieldTypeDate || type == kFieldTypeTime || type == kFieldTypeTimestamp;
}
bool IsNumberType(TFieldType type) { return type == kFieldTypeFloat || type == kFieldTypeBcd; }

// The value of an export with the quotes it needs: String values always;
// any other text that holds the delimiter, a quote or a line break (a
// decimal separator or a date format equal to the delimiter) too, so that
// the import reads back what was written.
std::string QuotedIfNeeded(const std::string& text, bool is_string, char delimiter) {
  const bool needs = is_string || text.find_first_of(std::string{delimiter, '"', '\'', '\r', '\n'}) != std::string::npos;
  if (!needs) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

}  // namespace

// ---------------------------------------------------------------------------
// Import
// ---------------------------------------------------------------------------

uint32_t TTableImportExport::Import(const TDelimitedTextOptions& options) {
  CheckOpenCursor();

  TEngineFile file;
  file.FileName = options.file_name;
  file.Open();
  struct TCloser {
    TEngineFile& file;
    ~TCloser() { file.Close(); }
  } closer{file};
  const int64_t file_size = file.GetSize();

  TImportParser parser;
  parser.delimiter = options.delimiter;
  parser.error_code = VORLEK_IMPORTERROR;
  parser.database_name = cursor_.GetDatabaseName();
  parser.table_name = cursor_.GetTableName();

  std::vector<const TFieldDesc*> fields = options.fields;
  if (options.headers) fields.clear();
  std::vector<uint8_t> image(cursor_.GetRecordSize(), 0);
  cursor_.InitRecord(image.data());
  std::vector<uint8_t> value(std::max<size_t>(cursor_.GetRecordSize(), kExportStringSize + 64), 0);

  TStepProgress progress(cursor_);
  uint32_t appended = 0;
  int64_t bytes_read = 0;
  int32_t lines_done = 0;
  bool header_line = options.headers;
  bool line_has_content = false;
  uint32_t column = 0;
  bool checked_fields = false;

  auto end_line = [&] {
    if (header_line) {
      if (!line_has_content) parser.Error("No fields specified");
    } else if (line_has_content) {
      cursor_.AppendRecord(image.data());
      ++appended;
    }
    header_line = false;
    line_has_content = false;
    column = 0;
    cursor_.InitRecord(image.data());
  };

  auto store_value = [&] {
    const std::string name_or_text = parser.ValueText();
    if (header_line) {
      // A header naming more fields than the table has cannot describe it.
      if (fields.size() >= cursor_.GetFieldCount()) parser.Error("Invalid number of fields");
      fields.push_back(&cursor_.FindField(name_or_text));
      return;
    }
    if (column >= fields.size()) parser.Error("Invalid number of fields");
    if (fields[column] == nullptr) return;
    const TFieldDesc& field = cursor_.GetFieldDesc(fields[column]->number);
    const std::string text = name_or_text.substr(0, kMaxValueText);
    if (field.type == kFieldTypeBlob) {
      cursor_.PutField(field.number, image.data(), true, false, nullptr);
      return;
    }
    std::fill(value.begin(), value.end(), 0);
    try {
      if (IsDateTimeType(field.type)) {
        ImportTextToDateTime(text, field.type, options.date_format, options.time_format, value.data());
      } else if (IsNumberType(field.type)) {
        ImportTextToNumber(text, field.type, options.decimal_separator, field.decimals, value.data());
      } else {
        std::copy(text.begin(), text.end(), value.begin());
        if (!ConvertFieldValue(kFieldTypeString, static_cast<uint32_t>(text.size() + 1), std::span(value), 0,
                               field.physical_size, field.type))
          parser.InvalidValueError();
      }
    } catch (const EVORLEKEngineError& error) {
      if (error.ErrorCode() == VORLEK_IMPORTERROR) throw;
      parser.InvalidValueError();
    } catch (const std::exception&) {
      parser.InvalidValueError();
    }
    cursor_.PutField(field.number, image.data(), false, false, value.data());
  };

  std::string block;
  bool exhausted = false;
  std::vector<char> chunk(kTextBlockSize);
  while (!exhausted) {
    const auto wanted = static_cast<uint32_t>(kTextBlockSize - block.size());
    const uint32_t got = wanted == 0 ? 0 : file.Read(chunk.data(), wanted, true);
    bytes_read += got;
    exhausted = got < wanted;
    block.append(chunk.data(), got);

    // The complete rows of the block; the rest waits for the next one.
    size_t scan_end = block.size();
    if (!exhausted) {
      scan_end = TImportParser::CompleteRowsLength(block, options.delimiter);
      if (scan_end == 0) {
        // A row longer than a block.
        parser.SetText(block);
        for (int32_t i = 0; i < lines_done; ++i) parser.NewLine();
        parser.NextValue();
        parser.InvalidValueError();
      }
    }
    const std::string_view text(block.data(), scan_end);
    parser.SetText(text);
    for (int32_t i = 0; i < lines_done; ++i) parser.NewLine();
    if (!checked_fields) {
      checked_fields = true;
      if (fields.empty() && !options.headers) parser.Error("No fields specified");
    }
    for (;;) {
      parser.NextValue();
      const uint8_t kind = parser.ValueKind();
      if (kind == kImportValueEnd) break;
      if (kind == kImportValueCarriageReturn) {
        parser.NextValue();
        if (parser.ValueKind() != kImportValueLineFeed) parser.ExpectedCharError('\n');
        end_line();
        parser.NewLine();
        continue;
      }
      if (kind == static_cast<uint8_t>(options.delimiter)) {
        ++column;
        line_has_content = true;
        continue;
      }
      if (kind == kImportValueLineFeed) parser.InvalidValueError();
      line_has_content = true;
      store_value();
    }
    // Rows and the line breaks inside their quoted values.
    lines_done = parser.Line() - 1;
    block.erase(0, scan_end);
    if (file_size > 0) progress.Report(TruncatedPercent(static_cast<uint64_t>(bytes_read), static_cast<uint64_t>(file_size)));
  }
  // A last line without its line break.
  if (line_has_content && !header_line) {
    cursor_.AppendRecord(image.data());
    ++appended;
  }
  progress.Finish();
  cursor_.UpdateChangeState();
  return appended;
}

// ---------------------------------------------------------------------------
// Export
// ---------------------------------------------------------------------------

uint32_t TTableImportExport::Export(const TDelimitedTextOptions& options) {
  CheckOpenCursor();
  if (options.fields.empty())
    cursor_.RaiseCursorError(VORLEK_EXPORTERROR, {.message = "No fields specified for export data"});
  // Every entry resolved against the cursor's own descriptors first.
  std::vector<const TFieldDesc*> fields;
  for (const TFieldDesc* entry : options.fields) {
    if (entry == nullptr) cursor_.RaiseCursorError(VORLEK_OUTOFRANGE);
    fields.push_back(&cursor_.GetFieldDesc(entry->number));
  }

  TEngineFile file;
  file.FileName = options.file_name;
  file.CreateFile();
  struct TCloser {
    TEngineFile& file;
    ~TCloser() { file.Close(); }
  } closer{file};

  std::string buffer;
  buffer.reserve(kTextBlockSize);
  auto put = [&](const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      if (buffer.size() == kTextBlockSize) {
        file.Write(buffer.data(), static_cast<uint32_t>(buffer.size()));
        buffer.clear();
      }
      const size_t part = std::min(text.size() - done, kTextBlockSize - buffer.size());
      buffer.append(text, done, part);
      done += part;
    }
  };

  const uint32_t view_count = cursor_.GetRecordCount();
  TStepProgress progress(cursor_);
  if (options.headers) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
      line += fields[i]->name;
      line += i + 1 < fields.size() ? std::string(1, options.delimiter) : std::string("\r\n");
    }
    put(line);
  }

  std::vector<uint8_t> record(cursor_.GetRecordSize(), 0);
  std::vector<uint8_t> value(std::max<size_t>(cursor_.GetRecordSize(), kExportStringSize + 64), 0);
  uint32_t written = 0;
  cursor_.SetToBegin();
  // A shared table keeps its read lock across the walk instead of taking and
  // giving it back for every record; it goes every K records so that writers
  // can proceed, and when the export ends.
  TDataCursor::TReadRun run(cursor_, view_count);
  while (cursor_.GetNextRecord(record.data()) == kReadOK) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
      const TFieldDesc& field = *fields[i];
      std::fill(value.begin(), value.end(), 0);
      bool is_null = false;
      std::string text;
      if (field.type != kFieldTypeBlob) cursor_.GetField(field.number, record.data(), is_null, value.data());
      if (field.type == kFieldTypeBlob || is_null) {
        text.clear();
      } else {
        try {
          if (IsDateTimeType(field.type)) {
            text = DateTimeToExportText(value.data(), field.type, options.date_format, options.time_format);
          } else if (IsNumberType(field.type)) {
            text = NumberToExportText(value.data(), field.type, options.decimal_separator);
          } else if (ConvertFieldValue(field.type, field.physical_size, std::span(value), 0, kExportStringSize,
                                       kFieldTypeString)) {
            text.assign(reinterpret_cast<const char*>(value.data()),
                        strnlen(reinterpret_cast<const char*>(value.data()), kExportStringSize));
          } else {
            throw std::range_error("no conversion");
          }
        } catch (const std::exception&) {
          cursor_.RaiseCursorError(VORLEK_EXPORTERROR, {.field = field.name, .message = "Error exporting data value"});
        }
        text = QuotedIfNeeded(text, field.type == kFieldTypeString, options.delimiter);
      }
      line += text;
      line += i + 1 < fields.size() ? std::string(1, options.delimiter) : std::string("\r\n");
    }
    put(line);
    ++written;
    if (view_count > 0) progress.Report(TruncatedPercent(written, view_count));
    run.Step();
  }
  if (!buffer.empty()) file.Write(buffer.data(), static_cast<uint32_t>(buffer.size()));
  progress.Finish();
  return written;
}

}  // namespace vorlek
