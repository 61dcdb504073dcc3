#include "engine/cursor/index_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/index_desc.h"
#include "engine/core/session.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/os_services.h"
#include "testing/engine_errors.h"
#include "testing/field_descs.h"
#include "testing/field_map.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::DeclaredField;
using testing::ErrorOf;
using testing::KeyedIndex;
using testing::RaisedBy;
using testing::TTempFolder;

// Small pages, so that a few thousand keys make deep trees.
constexpr int32_t kSmallPageSize = 1024;
constexpr char kTreeTableName[] = "Tree";
constexpr char kTreeIndexName[] = "ByCode";
// Leading decimal digits of a key's value; the rest of the field is zero, so
// that both kinds of key compression find something to leave out.
constexpr uint32_t kKeyDigits = 7;

// One index to grow a tree in: a Bytes field of value_size bytes is its key.
struct TTreeShape {
  const char* name;
  uint16_t value_size;
  bool unique;
  bool descending;
  uint8_t compression;
  enum TSlot : uint8_t { Secondary, Primary, Text } slot = Secondary;
};

uint8_t IndexNumberOf(const TTreeShape& shape) {
  switch (shape.slot) {
    case TTreeShape::Primary: return kPrimaryIndexSlot;
    case TTreeShape::Text: return kTextIndexSlot;
    default: return 1;
  }
}

// Key images of a shape: the null byte 1, the value's digits, zeros, and for
// a non-unique index the RecordID big-endian with its top bit flipped.
class TKeyMaker {
 public:
  explicit TKeyMaker(const TTreeShape& shape) : shape_(shape) {}

  uint32_t KeySize() const { return 1u + shape_.value_size + (shape_.unique ? 0 : kNonUniqueKeySuffixSize); }
  uint32_t FieldPart() const { return 1u + shape_.value_size; }

  std::vector<uint8_t> Make(uint32_t value, int32_t record_id) const {
    std::vector<uint8_t> key(KeySize(), 0);
    key[0] = 1;
    std::string digits = std::to_string(value);
    digits.insert(0, kKeyDigits - std::min<size_t>(digits.size(), kKeyDigits), '0');
    std::copy_n(digits.begin(), std::min<size_t>(kKeyDigits, shape_.value_size), key.begin() + 1);
    if (!shape_.unique) {
      const uint32_t suffix = static_cast<uint32_t>(record_id) ^ 0x80000000u;
      for (uint32_t i = 0; i < 4; ++i) key[KeySize() - 4 + i] = static_cast<uint8_t>(suffix >> (24 - 8 * i));
    }
    return key;
  }

  // The field part raw with its descending flag, the RecordID suffix raw
  // ascending.
  TCompareKeys Comparator() const {
    const uint32_t field_part = FieldPart();
    const bool descending = shape_.descending;
    return [field_part, descending](const uint8_t* a, const uint8_t* b, uint32_t length) {
      const uint32_t part = std::min(field_part, length);
      if (const int order = CompareBytes(a, b, part, descending)) return order;
      return length > part ? CompareBytes(a + part, b + part, length - part, false) : 0;
    };
  }

 private:
  TTreeShape shape_;
};

TIndexDesc IndexDefinition(const TTreeShape& shape, const TKeyMaker& keys) {
  TIndexDesc desc = KeyedIndex(shape.slot == TTreeShape::Primary ? "" : kTreeIndexName, {1}, shape.unique);
  desc.key_size = static_cast<uint16_t>(keys.KeySize());
  desc.descending = shape.descending ? 1 : 0;
  desc.key_compression = shape.compression;
  desc.descending_flags[0] = shape.descending ? 1 : 0;
  return desc;
}

TTableDefinition TableDefinition(const TTreeShape& shape) {
  TTableDefinition definition;
  definition.fields.push_back(DeclaredField(1, "Code", kFieldTypeBytes, shape.value_size));
  definition.index_page_size = kSmallPageSize;
  const TKeyMaker keys(shape);
  if (shape.slot == TTreeShape::Primary) definition.primary_index = IndexDefinition(shape, keys);
  if (shape.slot == TTreeShape::Secondary) definition.secondary_indexes.push_back(IndexDefinition(shape, keys));
  return definition;
}

std::string UniqueMemoryPath() {
  static int counter = 0;
  return "/vorlek-tree-" + std::to_string(GetProcessIdValue()) + "-" + std::to_string(++counter) + "/";
}

// A table with one index of the shape, in the in-memory database or, given a
// folder, on disk. Held exclusively, as the tree's callers hold it.
class TTreeTable {
 public:
  explicit TTreeTable(const TTreeShape& shape, const std::string& folder = {})
      : session_(Engine().CreateSession()) {
    const bool memory = folder.empty();
    directory_ = &session_.OpenDatabase(memory ? "Memory" : "TreeDisk", memory ? UniqueMemoryPath() : folder, false,
                                        false);
    table_ = &directory_->CreateTable(kTreeTableName, false, TableDefinition(shape));
  }
  ~TTreeTable() {
    try {
      if (table_ != nullptr) directory_->CloseTable(*table_, false, false, false, false);
      directory_->DeleteTable(kTreeTableName);
    } catch (...) {
    }
    Engine().FreeSession(&session_);
  }
  TTreeTable(const TTreeTable&) = delete;
  TTreeTable& operator=(const TTreeTable&) = delete;

  TDataTable& Table() const { return *table_; }
  // Closes the table (writing what it buffers) and opens it again with its
  // headers verified.
  void Reopen() {
    directory_->CloseTable(*table_, false, false, false, false);
    table_ = nullptr;
    table_ = &directory_->OpenTable(kTreeTableName, "", true, false, false, false, false, true);
  }

 private:
  TDataSession& session_;
  TDataDirectory* directory_ = nullptr;
  TDataTable* table_ = nullptr;
};

// ---------------------------------------------------------------------------
// The model: every key of the index with its record number
// ---------------------------------------------------------------------------

struct TModelEntry {
  std::vector<uint8_t> key;
  int32_t record = 0;
};

struct TModelOrder {
  TCompareKeys compare;
  uint32_t length = 0;
  bool operator()(const TModelEntry& a, const TModelEntry& b) const {
    return compare(a.key.data(), b.key.data(), length) < 0;
  }
};

using TModel = std::multiset<TModelEntry, TModelOrder>;

TModel MakeModel(const TKeyMaker& keys) { return TModel(TModelOrder{keys.Comparator(), keys.KeySize()}); }

TModel::const_iterator Pick(const TModel& model, std::mt19937& random) {
  return std::next(model.begin(), static_cast<std::ptrdiff_t>(random() % model.size()));
}

// Pages on the index file's free chain.
uint32_t FreeChainLength(TDataTable& table, uint8_t index) {
  const uint32_t allocated = table.GetIndexPageCount();
  uint32_t length = 0;
  for (int32_t head = table.GetFreeIndexPage(); head >= 1 && static_cast<uint32_t>(head) <= allocated;) {
    if (++length > allocated) break;
    head = table.GetIndexPage(nullptr, index, head)->NextPage();
  }
  return length;
}

// Every key of the tree in order, read by stepping from the first.
std::vector<TModelEntry> ReadAllKeys(TIndexTree& tree) {
  std::vector<TModelEntry> entries;
  TIndexPosition position;
  const std::vector<uint8_t> lowest(tree.KeyLength(), 0);
  bool found = tree.HasCounts() ? tree.PositionOnSequence(1, position)
                                : tree.PositionOnKey(lowest.data(), 0, true, position) != TKeyPositioning::None;
  while (found) {
    TModelEntry entry;
    entry.key.resize(tree.KeyLength());
    if (!tree.ReadEntry(position, entry.key.data(), &entry.record)) break;
    entries.push_back(std::move(entry));
    found = tree.NextKey(position) == TIndexStep::Moved;
  }
  return entries;
}

