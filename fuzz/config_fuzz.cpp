// Reads a server configuration as the server reads its file at start, from
// the whole file (version, decipher, inflate, stream) or from the stream
// alone under any of the file versions. A corrupt file (EConfigurationCorrupt)
// or a failed decompression (VORLEK_UNCOMPRESS) is the expected outcome for
// most inputs; any other exception, a crash, a leak or a sanitizer report is a
// fault. A configuration that reads must write back, in the same layout, to a
// stream that reads and writes again to the same bytes (bytes, not values:
// a date-time may be NaN, which equals nothing).
//
// Input: one byte whose bit 0 chooses the whole file (set) or the stream
// alone; for the stream a second byte picks the version; then the bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/engine_error.h"
#include "engine/remote/configuration.h"
#include "engine/remote/configuration_file.h"

namespace vorlek {
namespace {

constexpr int64_t kVersions[] = {0, 39999, 40000, 40404, 40500, 40899, 40900, 42199, 42200};

template <typename Call>
bool Reads(Call&& call) {
  try {
    call();
    return true;
  } catch (const EConfigurationCorrupt&) {
    return false;
  } catch (const EVORLEKEngineError& error) {
    if (error.ErrorCode() != VORLEK_UNCOMPRESS) __builtin_trap();
    return false;
  }
}

void CheckRoundTrip(const TConfigurationData& data, int64_t version) {
  const std::vector<uint8_t> written = WriteConfigurationStream(data, version);
  if (WriteConfigurationStream(ReadConfigurationStream(written, version), version) != written) __builtin_trap();
}

void Exercise(const uint8_t* data, size_t size) {
  static TDataEngine engine;
  static TConfigurationFile file(engine, "fuzz.scf", "");
  if (size < 2) return;
  TConfigurationData configuration;
  if ((data[0] & 1) != 0) {
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    if (!Reads([&] { configuration = file.Decode(bytes); })) return;
    int64_t version = 0;
    for (int i = 7; i >= 0; --i) version = version * 256 + bytes[static_cast<size_t>(i)];
    CheckRoundTrip(configuration, version);
    const TConfigurationData again = file.Decode(file.Encode(configuration, version));
    if (WriteConfigurationStream(again, version) != WriteConfigurationStream(configuration, version)) __builtin_trap();
    return;
  }
  const int64_t version = kVersions[data[1] % std::size(kVersions)];
  const std::span<const uint8_t> stream(data + 2, size - 2);
  if (!Reads([&] { configuration = ReadConfigurationStream(stream, version); })) return;
  CheckRoundTrip(configuration, version);
}

}  // namespace
}  // namespace vorlek

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorlek::Exercise(data, size);
  return 0;
}
