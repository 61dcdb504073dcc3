// Scans delimited import text to its end. A positioned engine error is the
// expected outcome for malformed input; any other exception, a crash, a read
// past the buffer or a scan that stops advancing is a fault.
//
// The length of the complete rows, where the import cuts its blocks, must lie
// within the text and end with a CR LF.
//
// Input: one byte, the delimiter, then the text; zero bytes included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/expr/import_parser.h"
#include "engine/lib/engine_error.h"
#include "testing/engine_errors.h"

namespace vorlek {
namespace {

using testing::RunsThrough;

void Exercise(const uint8_t* data, size_t size) {
  if (size < 1) return;
  TImportParser parser;
  parser.delimiter = static_cast<char>(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The import's block cut: within the text, and after a CR LF.
  const size_t complete = TImportParser::CompleteRowsLength(text, parser.delimiter);
  if (complete > text.size() || (complete != 0 && (complete < 2 || text.substr(complete - 2, 2) != "\r\n")))
    __builtin_trap();
  RunsThrough([&] {
    parser.SetText(text);
    // Every value takes at least one character, so the scan ends within
    // size + 1 values.
    for (size_t values = 0; values <= text.size() + 1; ++values) {
      parser.NextValue();
      if (parser.IsValueKind(kImportValueEnd)) return;
      (void)parser.ValueText();
      (void)parser.CurrentColumn();
      if (parser.IsValueKind(kImportValueLineFeed)) parser.NewLine();
    }
    __builtin_trap();
  });
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlek::Exercise(data, size);
  return 0;
}
