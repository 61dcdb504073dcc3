// The reader's search over a generated book of answers of about 400
// characters (code page 1256, Persian locale), through the reader's own code
// path (TComponentBookSource: the count query, and one result page built
// with its group names and highlighting, through the query components),
// beside the same path on the engine's statement handles without the
// components (TStatementBookSource), and beside SQLite running the same LIKE
// queries on the same text (in UTF-8, its own encoding) in a file of its
// own, case-sensitive like the engine's.
//
//   Count/common, Count/rare     the hit count of a term in ~1/3 and in 5
//                                answers of a 10 000-answer book
//   Page/common, Page/rare       result page 5 (common) or 1 (rare) there
//   Paging/answers/page          the common term's result pages 1, 10, 100
//                                and the last (page 0 below) on books of
//                                10 000 and 100 000 answers: the page query
//                                skips the pages before it with NOT IN over a
//                                sub-query of their ids, so a late page must
//                                not cost more than a few times the first
//   *_Reader, *_Statements, *_Sqlite   components, statement handles, SQLite
//
// bench_reader_search
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/reader_core/book_text.h"
#include "app/reader_core/book_writer.h"
#include "app/reader_core/component_book_source.h"
#include "app/reader_core/reader_sql.h"
#include "app/reader_core/result_page.h"
#include "app/reader_core/statement_book_source.h"