// The tree is sound, holds exactly the model's keys and records in order,
// and every page of the file is either in the tree or on the free chain.
::testing::AssertionResult TreeMatches(TIndexTree& tree, TDataTable& table, const TModel& model) {
  const TIndexTreeCheck check = tree.VerifyIndexTree(0);
  if (!check.sound) return ::testing::AssertionFailure() << "unsound tree: " << check.fault;
  if (check.key_count != model.size() || tree.KeyCount() != model.size())
    return ::testing::AssertionFailure() << "tree holds " << check.key_count << " keys, the model " << model.size();
  const uint32_t free_pages = FreeChainLength(table, tree.Index());
  if (check.page_count + free_pages != table.GetIndexPageCount())
    return ::testing::AssertionFailure() << check.page_count << " tree pages and " << free_pages
                                       << " free pages in a file of " << table.GetIndexPageCount();
  if (model.empty() && tree.RootPage() != 0) return ::testing::AssertionFailure() << "an empty index keeps a root";
  const std::vector<TModelEntry> entries = ReadAllKeys(tree);
  if (entries.size() != model.size())
    return ::testing::AssertionFailure() << "stepping met " << entries.size() << " keys of " << model.size();
  size_t n = 0;
  for (const TModelEntry& expected : model) {
    if (entries[n].key != expected.key || entries[n].record != expected.record)
      return ::testing::AssertionFailure() << "key " << n + 1 << " differs from the model";
    ++n;
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Random inserts and deletes against the model
// ---------------------------------------------------------------------------

void RunRandomMix(const TTreeShape& shape, uint32_t seed, uint32_t operations, const std::string& folder = {}) {
  SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
  TTreeTable fixture(shape, folder);
  const TKeyMaker keys(shape);
  TModel model = MakeModel(keys);
  std::mt19937 random(seed);
  int32_t next_record = 1;
  // Non-unique indexes see each value several times.
  const uint32_t value_range = shape.unique ? operations : operations / 4;
  uint32_t deepest = 0;
  // The descents are prepared into one object, as an append reuses its room
  // from record to record, or made anew.
  TPreparedInsert prepared;
  {
    TIndexTree tree(fixture.Table(), IndexNumberOf(shape), keys.Comparator());
    auto expect_unchanged = [&](TErrorCode expected, const std::function<void()>& call) {
      const int32_t root = tree.RootPage();
      const uint32_t pages = fixture.Table().GetIndexPageCount();
      EXPECT_EQ(ErrorOf(call), expected);
      EXPECT_EQ(tree.RootPage(), root);
      EXPECT_EQ(fixture.Table().GetIndexPageCount(), pages);
      EXPECT_EQ(tree.KeyCount(), model.size());
    };

    for (uint32_t op = 0; op < operations; ++op) {
      // The tree grows for the first three fifths, then mostly shrinks.
      const uint32_t insert_share = op < operations * 3 / 5 ? 70 : 30;
      const uint32_t roll = random() % 100;
      if (roll < insert_share) {
        const int32_t record = next_record++;
        TModelEntry entry{keys.Make(random() % value_range, record), record};
        // Now and then a key the index holds already, whole.
        if (!model.empty() && random() % 20 == 0) entry.key = Pick(model, random)->key;
        // Every other insert starts from the descent of its key check.
        const bool prepare = random() % 2 == 0;
        if (prepare && random() % 2 == 0)
          tree.PrepareInsert(entry.key.data(), prepared);
        else if (prepare)
          prepared = tree.PrepareInsert(entry.key.data());
        if (model.count(entry) != 0) {
          if (prepare) {
            EXPECT_TRUE(prepared.Duplicate());
          }
          expect_unchanged(VORLEK_KEYVIOL, [&] { tree.InsertKey(entry.key.data(), entry.record); });
        } else {
          if (prepare) {
            EXPECT_FALSE(prepared.Duplicate());
          }
          const TIndexPosition placed = tree.InsertKey(entry.key.data(), entry.record, prepare ? &prepared : nullptr);
          const auto inserted = model.insert(entry);
          // The position given back is the key's own.
          TModelEntry stored;
          stored.key.resize(tree.KeyLength());
          ASSERT_TRUE(tree.ReadEntry(placed, stored.key.data(), &stored.record));
          EXPECT_EQ(stored.key, entry.key);
          EXPECT_EQ(stored.record, entry.record);
          const auto sequence = static_cast<uint32_t>(std::distance(model.begin(), inserted)) + 1;
          EXPECT_EQ(placed.sequence, tree.HasCounts() ? sequence : 0u);
        }
        // A descent a refused insert left unused lets its pages go.
        prepared.Reset();
      } else if (roll < 96) {
        if (model.empty() || random() % 5 == 0) {
          const std::vector<uint8_t> missing = keys.Make(value_range + random() % 100, next_record++);
          expect_unchanged(VORLEK_INDEXCORRUPT, [&] { tree.DeleteKey(missing.data()); });
        } else {
          const auto victim = Pick(model, random);
          // Half the deletes name the key's record too: asked for another
          // record first, the key stays.
          if (random() % 2 == 0) {
            tree.DeleteKey(victim->key.data());
          } else {
            expect_unchanged(VORLEK_NONE, [&] {
              EXPECT_FALSE(tree.DeleteKeyOfRecord(victim->key.data(), victim->record + 1));
            });
            EXPECT_TRUE(tree.DeleteKeyOfRecord(victim->key.data(), victim->record));
          }
          model.erase(victim);
        }
      } else if (!model.empty()) {
        const auto old_entry = Pick(model, random);
        // Half the replaces keep the record (and name it); the others give
        // the new key another record.
        const bool of_record = random() % 2 == 0;
        const int32_t record = of_record ? old_entry->record : next_record++;
        const TModelEntry replacement{keys.Make(random() % value_range, record), record};
        const bool same_key = keys.Comparator()(old_entry->key.data(), replacement.key.data(), keys.KeySize()) == 0;
        auto replace = [&] {
          if (!of_record) {
            tree.ReplaceKey(old_entry->key.data(), replacement.key.data(), record);
            return;
          }
          bool found = false;
          EXPECT_TRUE(tree.ReplaceKeyOfRecord(old_entry->key.data(), replacement.key.data(), record, found));
          EXPECT_TRUE(found);
        };
        if (of_record) {
          expect_unchanged(VORLEK_NONE, [&] {
            bool found = true;
            EXPECT_FALSE(
                tree.ReplaceKeyOfRecord(old_entry->key.data(), replacement.key.data(), record + 1, found));
            EXPECT_FALSE(found);
          });
        }
        if (!same_key && model.count(replacement) != 0) {
          expect_unchanged(VORLEK_KEYVIOL, replace);
        } else {
          replace();
          model.erase(old_entry);
          model.insert(replacement);
        }
      }
      if (op % 200 == 199) {
        ASSERT_TRUE(TreeMatches(tree, fixture.Table(), model)) << "after operation " << op;
        deepest = std::max(deepest, tree.VerifyIndexTree().depth);
      }
    }
    ASSERT_TRUE(TreeMatches(tree, fixture.Table(), model));
  }
  // Small pages made the tree grow several levels.
  EXPECT_GE(deepest, 3u);

  if (!folder.empty()) {
    // What was written must read back as the same tree.
    fixture.Reopen();
    TIndexTree reread(fixture.Table(), IndexNumberOf(shape), keys.Comparator());
    ASSERT_TRUE(TreeMatches(reread, fixture.Table(), model)) << "after reopening";
  }

  // Emptied key by key, the index gives every page back.
  TIndexTree tree(fixture.Table(), IndexNumberOf(shape), keys.Comparator());
  for (uint32_t deleted = 0; !model.empty(); ++deleted) {
    const auto victim = Pick(model, random);
    tree.DeleteKey(victim->key.data());
    model.erase(victim);
    if (deleted % 150 == 149) {
      ASSERT_TRUE(TreeMatches(tree, fixture.Table(), model)) << "while emptying";
    }
  }
  EXPECT_EQ(tree.RootPage(), 0);
  EXPECT_EQ(FreeChainLength(fixture.Table(), tree.Index()), fixture.Table().GetIndexPageCount());
}

// Keys of 101..105 bytes give branch and leaf pages of 7 to 9 entries; the
// widest keys a 1024-byte page allows give pages of 2.
const TTreeShape kMixShapes[] = {
    {"UniqueAscending", 100, true, false, kKeyCompressionNone},
    {"UniqueDescending", 100, true, true, kKeyCompressionNone},
    {"DuplicatesAscending", 100, false, false, kKeyCompressionNone},
    {"DuplicatesDescending", 100, false, true, kKeyCompressionNone},
    {"UniqueAscendingLeading", 100, true, false, kKeyCompressionDuplicates},
    {"UniqueDescendingTrailing", 100, true, true, kKeyCompressionTrailing},
    {"UniqueDescendingFull", 100, true, true, kKeyCompressionFull},
    {"UniqueAscendingFull", 100, true, false, kKeyCompressionFull},
    {"DuplicatesAscendingLeading", 100, false, false, kKeyCompressionDuplicates},
    {"DuplicatesDescendingLeading", 100, false, true, kKeyCompressionDuplicates},
    {"DuplicatesAscendingTrailing", 100, false, false, kKeyCompressionTrailing},
    {"DuplicatesAscendingFull", 100, false, false, kKeyCompressionFull},
    {"DuplicatesDescendingFull", 100, false, true, kKeyCompressionFull},
    {"WidestUniqueKeys", 336, true, false, kKeyCompressionNone},
    {"WidestDuplicateKeysFull", 332, false, true, kKeyCompressionFull},
    {"PrimaryIndex", 40, true, false, kKeyCompressionNone, TTreeShape::Primary},
    // The full-text index keeps no subtree counts.
    {"TextIndexWithoutCounts", 63, false, false, kKeyCompressionFull, TTreeShape::Text},
};

class IndexTreeMix : public ::testing::TestWithParam<TTreeShape> {};

TEST_P(IndexTreeMix, RandomInsertsAndDeletesMatchAModel) {
  const auto index = static_cast<uint32_t>(&GetParam() - std::begin(kMixShapes));
  RunRandomMix(GetParam(), 0x5EED0000u + index, 6000);
}

// A load of sorted keys into an empty index gives the model's tree, with
// no more pages than key-by-key inserts take, and the tree then takes
// ordinary changes; a load into a non-empty index, its keys between the
// keys there and past them, makes the very tree key-by-key inserts make.
TEST_P(IndexTreeMix, SortedLoadBuildsTheModelsTree) {
  const TTreeShape& shape = GetParam();
  const TKeyMaker keys(shape);
  for (const uint32_t count : {1u, 2u, 9u, 4000u}) {
    SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(count) + " keys");
    TModel model = MakeModel(keys);
    std::mt19937 random(count);
    for (uint32_t i = 0; i < count; ++i) {
      const auto record = static_cast<int32_t>(i + 1);
      model.insert({keys.Make(shape.unique ? i : random() % (count / 4 + 1), record), record});
    }
    const std::vector<TModelEntry> sorted(model.begin(), model.end());
    const auto key_at = [&](size_t i) -> const uint8_t* { return sorted[i].key.data(); };
    const auto record_at = [&](size_t i) { return sorted[i].record; };
    uint32_t inserted_pages = 0;
    {
      TTreeTable one_by_one(shape);
      TIndexTree tree(one_by_one.Table(), IndexNumberOf(shape), keys.Comparator());
      for (const TModelEntry& entry : sorted) tree.InsertKey(entry.key.data(), entry.record);
      inserted_pages = tree.VerifyIndexTree().page_count;
    }
    TTreeTable fixture(shape);
    TIndexTree tree(fixture.Table(), IndexNumberOf(shape), keys.Comparator());
    tree.LoadSortedKeys(sorted.size(), key_at, record_at);
    ASSERT_TRUE(TreeMatches(tree, fixture.Table(), model));
    EXPECT_LE(tree.VerifyIndexTree().page_count, inserted_pages);
    // The twin takes the same changes, the second load's keys one by one.
    TTreeTable twin_fixture(shape);
    TIndexTree twin(twin_fixture.Table(), IndexNumberOf(shape), keys.Comparator());
    twin.LoadSortedKeys(sorted.size(), key_at, record_at);
    // Later changes find a sound tree: every fifth key goes, then comes back
    // with new keys past the others in a second sorted load.
    std::vector<TModelEntry> more;
    for (size_t i = 0; i < sorted.size(); i += 5) {
      tree.DeleteKey(sorted[i].key.data());
      twin.DeleteKey(sorted[i].key.data());
      model.erase(model.find(sorted[i]));
      more.push_back(sorted[i]);
    }
    for (uint32_t i = 0; i < 50; ++i) {
      const auto record = static_cast<int32_t>(count + i + 1);
      more.push_back({keys.Make(count + i, record), record});
    }
    for (const TModelEntry& entry : more) model.insert(entry);
    std::sort(more.begin(), more.end(), TModelOrder{keys.Comparator(), keys.KeySize()});
    const auto more_key_at = [&](size_t i) -> const uint8_t* { return more[i].key.data(); };
    const auto more_record_at = [&](size_t i) { return more[i].record; };
    // Emptied by the deletes, the index is built bottom-up again.
    const bool emptied = tree.RootPage() == 0;
    tree.LoadSortedKeys(more.size(), more_key_at, more_record_at);
    ASSERT_TRUE(TreeMatches(tree, fixture.Table(), model));
    if (emptied) {
      twin.LoadSortedKeys(more.size(), more_key_at, more_record_at);
    } else {
      for (const TModelEntry& entry : more) twin.InsertKey(entry.key.data(), entry.record);
    }
    const TIndexTreeCheck loaded = tree.VerifyIndexTree();
    const TIndexTreeCheck inserted = twin.VerifyIndexTree();
    EXPECT_EQ(loaded.page_count, inserted.page_count);
    EXPECT_EQ(loaded.depth, inserted.depth);
    // Every key on the same page at the same entry.
    for (const TModelEntry& entry : model) {
      TIndexPosition at_loaded;
      TIndexPosition at_inserted;
      tree.PositionOnKey(entry.key.data(), 0, true, at_loaded);
      twin.PositionOnKey(entry.key.data(), 0, true, at_inserted);
      ASSERT_EQ(at_loaded.page, at_inserted.page);
      ASSERT_EQ(at_loaded.entry, at_inserted.entry);
    }
  }
}

// Keys that all sort past a non-empty tree's keys (the later batches of an
// answer's rows) fill its last leaf and then new leaves to capacity: the
// model's tree, its counts right at every depth it grows to, in no more
// pages than key-by-key inserts take, and sound for ordinary changes after.
TEST_P(IndexTreeMix, SortedLoadPastTheEndFillsNewLeaves) {
  const TTreeShape& shape = GetParam();
  const TKeyMaker keys(shape);
  const bool compressed = shape.compression != kKeyCompressionNone;
  for (const uint32_t before : {1u, 150u}) {
    for (const uint32_t count : {1u, 3u, 4000u}) {
      SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(before) + " keys, then " +
                   std::to_string(count));
      // All keys in the index's order: the first `before` go in one by one,
      // the rest come past them.
      TModel all = MakeModel(keys);
      for (uint32_t i = 0; i < before + count; ++i) {
        const auto record = static_cast<int32_t>(i + 1);
        all.insert({keys.Make(i, record), record});
      }
      const std::vector<TModelEntry> sorted(all.begin(), all.end());
      TTreeTable fixture(shape);
      TIndexTree tree(fixture.Table(), IndexNumberOf(shape), keys.Comparator());
      TTreeTable twin_fixture(shape);
      TIndexTree twin(twin_fixture.Table(), IndexNumberOf(shape), keys.Comparator());
      for (uint32_t i = 0; i < before; ++i) {
        tree.InsertKey(sorted[i].key.data(), sorted[i].record);
        twin.InsertKey(sorted[i].key.data(), sorted[i].record);
      }
      tree.LoadSortedKeys(
          count, [&](size_t i) -> const uint8_t* { return sorted[before + i].key.data(); },
          [&](size_t i) { return sorted[before + i].record; });
      for (uint32_t i = before; i < before + count; ++i) twin.InsertKey(sorted[i].key.data(), sorted[i].record);
      TModel model = all;
      ASSERT_TRUE(TreeMatches(tree, fixture.Table(), model));
      const uint32_t loaded_pages = tree.VerifyIndexTree().page_count;
      const uint32_t inserted_pages = twin.VerifyIndexTree().page_count;
      EXPECT_LE(loaded_pages, inserted_pages);
      // Inserts at the end leave every leaf they split half empty (where a
      // leaf holds more than a key or two).
      if (count == 4000 && !compressed && shape.value_size <= 100) {
        EXPECT_LT(loaded_pages * 3, inserted_pages * 2) << loaded_pages << " against " << inserted_pages;
      }
      // Every third key goes, and a few come back: the tree takes changes.
      std::vector<TModelEntry> gone;
      for (size_t i = 0; i < sorted.size(); i += 3) {
        tree.DeleteKey(sorted[i].key.data());
        model.erase(model.find(sorted[i]));
        gone.push_back(sorted[i]);
      }
      for (size_t i = 0; i < gone.size(); i += 2) {
        tree.InsertKey(gone[i].key.data(), gone[i].record);
        model.insert(gone[i]);
      }
      ASSERT_TRUE(TreeMatches(tree, fixture.Table(), model));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, IndexTreeMix, ::testing::ValuesIn(kMixShapes),
                         [](const ::testing::TestParamInfo<TTreeShape>& info) { return std::string(info.param.name); });

TEST(IndexTreeOnDisk, RandomMixSurvivesClosingAndReopening) {
  TTempFolder folder("tree");
  RunRandomMix({"OnDiskDuplicatesLeading", 200, false, true, kKeyCompressionDuplicates}, 0x5EEDD15Cu, 3000,
               folder.Path());
}

// ---------------------------------------------------------------------------
// Shapes of small trees
// ---------------------------------------------------------------------------

constexpr TTreeShape kUniqueShape{"Unique", 100, true, false, kKeyCompressionNone};

TEST(IndexTree, FirstKeyMakesARootLeafAndTheLastGivesItBack) {
  TTreeTable fixture(kUniqueShape);
  TDataTable& table = fixture.Table();
  const TKeyMaker keys(kUniqueShape);
  TIndexTree tree(table, 1, keys.Comparator());
  EXPECT_EQ(tree.RootPage(), 0);
  EXPECT_EQ(tree.KeyCount(), 0u);
  TIndexPosition position;
  EXPECT_FALSE(tree.PositionOnSequence(1, position));
  EXPECT_EQ(tree.PositionOnKey(keys.Make(5, 0).data(), 0, true, position), TKeyPositioning::None);
  EXPECT_EQ(ErrorOf([&] { tree.DeleteKey(keys.Make(5, 0).data()); }), VORLEK_INDEXCORRUPT);

  tree.InsertKey(keys.Make(5, 0).data(), 17);
  const int32_t root = tree.RootPage();
  ASSERT_NE(root, 0);
  {
    TPinnedPage page = table.GetIndexPage(nullptr, 1, root);
    EXPECT_EQ(page->PageType(), kPageTypeRootLeaf);
    EXPECT_EQ(page->EntryCount(), 1);
    EXPECT_EQ(page->GetEntryValue(1), 17);
  }
  tree.DeleteKey(keys.Make(5, 0).data());
  EXPECT_EQ(tree.RootPage(), 0);
  EXPECT_EQ(table.GetFreeIndexPage(), root);

  // The freed page is the next one taken.
  const uint32_t pages = table.GetIndexPageCount();
  tree.InsertKey(keys.Make(6, 0).data(), 18);
  EXPECT_EQ(tree.RootPage(), root);
  EXPECT_EQ(table.GetIndexPageCount(), pages);
  EXPECT_TRUE(tree.VerifyIndexTree().sound);
}

TEST(IndexTree, SplitOfFiveEntriesKeepsThreeLeft) {
  // 220-byte keys: four fit a leaf of a 1024-byte page.
  const TTreeShape shape{"FourPerLeaf", 219, true, false, kKeyCompressionNone};
  TTreeTable fixture(shape);
  TDataTable& table = fixture.Table();
  const TKeyMaker keys(shape);
  TIndexTree tree(table, 1, keys.Comparator());
  for (uint32_t value = 1; value <= 5; ++value) tree.InsertKey(keys.Make(value, 0).data(), static_cast<int32_t>(value));

  TPinnedPage root = table.GetIndexPage(nullptr, 1, tree.RootPage());
  ASSERT_EQ(root->PageType(), kPageTypeRootBranch);
  ASSERT_EQ(root->EntryCount(), 2);
  EXPECT_EQ(root->GetEntryKeyCount(1), 3u);
  EXPECT_EQ(root->GetEntryKeyCount(2), 2u);
  TPinnedPage left = table.GetIndexPage(nullptr, 1, root->GetEntryValue(1));
  TPinnedPage right = table.GetIndexPage(nullptr, 1, root->GetEntryValue(2));
  EXPECT_EQ(left->PageType(), kPageTypeLeaf);
  EXPECT_EQ(right->PageType(), kPageTypeLeaf);
  EXPECT_EQ(left->EntryCount(), 3);
  EXPECT_EQ(right->EntryCount(), 2);
  EXPECT_EQ(left->NextPage(), root->GetEntryValue(2));
  EXPECT_EQ(right->PriorPage(), root->GetEntryValue(1));
  EXPECT_EQ(std::vector<uint8_t>(right->GetEntryKey(1), right->GetEntryKey(1) + keys.KeySize()), keys.Make(4, 0));
  root.Release();
  left.Release();
  right.Release();
  EXPECT_TRUE(tree.VerifyIndexTree().sound);
}

TEST(IndexTree, SmallestKeyBecomesTheFirstKeyOfEveryPageOnItsPath) {
  const TTreeShape shape{"Narrow", 336, true, false, kKeyCompressionNone};
  TTreeTable fixture(shape);
  TDataTable& table = fixture.Table();
  const TKeyMaker keys(shape);
  TIndexTree tree(table, 1, keys.Comparator());
  for (uint32_t value = 10; value < 60; ++value) tree.InsertKey(keys.Make(value, 0).data(), static_cast<int32_t>(value));
  ASSERT_GE(tree.VerifyIndexTree().depth, 4u);

  const std::vector<uint8_t> smallest = keys.Make(1, 0);
  tree.InsertKey(smallest.data(), 99);
  uint32_t levels = 0;
  for (int32_t number = tree.RootPage(); number != 0; ++levels) {
    TPinnedPage page = table.GetIndexPage(nullptr, 1, number);
    EXPECT_EQ(std::vector<uint8_t>(page->GetEntryKey(1), page->GetEntryKey(1) + keys.KeySize()), smallest)
        << "level " << levels + 1;
    number = page->IsLeaf() ? 0 : page->GetEntryValue(1);
  }
  EXPECT_EQ(levels, tree.VerifyIndexTree().depth);
  TIndexPosition position;
  ASSERT_TRUE(tree.PositionOnSequence(1, position));
  EXPECT_EQ(position.record_number, 99);
  EXPECT_EQ(position.entry, 1u);
}

TEST(IndexTree, CompressedLeavesHoldMoreThanTheirPlainCapacity) {
  const TTreeShape shape{"Full", 100, true, false, kKeyCompressionFull};
  TTreeTable fixture(shape);
  TDataTable& table = fixture.Table();
  const TKeyMaker keys(shape);
  TIndexTree tree(table, 1, keys.Comparator());
  for (uint32_t value = 0; value < 400; ++value) tree.InsertKey(keys.Make(value, 0).data(), static_cast<int32_t>(value + 1));
  ASSERT_TRUE(tree.VerifyIndexTree().sound);
  TIndexPosition position;
  ASSERT_TRUE(tree.PositionOnSequence(1, position));
  TPinnedPage leaf = table.GetIndexPage(nullptr, 1, position.page);
  const uint32_t plain_capacity = (kSmallPageSize - kPageHeaderSize) / (keys.KeySize() + 4);
  EXPECT_GT(leaf->EntryCount(), plain_capacity);
  EXPECT_LE(leaf->UsedBytes(), leaf->PagePayload());
}

// ---------------------------------------------------------------------------
// Refusals leave the tree as it was
// ---------------------------------------------------------------------------

TEST(IndexTree, DuplicateKeyRaisesKeyViolationNamingTheIndex) {
  struct TCase {
    TTreeShape shape;
    const char* index_name;
  };
  const TCase cases[] = {
      {{"Secondary", 100, true, false, kKeyCompressionNone}, kTreeIndexName},
      {{"Primary", 100, true, false, kKeyCompressionFull, TTreeShape::Primary}, "Primary"},
      // A non-unique index refuses the same key with the same RecordID.
      {{"Duplicates", 100, false, true, kKeyCompressionNone}, kTreeIndexName},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.shape.name);
    TTreeTable fixture(c.shape);
    const TKeyMaker keys(c.shape);
    TIndexTree tree(fixture.Table(), IndexNumberOf(c.shape), keys.Comparator());
    TModel model = MakeModel(keys);
    for (uint32_t value = 0; value < 200; ++value) {
      TModelEntry entry{keys.Make(value, static_cast<int32_t>(value + 1)), static_cast<int32_t>(value + 1)};
      tree.InsertKey(entry.key.data(), entry.record);
      model.insert(entry);
    }
    const uint32_t pages = fixture.Table().GetIndexPageCount();
    const int32_t root = tree.RootPage();
    for (uint32_t value : {0u, 117u, 199u}) {
      const TEngineErrorContext context = RaisedBy([&] {
        tree.InsertKey(keys.Make(value, static_cast<int32_t>(value + 1)).data(), 999);
      });
      EXPECT_EQ(context.code, VORLEK_KEYVIOL);
      EXPECT_EQ(context.index, c.index_name);
      EXPECT_EQ(context.table, kTreeTableName);
    }
    EXPECT_EQ(tree.RootPage(), root);
    EXPECT_EQ(fixture.Table().GetIndexPageCount(), pages);
    EXPECT_TRUE(TreeMatches(tree, fixture.Table(), model));
    EXPECT_EQ(ErrorOf([&] { tree.RaiseKeyViolation(); }), VORLEK_KEYVIOL);
  }
}

TEST(IndexTree, SortedLoadRefusesKeysOutOfOrderBeforeAnyChange) {
  const TKeyMaker keys(kUniqueShape);
  struct TCase {
    const char* name;
    std::vector<uint32_t> values;
    TErrorCode expected;
  };
  const TCase cases[] = {
      {"equal pair", {1, 2, 2, 3}, VORLEK_KEYVIOL},
      {"descending pair", {1, 3, 2, 4}, VORLEK_INDEXCORRUPT},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTreeTable fixture(kUniqueShape);
    TIndexTree tree(fixture.Table(), IndexNumberOf(kUniqueShape), keys.Comparator());
    std::vector<std::vector<uint8_t>> images;
    for (const uint32_t value : c.values) images.push_back(keys.Make(value, 1));
    const uint32_t pages = fixture.Table().GetIndexPageCount();
    EXPECT_EQ(ErrorOf([&] {
                tree.LoadSortedKeys(
                    images.size(), [&](size_t i) -> const uint8_t* { return images[i].data(); },
                    [](size_t i) { return static_cast<int32_t>(i + 1); });
              }),
              c.expected);
    EXPECT_EQ(tree.RootPage(), 0);
    EXPECT_EQ(fixture.Table().GetIndexPageCount(), pages);
  }
}

TEST(IndexTree, MissingKeysRaiseIndexCorruptAndChangeNothing) {
  const TTreeShape shape{"Duplicates", 100, false, false, kKeyCompressionDuplicates};
  TTreeTable fixture(shape);
  const TKeyMaker keys(shape);
  TIndexTree tree(fixture.Table(), 1, keys.Comparator());
  TModel model = MakeModel(keys);
  for (uint32_t n = 0; n < 300; ++n) {
    TModelEntry entry{keys.Make(n % 50, static_cast<int32_t>(n + 1)), static_cast<int32_t>(n + 1)};
    tree.InsertKey(entry.key.data(), entry.record);
    model.insert(entry);
  }
  // The right value under another RecordID, a value beyond every key, one
  // before every key.
  const std::vector<std::vector<uint8_t>> missing = {keys.Make(7, 5000), keys.Make(90, 1), keys.Make(0, 0)};
  for (const std::vector<uint8_t>& key : missing) {
    EXPECT_EQ(ErrorOf([&] { tree.DeleteKey(key.data()); }), VORLEK_INDEXCORRUPT);
    EXPECT_EQ(ErrorOf([&] { tree.ReplaceKey(key.data(), keys.Make(1, 7777).data(), 7777); }), VORLEK_INDEXCORRUPT);
    EXPECT_FALSE(tree.KeyExists(key.data()));
  }
  // A replacement that would clash with another key.
  const std::vector<uint8_t> first = model.begin()->key;
  const std::vector<uint8_t> last = std::prev(model.end())->key;
  EXPECT_EQ(ErrorOf([&] { tree.ReplaceKey(first.data(), last.data(), 1); }), VORLEK_KEYVIOL);
  EXPECT_TRUE(TreeMatches(tree, fixture.Table(), model));
}

// ---------------------------------------------------------------------------
// Positions, steps and counting searches
// ---------------------------------------------------------------------------

struct TFilledTree {
  explicit TFilledTree(const TTreeShape& tree_shape, uint32_t count, uint32_t step = 1)
      : shape(tree_shape), fixture(tree_shape), keys(tree_shape), model(MakeModel(keys)),
        tree(fixture.Table(), IndexNumberOf(tree_shape), keys.Comparator()) {
    std::mt19937 random(0x5EED1234u);
    std::vector<uint32_t> values(count);
    for (uint32_t i = 0; i < count; ++i) values[i] = i * step;
    std::shuffle(values.begin(), values.end(), random);
    int32_t record = 1;
    for (uint32_t value : values) {
      // Non-unique: every value twice.
      for (int copy = 0; copy < (tree_shape.unique ? 1 : 2); ++copy, ++record) {
        TModelEntry entry{keys.Make(value, record), record};
        tree.InsertKey(entry.key.data(), entry.record);
        model.insert(entry);
      }
    }
  }
  std::vector<TModelEntry> Ordered() const { return {model.begin(), model.end()}; }

  TTreeShape shape;
  TTreeTable fixture;
  TKeyMaker keys;
  TModel model;
  TIndexTree tree;
};

TEST(IndexTree, SequenceNumbersAndStepsFollowKeyOrder) {
  for (const TTreeShape& shape : {TTreeShape{"Descending", 100, false, true, kKeyCompressionFull},
                                  TTreeShape{"Narrow", 336, true, false, kKeyCompressionNone}}) {
    SCOPED_TRACE(shape.name);
    TFilledTree filled(shape, 300);
    TIndexTree& tree = filled.tree;
    const std::vector<TModelEntry> ordered = filled.Ordered();
    const auto total = static_cast<uint32_t>(ordered.size());
    ASSERT_EQ(tree.KeyCount(), total);

    std::vector<uint8_t> key(tree.KeyLength());
    for (uint32_t n = 1; n <= total; ++n) {
      TIndexPosition position;
      ASSERT_TRUE(tree.PositionOnSequence(n, position)) << n;
      EXPECT_EQ(position.sequence, n);
      ASSERT_TRUE(tree.ReadEntry(position, key.data(), nullptr));
      EXPECT_EQ(key, ordered[n - 1].key) << n;
      EXPECT_EQ(position.record_number, ordered[n - 1].record) << n;
    }
    TIndexPosition position;
    EXPECT_FALSE(tree.PositionOnSequence(0, position));
    EXPECT_FALSE(tree.PositionOnSequence(total + 1, position));

    // Forward over every key, then back again.
    ASSERT_TRUE(tree.PositionOnSequence(1, position));
    for (uint32_t n = 2; n <= total; ++n) {
      ASSERT_EQ(tree.NextKey(position), TIndexStep::Moved) << n;
      EXPECT_EQ(position.sequence, n);
      EXPECT_EQ(position.record_number, ordered[n - 1].record) << n;
    }
    const TIndexPosition last = position;
    EXPECT_EQ(tree.NextKey(position), TIndexStep::End);
    EXPECT_EQ(position, last);
    for (uint32_t n = total - 1; n >= 1; --n) {
      ASSERT_EQ(tree.PriorKey(position), TIndexStep::Moved) << n;
      EXPECT_EQ(position.sequence, n);
      EXPECT_EQ(position.record_number, ordered[n - 1].record) << n;
    }
    EXPECT_EQ(tree.PriorKey(position), TIndexStep::End);

    // Bounded steps stop at the bounds.
    ASSERT_TRUE(tree.PositionOnSequence(10, position));
    EXPECT_EQ(tree.NextKey(position, 11), TIndexStep::Moved);
    EXPECT_EQ(tree.NextKey(position, 11), TIndexStep::End);
    EXPECT_EQ(tree.PriorKey(position, 10), TIndexStep::Moved);
    EXPECT_EQ(tree.PriorKey(position, 10), TIndexStep::End);
    EXPECT_EQ(position.sequence, 10u);

    // A position whose page no longer holds its entry is a changed table.
    TIndexPosition stale = position;
    stale.entry = 5000;
    EXPECT_EQ(tree.NextKey(stale), TIndexStep::Changed);
    EXPECT_EQ(tree.PriorKey(stale), TIndexStep::Changed);
    EXPECT_FALSE(tree.ReadEntry(stale, key.data(), nullptr));
  }
}

// The position an insert reports carries the key's sequence number, which
// the editing cursor stands on afterwards: checked against the model's rank
// for keys that come ascending (each the last of every page on its path),
// descending (each the first) and shuffled, in trees with branch pages below
// the root.
TEST(IndexTree, InsertReportsTheSequenceNumberOfItsKey) {
  // SwappedPairs: ascending but for each pair, whose second key goes just
  // before the last key of the tree (1, 0, 3, 2, ...).
  enum class TOrder { Ascending, Descending, Shuffled, SwappedPairs };
  const struct {
    const char* name;
    TTreeShape shape;
    TOrder order;
  } kCases[] = {
      {"AscendingPlain", {"Plain", 100, true, false, kKeyCompressionNone}, TOrder::Ascending},
      {"DescendingPlain", {"Plain", 100, true, false, kKeyCompressionNone}, TOrder::Descending},
      {"ShuffledPlain", {"Plain", 100, true, false, kKeyCompressionNone}, TOrder::Shuffled},
      {"AscendingDuplicatesFull", {"Full", 100, false, false, kKeyCompressionFull}, TOrder::Ascending},
      {"ShuffledDescendingIndex", {"Descending", 100, true, true, kKeyCompressionNone}, TOrder::Shuffled},
      {"SwappedPairsPlain", {"Plain", 100, true, false, kKeyCompressionNone}, TOrder::SwappedPairs},
      {"SwappedPairsDuplicatesLeading", {"Leading", 100, false, false, kKeyCompressionDuplicates},
       TOrder::SwappedPairs},
      // Ascending values are descending keys: each goes first in the tree.
      {"AscendingDescendingIndex", {"Descending", 100, true, true, kKeyCompressionNone}, TOrder::Ascending},
  };
  constexpr uint32_t kKeys = 600;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TTreeTable fixture(c.shape);
    const TKeyMaker keys(c.shape);
    TIndexTree tree(fixture.Table(), IndexNumberOf(c.shape), keys.Comparator());
    std::vector<uint32_t> values(kKeys);
    for (uint32_t i = 0; i < kKeys; ++i) values[i] = c.order == TOrder::Descending ? kKeys - i : i;
    if (c.order == TOrder::SwappedPairs)
      for (uint32_t i = 0; i + 1 < kKeys; i += 2) std::swap(values[i], values[i + 1]);
    if (c.order == TOrder::Shuffled) std::shuffle(values.begin(), values.end(), std::mt19937(0x5EED5E0u));
    TModel model = MakeModel(keys);
    std::vector<uint8_t> read(keys.KeySize());
    int32_t record = 0;
    for (const uint32_t value : values) {
      const TModelEntry entry{keys.Make(value, ++record), record};
      const TIndexPosition placed = tree.InsertKey(entry.key.data(), entry.record);
      model.insert(entry);
      const auto rank = static_cast<uint32_t>(std::distance(model.begin(), model.find(entry)) + 1);
      ASSERT_EQ(placed.sequence, rank) << "key " << record;
      ASSERT_TRUE(tree.ReadEntry(placed, read.data(), nullptr)) << "key " << record;
      ASSERT_EQ(read, entry.key) << "key " << record;
    }
    EXPECT_GE(tree.VerifyIndexTree().depth, 3u);
    EXPECT_TRUE(TreeMatches(tree, fixture.Table(), model));
  }
}

