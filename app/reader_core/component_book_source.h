#pragma once
// TComponentBookSource: the book read through the dataset components, the
// way a program built on them reads it. Each source has a session of its own
// (so the search worker's source shares nothing with the window's but the
// engine), a database component on the book folder, and two queries, as the
// windows keep two: one for the answers, one for the groups and the group
// names looked up while answers are read. Every value comes from the
// dataset's fields by name.
#include <memory>
#include <string>

#include "app/reader_core/book_source.h"

namespace vorlek {

class TVORLEKDatabase;
class TVORLEKQuery;
class TVORLEKSession;

class TComponentBookSource final : public TBookSource {
 public:
  // Connects to the directory database at data_path (with its trailing "/").
  explicit TComponentBookSource(const std::string& data_path);
  ~TComponentBookSource() override;
  TComponentBookSource(const TComponentBookSource&) = delete;
  TComponentBookSource& operator=(const TComponentBookSource&) = delete;

  int32_t CountHits(std::string_view term) override;
  std::vector<TAnswerRow> ResultPage(std::string_view term, int32_t page) override;
  std::vector<TGroupRow> GroupsOf(int32_t father_id) override;
  std::vector<TAnswerRow> AnswersOf(int32_t group_id) override;
  TFirstAnswer FirstAnswerOf(int32_t group_id) override;
  std::string GroupName(int32_t group_id) override;
  void SetStopRequest(std::function<bool()> stop_requested) override;

 private:
  std::vector<TAnswerRow> ReadAnswers(const std::string& sql);
  void HookStop(TVORLEKQuery& query);

  std::function<bool()> stop_requested_;

  // Declared so that the queries go first, then the database, then the
  // session they use.
  std::unique_ptr<TVORLEKSession> session_;
  std::unique_ptr<TVORLEKDatabase> database_;
  std::unique_ptr<TVORLEKQuery> answers_;
  std::unique_ptr<TVORLEKQuery> groups_;
};

}  // namespace vorlek
