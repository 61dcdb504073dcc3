#include "engine/lib/compressed_buffer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorlek {
namespace {

// An output block that frees itself, for tests that keep the results.
struct TOwnedBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~TOwnedBuffer() { FreeBufferAndNil(data); }
  std::vector<uint8_t> Bytes() const { return {data, data + size}; }
};

std::vector<uint8_t> Compress(const std::vector<uint8_t>& input, int level) {
  TOwnedBuffer out;
  CompressBuffer(input.data(), input.size(), level, out.size, out.data);
  return out.Bytes();
}

std::vector<uint8_t> Decompress(const std::vector<uint8_t>& input) {
  TOwnedBuffer out;
  DecompressBuffer(input.data(), input.size(), out.size, out.data);
  return out.Bytes();
}

std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Text-like data that deflate shrinks well.
std::vector<uint8_t> RepetitiveBytes(size_t size, uint32_t seed) {
  static const char kWords[][8] = {"table", "index", "record", "blob", "page", "key", " ", "\n"};
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes;
  while (bytes.size() < size) {
    const char* word = kWords[random() % 8];
    bytes.insert(bytes.end(), word, word + std::strlen(word));
  }
  bytes.resize(size);
  return bytes;
}

// The error text and the state of the out variables after a failed call.
std::string DecompressionFailure(const std::vector<uint8_t>& stream) {
  uint8_t marker = 0;
  uint8_t* out = &marker;
  size_t out_size = 12345;
  try {
    DecompressBuffer(stream.data(), stream.size(), out_size, out);
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_size, 0u);
    return error.what();
  }
  FreeBufferAndNil(out);
  return "no error";
}

TEST(CompressedBufferTest, EmptyInputGivesTheSmallestStream) {
  const std::vector<uint8_t> stream = Compress({}, 6);
  EXPECT_EQ(stream, (std::vector<uint8_t>{0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}));

  TOwnedBuffer out;
  DecompressBuffer(stream.data(), stream.size(), out.size, out.data);
  EXPECT_EQ(out.size, 0u);
  EXPECT_EQ(out.data, nullptr);
}

TEST(CompressedBufferTest, OutputRoomRules) {
  EXPECT_EQ(CompressionStartCapacity(0), 256u);
  EXPECT_EQ(CompressionStartCapacity(1000), 1280u);  // 1000 + 100 + 12 rounded up
  EXPECT_EQ(CompressionStartCapacity(2094), 2560u);  // 2094 + 209 + 12 = 2315
  EXPECT_EQ(CompressionStartCapacity(2095), 2560u);
  EXPECT_EQ(DecompressionGrowthStep(0), 256u);
  EXPECT_EQ(DecompressionGrowthStep(1), 256u);
  EXPECT_EQ(DecompressionGrowthStep(256), 256u);
  EXPECT_EQ(DecompressionGrowthStep(257), 512u);
}

// The stream is the plain zlib format with the fixed parameters, so it is the
// same stream zlib's own one-call compressor makes at that level, and any zlib
// reader takes it. Incompressible data fits the first guess of the size.
TEST(CompressedBufferTest, RoundTripsAndMatchesZlib) {
  const uint32_t seed = 20240611;
  const size_t sizes[] = {0, 1, 255, 1000, 65535, 1 << 20};
  for (size_t size : sizes) {
    for (int level : {0, 1, 6, 9}) {
      for (bool random : {true, false}) {
        SCOPED_TRACE("size " + std::to_string(size) + " level " + std::to_string(level) +
                     (random ? " random" : " repetitive") + " seed " + std::to_string(seed));
        const std::vector<uint8_t> input =
            random ? RandomBytes(size, seed) : RepetitiveBytes(size, seed);
        const std::vector<uint8_t> stream = Compress(input, level);

        std::vector<uint8_t> reference(compressBound(input.size()));
        uLongf reference_size = reference.size();
        ASSERT_EQ(compress2(reference.data(), &reference_size, input.data(), input.size(), level), Z_OK);
        reference.resize(reference_size);
        EXPECT_EQ(stream, reference);
        if (random) {
          EXPECT_LE(stream.size(), CompressionStartCapacity(size));
        }

        EXPECT_EQ(Decompress(stream), input);
      }
    }
  }
}