// An insert that is not asked for the key's sequence number (an edit's keys
// in the indexes the cursor does not stand in) places the key exactly as a
// counted one does and reports where it went, with sequence 0; the counts of
// the branch pages stay right for the counted inserts that follow.
TEST(IndexTree, AnInsertWithoutItsSequenceNumberPlacesTheKeyAlike) {
  const struct {
    const char* name;
    bool shuffled;
  } kCases[] = {{"Ascending", false}, {"Shuffled", true}};
  const TTreeShape shape{"Plain", 100, true, false, kKeyCompressionNone};
  constexpr uint32_t kKeys = 600;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TTreeTable fixture(shape);
    const TKeyMaker keys(shape);
    TIndexTree tree(fixture.Table(), IndexNumberOf(shape), keys.Comparator());
    std::vector<uint32_t> values(kKeys);
    for (uint32_t i = 0; i < kKeys; ++i) values[i] = i;
    if (c.shuffled) std::shuffle(values.begin(), values.end(), std::mt19937(0x5EED5E1u));
    TModel model = MakeModel(keys);
    std::vector<uint8_t> read(keys.KeySize());
    int32_t record = 0;
    for (const uint32_t value : values) {
      const TModelEntry entry{keys.Make(value, ++record), record};
      // Two of three inserts skip the count.
      const TKeySequence sequence = record % 3 == 0 ? TKeySequence::Counted : TKeySequence::Skipped;
      const TIndexPosition placed = tree.InsertKey(entry.key.data(), entry.record, nullptr, sequence);
      model.insert(entry);
      const auto rank = static_cast<uint32_t>(std::distance(model.begin(), model.find(entry)) + 1);
      ASSERT_EQ(placed.sequence, sequence == TKeySequence::Counted ? rank : 0u) << "key " << record;
      ASSERT_EQ(placed.record_number, entry.record) << "key " << record;
      ASSERT_TRUE(tree.ReadEntry(placed, read.data(), nullptr)) << "key " << record;
      ASSERT_EQ(read, entry.key) << "key " << record;
    }
    EXPECT_GE(tree.VerifyIndexTree().depth, 3u);
    EXPECT_TRUE(TreeMatches(tree, fixture.Table(), model));
  }
}