namespace {

using namespace vorlek;

constexpr int kAnswers = 10000;
constexpr int kLargeAnswers = 100000;
constexpr int kGroups = 200;
constexpr int kRareAnswers = 5;

// Words of the generated text (UTF-8), and the two searched terms.
const char* const kWords[] = {"\u0622\u0628", "\u0648\u0636\u0648", "\u063A\u0633\u0644", "\u0631\u0648\u0632\u0647",
                              "\u0633\u0641\u0631", "\u0645\u0633\u0627\u0641\u0631", "\u0648\u0642\u062A",
                              "\u0628\u0627\u064A\u062F", "\u0627\u0633\u062A", "\u0643\u0647", "\u062F\u0631",
                              "\u0627\u0632", "\u0628\u0627", "\u062F\u0631\u0633\u062A", "\u0628\u0627\u0637\u0644",
                              "\u0627\u062D\u062A\u064A\u0627\u0637", "\u0642\u0636\u0627", "\u0646\u064A\u062A",
                              "\u0645\u0643\u0627\u0646", "\u0644\u0628\u0627\u0633"};
const char kCommonWord[] = "\u0646\u0645\u0627\u0632";  // in every third answer
const char kRareWord[] = "\u0632\u0643\u0627\u062A\u0647\u0627";  // in five

struct TBench {
  std::filesystem::path folder;
  std::string data_path;
  std::string common;
  std::string rare;
  std::unique_ptr<TComponentBookSource> book;
  std::unique_ptr<TStatementBookSource> statements;
  sqlite3* oracle = nullptr;
};

std::string Bytes(const char* utf8) { return BookTextFromUtf8(utf8).bytes; }

std::vector<TBench*>& AllBenches() {
  static std::vector<TBench*> all;
  return all;
}

// The book of `answers` answers, made at its first use.
TBench& Bench(int answers = kAnswers) {
  static std::map<int, TBench*> benches;
  TBench*& slot = benches[answers];
  if (slot != nullptr) return *slot;
  slot = [answers] {
    auto* b = new TBench;
    AllBenches().push_back(b);
    char pattern[] = "/tmp/vorlek_bench_reader_XXXXXX";
    b->folder = mkdtemp(pattern);
    b->data_path = b->folder.string() + "/";
    b->common = Bytes(kCommonWord);
    b->rare = Bytes(kRareWord);
    std::vector<std::string> words;
    for (const char* word : kWords) words.push_back(Bytes(word));
    std::mt19937 random(20261213);
    sqlite3_open((b->folder / "oracle.db").c_str(), &b->oracle);
    sqlite3_exec(b->oracle,
                 "CREATE TABLE arabicmasaelgroups(id INTEGER PRIMARY KEY, fatherId INTEGER, name TEXT, _order INTEGER);"
                 "CREATE TABLE arabicmasael(id INTEGER PRIMARY KEY, groupId INTEGER, summary TEXT); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* add_group = nullptr;
    sqlite3_stmt* add_answer = nullptr;
    sqlite3_prepare_v2(b->oracle, "INSERT INTO arabicmasaelgroups VALUES (?, 0, ?, ?)", -1, &add_group, nullptr);
    sqlite3_prepare_v2(b->oracle, "INSERT INTO arabicmasael VALUES (?, ?, ?)", -1, &add_answer, nullptr);
    {
      TBookWriter writer(b->data_path);
      for (int id = 1; id <= kGroups; ++id) {
        const std::string name = words[id % words.size()] + " " + std::to_string(id);
        writer.AddGroup(id, 0, name, id);
        sqlite3_bind_int(add_group, 1, id);
        const std::string name_utf8 = BookTextToUtf8(name);
        sqlite3_bind_text(add_group, 2, name_utf8.data(), static_cast<int>(name_utf8.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(add_group, 3, id);
        sqlite3_step(add_group);
        sqlite3_reset(add_group);
      }
      for (int id = 1; id <= answers; ++id) {
        std::string text = "<b>" + std::to_string(id) + "</b> ";
        while (text.size() < 400) text += words[random() % words.size()] + " ";
        if (id % 3 == 0) text.insert(text.size() / 2, b->common + " ");
        if (id % (answers / kRareAnswers) == 0) text.insert(text.size() / 3, b->rare + " ");
        const int group = 1 + static_cast<int>(random() % kGroups);
        writer.AddAnswer(id, group, text);
        sqlite3_bind_int(add_answer, 1, id);
        sqlite3_bind_int(add_answer, 2, group);
        // SQLite keeps the same text in its own encoding, UTF-8.
        const std::string text_utf8 = BookTextToUtf8(text);
        sqlite3_bind_text(add_answer, 3, text_utf8.data(), static_cast<int>(text_utf8.size()), SQLITE_TRANSIENT);
        sqlite3_step(add_answer);
        sqlite3_reset(add_answer);
      }
    }
    sqlite3_finalize(add_group);
    sqlite3_finalize(add_answer);
    sqlite3_exec(b->oracle, "COMMIT; PRAGMA case_sensitive_like = ON", nullptr, nullptr, nullptr);
    b->book = std::make_unique<TComponentBookSource>(b->data_path);
    b->statements = std::make_unique<TStatementBookSource>(b->data_path);
    return b;
  }();
  return *slot;
}

const std::string& Term(const benchmark::State& state) {
  return state.range(0) == 0 ? Bench().common : Bench().rare;
}

int32_t PageOf(const benchmark::State& state) { return state.range(0) == 0 ? 5 : 1; }

// The same condition on SQLite's UTF-8 copy of the text.
std::string SqliteLike(const std::string& term) {
  return "summary LIKE '%" + SqlLiteralText(BookTextToUtf8(term)) + "%'";
}

// Steps through every row of a statement, touching each column as the
// engine's answer does; the number of rows.
int32_t SqliteRows(const std::string& sql, std::vector<std::pair<int, std::string>>* rows = nullptr,
                   TBench& bench = Bench()) {
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(bench.oracle, sql.c_str(), -1, &statement, nullptr);
  int32_t count = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    ++count;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 2));
    const int size = sqlite3_column_bytes(statement, 2);
    if (rows != nullptr) rows->emplace_back(sqlite3_column_int(statement, 1), std::string(text, size));
  }
  sqlite3_finalize(statement);
  return count;
}

void CountThrough(benchmark::State& state, TBookSource& book) {
  const std::string& term = Term(state);
  int32_t hits = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hits = book.CountHits(term));
  state.counters["hits"] = hits;
}

void Count_Reader(benchmark::State& state) { CountThrough(state, *Bench().book); }
void Count_Statements(benchmark::State& state) { CountThrough(state, *Bench().statements); }

void Count_Sqlite(benchmark::State& state) {
  const std::string sql = "SELECT * FROM arabicmasael WHERE " + SqliteLike(Term(state));
  int32_t hits = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hits = SqliteRows(sql));
  state.counters["hits"] = hits;
}

