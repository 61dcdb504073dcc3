// Byte comparison sits under every key compare of the B-tree; locale
// comparison under every string key of a table with a locale.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/lib/locale_services.h"

namespace {

void BM_CompareBytes(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> a(size, 0x41), b(size, 0x41);
  b.back() = 0x42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorlek::CompareBytes(a.data(), b.data(), static_cast<uint32_t>(size), false));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CompareBytes)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

// Two texts of range(0) bytes that differ in the last one, under range(1):
// 0 (byte order), 1065 (Persian, code page 1256), 1041 (Japanese, double-byte).
void BM_CompareStringsLocale(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const auto locale = static_cast<vorlek::TLocaleId>(state.range(1));
  std::string a(size, locale == 1065 ? '\xC8' : 'a');
  std::string b = a;
  b.back() = locale == 1065 ? '\x81' : 'b';
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorlek::CompareStringsLocale(locale, a.c_str(), b.c_str(), true));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_CompareStringsLocale)->ArgsProduct({{16, 256}, {0, 1065, 1041}});

}  // namespace
