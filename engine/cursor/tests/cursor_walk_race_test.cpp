// Walks of a shared cursor under default change detection while another
// process keeps editing the records they walk: a walk may show a record as
// it was or as it is, but every record it hands out satisfies its range or
// filter as handed out, and a record that matched throughout the walk is
// never left out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/tests/cursor_process_fixture.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "testing/child_process.h"
#include "testing/slow_tests.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using cursor_test::InOwnEngine;
using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TDiskDatabase;

constexpr uint16_t kId = 1;
constexpr uint16_t kQty = 2;
constexpr uint16_t kQty2 = 3;
constexpr int32_t kRows = 4000;
constexpr int32_t kLow = 300;
constexpr int32_t kHigh = 399;

TTableDefinition StockTable() {
  TTableDefinition definition;
  definition.fields = {MakeField(kId, "id", kFieldTypeInteger), MakeField(kQty, "qty", kFieldTypeInteger),
                       MakeField(kQty2, "qty2", kFieldTypeInteger)};
  definition.secondary_indexes.push_back(MakeIndex("ByQty", {kQty}));
  definition.index_page_size = 1024;
  return definition;
}

int32_t IntField(TDataCursor& cursor, const uint8_t* record, uint16_t field) {
  bool is_null = false;
  uint8_t bytes[4] = {};
  cursor.GetField(field, record, is_null, bytes);
  return is_null ? -1 : ReadInt32Value(bytes);
}

void PutInt(TDataCursor& cursor, uint8_t* record, uint16_t field, int32_t value) {
  uint8_t bytes[4];
  WriteInt32Value(bytes, value);
  cursor.PutField(field, record, false, false, bytes);
}

bool InBand(int32_t value) { return value >= kLow && value <= kHigh; }

// One kind of walk: how the cursor is set up and which field its condition
// is on.
struct TWalkKind {
  const char* what;
  bool index_order;
  bool range;             // SetRange on ByQty instead of a filter
  const char* condition;  // the filter, when not a range
  uint16_t field;         // the field the condition is on
};

const std::vector<TWalkKind>& WalkKinds() {
  static const std::vector<TWalkKind> kinds = {
      {"range on ByQty", true, true, nullptr, kQty},
      {"indexed filter in key order", true, false, "qty BETWEEN 300 AND 399", kQty},
      {"indexed filter in natural order", false, false, "qty BETWEEN 300 AND 399", kQty},
      {"unindexed filter in key order", true, false, "qty2 BETWEEN 300 AND 399", kQty2},
      {"unindexed filter in natural order", false, false, "qty2 BETWEEN 300 AND 399", kQty2},
  };
  return kinds;
}

class CursorWalkRaceTest : public ::testing::TestWithParam<bool> {
 protected:
  CursorWalkRaceTest() : database_(folder_.Path()) {
    database_.CreateTable("t", StockTable());
    auto cursor = database_.Open("t");
    std::mt19937 random(61);
    std::vector<uint8_t> record(cursor->GetRecordSize(), 0);
    for (int32_t id = 1; id <= kRows; ++id) {
      cursor->InitRecord(record.data());
      const int32_t qty = static_cast<int32_t>(random() % 1000);
      const int32_t qty2 = static_cast<int32_t>(random() % 1000);
      PutInt(*cursor, record.data(), kId, id);
      PutInt(*cursor, record.data(), kQty, qty);
      PutInt(*cursor, record.data(), kQty2, qty2);
      cursor->AppendRecord(record.data());
      first_values_.push_back({qty, qty2});
    }
  }

  // The other process: changes qty and qty2 of random records (of even ids
  // only when asked) until the time is up.
  static testing::TChildProcess::TBody Editor(const std::string& path, bool even_only,
                                              std::chrono::milliseconds duration) {
    return InOwnEngine(path, [even_only, duration](testing::TChildProcess& self, TDiskDatabase& db) {
      auto other = db.Open("t");
      other->SwitchToIndex(kNaturalOrder);
      std::vector<uint8_t> record(other->GetRecordSize(), 0);
      std::mt19937 random(even_only ? 2 : 1);
      int edits = 0;
      int refused = 0;
      std::string first_refusal;
      self.SignalParent();
      const auto end = std::chrono::steady_clock::now() + duration;
      while (std::chrono::steady_clock::now() < end) {
        uint32_t id = 1 + random() % kRows;
        if (even_only && id % 2 != 0) id = id % kRows + 1;
        try {
          other->ReadPhysicalRecord(id);
          // The lock takes the version the first read saw.
          TReadStatus status = other->GetCurrentRecord(record.data(), false);
          if (status == kReadOK) status = other->GetCurrentRecord(record.data(), true);
          if (status != kReadOK) {
            if (refused++ == 0) first_refusal = "status " + std::to_string(status);
            continue;
          }
          self.Check(IntField(*other, record.data(), kId) == static_cast<int32_t>(id),
                     "record " + std::to_string(id) + " holds another id");
          // Half the new values fall in the walks' band, so that records
          // keep moving into it and out of it.
          auto value = [&] {
            return static_cast<int32_t>(random() % 2 == 0 ? kLow + random() % 100 : random() % 1000);
          };
          PutInt(*other, record.data(), kQty, value());
          PutInt(*other, record.data(), kQty2, value());
          other->ModifyRecord(record.data());
          ++edits;
        } catch (const std::exception& error) {
          // A lock the walks held for longer than the retries wait.
          if (refused++ == 0) first_refusal = error.what();
          try {
            other->CancelRecord();
          } catch (const std::exception&) {
          }
        }
      }
      self.Check(edits > 50, "only " + std::to_string(edits) + " edits, " + std::to_string(refused) +
                                 " refused, first: " + first_refusal);
    });
  }