// Brute force over the model: keys less than, and not greater than, key over
// length bytes.
uint32_t ModelCount(const std::vector<TModelEntry>& ordered, const TCompareKeys& compare, const std::vector<uint8_t>& key,
                    uint32_t length, bool include_equal) {
  uint32_t count = 0;
  for (const TModelEntry& entry : ordered) {
    const int order = compare(entry.key.data(), key.data(), length);
    if (order < 0 || (include_equal && order == 0)) ++count;
  }
  return count;
}

TEST(IndexTree, KeySearchesMatchTheModelOverWholeAndPartialKeys) {
  for (const TTreeShape& shape : {TTreeShape{"Ascending", 100, true, false, kKeyCompressionNone},
                                  TTreeShape{"DescendingDuplicates", 100, false, true, kKeyCompressionFull}}) {
    SCOPED_TRACE(shape.name);
    // Values 0, 10, 20, ...: probes between them find nothing equal.
    TFilledTree filled(shape, 250, 10);
    TIndexTree& tree = filled.tree;
    const std::vector<TModelEntry> ordered = filled.Ordered();
    const TCompareKeys compare = filled.keys.Comparator();
    const auto total = static_cast<uint32_t>(ordered.size());
    const uint32_t key_size = filled.keys.KeySize();
    std::mt19937 random(0x5EED5678u);

    for (int probe = 0; probe < 400; ++probe) {
      const uint32_t value = random() % 2600;
      const std::vector<uint8_t> key = filled.keys.Make(value, static_cast<int32_t>(random() % 600));
      // The whole key, the field part, or a prefix of the digits.
      const uint32_t lengths[] = {key_size, filled.keys.FieldPart(), 1 + 1 + static_cast<uint32_t>(random() % kKeyDigits)};
      for (const uint32_t length : lengths) {
        const uint32_t less = ModelCount(ordered, compare, key, length, false);
        const uint32_t not_greater = ModelCount(ordered, compare, key, length, true);
        ASSERT_EQ(tree.CountKeysLess(key.data(), length), less) << value << "/" << length;
        ASSERT_EQ(tree.CountKeysNotGreater(key.data(), length), not_greater) << value << "/" << length;
        ASSERT_EQ(tree.KeyExists(key.data(), length), not_greater > less) << value << "/" << length;

        // The entry's key handed out with the position is the found entry's
        // (untouched when none is found).
        const std::vector<uint8_t> untouched(key_size, 0xA5);
        std::vector<uint8_t> entry_key = untouched;
        TIndexPosition position;
        const TKeyPositioning after = tree.PositionOnKey(key.data(), length, true, position, entry_key.data());
        if (less == total) {
          EXPECT_EQ(after, TKeyPositioning::None);
          EXPECT_EQ(position, TIndexPosition{});
          EXPECT_EQ(entry_key, untouched);
        } else {
          EXPECT_EQ(after, not_greater > less ? TKeyPositioning::Equal : TKeyPositioning::Near);
          EXPECT_EQ(position.sequence, less + 1);
          EXPECT_EQ(position.record_number, ordered[less].record);
          EXPECT_EQ(entry_key, ordered[less].key) << value << "/" << length;
        }
        // The same key found for a walk: its leaf pinned, at the same entry.
        TPinnedPage leaf;
        uint32_t entry = 0;
        EXPECT_EQ(tree.PinFirstKeyAtLeast(key.data(), length, leaf, entry), after);
        if (less == total) {
          EXPECT_FALSE(leaf);
          EXPECT_EQ(entry, 0u);
        } else {
          ASSERT_TRUE(leaf);
          EXPECT_EQ(static_cast<int32_t>(leaf->BufferNo()), position.page);
          EXPECT_EQ(entry, position.entry);
          EXPECT_EQ(leaf->GetEntryValue(entry), ordered[less].record);
        }
        leaf.Release();
        entry_key = untouched;
        const TKeyPositioning before = tree.PositionOnKey(key.data(), length, false, position, entry_key.data());
        if (not_greater == 0) {
          EXPECT_EQ(before, TKeyPositioning::None);
          EXPECT_EQ(entry_key, untouched);
        } else {
          EXPECT_EQ(before, not_greater > less ? TKeyPositioning::Equal : TKeyPositioning::Near);
          EXPECT_EQ(position.sequence, not_greater);
          EXPECT_EQ(position.record_number, ordered[not_greater - 1].record);
          EXPECT_EQ(entry_key, ordered[not_greater - 1].key) << value << "/" << length;
        }
      }
    }
    for (const TModelEntry& entry : ordered) {
      ASSERT_TRUE(tree.KeyExists(entry.key.data()));
      ASSERT_TRUE(tree.KeyPointsTo(entry.key.data(), entry.record));
      ASSERT_FALSE(tree.KeyPointsTo(entry.key.data(), entry.record + 1));
    }
  }
}

