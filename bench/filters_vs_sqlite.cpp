// Filters and full-text search on a VORLEK table (through the cursor) and the
// same work on SQLite, in one process, both on disk in a temporary directory,
// each with its default cache:
//
//   rows     N rows (default 1 000 000): id, a 40-letter name, qty 0..9 999,
//            and copies name2 / qty2 that no index covers.
//   range    qty BETWEEN 1000 AND 1099 (1 %), with the index on qty and on
//            the unindexed copy: filter activation plus reading every record
//            of the view, against a stepped SELECT.
//   prefix   name = 'ab*' (name LIKE 'ab%' with case_sensitive_like on, so
//            that SQLite's index serves it), with and without an index.
//   text     T texts (default 200 000) of 30 words drawn from a 20 000-word
//            Zipf vocabulary: building the full-text index (VORLEK index 31,
//            SQLite FTS5), then one word, two words and a prefix word
//            (TEXTSEARCH against MATCH), counting and reading the rows.
//
// Usage: bench_filters_vs_sqlite [rows] [texts] [build texts] [memo words]
// (0 leaves a part out). Each query runs three times;
// the best time counts. The ratio is VORLEK's time over SQLite's.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/lib/field_types.h"

namespace {

using namespace vorlek;

constexpr uint32_t kNameLength = 40;
// Size of the Body field; MakeTexts cuts texts to 399 characters, one below it.
constexpr uint16_t kTextSize = 400;
constexpr int kWordsPerText = 30;
// Ranks run from 0 to 19 999, and WordOf gives them two to four letters.
constexpr int kVocabulary = 20000;

// A fixed input always gives the same scattered 64-bit value, so names and quantities depend on
// the id alone, and both engines load identical rows.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Forty letters per id, reseeded every 12 letters because each letter divides the bits by 26.
// About one name in 676 starts with "ab", the prefix the queries look for.
std::string NameOf(int32_t id) {
  std::string name(kNameLength, 'a');
  uint64_t bits = SplitMix(static_cast<uint64_t>(id));
  for (uint32_t i = 0; i < kNameLength; ++i) {
    if (i % 12 == 0) bits = SplitMix(bits + i);
    name[i] = static_cast<char>('a' + bits % 26);
    bits /= 26;
  }
  return name;
}

// The id*7+3 input keeps quantities apart from the name bits. % 10000 gives 0..9 999, so BETWEEN
// 1000 AND 1099 covers 100 values, about 1 % of rows.
int32_t QtyOf(int32_t id) { return static_cast<int32_t>(SplitMix(static_cast<uint64_t>(id) * 7 + 3) % 10000); }

// Word of rank r: letters from the rank, so that the most frequent words are
// short, as in text.
std::string WordOf(int rank) {
  std::string word;
  int r = rank + 26;
  while (r > 0) {
    word += static_cast<char>('a' + r % 26);
    r /= 26;
  }
  return word;
}

class TZipf {
 public:
  // Weights rank i by 1/(i+1). cumulative_ holds the normalized running sums, so rank 0 comes up
  // with chance 1/H, about 9.5 % for 20 000 ranks.
  explicit TZipf(int n) : cumulative_(static_cast<size_t>(n)) {
    double sum = 0;
    for (int i = 0; i < n; ++i) cumulative_[static_cast<size_t>(i)] = sum += 1.0 / (i + 1);
    // After the division the last entry is exactly 1, above any u drawn from [0, 1), so
    // lower_bound never returns the end.
    for (double& c : cumulative_) c /= sum;
  }
  int operator()(std::mt19937_64& random) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(random);
    // Picks the first rank whose running sum reaches u; any u below about 0.095 gives rank 0.
    return static_cast<int>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
  }

 private:
  std::vector<double> cumulative_;
};

