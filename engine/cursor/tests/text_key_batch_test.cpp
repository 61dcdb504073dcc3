// Full-text keys loaded in key order: inside a transaction, by a restructure,
// an optimize and a repair, the full-text index ends up holding exactly the
// keys of the live records (none lost, none left over, each pointing at its
// record), TEXTSEARCH answers as on a table edited one record at a time, and
// verify finds nothing wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/core/transactions.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/cursor/text_key_batch.h"
#include "engine/lib/locale_services.h"

namespace vorlek::cursor_test {
namespace {

constexpr uint16_t kId = 1;
constexpr uint16_t kTitle = 2;
constexpr uint16_t kNotes = 3;

// field, word, RecordID, physical record number
using TTextKeyTuple = std::tuple<uint16_t, std::string, int32_t, int32_t>;

TTableDefinition TextTable(bool with_text_index) {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kTitle, "Title", kFieldTypeString, 0, 60),
                       MakeField(kNotes, "Notes", kFieldTypeBlob, kFieldSubtypeMemo)};
  definition.secondary_indexes = {MakeIndex("ById", {kId})};
  if (with_text_index) {
    definition.text_index.key_field_count = 2;
    definition.text_index.key_field_numbers[0] = kTitle;
    definition.text_index.key_field_numbers[1] = kNotes;
  }
  definition.blob_block_size = 64;
  definition.index_page_size = 1024;
  return definition;
}

// Words with repeats inside one text, case variants of one word, stop words,
// and long words that share their first 61 bytes (one key).
const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> list = {"alpha", "Alpha", "ALPHA", "beta", "gamma", "the", "and", "of",
                                     std::string(70, 'w'), std::string(66, 'w') + "x", "delta", "x"};
    for (int i = 0; i < 40; ++i) list.push_back("word" + std::to_string(i));
    return list;
  }();
  return words;
}

std::string RandomText(std::mt19937& random, int most) {
  std::string text;
  const int count = 1 + static_cast<int>(random() % static_cast<unsigned>(most));
  for (int i = 0; i < count; ++i) text += Vocabulary()[random() % Vocabulary().size()] + (random() % 4 == 0 ? ", " : " ");
  return text;
}

struct TRow {
  int32_t id = 0;
  std::optional<std::string> title;  // nullopt: NULL
  std::string notes;
};

TRow RandomRow(std::mt19937& random, int32_t id) {
  TRow row;
  row.id = id;
  if (random() % 5 != 0) row.title = RandomText(random, 6).substr(0, 59);
  row.notes = RandomText(random, 40);
  return row;
}

void FillRecord(TDataCursor& cursor, std::vector<uint8_t>& record, const TRow& row) {
  uint8_t id[4];
  std::memcpy(id, &row.id, 4);
  cursor.PutField(kId, record.data(), false, false, id);
  if (row.title.has_value())
    cursor.PutField(kTitle, record.data(), false, false, row.title->c_str());
  else
    cursor.PutField(kTitle, record.data(), true, false, nullptr);
  cursor.OpenBlob(kNotes, record.data(), kBlobOpenReadWrite);
  cursor.TruncateBlob(kNotes, record.data(), false, 0);
  cursor.PutBlob(kNotes, record.data(), false, 0, static_cast<uint32_t>(row.notes.size()), row.notes.data());
}

void Append(TDataCursor& cursor, const TRow& row) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  FillRecord(cursor, record, row);
  cursor.AppendRecord(record.data());
}

// Stands the cursor on the record with the Id; false when there is none.
bool Find(TDataCursor& cursor, int32_t id, std::vector<uint8_t>& record) {
  cursor.SwitchToIndex(kNaturalOrder);
  cursor.SetToBegin();
  record.assign(cursor.GetRecordSize(), 0);
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    bool is_null = false;
    int32_t value = 0;
    cursor.GetField(kId, record.data(), is_null, &value);
    if (value == id) return true;
  }
  return false;
}

void Modify(TDataCursor& cursor, const TRow& row) {
  std::vector<uint8_t> record;
  ASSERT_TRUE(Find(cursor, row.id, record));
  ASSERT_EQ(cursor.GetCurrentRecord(record.data(), true), kReadOK);
  FillRecord(cursor, record, row);
  cursor.ModifyRecord(record.data());
}