// Keys of at most 8 bytes in plain byte order are searched as numbers read
// from each entry's first 8 bytes, the bytes past the wanted length masked
// off: every length from 1 to the whole key must count as a byte comparison
// over that length does, the bytes after it (which differ from the probe's)
// ignored.
TEST(IndexTree, ShortPlainKeysCountAsBytesOverEveryLength) {
  for (const TTreeShape& shape : {TTreeShape{"OneByteValue", 1, true, false, kKeyCompressionNone},
                                  TTreeShape{"FourByteValue", 4, true, false, kKeyCompressionNone},
                                  TTreeShape{"SevenByteValue", 7, true, false, kKeyCompressionFull}}) {
    SCOPED_TRACE(shape.name);
    TTreeTable fixture(shape);
    TIndexTree tree(fixture.Table(), IndexNumberOf(shape), TCompareKeys{});
    const uint32_t key_size = 1u + shape.value_size;
    ASSERT_LE(key_size, 8u);
    // The value's low bytes big-endian after the presence byte: a value
    // reused in several bytes makes prefixes that tie over some lengths and
    // not over others.
    const auto make = [&](uint32_t value) {
      std::vector<uint8_t> key(key_size, 0);
      key[0] = 1;
      for (uint32_t i = 0; i < shape.value_size; ++i)
        key[1 + i] = static_cast<uint8_t>((value >> (8 * ((shape.value_size - 1 - i) % 3))) & 0xFF);
      return key;
    };
    std::mt19937 random(0x5EED9ABCu);
    std::set<std::vector<uint8_t>> stored;
    const uint32_t range = shape.value_size == 1 ? 200 : 40000;
    while (stored.size() < (shape.value_size == 1 ? 100u : 3000u)) {
      std::vector<uint8_t> key = make(random() % range);
      if (stored.insert(key).second) tree.InsertKey(key.data(), static_cast<int32_t>(stored.size()));
    }
    for (int probe = 0; probe < 300; ++probe) {
      const std::vector<uint8_t> key = make(random() % range);
      for (uint32_t length = 1; length <= key_size; ++length) {
        uint32_t less = 0;
        uint32_t not_greater = 0;
        for (const auto& entry : stored) {
          const int order = std::memcmp(entry.data(), key.data(), length);
          less += order < 0 ? 1 : 0;
          not_greater += order <= 0 ? 1 : 0;
        }
        ASSERT_EQ(tree.CountKeysLess(key.data(), length), less) << probe << "/" << length;
        ASSERT_EQ(tree.CountKeysNotGreater(key.data(), length), not_greater) << probe << "/" << length;
      }
    }
  }
}

