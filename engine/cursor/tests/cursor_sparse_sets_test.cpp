// Filters over a table large enough that a selective condition's records
// are kept as a list: every shape of condition shows the rows a model
// selects, in natural and in index order, both ways, on either side of the
// point where a set turns into a bitmap; edits under an active filter keep
// a listed view current; and the lists and key seeks that stand in for a
// bitmap give its records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/record_image.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/tests/cursor_test_fixture.h"
#include "engine/lib/field_types.h"
#include "engine/lib/records_bitmap.h"

namespace vorlek {
namespace {

using cursor_test::MakeField;
using cursor_test::MakeIndex;
using cursor_test::TTestDatabase;

constexpr uint16_t kId = 1;
constexpr uint16_t kQty = 2;
constexpr uint16_t kTag = 3;
constexpr uint8_t kByQty = 2;

// A set of this table stays a list up to 25 records.
constexpr int32_t kRows = 6400;

struct TRow {
  int32_t id = 0;
  std::optional<int32_t> qty;  // indexed
  int32_t tag = 0;             // not indexed
};

TRow RowOf(int32_t id) { return {id, id % 97 == 0 ? std::nullopt : std::optional<int32_t>(id % 100), id % 7}; }

std::vector<uint8_t> RecordOf(TDataCursor& cursor, const TRow& row) {
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.InitRecord(record.data());
  uint8_t bytes[4];
  auto put = [&](uint16_t field, std::optional<int32_t> value) {
    if (!value) return cursor.PutField(field, record.data(), false, false, nullptr);
    WriteInt32Value(bytes, *value);
    cursor.PutField(field, record.data(), false, false, bytes);
  };
  put(kId, row.id);
  put(kQty, row.qty);
  put(kTag, row.tag);
  return record;
}

int32_t IdOf(const TDataCursor& cursor, const uint8_t* record) {
  bool is_null = false;
  uint8_t bytes[4];
  cursor.GetField(kId, record, is_null, bytes);
  return ReadInt32Value(bytes);
}

// The ids the view shows walking forward, sorted; the backward walk must
// show the same ones.
std::vector<int32_t> VisibleIds(TDataCursor& cursor) {
  std::vector<int32_t> forward;
  std::vector<int32_t> backward;
  std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
  cursor.SetToBegin();
  while (cursor.GetNextRecord(record.data()) == kReadOK) forward.push_back(IdOf(cursor, record.data()));
  cursor.SetToEnd();
  while (cursor.GetPriorRecord(record.data()) == kReadOK) backward.push_back(IdOf(cursor, record.data()));
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward) << "the walks differ";
  std::sort(forward.begin(), forward.end());
  return forward;
}

std::vector<int32_t> ModelIds(const std::vector<TRow>& rows, const std::function<bool(const TRow&)>& model) {
  std::vector<int32_t> ids;
  for (const TRow& row : rows)
    if (model(row)) ids.push_back(row.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

class CursorSparseSetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TTableDefinition definition;
    definition.fields = {MakeField(kId, "Id", kFieldTypeInteger), MakeField(kQty, "Qty", kFieldTypeInteger),
                         MakeField(kTag, "Tag", kFieldTypeInteger)};
    definition.secondary_indexes = {MakeIndex("ById", {kId}), MakeIndex("ByQty", {kQty})};
    database_.CreateTable("Items", definition);
    cursor_ = database_.Open("Items");
    for (int32_t id = 1; id <= kRows; ++id) {
      rows_.push_back(RowOf(id));
      std::vector<uint8_t> record = RecordOf(*cursor_, rows_.back());
      cursor_->AppendRecord(record.data());
    }
  }

  TFilter* Activate(const std::string& condition) {
    TDataCursor::TFilterSource source;
    source.text = condition;
    TFilter* filter = cursor_->AddFilter(source);
    cursor_->ActivateFilter(filter);
    return filter;
  }

  TTestDatabase database_;
  std::unique_ptr<TDataCursor> cursor_;
  std::vector<TRow> rows_;
};

TEST_F(CursorSparseSetsTest, EveryConditionShapeShowsTheModelsRows) {
  ASSERT_EQ(TRecordsBitmap::ListLimit(kRows), 25u);
  enum class TForm { kList, kWords, kEither };
  struct TCase {
    const char* condition;
    std::function<bool(const TRow&)> model;
    TForm form;
  };
  const std::vector<TCase> cases = {
      {"Id = -1", [](const TRow&) { return false; }, TForm::kList},
      {"Id = 77", [](const TRow& r) { return r.id == 77; }, TForm::kList},
      {"Id <= 20", [](const TRow& r) { return r.id <= 20; }, TForm::kList},
      {"Id > 6380", [](const TRow& r) { return r.id > 6380; }, TForm::kList},
      // Either side of the switch to a bitmap.
      {"Id < 26", [](const TRow& r) { return r.id < 26; }, TForm::kList},
      {"Id < 27", [](const TRow& r) { return r.id < 27; }, TForm::kWords},
      {"Id BETWEEN 3000 AND 3019", [](const TRow& r) { return r.id >= 3000 && r.id <= 3019; }, TForm::kList},
      // Out of order, repeated, NULL among the items.
      {"Id IN (6399, 5, 5, NULL, 3000, 1)",
       [](const TRow& r) { return r.id == 6399 || r.id == 5 || r.id == 3000 || r.id == 1; }, TForm::kList},
      {"Qty IN (3, NULL, 3)", [](const TRow& r) { return r.qty == 3 || !r.qty; }, TForm::kWords},
      {"Qty IN (42, 17, 42)", [](const TRow& r) { return r.qty == 42 || r.qty == 17; }, TForm::kWords},
      {"Id IN (7, 8) AND Qty IN (8, 9)", [](const TRow& r) { return r.id == 8; }, TForm::kList},
      {"Id < 25 AND Tag = 3", [](const TRow& r) { return r.id < 25 && r.tag == 3; }, TForm::kList},
      {"Tag = 3 AND Id > 6300", [](const TRow& r) { return r.tag == 3 && r.id > 6300; }, TForm::kEither},
      {"Id < 10 OR Id > 6390", [](const TRow& r) { return r.id < 10 || r.id > 6390; }, TForm::kList},
      {"Id < 30 OR Tag = 3", [](const TRow& r) { return r.id < 30 || r.tag == 3; }, TForm::kWords},
      {"NOT (Id > 40)", [](const TRow& r) { return r.id <= 40; }, TForm::kEither},
      {"NOT (Id < 6370) AND Tag <> 1", [](const TRow& r) { return r.id >= 6370 && r.tag != 1; }, TForm::kEither},
      {"Id BETWEEN 100 AND 120 AND NOT (Qty IN (10, 20))",
       [](const TRow& r) { return r.id >= 100 && r.id <= 120 && r.qty != 10 && r.qty != 20; }, TForm::kList},
      {"Qty = 5 AND Id > 3000", [](const TRow& r) { return r.qty == 5 && r.id > 3000; }, TForm::kEither},
      {"NOT (Id = 3)", [](const TRow& r) { return r.id != 3; }, TForm::kEither},
  };
  for (const uint8_t order : {kNaturalOrder, kByQty}) {
    SCOPED_TRACE("index " + std::to_string(order));
    cursor_->SetIndexNumber(order);
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.condition);
      TFilter* filter = Activate(c.condition);
      const std::vector<int32_t> expected = ModelIds(rows_, c.model);
      EXPECT_EQ(VisibleIds(*cursor_), expected);
      EXPECT_EQ(cursor_->GetRecordCount(), expected.size());
      if (c.form != TForm::kEither) {
        EXPECT_EQ(filter->Bitmap().IsDense(), c.form == TForm::kWords);
      }
      cursor_->DropFilter(filter);
    }
  }
}

