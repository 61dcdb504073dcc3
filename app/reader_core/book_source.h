#pragma once
// TBookSource: what the reader asks of the book, in the reader's own terms.
// The windows and the search worker see only this; what answers it (the
// query components in the program, the engine's statement handles beside
// them in the benchmark) stays behind it. Every text is code page 1256 bytes. Failures are engine errors.
//
// One source is used by one thread at a time: the main window and the search
// worker each have their own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

struct TGroupRow {
  int32_t id = 0;
  int32_t father_id = 0;
  std::string name;
};

struct TAnswerRow {
  std::optional<int32_t> group_id;  // empty when the column is NULL
  std::string summary;
};

// What a window reads of a group's answers: the summary of the first row
// ("" when there is none) and how many rows there are.
struct TFirstAnswer {
  std::string summary;
  uint32_t record_count = 0;
};

class TBookSource {
 public:
  virtual ~TBookSource() = default;

  // The number of answers that hold the term (CountSql).
  virtual int32_t CountHits(std::string_view term) = 0;
  // The answers of one result page, from 1 (PageSql).
  virtual std::vector<TAnswerRow> ResultPage(std::string_view term, int32_t page) = 0;
  // The child groups of a group, 0 for the top level, in their order (GroupsSql).
  virtual std::vector<TGroupRow> GroupsOf(int32_t father_id) = 0;
  // The answers of a group (AnswersSql).
  virtual std::vector<TAnswerRow> AnswersOf(int32_t group_id) = 0;
  // The first answer of a group and the number of its answers (AnswersSql),
  // without reading the rest.
  virtual TFirstAnswer FirstAnswerOf(int32_t group_id) = 0;
  // The name of a group (GroupNameSql); "" when there is no such group.
  virtual std::string GroupName(int32_t group_id) = 0;

  // Asked while a statement runs (through the engine's progress report):
  // true stops it. What a stopped call returns is incomplete; the caller,
  // who asked for the stop, throws it away. A source that cannot stop its
  // statements ignores it.
  virtual void SetStopRequest(std::function<bool()> stop_requested) { (void)stop_requested; }
};

// One result page as the search worker builds it: the answers of the page,
// each with the name of its group ("" when its group is NULL or missing),
// into ResultPageHtml.
std::string BuildResultPage(TBookSource& book, std::string_view term, int32_t hits, int32_t page,
                            int32_t page_count);

}  // namespace vorlek