void Delete(TDataCursor& cursor, int32_t id) {
  std::vector<uint8_t> record;
  ASSERT_TRUE(Find(cursor, id, record));
  cursor.DeleteRecord(nullptr);
}

// Every key of index 31, read from the tree.
std::set<TTextKeyTuple> IndexKeys(TDataCursor& cursor) {
  std::set<TTextKeyTuple> keys;
  TIndexTree tree(cursor.Table(), kTextIndexNumber,
                  [&](const uint8_t* a, const uint8_t* b, uint32_t length) { return cursor.CompareKeys(a, b, length); });
  TIndexPosition position;
  std::vector<uint8_t> lowest(kTextKeySize, 0);
  if (tree.PositionOnKey(lowest.data(), 0, true, position) == TKeyPositioning::None) return keys;
  do {
    std::vector<uint8_t> key(kTextKeySize);
    int32_t record = 0;
    EXPECT_TRUE(tree.ReadEntry(position, key.data(), &record));
    const auto field = static_cast<uint16_t>(key[kTextKeyFieldOffset] << 8 | key[kTextKeyFieldOffset + 1]);
    const char* word = reinterpret_cast<const char*>(key.data() + kTextKeyWordOffset);
    const uint8_t* id_bytes = key.data() + kTextKeyRecordIDOffset;
    const auto id = static_cast<int32_t>(
        (uint32_t{id_bytes[0]} << 24 | uint32_t{id_bytes[1]} << 16 | uint32_t{id_bytes[2]} << 8 | id_bytes[3]) ^
        0x80000000u);
    // A key met twice (a duplicate) would not grow the set: counted apart.
    EXPECT_TRUE(keys.insert({field, std::string(word, strnlen(word, kTextKeyWordSize)), id, record}).second);
  } while (tree.NextKey(position) == TIndexStep::Moved);
  return keys;
}

// What index 31 must hold for the live records.
std::set<TTextKeyTuple> ExpectedKeys(TDataCursor& cursor) {
  std::set<TTextKeyTuple> keys;
  cursor.SwitchToIndex(kNaturalOrder);
  cursor.SetToBegin();
  std::vector<uint8_t> record(cursor.GetRecordSize());
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    const int32_t id = GetRecordID(record.data());
    const auto number = static_cast<int32_t>(cursor.GetPhysicalRecordNumber());
    bool is_null = false;
    std::vector<char> title(64, 0);
    cursor.GetField(kTitle, record.data(), is_null, title.data());
    if (!is_null)
      for (const std::string& word : cursor.TextIndexWords("Title", title.data(), false))
        keys.insert({kTitle, word, id, number});
    const uint32_t size = cursor.OpenBlob(kNotes, record.data(), kBlobOpenRead);
    std::string notes(size, '\0');
    if (size > 0) cursor.GetBlob(kNotes, record.data(), false, 0, size, notes.data());
    cursor.FreeBlob(kNotes, record.data());
    for (const std::string& word : cursor.TextIndexWords("Notes", notes, false)) keys.insert({kNotes, word, id, number});
  }
  return keys;
}

// The Ids TEXTSEARCH finds.
std::set<int32_t> Search(TDataCursor& cursor, const std::string& condition) {
  TDataCursor::TFilterSource source;
  source.text = condition;
  TFilter* filter = cursor.AddFilter(source);
  cursor.ActivateFilter(filter);
  std::set<int32_t> ids;
  cursor.SwitchToIndex(kNaturalOrder);
  cursor.SetToBegin();
  std::vector<uint8_t> record(cursor.GetRecordSize());
  while (cursor.GetNextRecord(record.data()) == kReadOK) {
    bool is_null = false;
    int32_t id = 0;
    cursor.GetField(kId, record.data(), is_null, &id);
    ids.insert(id);
  }
  cursor.DropFilter(filter);
  return ids;
}