// A listed view follows its own cursor's appends, changes and deletes, and
// what another cursor changed once a walk starts again; two listed filters
// combine.
TEST_F(CursorSparseSetsTest, EditsUnderAListedViewKeepItCurrent) {
  auto condition = [](const TRow& r) { return (r.id >= 10 && r.id <= 24) || r.id > 6395; };
  TFilter* filter = Activate("Id BETWEEN 10 AND 24 OR Id > 6395");
  ASSERT_FALSE(filter->Bitmap().IsDense());
  auto other = database_.Open("Items");
  std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
  // Changes the record of id, found by its place in rows_ (its slot: no
  // slot is freed before the last step).
  auto change = [&](TDataCursor& editor, int32_t id, int32_t new_id) {
    const auto at = std::find_if(rows_.begin(), rows_.end(), [&](const TRow& r) { return r.id == id; });
    editor.SetToPhysicalRecord(static_cast<uint32_t>(at - rows_.begin()) + 1);
    ASSERT_EQ(editor.GetCurrentRecord(record.data(), false), kReadOK);
    ASSERT_EQ(IdOf(editor, record.data()), id);
    if (new_id == 0) {
      editor.DeleteRecord(record.data());
      rows_.erase(at);
      return;
    }
    at->id = new_id;
    std::vector<uint8_t> changed = RecordOf(editor, *at);
    // The header (status, links, RecordID) stays the record's own.
    std::copy(record.begin(), record.begin() + kRecordHeaderSize, changed.begin());
    editor.ModifyRecord(changed.data());
  };
  auto append = [&](int32_t id) {
    rows_.push_back(RowOf(id));
    std::vector<uint8_t> appended = RecordOf(*cursor_, rows_.back());
    cursor_->AppendRecord(appended.data());
  };
  struct TStep {
    const char* what;
    std::function<void()> edit;
  };
  const std::vector<TStep> steps = {
      {"append one that passes", [&] { append(6401); }},
      {"append one that does not", [&] { append(7); }},
      {"change one out", [&] { change(*cursor_, 20, 5000); }},
      {"change one that stays", [&] { change(*cursor_, 15, 6398); }},
      {"another cursor changes one in, before the others", [&] { change(*other, 6000, 3); }},
      {"another cursor changes one in, among the others", [&] { change(*other, 5999, 23); }},
      {"delete one", [&] { change(*cursor_, 11, 0); }},
  };
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.what);
    step.edit();
    cursor_->SetIndexNumber(kNaturalOrder);
    EXPECT_EQ(VisibleIds(*cursor_), ModelIds(rows_, condition));
    cursor_->SetIndexNumber(kByQty);
    EXPECT_EQ(VisibleIds(*cursor_), ModelIds(rows_, condition));
  }
  EXPECT_FALSE(filter->Bitmap().IsDense());
  TFilter* second = Activate("Qty IN (3, 33, 50)");
  EXPECT_EQ(VisibleIds(*cursor_), ModelIds(rows_, [&](const TRow& r) {
              return condition(r) && (r.qty == 3 || r.qty == 33 || r.qty == 50);
            }));
  cursor_->DropFilter(second);
  cursor_->DropFilter(filter);
}