std::vector<std::string> MakeTexts(int count) {
  TZipf zipf(kVocabulary);
  // A fixed seed makes the texts the same on every run, and both engines load this one vector.
  std::mt19937_64 random(20261213);
  std::vector<std::string> texts(static_cast<size_t>(count));
  for (auto& text : texts) {
    // Words are joined by single spaces, with none after the last.
    for (int i = 0; i < kWordsPerText; ++i) text += WordOf(zipf(random)) + (i + 1 < kWordsPerText ? " " : "");
    // The cut can split the last word, but both engines receive the same cut text.
    if (text.size() >= kTextSize) text.resize(kTextSize - 1);
  }
  return texts;
}

double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the work three times and keeps the fastest. The work must give the same result each time,
// which holds for the read-only queries passed here.
double Best(const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) best = std::min(best, Seconds(work));
  return best;
}

std::filesystem::path NewFolder(const std::string& name) {
  // The run folder is created once, on the first call, as a function-local static; each name
  // becomes a subfolder of it.
  static const std::filesystem::path run = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorlek-filters-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary directory");
    return std::filesystem::path(pattern);
  }();
  std::filesystem::path path = run / name;
  std::filesystem::create_directories(path);
  return path;
}

// size stays 0 unless given; only the string fields pass a length.
TFieldDesc Field(uint16_t number, const char* name, TFieldType type, uint16_t size = 0) {
  TFieldDesc field;
  field.number = number;
  field.name = name;
  field.type = type;
  field.size = size;
  return field;
}

TIndexDesc Index(const char* name, uint16_t field) {
  TIndexDesc index;
  index.name = name;
  index.key_field_count = 1;
  index.key_field_numbers[0] = field;
  return index;
}

// ---------------------------------------------------------------------------
// VORLEK
// ---------------------------------------------------------------------------

class TVorlek {
 public:
  // Holds one session, one database folder and at most one open cursor on the table last created.
  // record_ is the single buffer that loads and reads share.
  explicit TVorlek(const std::filesystem::path& folder)
      : session_(Engine().CreateSession()),
        directory_(session_.OpenDatabase("Bench", folder.string() + "/", false, false)) {}
  // The cursor goes before FreeSession, since members are destroyed only after this body.
  ~TVorlek() {
    cursor_.reset();
    Engine().FreeSession(&session_);
  }

  // A separate exclusive cursor creates the table and closes when this method returns. The kept
  // cursor then reopens on the new table in shared mode.
  void Create(const std::string& table, const TTableDefinition& definition) {
    TDataCursor creator(directory_);
    creator.SetTableName(table);
    creator.SetExclusive(true);
    creator.CreateTable(definition, false);
    table_ = table;
    OpenCursor(false);
  }
  // Closes the cursor and opens it again, shared or exclusive.
  void OpenCursor(bool exclusive) {
    // The old cursor closes before the new one opens on the same table, which lets the mode
    // change.
    cursor_.reset();
    cursor_ = std::make_unique<TDataCursor>(directory_);
    cursor_->SetTableName(table_);
    cursor_->SetExclusive(exclusive);
    cursor_->OpenCursor();
    // Resized for the table now open, since a different table can have a different record size.
    record_.assign(cursor_->GetRecordSize(), 0);
  }
  TDataCursor& Cursor() { return *cursor_; }
  std::vector<uint8_t>& Record() { return record_; }
  void Begin() { StartTransaction(directory_, {}); }
  void Commit() { CommitTransaction(directory_, true, true); }

  // Activates the filter and reads every record of the view in natural
  // order; -> the records read.
  int64_t FilterAndRead(const std::string& condition, uint16_t field) {
    TDataCursor& cursor = *cursor_;
    cursor.SwitchToIndex(kNaturalOrder);
    TDataCursor::TFilterSource source;
    source.text = condition;
    // The filter is built from the condition text and takes effect only once activated.
    TFilter* filter = cursor.AddFilter(source);
    cursor.ActivateFilter(filter);
    cursor.SetToBegin();
    int64_t count = 0;
    int64_t sum = 0;
    bool is_null = false;
    uint8_t value[8];
    while (cursor.GetNextRecord(record_.data()) == kReadOK) {
      cursor.GetField(field, record_.data(), is_null, value);
      // Only the first byte of the field is summed, which gives each read's value a use.
      sum += value[0];
      ++count;
    }
    // Dropped so the next query starts on an unfiltered cursor.
    cursor.DropFilter(filter);
    // value[0] is a byte, so sum never goes negative and nothing prints; the test only gives the
    // sum a use.
    if (sum < 0) std::puts("");
    return count;
  }

