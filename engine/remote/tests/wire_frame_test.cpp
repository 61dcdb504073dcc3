// The wire frame byte for byte: sizes, compression bytes, encryption range,
// error replies and the checks made on untrusted frames.
#include "engine/remote/wire_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/field_types.h"
#include "engine/remote/request_codes.h"

namespace vorlek {
namespace {

// Copies a span into an owned vector. Encode returns a span into the writer's frame buffer, and
// the next Encode reassigns that buffer, so the tests copy each frame before encoding again.
std::vector<uint8_t> ToVector(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Reads a 4-byte header field, such as TotalLength or BodyLength, at the given offset and returns
// it as unsigned.
uint32_t Read32(const std::vector<uint8_t>& frame, uint32_t offset) {
  return static_cast<uint32_t>(ReadInt32Value(frame.data() + offset));
}

// Returns the EVORLEKEngineError thrown by action. If nothing is thrown, it records a test failure
// and returns an error with an empty context, so the caller's ErrorCode check still runs.
EVORLEKEngineError CatchEngineError(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVORLEKEngineError& error) {
    return error;
  }
  ADD_FAILURE() << "no engine error";
  return EVORLEKEngineError(TEngineErrorContext{});
}

// With an empty body, FrameTotalLength rounds 27 header bytes up to 32. No level is wanted, so the
// compression byte is 0.
TEST(WireFrame, EmptyBodyMakesA32ByteFrame) {
  TFrameWriter writer;
  writer.Begin(REQUEST_LOGOUT);
  const std::vector<uint8_t> frame = ToVector(writer.Encode(Engine(), {}));
  ASSERT_EQ(frame.size(), 32u);
  EXPECT_EQ(0, std::memcmp(frame.data(), Engine().SignatureDigest().data(), kFrameSignatureSize));
  EXPECT_EQ(Read32(frame, kFrameTotalLengthOffset), 32u);
  EXPECT_EQ(frame[kFrameCompressionOffset], 0);
  EXPECT_EQ(ReadUInt16Value(frame.data() + kFrameCodeOffset), REQUEST_LOGOUT);
  EXPECT_EQ(Read32(frame, kFrameBodyLengthOffset), 0u);
}

struct TCompressionCase {
  // The raw body is the parameter plus its 4-byte length word, so 12 gives a 16-byte body.
  uint32_t param_size;  // the body is one parameter: 4 + param_size bytes
  int64_t peer_version;
  uint8_t wanted;
  uint8_t expected_byte;
  bool compressed;
};

// Traced through ChooseCompressionLevel and CompressionByte with wanted 6. A 16-byte body is
// within kUncompressedBodyLimit, so used is 0 and the byte is 0 + 10 * 6 = 60. A 500-byte body is
// within 1024, so used is 1 and the byte is 61. A 2000-byte body uses 6, which equals wanted, so
// the byte is 6. Peer 41000 and peer 0 fall below the thresholds version, so they get the wanted
// level even for a 4-byte body.
TEST(WireFrame, CompressionByteFollowsTheThresholds) {
  const TCompressionCase cases[] = {
      {12, 42200, 6, 60, false},    // 16-byte body: plain, wants 6
      {496, 42200, 6, 61, true},    // 500-byte body: level 1, wants 6
      {1996, 42200, 6, 6, true},    // 2000-byte body: level 6
      {0, 41000, 6, 6, true},       // older peer: every body at the wanted level
      {1996, 42200, 0, 0, false},   // nothing wanted: nothing done
      {1996, 0, 3, 3, true},        // no handshake yet: the wanted level
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.param_size << " peer " << c.peer_version);
    std::vector<uint8_t> param(c.param_size, 'a');
    TFrameWriter writer;
    writer.Begin(REQUEST_GETTABLENAMES);
    writer.PutParam(param.data(), c.param_size);
    std::vector<uint8_t> frame =
        ToVector(writer.Encode(Engine(), {.peer_version = c.peer_version, .wanted_level = c.wanted}));
    EXPECT_EQ(frame[kFrameCompressionOffset], c.expected_byte);
    const uint32_t body_length = Read32(frame, kFrameBodyLengthOffset);
    // A compressed tiny body can come out longer than the raw one, so the test only checks that
    // the length changed.
    if (c.compressed)
      EXPECT_NE(body_length, c.param_size + 4);
    else
      EXPECT_EQ(body_length, c.param_size + 4);
    // Every frame is padded to a multiple of 8, whatever body length it carries.
    EXPECT_EQ(frame.size() % 8, 0u);
    TFrameReader reader;
    reader.Decode(Engine(), frame, nullptr, kDefaultMaxFrameLength);
    EXPECT_EQ(ToVector(reader.NextParam()), param);
    EXPECT_TRUE(reader.AtEnd());
    // The reader takes the wanted level from the tens digit, or from the byte itself when it is 9
    // or less; the byte 0 gives 0.
    EXPECT_EQ(reader.WantedLevel(), c.wanted);
  }
}

TEST(WireFrame, EncryptionLeavesSignatureLengthAndLastFourBytesPlain) {
  const TMD5Digest key = MD5DigestString("secret");
  auto cipher = Engine().CryptoInit(key.data(), key.size());
  TFrameWriter writer;
  writer.Begin(REQUEST_ADDPASSWORD);
  writer.PutText("a password of some length");
  const std::vector<uint8_t> plain = ToVector(writer.Encode(Engine(), {}));
  // The same writer encodes again, this time enciphered. The plain bytes survive because they were
  // copied on the line above.
  const std::vector<uint8_t> enciphered = ToVector(writer.Encode(Engine(), {.cipher = cipher.get()}));
  ASSERT_EQ(plain.size(), enciphered.size());
  // The signature and TotalLength, bytes 0..19, stay plain so a reader can frame the message
  // before deciphering.
  EXPECT_EQ(0, std::memcmp(plain.data(), enciphered.data(), kFrameEncryptionOffset));
  // TotalLength is a multiple of 8, so TotalLength - 20 leaves 4 bytes over after the whole 8-byte
  // blocks, and those last 4 bytes are never enciphered.
  EXPECT_EQ(0, std::memcmp(plain.data() + plain.size() - 4, enciphered.data() + plain.size() - 4, 4));
  EXPECT_NE(0, std::memcmp(plain.data() + kFrameEncryptionOffset, enciphered.data() + kFrameEncryptionOffset,
                           plain.size() - kFrameEncryptionOffset - 4));
  // Each frame is a fresh chain: the same frame enciphers the same way again.
  EXPECT_EQ(ToVector(writer.Encode(Engine(), {.cipher = cipher.get()})), enciphered);
  TFrameReader reader;
  // Decode deciphers with the same cipher before it reads the header fields.
  reader.Decode(Engine(), enciphered, cipher.get(), kDefaultMaxFrameLength);
  EXPECT_EQ(reader.Code(), REQUEST_ADDPASSWORD);
  EXPECT_EQ(reader.NextText(), "a password of some length");
}

TEST(WireFrame, UnknownRequestReplyByVersion) {
  struct TCase {
    int64_t version;
    uint32_t body_length;
    uint32_t total_length;
  };
  // Eight empty texts (4 bytes each), then two 4-byte integers (8 each).
  for (const TCase c : {TCase{42200, 48, 80}, TCase{40800, 32, 64}}) {
    TFrameWriter writer;
    writer.Begin(VORLEK_REMOTEINVREQUEST);
    WriteErrorContext(writer, TEngineErrorContext{}, c.version);
    const std::vector<uint8_t> frame = ToVector(writer.Encode(Engine(), {.peer_version = c.version}));
    // The expected frame is built by hand. Texts are empty and the context is zeroed, so apart
    // from the header only the length words of the two integers are nonzero.
    std::vector<uint8_t> expected(c.total_length, 0);
    std::memcpy(expected.data(), Engine().SignatureDigest().data(), 16);
    WriteInt32Value(expected.data() + 16, static_cast<int32_t>(c.total_length));
    WriteUInt16Value(expected.data() + 21, VORLEK_REMOTEINVREQUEST);
    WriteInt32Value(expected.data() + 23, static_cast<int32_t>(c.body_length));
    // The two integer parameters start after the eight 4-byte empty texts, at body offsets 32 and
    // 40. Only their length words are nonzero.
    if (c.version >= 40900) {
      WriteInt32Value(expected.data() + 27 + 32, 4);
      WriteInt32Value(expected.data() + 27 + 40, 4);
    }
    EXPECT_EQ(frame, expected) << c.version;
  }
}

TEST(WireFrame, ErrorContextRoundTripUsesTheTableBaseName) {
  TEngineErrorContext context;
  context.user = "u";
  context.database = "db";
  // The table is a full path with the data extension. WriteErrorContext sends only the base name.
  context.table = "/data/customer" + Engine().TableDataExtension();
  context.message = "m";
  context.line = 3;
  context.column = 9;
  TFrameWriter writer;
  writer.Begin(VORLEK_KEYVIOL);
  WriteErrorContext(writer, context, kRemoteVersion);
  TFrameReader reader;
  reader.Decode(Engine(), ToVector(writer.Encode(Engine(), {})), nullptr, kDefaultMaxFrameLength);
  const TEngineErrorContext read = ReadErrorContext(reader, kRemoteVersion);
  // The code comes from the frame's code field, not from a parameter.
  EXPECT_EQ(read.code, VORLEK_KEYVIOL);
  EXPECT_EQ(read.table, "customer");
  EXPECT_EQ(read.database, "db");
  EXPECT_EQ(read.line, 3u);
  EXPECT_EQ(read.column, 9u);
}

TEST(WireFrame, PrefixChecksComeBeforeAnyAllocation) {
  struct TCase {
    uint32_t total_length;
    TFramePrefix expected;
  };
  // 0 and 26 are under 32, and 33 is not a multiple of 8. 0xFFFFFFF8 is aligned but above the
  // limit. The limit itself passes, and limit + 8 does not.
  const TCase cases[] = {{0, TFramePrefix::BadLength},          {26, TFramePrefix::BadLength},
                         {33, TFramePrefix::BadLength},         {0xFFFFFFF8u, TFramePrefix::BadLength},
                         {32, TFramePrefix::Good},              {kDefaultMaxLoginFrameLength, TFramePrefix::Good},
                         {kDefaultMaxLoginFrameLength + 8, TFramePrefix::BadLength}};
  for (const auto& c : cases) {
    uint8_t prefix[kFramePrefixSize];
    std::memcpy(prefix, Engine().SignatureDigest().data(), 16);
    WriteInt32Value(prefix + 16, static_cast<int32_t>(c.total_length));
    uint32_t total = 0;
    EXPECT_EQ(CheckFramePrefix(prefix, Engine().SignatureDigest(), kDefaultMaxLoginFrameLength, total), c.expected)
        << c.total_length;
    // total is set even when the prefix is refused.
    EXPECT_EQ(total, c.total_length);
  }
}

TEST(WireFrame, DefaultSignatureIsAcceptedBesideTheEnginesOwn) {
  const TMD5Digest own = MD5DigestString("ANOTHER_SIGNATURE");
  // The prefix check accepts the default signature's digest besides the engine's own digest. It
  // refuses any other digest before it looks at the length.
  for (const auto& [signature, expected] :
       {std::pair{MD5DigestString(kDefaultEngineSignature), TFramePrefix::Good},
        std::pair{own, TFramePrefix::Good}, std::pair{MD5DigestString("x"), TFramePrefix::BadSignature}}) {
    uint8_t prefix[kFramePrefixSize];
    std::memcpy(prefix, signature.data(), 16);
    WriteInt32Value(prefix + 16, 32);
    uint32_t total = 0;
    EXPECT_EQ(CheckFramePrefix(prefix, own, kDefaultMaxFrameLength, total), expected);
  }
}

// A frame with the given header fields and body bytes.
std::vector<uint8_t> RawFrame(uint8_t compression, uint32_t body_length, const std::vector<uint8_t>& body) {
  TFrameHeader header;
  header.signature = Engine().SignatureDigest();
  // TotalLength follows the real body size, while BodyLength is whatever the caller passes, so a
  // frame can claim a body it does not hold.
  header.total_length = FrameTotalLength(static_cast<uint32_t>(body.size()));
  header.compression = compression;
  header.code = REQUEST_GETDBNAMES;
  header.body_length = body_length;
  std::vector<uint8_t> frame(header.total_length, 0);
  WriteFrameHeader(frame.data(), header);
  std::memcpy(frame.data() + kFrameHeaderSize, body.data(), body.size());
  return frame;
}

TEST(WireFrame, MalformedFramesAreRefused) {
  // These bytes hold a length word of 1 and one parameter byte, which gives a 5-byte body and a
  // 32-byte frame.
  const std::vector<uint8_t> four_bytes = {1, 0, 0, 0, 7};
  struct TCase {
    const char* what;
    std::vector<uint8_t> frame;
  };
  // One MiB of zeros compresses to a small stream that inflates far past the 64 KiB limit given to
  // Decode below.
  std::vector<uint8_t> bomb_input(1 << 20, 0);
  const std::vector<uint8_t> bomb = Engine().CompressBuffer(bomb_input.data(), bomb_input.size(), 9);
  // The cases are: BodyLength 4000 against room for 5; bytes 255 and 100 above 99; level 6 on
  // bytes that are no zlib stream; and a level-9 stream that overruns the limit.
  const TCase cases[] = {
      {"body past the frame", RawFrame(0, 4000, four_bytes)},
      {"compression byte 255", RawFrame(255, 5, four_bytes)},
      {"compression byte 100", RawFrame(100, 5, four_bytes)},
      {"not a zlib stream", RawFrame(6, 5, four_bytes)},
      {"inflates past the limit", RawFrame(9, static_cast<uint32_t>(bomb.size()), bomb)},
  };
  for (const auto& c : cases) {
    TFrameReader reader;
    const EVORLEKEngineError error =
        CatchEngineError([&] { reader.Decode(Engine(), c.frame, nullptr, 64 * 1024); });
    // Each refusal raises the same code, VORLEK_UNCOMPRESS.
    EXPECT_EQ(error.ErrorCode(), VORLEK_UNCOMPRESS) << c.what;
  }
}

TEST(WireFrame, ParametersReadPastTheEndRaise15002) {
  TFrameWriter writer;
  writer.Begin(REQUEST_LOGIN);
  writer.PutUInt32(7);
  TFrameReader reader;
  reader.Decode(Engine(), ToVector(writer.Encode(Engine(), {})), nullptr, kDefaultMaxFrameLength);
  // The one parameter is 4 bytes long, so NextParamExact(2) refuses it.
  EXPECT_EQ(CatchEngineError([&] { reader.NextUInt16(); }).ErrorCode(), VORLEK_UNCOMPRESS);

  // A length word that claims more than the body holds.
  TFrameReader lying;
  // The length word claims 200 bytes, but only 1 byte follows within BodyLength 5. Decode trims
  // the padding, so the padding cannot make up the difference.
  lying.Decode(Engine(), RawFrame(0, 5, {200, 0, 0, 0, 7}), nullptr, kDefaultMaxFrameLength);
  EXPECT_EQ(CatchEngineError([&] { lying.NextParam(); }).ErrorCode(), VORLEK_UNCOMPRESS);
}

TEST(WireFrame, SavedWriterComesBackAfterACallbackFrame) {
  TFrameWriter writer;
  writer.Begin(0);
  writer.PutUInt32(42);
  // Save copies the code and the body built so far. Begin then starts the callback frame in the
  // same writer.
  TFrameWriter::TSaved saved = writer.Save();
  writer.Begin(VORLEK_REMOTECALLBACK);
  writer.PutUInt16(2);
  writer.Encode(Engine(), {});
  writer.Restore(std::move(saved));
  TFrameReader reader;
  reader.Decode(Engine(), ToVector(writer.Encode(Engine(), {})), nullptr, kDefaultMaxFrameLength);
  // After Restore, the writer encodes the saved code 0 and parameter 42, not the callback frame's
  // code and parameter.
  EXPECT_EQ(reader.Code(), 0);
  EXPECT_EQ(reader.NextUInt32(), 42u);
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// These lists fix which request codes count as repeatable, which release something, and which
// callback kinds wait.
TEST(RequestCodes, OnlyRequestsThatCannotRunTwiceAreRepeatable) {
  for (uint16_t code : {REQUEST_GETTABLENAMES, REQUEST_SETTOBEGIN, REQUEST_FIND, REQUEST_GETBLOB,
                        REQUEST_READFIRSTRECORDBLOCK, REQUEST_PING})
    EXPECT_TRUE(IsRepeatableRequest(code)) << code;
  for (uint16_t code : {REQUEST_GETNEXTRECORD, REQUEST_GETPRIORRECORD, REQUEST_READNEXTRECORDBLOCK,
                        REQUEST_APPENDRECORD, REQUEST_ADDPASSWORD, REQUEST_OPENDATADIR, REQUEST_EXECUTESTMT,
                        REQUEST_LOGIN})
    EXPECT_FALSE(IsRepeatableRequest(code)) << code;
  for (uint16_t code : {REQUEST_FREECURSOR, REQUEST_CLOSECURSOR, REQUEST_DROPFILTER, REQUEST_FREESTMT,
                        REQUEST_CLOSEDATADIR, REQUEST_LOGOUT})
    EXPECT_TRUE(IsReleasingRequest(code)) << code;
  EXPECT_FALSE(IsReleasingRequest(REQUEST_OPENCURSOR));
  EXPECT_TRUE(CallbackKindWaits(TCallbackKind::Password));
  EXPECT_TRUE(CallbackKindWaits(TCallbackKind::RecordError));
  EXPECT_FALSE(CallbackKindWaits(TCallbackKind::SteppedProgress));
}

}  // namespace
}  // namespace vorlek