// Longer keys in plain byte order are told apart by their first 8 bytes
// read as one number, and only a tie compares the rest: keys that share
// those 8 bytes and differ after them, sought over every length from 9 to
// the whole key, must count as a byte comparison over that length does.
TEST(IndexTree, LongPlainKeysCountAsBytesPastTheirFirstEightBytes) {
  for (const TTreeShape& shape : {TTreeShape{"UniqueNames", 15, true, false, kKeyCompressionNone},
                                  TTreeShape{"DuplicateNamesCompressed", 11, false, false, kKeyCompressionFull}}) {
    SCOPED_TRACE(shape.name);
    TTreeTable fixture(shape);
    TIndexTree tree(fixture.Table(), IndexNumberOf(shape), TCompareKeys{});
    const TKeyMaker keys(shape);
    const uint32_t key_size = keys.KeySize();
    // Few heads, so that most probes tie over the first 8 bytes.
    const auto make = [&](uint32_t value, int32_t record) {
      std::vector<uint8_t> key = keys.Make(0, record);
      for (uint32_t i = 1; i < 8; ++i) key[i] = static_cast<uint8_t>('a' + value % 3);
      for (uint32_t i = 8; i <= shape.value_size; ++i) key[i] = static_cast<uint8_t>((value >> (i % 5)) & 0xFF);
      return key;
    };
    std::mt19937 random(0x5EEDDEF0u);
    std::set<std::vector<uint8_t>> stored;
    while (stored.size() < 2000u) {
      const auto record = static_cast<int32_t>(stored.size() + 1);
      std::vector<uint8_t> key = make(random() % 30000, record);
      if (stored.insert(key).second) tree.InsertKey(key.data(), record);
    }
    for (int probe = 0; probe < 200; ++probe) {
      const std::vector<uint8_t> key = make(random() % 30000, static_cast<int32_t>(random() % 2000));
      for (uint32_t length = 9; length <= key_size; ++length) {
        uint32_t less = 0;
        uint32_t not_greater = 0;
        for (const auto& entry : stored) {
          const int order = std::memcmp(entry.data(), key.data(), length);
          less += order < 0 ? 1 : 0;
          not_greater += order <= 0 ? 1 : 0;
        }
        ASSERT_EQ(tree.CountKeysLess(key.data(), length), less) << probe << "/" << length;
        ASSERT_EQ(tree.CountKeysNotGreater(key.data(), length), not_greater) << probe << "/" << length;
      }
    }
  }
}