 private:
  TDataSession& session_;
  TDataDirectory& directory_;
  std::string table_;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<uint8_t> record_;
};

// ---------------------------------------------------------------------------
// SQLite
// ---------------------------------------------------------------------------

class TSqlite {
 public:
  explicit TSqlite(const std::filesystem::path& folder) {
    if (sqlite3_open((folder / "bench.db").string().c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    // With case_sensitive_like on, LIKE 'ab%' can use the index on name.
    Exec("PRAGMA case_sensitive_like = ON");
  }
  ~TSqlite() { sqlite3_close(db_); }
  // Errors throw with SQLite's message, after the message is freed.
  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "?";
      sqlite3_free(message);
      throw std::runtime_error(text);
    }
  }
  sqlite3_stmt* Prepare(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    return statement;
  }
  // Steps through every row of the query; -> the rows.
  int64_t Select(const std::string& sql) {
    // Counts rows and sums the first column, so every row's value is fetched. The qty and rowid
    // columns used here are not negative, so nothing prints.
    sqlite3_stmt* statement = Prepare(sql);
    int64_t count = 0;
    int64_t sum = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      sum += sqlite3_column_int(statement, 0);
      ++count;
    }
    sqlite3_finalize(statement);
    if (sum < 0) std::puts("");
    return count;
  }

 private:
  sqlite3* db_ = nullptr;
};

void Report(const char* what, double vorlek, double sqlite, int64_t vorlek_rows, int64_t sqlite_rows) {
  // The ratio is VORLEK's time over SQLite's, printed as 0 when SQLite measured no time; 0.030 s
  // against 0.010 s gives 3.00. Differing row counts add MISMATCH.
  std::printf("%-34s VORLEK %9.4f s  SQLite %9.4f s  ratio %6.2f  rows %lld/%lld%s\n", what, vorlek, sqlite,
              sqlite > 0 ? vorlek / sqlite : 0.0, static_cast<long long>(vorlek_rows),
              static_cast<long long>(sqlite_rows), vorlek_rows == sqlite_rows ? "" : "  MISMATCH");
}

// The 1 % range on the indexed qty through a filter, read by a shared cursor
// (the default: every read is bracketed for other users) and by an
// exclusive one, against the stepped SELECT; the rows must agree.
void RunRangeByCursorMode(TVorlek& vorlek, TSqlite& sqlite) {
  // The same 100-value range as the first query of RunRows.
  const char* condition = "Qty BETWEEN 1000 AND 1099";
  const char* select = "SELECT qty FROM rows WHERE qty BETWEEN 1000 AND 1099";
  int64_t sqlite_rows = 0;
  // SQLite is timed once, and that time serves both cursor modes.
  const double s = Best([&] { sqlite_rows = sqlite.Select(select); });
  for (const bool exclusive : {false, true}) {
    // Reopening replaces the cursor, so each mode starts without filters.
    vorlek.OpenCursor(exclusive);
    int64_t vorlek_rows = 0;
    const double v = Best([&] { vorlek_rows = vorlek.FilterAndRead(condition, 3); });
    Report(exclusive ? "1% qty range, exclusive cursor" : "1% qty range, shared cursor", v, s, vorlek_rows,
           sqlite_rows);
  }
  // Reopens in shared mode, the state that Create leaves.
  vorlek.OpenCursor(false);
}