// Each thread keeps its deflate states from one buffer to the next: buffers
// compressed one after another, in several threads at once, at alternating
// levels, after a failure too, are each the stream zlib's one-call
// compressor makes.
TEST(CompressedBufferTest, KeptStatesCompressAsNewOnesInEveryThread) {
  auto reference = [](const std::vector<uint8_t>& input, int level) {
    std::vector<uint8_t> bytes(compressBound(input.size()));
    uLongf size = bytes.size();
    EXPECT_EQ(compress2(bytes.data(), &size, input.data(), input.size(), level), Z_OK);
    bytes.resize(size);
    return bytes;
  };
  std::vector<std::vector<uint8_t>> inputs;
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    inputs.push_back(RepetitiveBytes(seed % 2 == 0 ? 80000 : 700, seed));
    inputs.push_back(RandomBytes(seed * 50, seed));
  }
  std::vector<std::vector<std::vector<uint8_t>>> expected(3);
  const int levels[] = {1, 6, 9};
  for (size_t l = 0; l < 3; ++l)
    for (const std::vector<uint8_t>& input : inputs) expected[l].push_back(reference(input, levels[l]));
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < inputs.size(); ++i) {
          const size_t l = (i + static_cast<size_t>(t + round)) % 3;
          if (Compress(inputs[i], levels[l]) != expected[l][i]) ++mismatches[static_cast<size_t>(t)];
        }
        // A refused level leaves the kept states as they were.
        size_t size = 0;
        uint8_t* out = nullptr;
        try {
          CompressBuffer(inputs[0].data(), inputs[0].size(), 10, size, out);
        } catch (const std::runtime_error&) {
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(CompressedBufferTest, EveryLevelRoundTrips) {
  const std::vector<uint8_t> input = RepetitiveBytes(10000, 7);
  for (int level = 0; level <= 9; ++level) {
    SCOPED_TRACE("level " + std::to_string(level));
    EXPECT_EQ(Decompress(Compress(input, level)), input);
  }
}

// A stream that expands far beyond its own size needs the output to grow many
// times; the result is exactly the original.
TEST(CompressedBufferTest, HighlyExpandingStream) {
  const std::vector<uint8_t> input(300000, 'z');
  const std::vector<uint8_t> stream = Compress(input, 9);
  ASSERT_LT(stream.size() * 100, input.size());
  EXPECT_EQ(Decompress(stream), input);
}

// A limit lets the output reach it exactly and refuses one byte more, with
// nothing handed back.
TEST(CompressedBufferTest, OutputLimitRefusesLargerResults) {
  const std::vector<uint8_t> zeros(1 << 20, 0);
  const std::vector<uint8_t> stream = Compress(zeros, 9);
  for (size_t limit : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    TOwnedBuffer out;
    DecompressBuffer(stream.data(), stream.size(), out.size, out.data, limit);
    EXPECT_EQ(out.size, zeros.size());
  }
  for (size_t limit : {size_t{0}, size_t{1000}, (size_t{1} << 20) - 1}) {
    TOwnedBuffer out;
    try {
      DecompressBuffer(stream.data(), stream.size(), out.size, out.data, limit);
      ADD_FAILURE() << "limit " << limit << " was not enforced";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Decompression error: output over its limit");
    }
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(out.size, 0u);
  }
}

TEST(CompressedBufferTest, TruncatedStreamIsABufferError) {
  const std::vector<uint8_t> stream = Compress(RepetitiveBytes(5000, 3), 6);
  for (size_t length = 0; length < stream.size(); ++length) {
    SCOPED_TRACE("cut to " + std::to_string(length));
    const std::vector<uint8_t> truncated(stream.begin(), stream.begin() + length);
    EXPECT_EQ(DecompressionFailure(truncated), "Decompression error: buffer error");
  }
}

TEST(CompressedBufferTest, DamagedStreamIsADataError) {
  const std::vector<uint8_t> stream = Compress(RepetitiveBytes(5000, 4), 6);
  std::vector<uint8_t> bad_header = stream;
  bad_header[0] = 0x00;
  EXPECT_EQ(DecompressionFailure(bad_header), "Decompression error: data error");

  std::vector<uint8_t> bad_checksum = stream;
  bad_checksum.back() ^= 0xFF;
  EXPECT_EQ(DecompressionFailure(bad_checksum), "Decompression error: data error");
}

// A header that asks for a preset dictionary cannot be inflated; it must fail
// rather than grow the output forever.
TEST(CompressedBufferTest, PresetDictionaryIsRefused) {
  const std::vector<uint8_t> stream = {0x78, 0xBB, 0x00, 0x00, 0x00, 0x01, 0x03, 0x00};
  EXPECT_EQ(DecompressionFailure(stream), "Decompression error: need dictionary");
}

// Random damage to a stream, or random bytes, either decode or fail with a
// decompression error; never anything worse.
TEST(CompressedBufferTest, DamagedStreamsFailCleanly) {
  const uint32_t seed = 99;
  std::mt19937 random(seed);
  const std::vector<uint8_t> stream = Compress(RepetitiveBytes(3000, 5), 6);
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    std::vector<uint8_t> damaged =
        round % 2 == 0 ? stream : RandomBytes(1 + random() % 200, static_cast<uint32_t>(random()));
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) {
      damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    }
    const std::string outcome = DecompressionFailure(damaged);
    if (outcome != "no error") {
      EXPECT_EQ(outcome.rfind("Decompression error: ", 0), 0u) << outcome;
    }
  }
}

TEST(CompressedBufferTest, BytesAfterTheStreamAreIgnored) {
  const std::vector<uint8_t> input = RepetitiveBytes(700, 6);
  std::vector<uint8_t> stream = Compress(input, 6);
  stream.insert(stream.end(), {1, 2, 3, 4, 5});
  EXPECT_EQ(Decompress(stream), input);
}

TEST(CompressedBufferTest, InvalidLevelIsACompressionError) {
  const std::vector<uint8_t> input = RepetitiveBytes(100, 8);
  uint8_t marker = 0;
  uint8_t* out = &marker;
  size_t out_size = 1;
  try {
    CompressBuffer(input.data(), input.size(), 10, out_size, out);
    FAIL() << "level 10 was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Compression error: stream error");
  }
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_size, 0u);
}

TEST(CompressedBufferTest, FreeBufferAndNilClearsTheVariable) {
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(16));
  FreeBufferAndNil(buffer);
  EXPECT_EQ(buffer, nullptr);
  FreeBufferAndNil(buffer);  // nothing held: nothing happens
  void* untyped = std::malloc(8);
  FreeBufferAndNil(untyped);
  EXPECT_EQ(untyped, nullptr);
}

}  // namespace
}  // namespace vorlek