// The two ways a statement reads a selective condition's few records
// without a bitmap -- the list of a driver's range and the key seek of a
// join's equality -- give the records the filter's bitmap shows, over a
// table with deleted records at both ends and in the middle; a seek made
// under another active filter keeps only what that filter passes too, and a
// filter sought first (its tree then only evaluated) shows the same records
// once prepared and activated.
TEST_F(CursorSparseSetsTest, ListsAndKeySeeksGiveTheBitmapsRecords) {
  std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
  // Slot n holds id n until deletes free some: no slot is taken again.
  for (const int32_t id : {1, 2, 154, 500, 3000, 6399, 6400}) {
    cursor_->SetToPhysicalRecord(static_cast<uint32_t>(id));
    ASSERT_EQ(cursor_->GetCurrentRecord(record.data(), false), kReadOK);
    ASSERT_EQ(IdOf(*cursor_, record.data()), id);
    cursor_->DeleteRecord(record.data());
    rows_.erase(std::find_if(rows_.begin(), rows_.end(), [&](const TRow& r) { return r.id == id; }));
  }
  struct TCase {
    const char* condition;
    std::function<bool(const TRow&)> model;
    // Another filter active while the records are sought (empty: none).
    const char* active = "";
    // An equality of an indexed column: its records are found by key seeks.
    bool sought = true;
  };
  const std::vector<TCase> cases = {
      {"Id = -1", [](const TRow&) { return false; }},
      {"Id = 77", [](const TRow& r) { return r.id == 77; }},
      {"Id = 500", [](const TRow&) { return false; }},
      {"Qty = 5", [](const TRow& r) { return r.qty == 5; }},
      {"Qty = 99", [](const TRow& r) { return r.qty == 99; }},
      {"Qty = 54", [](const TRow& r) { return r.qty == 54; }},
      {"Qty = 5 AND Tag = 3", [](const TRow& r) { return r.qty == 5 && r.tag == 3; }},
      {"Qty = 5", [](const TRow& r) { return r.qty == 5 && r.tag == 3; }, "Tag = 3"},
      {"Id = 77", [](const TRow&) { return false; }, "Tag = 3"},
      {"Id <= 20", [](const TRow& r) { return r.id <= 20; }, "", false},
      {"Id > 6380", [](const TRow& r) { return r.id > 6380; }, "", false},
      {"Id BETWEEN 100 AND 160 AND Tag <> 1", [](const TRow& r) { return r.id >= 100 && r.id <= 160 && r.tag != 1; },
       "", false},
  };
  auto ids_of_slots = [&](const std::vector<uint32_t>& slots) {
    std::vector<int32_t> ids;
    for (const uint32_t n : slots) {
      cursor_->SetToPhysicalRecord(n);
      EXPECT_EQ(cursor_->GetCurrentRecord(record.data(), false), kReadOK);
      ids.push_back(IdOf(*cursor_, record.data()));
    }
    return ids;
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.condition) + " under [" + c.active + "]");
    const std::vector<int32_t> expected = ModelIds(rows_, c.model);
    TFilter* other = *c.active != '\0' ? Activate(c.active) : nullptr;
    TDataCursor::TFilterSource source;
    source.text = c.condition;
    source.no_partial_compare = true;
    TFilter* listed = cursor_->AddFilter(source);
    TFilter* sought_filter = cursor_->AddFilter(source);
    // A range's list is made only while no other filter is active.
    std::vector<uint32_t> list;
    const bool answered_by_list = other == nullptr && cursor_->ListFilterRecords(*listed, 1000, list);
    std::vector<uint32_t> sought;
    std::vector<uint8_t> images;
    const bool answered_by_seek = cursor_->FilterRecordsByKey(*sought_filter, sought, &images);
    cursor_->ActivateFilter(listed);
    std::vector<uint32_t> shown;
    cursor_->SetToBegin();
    while (cursor_->GetNextRecord(record.data()) == kReadOK) shown.push_back(cursor_->GetPhysicalRecordNumber());
    EXPECT_EQ(ids_of_slots(shown), expected);
    EXPECT_EQ(answered_by_list, other == nullptr);
    if (answered_by_list) {
      EXPECT_EQ(list, shown);
    }
    EXPECT_EQ(answered_by_seek, c.sought);
    if (answered_by_seek) {
      EXPECT_EQ(sought, shown);
      // Each image is the record a read of its slot gives.
      ASSERT_EQ(images.size(), sought.size() * cursor_->GetRecordSize());
      for (size_t i = 0; i < sought.size(); ++i)
        EXPECT_EQ(IdOf(*cursor_, images.data() + i * cursor_->GetRecordSize()), ids_of_slots({sought[i]}).front());
    }
    cursor_->DropFilter(listed);
    cursor_->PrepareFilterTree(sought_filter);
    cursor_->ActivateFilter(sought_filter);
    EXPECT_EQ(VisibleIds(*cursor_), expected);
    cursor_->DropFilter(sought_filter);
    if (other != nullptr) cursor_->DropFilter(other);
  }
}

}  // namespace
}  // namespace vorlek
