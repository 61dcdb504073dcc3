#pragma once
// TStatementBookSource: the book read through the engine's statement handles
// directly, below the dataset components (the benchmark sets it beside the
// program's component source to show what the components cost), on a
// session of its own, so that a second source (the search worker's)
// shares nothing with the first but the engine. It keeps two statements,
// as the windows keep two queries: one for the answers, one for group names
// looked up while the answers are read.
#include <memory>
#include <string>

#include "app/reader_core/book_source.h"

namespace vorlek {

class TDataCursor;
class TDataDirectory;
class TDataSession;
class TQueryStatement;

class TStatementBookSource final : public TBookSource {
 public:
  // Opens the directory database at data_path (with its trailing "/").
  explicit TStatementBookSource(const std::string& data_path);
  ~TStatementBookSource() override;
  TStatementBookSource(const TStatementBookSource&) = delete;
  TStatementBookSource& operator=(const TStatementBookSource&) = delete;

  int32_t CountHits(std::string_view term) override;
  std::vector<TAnswerRow> ResultPage(std::string_view term, int32_t page) override;
  std::vector<TGroupRow> GroupsOf(int32_t father_id) override;
  std::vector<TAnswerRow> AnswersOf(int32_t group_id) override;
  TFirstAnswer FirstAnswerOf(int32_t group_id) override;
  std::string GroupName(int32_t group_id) override;

 private:
  TDataCursor& Run(TQueryStatement& statement, const std::string& sql);
  std::vector<TAnswerRow> ReadAnswers(TQueryStatement& statement, const std::string& sql);

  TDataSession* session_;
  TDataDirectory* directory_;
  std::unique_ptr<TQueryStatement> answers_;
  std::unique_ptr<TQueryStatement> groups_;
};

}  // namespace vorlek