// Loads the same rows into both engines, with indexes on name and qty and unindexed copies in
// Name2 and Qty2. It then times four filters and the two cursor modes.
void RunRows(int rows) {
  TVorlek vorlek(NewFolder("vorlek-rows"));
  TSqlite sqlite(NewFolder("sqlite-rows"));
  TTableDefinition definition;
  definition.fields = {Field(1, "Id", kFieldTypeInteger), Field(2, "Name", kFieldTypeString, kNameLength),
                       Field(3, "Qty", kFieldTypeInteger), Field(4, "Name2", kFieldTypeString, kNameLength),
                       Field(5, "Qty2", kFieldTypeInteger)};
  // Only fields 2 and 3 are indexed, matching SQLite's by_name and by_qty; fields 4 and 5 stay
  // unindexed.
  definition.secondary_indexes = {Index("ByName", 2), Index("ByQty", 3)};
  vorlek.Create("Rows", definition);
  sqlite.Exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, name2 TEXT, qty2 INTEGER)");
  sqlite.Exec("CREATE INDEX by_name ON rows(name)");
  sqlite.Exec("CREATE INDEX by_qty ON rows(qty)");

  // The loads are timed once with Seconds rather than Best, because a repeat would insert the rows
  // again.
  const double vorlek_load = Seconds([&] {
    TDataCursor& cursor = vorlek.Cursor();
    std::vector<uint8_t>& record = vorlek.Record();
    vorlek.Begin();
    uint8_t bytes[4];
    for (int32_t id = 0; id < rows; ++id) {
      const std::string name = NameOf(id);
      cursor.InitRecord(record.data());
      WriteInt32Value(bytes, id);
      cursor.PutField(1, record.data(), false, false, bytes);
      cursor.PutField(2, record.data(), false, false, name.c_str());
      cursor.PutField(4, record.data(), false, false, name.c_str());
      WriteInt32Value(bytes, QtyOf(id));
      cursor.PutField(3, record.data(), false, false, bytes);
      // Qty2 and Name2 get the same values as Qty and Name, so the indexed and unindexed queries
      // must return the same rows.
      cursor.PutField(5, record.data(), false, false, bytes);
      cursor.AppendRecord(record.data());
    }
    vorlek.Commit();
  });
  const double sqlite_load = Seconds([&] {
    sqlite.Exec("BEGIN");
    sqlite3_stmt* insert = sqlite.Prepare("INSERT INTO rows VALUES (?, ?, ?, ?, ?)");
    for (int32_t id = 0; id < rows; ++id) {
      const std::string name = NameOf(id);
      sqlite3_bind_int(insert, 1, id);
      // Length -1 reads up to the terminator. SQLITE_TRANSIENT copies the text, since name is
      // destroyed at the end of each iteration.
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, QtyOf(id));
      sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 5, QtyOf(id));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite.Exec("COMMIT");
  });
  // The row counts here are the loop counts; they are not read back.
  Report("load (2 indexes)", vorlek_load, sqlite_load, rows, rows);

  struct TQuery {
    const char* what;
    std::string vorlek;
    std::string sqlite;
  };
  // The cursor's 'ab*' and SQLite's LIKE 'ab%' both ask for names starting with "ab", about one
  // row in 676. Each pair must return the same count.
  const std::vector<TQuery> queries = {
      {"1% qty range, index", "Qty BETWEEN 1000 AND 1099", "SELECT qty FROM rows WHERE qty BETWEEN 1000 AND 1099"},
      {"1% qty range, no index", "Qty2 BETWEEN 1000 AND 1099",
       "SELECT qty2 FROM rows WHERE qty2 BETWEEN 1000 AND 1099"},
      {"name prefix, index", "Name = 'ab*'", "SELECT qty FROM rows WHERE name LIKE 'ab%'"},
      {"name prefix, no index", "Name2 = 'ab*'", "SELECT qty FROM rows WHERE name2 LIKE 'ab%'"},
  };
  for (const TQuery& query : queries) {
    int64_t vorlek_rows = 0;
    int64_t sqlite_rows = 0;
    // Field 3 is read for every query, the Qty2 ones included.
    const double v = Best([&] { vorlek_rows = vorlek.FilterAndRead(query.vorlek, 3); });
    const double s = Best([&] { sqlite_rows = sqlite.Select(query.sqlite); });
    Report(query.what, v, s, vorlek_rows, sqlite_rows);
  }
  RunRangeByCursorMode(vorlek, sqlite);
}