std::vector<std::string> Probes() {
  std::vector<std::string> probes;
  for (const std::string& word : Vocabulary()) {
    probes.push_back("TEXTSEARCH('" + word + "' IN Title)");
    probes.push_back("TEXTSEARCH('" + word + "' IN Notes)");
  }
  probes.push_back("TEXTSEARCH('word1*' IN Notes)");
  probes.push_back("TEXTSEARCH('alpha word3' IN Notes)");
  return probes;
}

bool VerifyClean(TTestDatabase& database, const std::string& table) {
  auto cursor = database.NewCursor(table);
  cursor->SetExclusive(true);
  return cursor->RepairTable(true, false, false, false, false);
}

// The same random appends, modifies and deletes on two tables: one edited
// record by record, the other inside a transaction, searched once halfway
// (which puts the keys collected so far into the index) and committed.
TEST(TextKeyBatchTest, TransactionGivesTheKeysAndAnswersOfEditsOneByOne) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Two databases: a transaction covers every table of its database.
    TTestDatabase database;
    TTestDatabase other_database;
    other_database.CreateTable("OneByOne", TextTable(true));
    database.CreateTable("Bulk", TextTable(true));
    auto single = other_database.Open("OneByOne");
    auto bulk = database.Open("Bulk");
    std::mt19937 random(seed);
    std::vector<int32_t> live;
    int32_t next_id = 1;
    for (; next_id <= 30; ++next_id) {
      const TRow row = RandomRow(random, next_id);
      Append(*single, row);
      Append(*bulk, row);
      live.push_back(next_id);
    }
    StartTransaction(database.Directory(), {});
    for (int step = 0; step < 300; ++step) {
      const unsigned kind = random() % 20;
      if (kind < 12 || live.empty()) {
        const TRow row = RandomRow(random, next_id++);
        Append(*single, row);
        Append(*bulk, row);
        live.push_back(row.id);
      } else if (kind < 17) {
        const TRow row = RandomRow(random, live[random() % live.size()]);
        Modify(*single, row);
        Modify(*bulk, row);
      } else {
        const size_t at = random() % live.size();
        Delete(*single, live[at]);
        Delete(*bulk, live[at]);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      }
      if (step == 150) {
        EXPECT_EQ(Search(*bulk, "TEXTSEARCH('alpha' IN Notes)"), Search(*single, "TEXTSEARCH('alpha' IN Notes)"));
      }
      // A run of appends with nothing in between.
      if (step == 200)
        for (int i = 0; i < 40; ++i) {
          const TRow row = RandomRow(random, next_id++);
          Append(*single, row);
          Append(*bulk, row);
          live.push_back(row.id);
        }
    }
    CommitTransaction(database.Directory(), true, true);
    EXPECT_EQ(IndexKeys(*bulk), ExpectedKeys(*bulk));
    EXPECT_EQ(IndexKeys(*single), ExpectedKeys(*single));
    for (const std::string& probe : Probes()) EXPECT_EQ(Search(*bulk, probe), Search(*single, probe)) << probe;
    single->CloseCursor();
    bulk->CloseCursor();
    EXPECT_TRUE(VerifyClean(database, "Bulk"));
    EXPECT_TRUE(VerifyClean(other_database, "OneByOne"));
  }
}

// Appends rolled back leave no key behind; appends of the next transaction
// all arrive.
TEST(TextKeyBatchTest, RollbackDropsTheCollectedKeys) {
  TTestDatabase database;
  database.CreateTable("Docs", TextTable(true));
  auto cursor = database.Open("Docs");
  std::mt19937 random(5);
  for (int32_t id = 1; id <= 20; ++id) Append(*cursor, RandomRow(random, id));
  const std::set<TTextKeyTuple> before = IndexKeys(*cursor);
  StartTransaction(database.Directory(), {});
  for (int32_t id = 21; id <= 80; ++id) Append(*cursor, RandomRow(random, id));
  RollbackTransaction(database.Directory());
  EXPECT_EQ(IndexKeys(*cursor), before);
  StartTransaction(database.Directory(), {});
  for (int32_t id = 21; id <= 80; ++id) Append(*cursor, RandomRow(random, id));
  CommitTransaction(database.Directory(), true, true);
  EXPECT_EQ(IndexKeys(*cursor), ExpectedKeys(*cursor));
  cursor->CloseCursor();
  EXPECT_TRUE(VerifyClean(database, "Docs"));
}