TEST(IndexTree, MissingRangeEndLiesBeyondEveryKey) {
  TFilledTree filled(kUniqueShape, 200, 10);
  TIndexTree& tree = filled.tree;
  const uint32_t total = tree.KeyCount();
  const uint32_t field = filled.keys.FieldPart();
  const std::vector<uint8_t> start = filled.keys.Make(1500, 0);
  EXPECT_EQ(tree.ComputeRangeBounds({}, {}), (TRangeBounds{1, total}));
  EXPECT_EQ(tree.ComputeRangeBounds({start.data(), field, true}, {}), (TRangeBounds{151, total}));
  EXPECT_EQ(tree.ComputeRangeBounds({}, {start.data(), field, false}), (TRangeBounds{1, 150}));
  // An empty key image sorts before every key: as an end it would leave
  // nothing in the range.
  const std::vector<uint8_t> empty_key(filled.keys.KeySize(), 0);
  EXPECT_EQ(tree.ComputeRangeBounds({start.data(), field, true}, {empty_key.data(), field, true}), (TRangeBounds{}));
  // A start beyond the end, and a range between two neighbouring keys.
  const std::vector<uint8_t> end = filled.keys.Make(300, 0);
  EXPECT_EQ(tree.ComputeRangeBounds({start.data(), field, true}, {end.data(), field, true}), (TRangeBounds{}));
  const std::vector<uint8_t> gap_start = filled.keys.Make(301, 0);
  const std::vector<uint8_t> gap_end = filled.keys.Make(309, 0);
  EXPECT_TRUE(tree.ComputeRangeBounds({gap_start.data(), field, true}, {gap_end.data(), field, true}).Empty());
}

TEST(IndexTree, RangeBoundsCountTheKeysBetweenTheEnds) {
  const TTreeShape shape{"DescendingDuplicates", 100, false, true, kKeyCompressionNone};
  TFilledTree filled(shape, 200, 10);
  TIndexTree& tree = filled.tree;
  const std::vector<TModelEntry> ordered = filled.Ordered();
  const TCompareKeys compare = filled.keys.Comparator();
  const uint32_t field = filled.keys.FieldPart();
  EXPECT_EQ(tree.ComputeRangeBounds({}, {}), (TRangeBounds{1, static_cast<uint32_t>(ordered.size())}));

  std::mt19937 random(0x5EED9ABCu);
  for (int probe = 0; probe < 300; ++probe) {
    const std::vector<uint8_t> start = filled.keys.Make(random() % 2100, 0);
    const std::vector<uint8_t> end = filled.keys.Make(random() % 2100, 0);
    const uint32_t start_length = random() % 2 == 0 ? field : 1 + 1 + random() % kKeyDigits;
    const uint32_t end_length = random() % 2 == 0 ? field : 1 + 1 + random() % kKeyDigits;
    const bool start_inclusive = random() % 2 == 0;
    const bool end_inclusive = random() % 2 == 0;
    const uint32_t first = ModelCount(ordered, compare, start, start_length, !start_inclusive) + 1;
    const uint32_t last = ModelCount(ordered, compare, end, end_length, end_inclusive);
    const TRangeBounds expected = first <= last ? TRangeBounds{first, last} : TRangeBounds{};
    const TRangeBounds bounds =
        tree.ComputeRangeBounds({start.data(), start_length, start_inclusive}, {end.data(), end_length, end_inclusive});
    ASSERT_EQ(bounds, expected) << probe;
    ASSERT_EQ(bounds.Count(), expected.Empty() ? 0 : last - first + 1);
  }
}

// A cursor whose change check now and then finds the table changed (about
// one cache miss in four, at random from a fixed seed), and drops the cached
// pages as a real change would.
class TChangingCursor final : public TCursorServices {
 public:
  explicit TChangingCursor(TDataTable& table) : table_(table) {}
  bool CheckTableChanged() override {
    if (random_() % 4 != 0) return false;
    table_.DiscardBuffers(false, false, false);
    ++changes;
    return true;
  }
  uint32_t CursorReadAhead(uint8_t) override { return 1; }
  uint32_t GetBlobReadAhead(uint32_t) override { return 1; }
  void DoRepairLog(std::string_view) override {}

  uint32_t changes = 0;

 private:
  TDataTable& table_;
  std::mt19937 random_{0x5EEDC0DEu};
};

TEST(IndexTree, PositioningStartsAgainWhenTheTableChanges) {
  const TTreeShape shape{"Duplicates", 100, false, false, kKeyCompressionFull};
  TFilledTree filled(shape, 150);
  TDataTable& table = filled.fixture.Table();
  table.FlushBuffers(false, false, false, false, false);
  table.DiscardBuffers(false, false, false);
  const std::vector<TModelEntry> ordered = filled.Ordered();
  const auto total = static_cast<uint32_t>(ordered.size());
  TChangingCursor cursor(table);
  TIndexTree tree(table, 1, filled.keys.Comparator(), &cursor);

  for (uint32_t n = 1; n <= total; n += 7) {
    TIndexPosition position;
    ASSERT_TRUE(tree.PositionOnSequence(n, position));
    EXPECT_EQ(position.record_number, ordered[n - 1].record);
    TIndexPosition by_key;
    EXPECT_EQ(tree.PositionOnKey(ordered[n - 1].key.data(), 0, true, by_key), TKeyPositioning::Equal);
    EXPECT_EQ(by_key.sequence, n);
    EXPECT_EQ(tree.CountKeysLess(ordered[n - 1].key.data(), 0), n - 1);
    EXPECT_TRUE(tree.KeyPointsTo(ordered[n - 1].key.data(), ordered[n - 1].record));
  }
  EXPECT_EQ(tree.ComputeRangeBounds({ordered[10].key.data(), 0, true}, {ordered[20].key.data(), 0, false}),
            (TRangeBounds{11, 20}));
  EXPECT_EQ(tree.KeyCount(), total);

  // A step that meets a change reports it; the cursor positions again on the
  // key it stood on and steps on.
  std::vector<int32_t> records;
  std::vector<uint8_t> current(tree.KeyLength());
  TIndexPosition position;
  ASSERT_TRUE(tree.PositionOnSequence(1, position));
  uint32_t changed_steps = 0;
  for (;;) {
    ASSERT_LT(changed_steps, 100000u) << "the walk does not get past the changes";
    int32_t record = 0;
    if (!tree.ReadEntry(position, current.data(), &record)) {
      ++changed_steps;
      ASSERT_EQ(tree.PositionOnKey(current.data(), 0, true, position), TKeyPositioning::Equal);
      continue;
    }
    records.push_back(record);
    TIndexStep step = tree.NextKey(position);
    while (step == TIndexStep::Changed) {
      ASSERT_LT(++changed_steps, 100000u) << "the walk does not get past the changes";
      ASSERT_EQ(tree.PositionOnKey(current.data(), 0, true, position), TKeyPositioning::Equal);
      step = tree.NextKey(position);
    }
    if (step == TIndexStep::End) break;
  }
  ASSERT_EQ(records.size(), ordered.size());
  for (size_t i = 0; i < ordered.size(); ++i) EXPECT_EQ(records[i], ordered[i].record) << i;
  EXPECT_GT(cursor.changes, 0u);
  EXPECT_GT(changed_steps, 0u);
}

// ---------------------------------------------------------------------------
// Checks of damaged trees
// ---------------------------------------------------------------------------