// Loads T Zipf texts into a table with a full-text index on Body and into an FTS5 table, then
// times three searches on each.
void RunTexts(int count) {
  const std::vector<std::string> texts = MakeTexts(count);
  TVorlek vorlek(NewFolder("vorlek-texts"));
  TSqlite sqlite(NewFolder("sqlite-texts"));
  TTableDefinition definition;
  definition.fields = {Field(1, "Id", kFieldTypeInteger), Field(2, "Body", kFieldTypeString, kTextSize)};
  // The full-text index has one key field, Body (field 2).
  definition.text_index.key_field_count = 1;
  definition.text_index.key_field_numbers[0] = 2;
  vorlek.Create("Texts", definition);
  sqlite.Exec("CREATE VIRTUAL TABLE texts USING fts5(body)");
  const double vorlek_load = Seconds([&] {
    TDataCursor& cursor = vorlek.Cursor();
    std::vector<uint8_t>& record = vorlek.Record();
    vorlek.Begin();
    uint8_t bytes[4];
    for (int32_t id = 0; id < count; ++id) {
      cursor.InitRecord(record.data());
      WriteInt32Value(bytes, id);
      cursor.PutField(1, record.data(), false, false, bytes);
      cursor.PutField(2, record.data(), false, false, texts[static_cast<size_t>(id)].c_str());
      cursor.AppendRecord(record.data());
    }
    vorlek.Commit();
  });
  const double sqlite_load = Seconds([&] {
    sqlite.Exec("BEGIN");
    sqlite3_stmt* insert = sqlite.Prepare("INSERT INTO texts(rowid, body) VALUES (?, ?)");
    for (int32_t id = 0; id < count; ++id) {
      // SQLite rowids start at 1 and VORLEK ids at 0; only the counts are compared.
      sqlite3_bind_int(insert, 1, id + 1);
      // SQLITE_STATIC avoids a copy, because texts outlives the statement.
      sqlite3_bind_text(insert, 2, texts[static_cast<size_t>(id)].c_str(), -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite.Exec("COMMIT");
  });
  Report("full-text build", vorlek_load, sqlite_load, count, count);
  // A word of middling frequency, two common words, a prefix.
  const std::string one = WordOf(500);
  // Ranks 20 and 40 give "ub" and "oc", both among the frequent words.
  const std::string two_a = WordOf(20);
  const std::string two_b = WordOf(40);
  // Rank 3000 gives "kme", whose first two letters make the prefix "km".
  const std::string prefix = WordOf(3000).substr(0, 2);
  struct TQuery {
    const char* what;
    std::string words;
    std::string match;
  };
  const std::vector<TQuery> queries = {
      {"one word", one, one},
      {"two words", two_a + " " + two_b, two_a + " " + two_b},
      {"prefix word", prefix + "*", prefix + "*"},
  };
  for (const TQuery& query : queries) {
    int64_t vorlek_rows = 0;
    int64_t sqlite_rows = 0;
    // The words are letters only, so quoting them into the condition keeps it well formed. Field 1
    // (Id) is read per row.
    const double v =
        Best([&] { vorlek_rows = vorlek.FilterAndRead("TEXTSEARCH('" + query.words + "' IN Body)", 1); });
    const double s =
        Best([&] { sqlite_rows = sqlite.Select("SELECT rowid FROM texts WHERE texts MATCH '" + query.match + "'"); });
    Report(query.what, v, s, vorlek_rows, sqlite_rows);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Full-text builds: 100 000 texts of 30 words appended in one transaction
// (against inserts into an FTS5 table), the full-text index added to a
// table of 100 000 such rows (against an external-content FTS5 table and its
// rebuild), and one memo of 100 000 distinct words appended and deleted
// (against one FTS5 row inserted and deleted). Run alone with
// "bench_filters_vs_sqlite 0 0 [texts] [memo words]".
// ---------------------------------------------------------------------------

namespace {

// Runs three scenarios, each with its own folders and engine objects, which are destroyed at the
// end of its block.
void RunTextBuilds(int count, int memo_words) {
  const std::vector<std::string> texts = MakeTexts(count);
  auto text_definition = [](bool with_index) {
    TTableDefinition definition;
    definition.fields = {Field(1, "Id", kFieldTypeInteger), Field(2, "Body", kFieldTypeString, kTextSize)};
    if (with_index) {
      definition.text_index.key_field_count = 1;
      definition.text_index.key_field_numbers[0] = 2;
    }
    return definition;
  };
  auto append_texts = [&](TVorlek& vorlek) {
    TDataCursor& cursor = vorlek.Cursor();
    std::vector<uint8_t>& record = vorlek.Record();
    vorlek.Begin();
    uint8_t bytes[4];
    for (int32_t id = 0; id < count; ++id) {
      cursor.InitRecord(record.data());
      WriteInt32Value(bytes, id);
      cursor.PutField(1, record.data(), false, false, bytes);
      cursor.PutField(2, record.data(), false, false, texts[static_cast<size_t>(id)].c_str());
      cursor.AppendRecord(record.data());
    }
    vorlek.Commit();
  };
  // insert_sql takes an id and a body; rows get ids from 1 up.
  auto sqlite_rows = [&](TSqlite& sqlite, const std::string& insert_sql) {
    sqlite.Exec("BEGIN");
    sqlite3_stmt* insert = sqlite.Prepare(insert_sql);
    for (int32_t id = 0; id < count; ++id) {
      sqlite3_bind_int(insert, 1, id + 1);
      sqlite3_bind_text(insert, 2, texts[static_cast<size_t>(id)].c_str(), -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite.Exec("COMMIT");
  };
  // Counts the rows that hold the word through a full-text filter, reading field 1.
  auto vorlek_hits = [](TVorlek& vorlek, const std::string& word) {
    return vorlek.FilterAndRead("TEXTSEARCH('" + word + "' IN Body)", 1);
  };
  const std::string probe = WordOf(500);
  {
    TVorlek vorlek(NewFolder("vorlek-append-texts"));
    TSqlite sqlite(NewFolder("sqlite-append-texts"));
    vorlek.Create("Texts", text_definition(true));
    sqlite.Exec("CREATE VIRTUAL TABLE texts USING fts5(body)");
    // Each build is timed once, because a repeat would load the rows a second time.
    const double v = Seconds([&] { append_texts(vorlek); });
    const double s = Seconds([&] { sqlite_rows(sqlite, "INSERT INTO texts(rowid, body) VALUES (?, ?)"); });
    Report("full-text: append texts", v, s, vorlek_hits(vorlek, probe),
           sqlite.Select("SELECT rowid FROM texts WHERE texts MATCH '" + probe + "'"));
  }
  {
    const std::filesystem::path folder = NewFolder("vorlek-add-text-index");
    TVorlek vorlek(folder);
    TSqlite sqlite(NewFolder("sqlite-add-text-index"));
    vorlek.Create("Texts", text_definition(false));
    // Both tables are filled before timing, so only adding the index is measured.
    append_texts(vorlek);
    sqlite.Exec("CREATE TABLE texts(id INTEGER PRIMARY KEY, body TEXT)");
    sqlite_rows(sqlite, "INSERT INTO texts(id, body) VALUES (?, ?)");
    const double v = Seconds([&] {
      TDataCursor& cursor = vorlek.Cursor();
      // The cursor is closed and made exclusive before AlterTable, and it stays exclusive after
      // reopening.
      cursor.CloseCursor();
      cursor.SetExclusive(true);
      TAlterTableDefinition alter;
      const TTableDefinition indexed = text_definition(true);
      // The alter definition keeps the same fields and adds the text index from the indexed
      // definition.
      alter.fields = indexed.fields;
      alter.text_index = indexed.text_index;
      alter.no_backup = true;
      cursor.AlterTable(alter);
      cursor.OpenCursor();
    });
    const double s = Seconds([&] {
      // The external-content FTS5 table takes body from texts by id, and the 'rebuild' command
      // then indexes every existing row.
      sqlite.Exec("CREATE VIRTUAL TABLE texts_fts USING fts5(body, content='texts', content_rowid='id')");
      sqlite.Exec("INSERT INTO texts_fts(texts_fts) VALUES ('rebuild')");
    });
    Report("full-text: add index", v, s, vorlek_hits(vorlek, probe),
           sqlite.Select("SELECT rowid FROM texts_fts WHERE texts_fts MATCH '" + probe + "'"));
  }
  if (memo_words > 0) {
    TVorlek vorlek(NewFolder("vorlek-memo-words"));
    TSqlite sqlite(NewFolder("sqlite-memo-words"));
    TTableDefinition definition;
    // Body is a blob with memo subtype, so its text is written through the blob calls.
    TFieldDesc memo = Field(2, "Body", kFieldTypeBlob);
    memo.subtype = kFieldSubtypeMemo;
    definition.fields = {Field(1, "Id", kFieldTypeInteger), memo};
    definition.text_index.key_field_count = 1;
    definition.text_index.key_field_numbers[0] = 2;
    vorlek.Create("Memos", definition);
    sqlite.Exec("CREATE VIRTUAL TABLE memos USING fts5(body)");
    std::string body;
    // Each word is "w" plus a distinct WordOf rank, so every word occurs once in the body.
    for (int i = 0; i < memo_words; ++i) body += "w" + WordOf(i) + " ";
    // The middle word occurs only in this one memo.
    const std::string probe_word = "w" + WordOf(memo_words / 2);
    TDataCursor& cursor = vorlek.Cursor();
    std::vector<uint8_t>& record = vorlek.Record();
    const double v_append = Seconds([&] {
      cursor.InitRecord(record.data());
      uint8_t bytes[4];
      WriteInt32Value(bytes, 1);
      cursor.PutField(1, record.data(), false, false, bytes);
      // The blob is opened for writing before PutBlob writes the whole body at offset 0;
      // AppendRecord then stores the row.
      cursor.OpenBlob(2, record.data(), kBlobOpenReadWrite);
      cursor.PutBlob(2, record.data(), false, 0, static_cast<uint32_t>(body.size()), body.data());
      cursor.AppendRecord(record.data());
    });
    const double s_append = Seconds([&] {
      sqlite3_stmt* insert = sqlite.Prepare("INSERT INTO memos(rowid, body) VALUES (1, ?)");
      sqlite3_bind_text(insert, 1, body.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_finalize(insert);
    });
    Report("full-text: one memo, append", v_append, s_append,
           vorlek.FilterAndRead("TEXTSEARCH('" + probe_word + "' IN Body)", 1),
           sqlite.Select("SELECT rowid FROM memos WHERE memos MATCH '" + probe_word + "'"));
    const double v_delete = Seconds([&] {
      // The table holds only this memo, so the first record in natural order is the one deleted.
      cursor.SwitchToIndex(kNaturalOrder);
      cursor.SetToBegin();
      if (cursor.GetNextRecord(record.data()) == kReadOK) cursor.DeleteRecord(nullptr);
    });
    const double s_delete = Seconds([&] { sqlite.Exec("DELETE FROM memos WHERE rowid = 1"); });
    Report("full-text: one memo, delete", v_delete, s_delete,
           vorlek.FilterAndRead("TEXTSEARCH('" + probe_word + "' IN Body)", 1),
           sqlite.Select("SELECT rowid FROM memos WHERE memos MATCH '" + probe_word + "'"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each count is positional. A value of 0, a negative number, or text that atoi reads as 0 leaves
  // that part out.
  const int rows = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int texts = argc > 2 ? std::atoi(argv[2]) : 200000;
  const int build_texts = argc > 3 ? std::atoi(argv[3]) : 100000;
  // memo_words matters only when build_texts is above 0.
  const int memo_words = argc > 4 ? std::atoi(argv[4]) : 100000;
  try {
    if (rows > 0) RunRows(rows);
    if (texts > 0) RunTexts(texts);
    if (build_texts > 0) RunTextBuilds(build_texts, memo_words);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
