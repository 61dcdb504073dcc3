// Where a records set should stop being a list: the work a filter does on
// the set of a condition (build it in record order, AND it with every live
// record and with a second condition's set, count it, walk it), on a set of
// 1 000 000 records holding one record in range(0), once as a list and once
// as words. The list's cost follows the records it holds, the words' the
// table's size; the set turns into words where the two meet.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "engine/lib/records_bitmap.h"

namespace {

using vorlek::TRecordsBitmap;

constexpr uint32_t kRecords = 1000000;

// Every spacing-th record, as a list (while it stays within the list's
// limit) or as words: the AND of two sets in words stays words.
TRecordsBitmap Spaced(uint32_t spacing, bool words) {
  TRecordsBitmap set(kRecords);
  if (!words) {
    for (uint32_t record = 1; record <= kRecords; record += spacing) set.SetBit(record);
    return set;
  }
  TRecordsBitmap half(kRecords);
  for (uint32_t record = 1; record <= kRecords; record += 2) half.SetBit(record);
  for (uint32_t record = 1; record <= kRecords; ++record) set.SetBit(record);
  set.AndWith(half);  // words now
  for (uint32_t record = 1; record <= kRecords; record += 2)
    if ((record - 1) % spacing != 0) set.ClearBit(record);
  return set;
}

void Work(benchmark::State& state, bool words) {
  const auto spacing = static_cast<uint32_t>(state.range(0));
  const TRecordsBitmap condition = Spaced(spacing, words);
  TRecordsBitmap second = Spaced(spacing, words);
  second.ClearBit(1);
  if (condition.IsDense() != words) {
    state.SkipWithError("the set is not in the form asked for");
    return;
  }
  TRecordsBitmap live(kRecords);
  live.SetAll();
  for (auto _ : state) {
    TRecordsBitmap set = live;
    set.AndWith(condition);
    set.AndWith(second);
    uint32_t walked = 0;
    for (uint32_t record = 0; set.FindNext(record);) ++walked;
    benchmark::DoNotOptimize(walked + set.CountSet());
  }
}

void BM_SetAsList(benchmark::State& state) { Work(state, false); }
void BM_SetAsWords(benchmark::State& state) { Work(state, true); }
BENCHMARK(BM_SetAsList)->Arg(64)->Arg(128)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetAsWords)->Arg(16)->Arg(32)->Arg(64)->Arg(128)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