TEST(IndexTree, VerifyAndKeyPointsToFindDamage) {
  struct TDamage {
    const char* name;
    const char* fault_part;
    // Damages the tree whose root is a branch page of leaves.
    std::function<void(TDataTable&, TPage& root, const TKeyMaker&)> apply;
  };
  const TDamage damages[] = {
      {"subtree count", "counts",
       [](TDataTable&, TPage& root, const TKeyMaker&) { root.SetEntryKeyCount(1, root.GetEntryKeyCount(1) + 1); }},
      {"branch key", "first key differs",
       [](TDataTable&, TPage& root, const TKeyMaker& keys) {
         // Still between its neighbours, but no longer its child's first key.
         std::vector<uint8_t> key(root.GetEntryKey(2), root.GetEntryKey(2) + keys.KeySize());
         key[kKeyDigits] = static_cast<uint8_t>(key[kKeyDigits] - 1);
         root.SetEntryKey(key.data(), 2);
       }},
      {"sibling link", "links",
       [](TDataTable& table, TPage& root, const TKeyMaker&) {
         table.GetIndexPage(nullptr, 1, root.GetEntryValue(1))->SetNextPage(0);
       }},
      {"key order", "out of order",
       [](TDataTable& table, TPage& root, const TKeyMaker& keys) {
         TPinnedPage leaf = table.GetIndexPage(nullptr, 1, root.GetEntryValue(1));
         std::vector<uint8_t> second(leaf->GetEntryKey(2), leaf->GetEntryKey(2) + keys.KeySize());
         leaf->SetEntryKey(leaf->GetEntryKey(3), 2);
         leaf->SetEntryKey(second.data(), 3);
       }},
      {"record number", "record number",
       [](TDataTable& table, TPage& root, const TKeyMaker&) {
         table.GetIndexPage(nullptr, 1, root.GetEntryValue(2))->SetEntryValue(1, 0);
       }},
  };
  for (const TDamage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TFilledTree filled(kUniqueShape, 20, 10);
    TIndexTree& tree = filled.tree;
    ASSERT_TRUE(tree.VerifyIndexTree().sound);
    {
      TPinnedPage root = filled.fixture.Table().GetIndexPage(nullptr, 1, tree.RootPage());
      ASSERT_EQ(root->PageType(), kPageTypeRootBranch);
      damage.apply(filled.fixture.Table(), *root, filled.keys);
    }
    const TIndexTreeCheck check = tree.VerifyIndexTree();
    EXPECT_FALSE(check.sound);
    EXPECT_NE(check.fault.find(damage.fault_part), std::string::npos) << check.fault;
  }

  // A record the index no longer leads to exactly is found, but not pointed to.
  TFilledTree filled(kUniqueShape, 20, 10);
  TIndexTree& tree = filled.tree;
  const std::vector<TModelEntry> ordered = filled.Ordered();
  TPinnedPage root = filled.fixture.Table().GetIndexPage(nullptr, 1, tree.RootPage());
  const uint32_t first_of_second = root->GetEntryKeyCount(1);
  std::vector<uint8_t> key(root->GetEntryKey(2), root->GetEntryKey(2) + filled.keys.KeySize());
  key[kKeyDigits] = static_cast<uint8_t>(key[kKeyDigits] - 1);
  root->SetEntryKey(key.data(), 2);
  root.Release();
  const TModelEntry& moved = ordered[first_of_second];
  EXPECT_TRUE(tree.KeyExists(moved.key.data()));
  EXPECT_FALSE(tree.KeyPointsTo(moved.key.data(), moved.record));
  EXPECT_TRUE(tree.KeyPointsTo(ordered[0].key.data(), ordered[0].record));
}

TEST(IndexTree, VerifyChecksRecordNumbersAgainstThePhysicalCount) {
  TFilledTree filled(kUniqueShape, 20, 10);
  EXPECT_TRUE(filled.tree.VerifyIndexTree(20).sound);
  const TIndexTreeCheck check = filled.tree.VerifyIndexTree(19);
  EXPECT_FALSE(check.sound);
  EXPECT_NE(check.fault.find("record number 20"), std::string::npos) << check.fault;
}

// ---------------------------------------------------------------------------
// Freeing trees and the depth limit
// ---------------------------------------------------------------------------

TEST(IndexTree, FreedTreeGivesEveryPageToTheChainForReuse) {
  TFilledTree filled({"Duplicates", 100, false, false, kKeyCompressionTrailing}, 300);
  TDataTable& table = filled.fixture.Table();
  TIndexTree& tree = filled.tree;
  const uint32_t pages = table.GetIndexPageCount();
  ASSERT_EQ(tree.VerifyIndexTree().page_count, pages);
  tree.FreeTree();
  EXPECT_EQ(tree.RootPage(), 0);
  EXPECT_EQ(tree.KeyCount(), 0u);
  EXPECT_EQ(FreeChainLength(table, 1), pages);
  tree.FreeIndexPages(0);  // nothing to free

  // Built again, the tree takes the freed pages before the file grows.
  for (const TModelEntry& entry : filled.model) tree.InsertKey(entry.key.data(), entry.record);
  EXPECT_TRUE(table.GetIndexPageCount() == pages || FreeChainLength(table, 1) == 0);
  EXPECT_TRUE(TreeMatches(tree, table, filled.model));
}

// Builds a chain of levels pages by hand: every branch page full (two
// entries; the second, with a key larger on each level up, leads back to the
// leaf and is never followed) and the leaf full with the keys of values 1 and
// 2. Pages of 337-byte keys hold two entries.
void ForgeChain(TDataTable& table, const TKeyMaker& keys, uint32_t levels) {
  const std::vector<uint8_t> first = keys.Make(1, 0);
  const std::vector<uint8_t> second = keys.Make(2, 0);
  const auto base = static_cast<int32_t>(table.GetIndexPageCount());
  const int32_t leaf_number = base + static_cast<int32_t>(levels);
  for (uint32_t level = 0; level < levels; ++level) {
    const int32_t number = base + 1 + static_cast<int32_t>(level);
    TPinnedPage page = table.GetIndexPage(nullptr, 1, number);
    ASSERT_TRUE(page);
    const bool leaf = level + 1 == levels;
    page->SetPageType(leaf ? (level == 0 ? kPageTypeRootLeaf : kPageTypeLeaf)
                           : (level == 0 ? kPageTypeRootBranch : kPageTypeBranch));
    uint32_t position = 0;
    page->InsertEntry(first.data(), position);
    page->SetEntryValue(position, leaf ? 1 : number + 1);
    page->SetEntryKeyCount(position, 2);
    const std::vector<uint8_t> last = keys.Make(1000 + levels - level, 0);
    page->InsertEntry(leaf ? second.data() : last.data(), position);
    page->SetEntryValue(position, leaf ? 2 : leaf_number);
    page->SetEntryKeyCount(position, 2);
  }
  table.SetIndexRootPage(1, base + 1);
}

TEST(IndexTree, TreesStayWithinSixtyFourLevels) {
  const TTreeShape shape{"Narrow", 336, true, false, kKeyCompressionNone};
  const TKeyMaker keys(shape);
  const std::vector<uint8_t> between = keys.Make(3, 0);
  {
    // A full path of 64 levels cannot take a key: the root would split.
    TTreeTable fixture(shape);
    TDataTable& table = fixture.Table();
    ForgeChain(table, keys, kMaxIndexTreeDepth);
    TIndexTree tree(table, 1, keys.Comparator());
    const uint32_t pages = table.GetIndexPageCount();
    const int32_t root = tree.RootPage();
    EXPECT_EQ(ErrorOf([&] { tree.InsertKey(between.data(), 3); }), VORLEK_TABLEFULL);
    EXPECT_EQ(tree.RootPage(), root);
    EXPECT_EQ(table.GetIndexPageCount(), pages);
    EXPECT_TRUE(tree.KeyExists(keys.Make(2, 0).data()));
    EXPECT_FALSE(tree.KeyExists(between.data()));
    TPinnedPage leaf = table.GetIndexPage(nullptr, 1, root + static_cast<int32_t>(kMaxIndexTreeDepth) - 1);
    EXPECT_EQ(leaf->EntryCount(), 2);
    TPinnedPage top = table.GetIndexPage(nullptr, 1, root);
    EXPECT_EQ(top->GetEntryKeyCount(1), 2u);
  }
  {
    // One level more is a damaged tree wherever it is searched.
    TTreeTable fixture(shape);
    TDataTable& table = fixture.Table();
    ForgeChain(table, keys, kMaxIndexTreeDepth + 1);
    TIndexTree tree(table, 1, keys.Comparator());
    EXPECT_EQ(ErrorOf([&] { tree.InsertKey(between.data(), 3); }), VORLEK_INDEXCORRUPT);
    EXPECT_EQ(ErrorOf([&] { tree.DeleteKey(keys.Make(2, 0).data()); }), VORLEK_INDEXCORRUPT);
    EXPECT_EQ(ErrorOf([&] { tree.KeyExists(between.data()); }), VORLEK_INDEXCORRUPT);
    const TIndexTreeCheck check = tree.VerifyIndexTree();
    EXPECT_FALSE(check.sound);
    EXPECT_NE(check.fault.find("64 levels"), std::string::npos) << check.fault;
  }
}

}  // namespace
}  // namespace vorlek