// The rebuilds of the whole index: each gives the keys of the live records
// and the answers of the table before it.
TEST(TextKeyBatchTest, RebuildsGiveTheKeysOfTheLiveRecords) {
  enum class TRebuild { AddIndex, Optimize, Repair };
  for (const TRebuild rebuild : {TRebuild::AddIndex, TRebuild::Optimize, TRebuild::Repair}) {
    SCOPED_TRACE("rebuild " + std::to_string(static_cast<int>(rebuild)));
    TTestDatabase database;
    database.CreateTable("Docs", TextTable(rebuild != TRebuild::AddIndex));
    database.CreateTable("Reference", TextTable(true));
    std::mt19937 random(9);
    {
      auto cursor = database.Open("Docs");
      auto reference = database.Open("Reference");
      for (int32_t id = 1; id <= 400; ++id) {
        const TRow row = RandomRow(random, id);
        Append(*cursor, row);
        Append(*reference, row);
      }
      for (int32_t id = 3; id <= 400; id += 7) {
        Delete(*cursor, id);
        Delete(*reference, id);
      }
    }
    auto cursor = database.NewCursor("Docs");
    cursor->SetExclusive(true);
    switch (rebuild) {
      case TRebuild::AddIndex: {
        TAlterTableDefinition alter;
        const TTableDefinition indexed = Completed(TextTable(true));
        alter.fields = indexed.fields;
        alter.secondary_indexes = indexed.secondary_indexes;
        alter.text_index = indexed.text_index;
        alter.blob_block_size = indexed.blob_block_size;
        alter.index_page_size = indexed.index_page_size;
        alter.no_backup = true;
        cursor->AlterTable(alter);
        break;
      }
      case TRebuild::Optimize:
        cursor->OptimizeTable("", true, false);
        break;
      case TRebuild::Repair:
        EXPECT_TRUE(cursor->RepairTable(false, false, false, false, true));
        break;
    }
    EXPECT_TRUE(VerifyClean(database, "Docs"));
    cursor = database.Open("Docs");
    auto reference = database.Open("Reference");
    const std::set<TTextKeyTuple> keys = IndexKeys(*cursor);
    EXPECT_EQ(keys, ExpectedKeys(*cursor));
    EXPECT_GT(keys.size(), 1000u);
    for (const std::string& probe : Probes()) EXPECT_EQ(Search(*cursor, probe), Search(*reference, probe)) << probe;
  }
}

// The words of one text: each distinct word once (under the locale), as its
// first occurrence spells it, in the order of first occurrences, with its
// count; the same as a comparison of every word with every word before it.
TEST(TextKeyBatchTest, WordsOfALongTextAreTheDistinctWordsWithTheirCounts) {
  TTestDatabase database;
  database.CreateTable("Docs", TextTable(true));
  auto cursor = database.Open("Docs");
  std::mt19937 random(17);
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    std::string word = "w" + std::to_string(random() % 700);
    if (random() % 3 == 0) word[0] = 'W';
    text += word + " ";
  }
  text += Vocabulary()[8] + " " + Vocabulary()[9] + " the and";
  std::vector<uint32_t> counts;
  const std::vector<std::string> words = cursor->TextIndexWords("Notes", text, false, &counts);
  // The reference: every word of the text, upper-cased and cut, against each
  // word listed before it.
  std::vector<std::string> expected;
  std::vector<uint32_t> expected_counts;
  const TLocaleId locale = cursor->CollationLocale();
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (word.size() > kTextKeyWordSize) word.resize(kTextKeyWordSize);
    UpperCaseLocale(locale, word);
    if (word == "THE" || word == "AND") continue;
    size_t i = 0;
    while (i < expected.size() && CompareStringsLocale(locale, expected[i], word, false) != 0) ++i;
    if (i == expected.size()) {
      expected.push_back(word);
      expected_counts.push_back(1);
    } else {
      ++expected_counts[i];
    }
  }
  EXPECT_EQ(words, expected);
  EXPECT_EQ(counts, expected_counts);
  EXPECT_GT(words.size(), 600u);
}

}  // namespace
}  // namespace vorlek::cursor_test