  testing::TTempFolder folder_{"walk_race"};
  TDiskDatabase database_;
  struct TValues {
    int32_t qty;
    int32_t qty2;
  };
  std::vector<TValues> first_values_;  // by id - 1
};

// Five shared cursors walk again and again, one kind of walk each, while the
// other process edits. In the even-only run the odd records never change,
// so every walk shows each odd record that matches its condition.
TEST_P(CursorWalkRaceTest, WalksHandOutOnlyMatchingRecordsAndMissNoneThatKeptMatching) {
  const bool even_only = GetParam();
  database_.Session().SetStrictChangeDetection(false);
  std::vector<std::unique_ptr<TDataCursor>> cursors;
  std::vector<std::set<int32_t>> odd_matches;
  for (const TWalkKind& kind : WalkKinds()) {
    auto cursor = database_.Open("t");
    if (kind.index_order) {
      cursor->SetIndexName("ByQty");
    } else {
      cursor->SwitchToIndex(kNaturalOrder);
    }
    if (kind.range) {
      std::vector<uint8_t> start(cursor->GetRecordSize(), 0);
      std::vector<uint8_t> end(cursor->GetRecordSize(), 0);
      cursor->InitRecord(start.data());
      cursor->InitRecord(end.data());
      PutInt(*cursor, start.data(), kQty, kLow);
      PutInt(*cursor, end.data(), kQty, kHigh);
      cursor->SetRange(start.data(), 1, 0, end.data(), 1, 0);
    } else {
      TDataCursor::TFilterSource source;
      source.text = kind.condition;
      cursor->ActivateFilter(cursor->AddFilter(source));
    }
    std::set<int32_t> odd;
    for (int32_t id = 1; id <= kRows; id += 2) {
      const TValues& values = first_values_[static_cast<size_t>(id - 1)];
      if (InBand(kind.field == kQty ? values.qty : values.qty2)) odd.insert(id);
    }
    odd_matches.push_back(std::move(odd));
    cursors.push_back(std::move(cursor));
  }

  const auto duration = std::chrono::milliseconds(testing::SizedForRun(3000, 60000));
  testing::TChildProcess editor(Editor(folder_.Path(), even_only, duration));
  ASSERT_TRUE(editor.WaitForChild());
  const auto end = std::chrono::steady_clock::now() + duration;
  std::vector<uint8_t> record(cursors[0]->GetRecordSize(), 0);
  std::vector<int> walks(WalkKinds().size(), 0);
  std::vector<int> outside(WalkKinds().size(), 0);
  std::vector<int> missing(WalkKinds().size(), 0);
  std::vector<std::string> first_fault(WalkKinds().size());
  while (std::chrono::steady_clock::now() < end) {
    for (size_t k = 0; k < cursors.size(); ++k) {
      const TWalkKind& kind = WalkKinds()[k];
      TDataCursor& cursor = *cursors[k];
      std::set<int32_t> odd_seen;
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == kReadOK) {
        const int32_t id = IntField(cursor, record.data(), kId);
        const int32_t value = IntField(cursor, record.data(), kind.field);
        if (!InBand(value)) {
          if (outside[k]++ == 0)
            first_fault[k] += "record " + std::to_string(id) + " with " + std::to_string(value) + " handed out; ";
        }
        if (id % 2 != 0) odd_seen.insert(id);
      }
      ++walks[k];
      if (!even_only || odd_seen == odd_matches[k]) continue;
      if (missing[k]++ == 0) {
        int named = 0;
        for (int32_t id : odd_matches[k])
          if (odd_seen.count(id) == 0 && named++ < 3)
            first_fault[k] += "odd record " + std::to_string(id) + " left out; ";
      }
    }
  }
  EXPECT_EQ(editor.Finish(), "");
  for (size_t k = 0; k < cursors.size(); ++k) {
    SCOPED_TRACE(WalkKinds()[k].what);
    EXPECT_GT(walks[k], 1);
    EXPECT_EQ(outside[k], 0) << first_fault[k];
    EXPECT_EQ(missing[k], 0) << "of " << walks[k] << " walks; " << first_fault[k];
  }
}

INSTANTIATE_TEST_SUITE_P(Edits, CursorWalkRaceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("EvenRecordsOnly") : std::string("AnyRecord");
                         });

}  // namespace
}  // namespace vorlek