void PageThrough(benchmark::State& state, TBookSource& book, const std::string& term, int32_t page) {
  const int32_t hits = book.CountHits(term);
  const int32_t pages = PageCount(hits);
  if (page == 0) page = pages;
  for (auto _ : state) {
    std::string html = BuildResultPage(book, term, hits, page, pages);
    benchmark::DoNotOptimize(html);
  }
  state.counters["page"] = page;
}

void Page_Reader(benchmark::State& state) { PageThrough(state, *Bench().book, Term(state), PageOf(state)); }
void Page_Statements(benchmark::State& state) {
  PageThrough(state, *Bench().statements, Term(state), PageOf(state));
}

// The same page: the page query, a name query per row, the same HTML.
void PageThroughSqlite(benchmark::State& state, TBench& bench, const std::string& term, int32_t page) {
  const std::string like = SqliteLike(term);
  const int32_t hits = SqliteRows("SELECT * FROM arabicmasael WHERE " + like, nullptr, bench);
  const int32_t pages = PageCount(hits);
  if (page == 0) page = pages;
  const std::string sql = "SELECT * FROM arabicmasael WHERE " + like +
                          " AND id NOT IN (SELECT id FROM arabicmasael WHERE " + like + " LIMIT " +
                          std::to_string((page - 1) * kResultsPerPage) + ") LIMIT 10";
  sqlite3_stmt* name = nullptr;
  sqlite3_prepare_v2(bench.oracle, "SELECT * FROM arabicmasaelgroups WHERE id=?", -1, &name, nullptr);
  for (auto _ : state) {
    std::vector<std::pair<int, std::string>> rows;
    SqliteRows(sql, &rows, bench);
    std::vector<TResultRow> result;
    for (auto& [group, summary] : rows) {
      sqlite3_bind_int(name, 1, group);
      TResultRow row;
      if (sqlite3_step(name) == SQLITE_ROW)
        row.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(name, 2)), sqlite3_column_bytes(name, 2));
      sqlite3_reset(name);
      row.summary = std::move(summary);
      result.push_back(std::move(row));
    }
    std::string html = ResultPageHtml(BookTextToUtf8(term), hits, page, pages, result);
    benchmark::DoNotOptimize(html);
  }
  sqlite3_finalize(name);
  state.counters["page"] = page;
}

void Page_Sqlite(benchmark::State& state) { PageThroughSqlite(state, Bench(), Term(state), PageOf(state)); }

// Paging through the common term's hits: range(0) answers in the book,
// range(1) the page (0: the last).
void Paging_Statements(benchmark::State& state) {
  TBench& bench = Bench(static_cast<int>(state.range(0)));
  PageThrough(state, *bench.statements, bench.common, static_cast<int32_t>(state.range(1)));
}
void Paging_Reader(benchmark::State& state) {
  TBench& bench = Bench(static_cast<int>(state.range(0)));
  PageThrough(state, *bench.book, bench.common, static_cast<int32_t>(state.range(1)));
}
void Paging_Sqlite(benchmark::State& state) {
  TBench& bench = Bench(static_cast<int>(state.range(0)));
  PageThroughSqlite(state, bench, bench.common, static_cast<int32_t>(state.range(1)));
}

void PagingArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"answers", "page"});
  for (int64_t answers : {kAnswers, kLargeAnswers})
    for (int64_t page : {1, 10, 100, 0}) b->Args({answers, page});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(Count_Reader)->ArgName("rare")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Count_Statements)->ArgName("rare")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Count_Sqlite)->ArgName("rare")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Page_Reader)->ArgName("rare")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Page_Statements)->ArgName("rare")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Page_Sqlite)->ArgName("rare")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Paging_Statements)->Apply(PagingArgs);
BENCHMARK(Paging_Reader)->Apply(PagingArgs);
BENCHMARK(Paging_Sqlite)->Apply(PagingArgs);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The tables go before the engine; then the folders.
  for (TBench* bench : AllBenches()) {
    bench->book.reset();
    bench->statements.reset();
    sqlite3_close(bench->oracle);
    std::error_code ignored;
    std::filesystem::remove_all(bench->folder, ignored);
  }
  return 0;
}
