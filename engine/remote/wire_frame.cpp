// The wire frame's one writer and one reader.
#include "engine/remote/wire_frame.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "engine/core/data_engine.h"
#include "engine/lib/field_types.h"
#include "engine/lib/path_utils.h"
#include "engine/remote/request_codes.h"

namespace vorlek {
namespace {

// The digest of the default signature, which every reader also accepts.
const TMD5Digest& DefaultSignatureDigest() {
  // A function-local static is built once, on first use, and the language makes that
  // initialisation thread-safe.
  static const TMD5Digest digest = MD5DigestString(kDefaultEngineSignature);
  return digest;
}

// Inflates a zlib stream, refusing output past the limit: a small frame must
// not be able to ask for gigabytes.
bool InflateBounded(const uint8_t* input, uint32_t length, uint32_t limit, std::vector<uint8_t>& output) {
  // output starts empty, so the caller only ever sees bytes from this stream.
  output.clear();
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  // zlib's input pointer is not const, but inflate only reads through it.
  stream.next_in = const_cast<Bytef*>(input);
  stream.avail_in = length;
  // Output is produced in 16 KiB pieces, so the limit is checked before output grows past it.
  std::array<uint8_t, 16384> chunk{};
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    // Any zlib error ends the loop. status then differs from Z_STREAM_END, so the function returns
    // false.
    if (status != Z_OK && status != Z_STREAM_END) break;
    const size_t produced = chunk.size() - stream.avail_out;
    // With a 64 KiB limit and 1 MiB of zeros, four full chunks reach exactly 65536, which is
    // allowed. The fifth chunk would make 81920, so inflation is refused there.
    if (output.size() + produced > limit) {
      status = Z_DATA_ERROR;
      break;
    }
    output.insert(output.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(produced));
    // No progress with input left over means a truncated stream.
    if (status == Z_OK && produced == 0 && stream.avail_in == 0) {
      status = Z_DATA_ERROR;
      break;
    }
  }
  // Runs on every path after a successful inflateInit, so zlib's state is always released.
  inflateEnd(&stream);
  return status == Z_STREAM_END;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

void WriteFrameHeader(uint8_t* bytes, const TFrameHeader& header) {
  // Lengths go through the signed writers, which keep their bit pattern.
  std::memcpy(bytes + kFrameSignatureOffset, header.signature.data(), kFrameSignatureSize);
  WriteInt32Value(bytes + kFrameTotalLengthOffset, static_cast<int32_t>(header.total_length));
  bytes[kFrameCompressionOffset] = header.compression;
  WriteUInt16Value(bytes + kFrameCodeOffset, header.code);
  WriteInt32Value(bytes + kFrameBodyLengthOffset, static_cast<int32_t>(header.body_length));
}

TFrameHeader ReadFrameHeader(const uint8_t* bytes) {
  TFrameHeader header;
  std::memcpy(header.signature.data(), bytes + kFrameSignatureOffset, kFrameSignatureSize);
  // No field is validated here; CheckFramePrefix and Decode do the checks.
  header.total_length = static_cast<uint32_t>(ReadInt32Value(bytes + kFrameTotalLengthOffset));
  header.compression = bytes[kFrameCompressionOffset];
  header.code = ReadUInt16Value(bytes + kFrameCodeOffset);
  header.body_length = static_cast<uint32_t>(ReadInt32Value(bytes + kFrameBodyLengthOffset));
  return header;
}

uint32_t FrameTotalLength(uint32_t body_length) {
  const uint32_t unpadded = kFrameHeaderSize + body_length;
  // A body of 5 bytes gives 27 + 5 = 32. A body of 6 gives 33, which rounds up to 40, and a body
  // of 0 gives 32.
  return (unpadded + kFrameAlignment - 1) / kFrameAlignment * kFrameAlignment;
}

// ---------------------------------------------------------------------------
// Compression byte
// ---------------------------------------------------------------------------

uint8_t ChooseCompressionLevel(uint32_t body_length, uint8_t wanted, int64_t peer_version) {
  // When nothing is wanted, nothing is done. A peer of unknown or older version gets the wanted
  // level for every body size.
  if (wanted == 0 || peer_version < kVersionCompressionThresholds) return wanted;
  if (body_length <= kUncompressedBodyLimit) return 0;
  if (body_length <= kFastCompressionBodyLimit) return 1;
  return wanted;
}

uint8_t CompressionByte(uint8_t used, uint8_t wanted) {
  // For used 1 and wanted 6, the byte is 61. For used 0 and wanted 6, it is 60. When the levels
  // are equal, the single digit stands for both.
  return used == wanted ? used : static_cast<uint8_t>(used + 10 * wanted);
}

// 61 gives 1 and 60 gives 0, a plain body. A byte of 9 or less is the level itself.
uint8_t CompressionUsedLevel(uint8_t byte) { return byte <= kMaxCompressionLevel ? byte : byte % 10; }

uint8_t CompressionWantedLevel(uint8_t byte) { return byte <= kMaxCompressionLevel ? byte : byte / 10; }

TFramePrefix CheckFramePrefix(const uint8_t* prefix, const TMD5Digest& own_digest, uint32_t max_total_length,
                              uint32_t& total_length) {
  // Set before any check, so the caller sees the length even on refusal.
  total_length = static_cast<uint32_t>(ReadInt32Value(prefix + kFrameTotalLengthOffset));
  TMD5Digest signature{};
  std::memcpy(signature.data(), prefix + kFrameSignatureOffset, kFrameSignatureSize);
  // The signature is checked first, so a frame bad in both respects reports BadSignature.
  if (!MD5DigestsEqual(signature, own_digest) && !MD5DigestsEqual(signature, DefaultSignatureDigest()))
    return TFramePrefix::BadSignature;
  // The limit bounds what the caller will allocate for the rest of the frame.
  if (total_length < kMinFrameLength || total_length % kFrameAlignment != 0 || total_length > max_total_length)
    return TFramePrefix::BadLength;
  return TFramePrefix::Good;
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

TFrameWriter::TFrameWriter() { Begin(0); }

void TFrameWriter::Begin(uint16_t code) {
  code_ = code;
  // The buffer keeps header-sized room ahead of the body, which Body and BodyLength skip. frame_
  // is left as it was, so Frame still returns the last encoded frame.
  buffer_.assign(kFrameHeaderSize, 0);
}

void TFrameWriter::PutParam(const void* data, uint32_t size) {
  uint8_t length[kParamLengthSize];
  // Every parameter starts with its 4-byte length word. PutText("ab") appends 02 00 00 00 'a' 'b'.
  WriteInt32Value(length, static_cast<int32_t>(size));
  buffer_.insert(buffer_.end(), length, length + kParamLengthSize);
  const auto* bytes = static_cast<const uint8_t*>(data);
  // An empty parameter is just the length word, and its data pointer is not read.
  if (size > 0) buffer_.insert(buffer_.end(), bytes, bytes + size);
}

// Each typed writer wraps the value in a parameter of a fixed size, which the reader's
// NextParamExact demands.
void TFrameWriter::PutUInt8(uint8_t value) { PutParam(&value, 1); }

void TFrameWriter::PutUInt16(uint16_t value) {
  uint8_t bytes[2];
  WriteUInt16Value(bytes, value);
  PutParam(bytes, sizeof bytes);
}

void TFrameWriter::PutUInt32(uint32_t value) {
  uint8_t bytes[4];
  WriteInt32Value(bytes, static_cast<int32_t>(value));
  PutParam(bytes, sizeof bytes);
}

void TFrameWriter::PutInt64(int64_t value) {
  uint8_t bytes[8];
  WriteInt64Value(bytes, value);
  PutParam(bytes, sizeof bytes);
}

void TFrameWriter::PutDouble(double value) {
  uint8_t bytes[8];
  WriteDoubleValue(bytes, value);
  PutParam(bytes, sizeof bytes);
}

void TFrameWriter::PutText(std::string_view text) {
  // No terminator is sent; the length word carries the size.
  PutParam(text.data(), static_cast<uint32_t>(text.size()));
}

std::span<const uint8_t> TFrameWriter::Body() const {
  // The span points into buffer_, so a later Put may move those bytes.
  return {buffer_.data() + kFrameHeaderSize, buffer_.size() - kFrameHeaderSize};
}

void TFrameWriter::CheckBodyLimit(uint32_t max_body_length) const {
  // Nothing is sent; Engine() raises VORLEK_COMPRESS.
  if (buffer_.size() - kFrameHeaderSize > max_body_length) Engine().RaiseError(VORLEK_COMPRESS);
}

std::span<const uint8_t> TFrameWriter::Encode(TDataEngine& engine, const TFrameCoding& coding) {
  // wanted is clamped to 9 so that CompressionByte stays at 99 or less.
  const uint8_t wanted = std::min(coding.wanted_level, kMaxCompressionLevel);
  const std::span<const uint8_t> body = Body();
  // The level is chosen from the raw body size, before any compression.
  const uint8_t used = ChooseCompressionLevel(static_cast<uint32_t>(body.size()), wanted, coding.peer_version);
  std::vector<uint8_t> compressed;
  std::span<const uint8_t> carried = body;
  // The compressed vector lives until the end of Encode, so carried stays valid through the copy
  // below.
  if (used > 0) {
    compressed = engine.CompressBuffer(body.data(), static_cast<uint32_t>(body.size()), used);
    carried = compressed;
  }
  TFrameHeader header;
  header.signature = engine.SignatureDigest();
  header.body_length = static_cast<uint32_t>(carried.size());
  header.total_length = FrameTotalLength(header.body_length);
  header.compression = CompressionByte(used, wanted);
  header.code = code_;
  // assign zero-fills, so the padding after the body is always zero bytes.
  frame_.assign(header.total_length, 0);
  WriteFrameHeader(frame_.data(), header);
  if (!carried.empty()) std::memcpy(frame_.data() + kFrameHeaderSize, carried.data(), carried.size());
  // The cipher runs from offset 20 to the end, which leaves the signature and TotalLength plain
  // for CheckFramePrefix on the far side.
  if (coding.cipher != nullptr)
    engine.EncryptBuffer(*coding.cipher, frame_.data() + kFrameEncryptionOffset,
                         header.total_length - kFrameEncryptionOffset);
  // Valid until the next Encode or Shrink.
  return Frame();
}

void TFrameWriter::Shrink() {
  // shrink_to_fit is only a request. Swapping with an empty vector frees frame_, after which Frame
  // is empty.
  buffer_.shrink_to_fit();
  std::vector<uint8_t>().swap(frame_);
}

void TFrameWriter::Restore(TSaved saved) {
  code_ = saved.code;
  // frame_ is left holding the callback frame; only the code and the body come back.
  buffer_ = std::move(saved.buffer);
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

void TFrameReader::RaiseMalformed() const { Engine().RaiseError(VORLEK_UNCOMPRESS); }

void TFrameReader::Clear() {
  header_ = {};
  decoded_.clear();
  // Puts the read position at the first parameter.
  position_ = kFrameHeaderSize;
}

void TFrameReader::Decode(TDataEngine& engine, std::vector<uint8_t> frame, TCryptoContext* cipher,
                          uint32_t max_body_length) {
  // Clears first, so a refusal leaves no earlier frame behind.
  Clear();
  // A frame under 32 bytes cannot hold a header.
  if (frame.size() < kMinFrameLength) RaiseMalformed();
  // The compression byte, code and BodyLength are enciphered, so they must be deciphered before
  // the header is read.
  if (cipher != nullptr)
    engine.DecryptBuffer(*cipher, frame.data() + kFrameEncryptionOffset,
                         static_cast<uint32_t>(frame.size()) - kFrameEncryptionOffset);
  TFrameHeader header = ReadFrameHeader(frame.data());
  // A 32-byte frame allows a BodyLength of at most 5. Bytes at 99 or less give levels 0..9 below.
  if (header.total_length != frame.size() || header.body_length > header.total_length - kFrameHeaderSize ||
      header.compression > kMaxCompressionByte)
    RaiseMalformed();
  const uint8_t level = CompressionUsedLevel(header.compression);
  if (level == 0) {
    // frame was taken by value, so the plain body is moved in without a copy. resize drops the
    // padding, so NextParam and AtEnd see only the body.
    if (header.body_length > max_body_length) RaiseMalformed();
    frame.resize(kFrameHeaderSize + header.body_length);
    decoded_ = std::move(frame);
  } else {
    std::vector<uint8_t> body;
    // The carried BodyLength bounds the input, and max_body_length bounds the output.
    if (!InflateBounded(frame.data() + kFrameHeaderSize, header.body_length, max_body_length, body))
      RaiseMalformed();
    header.body_length = static_cast<uint32_t>(body.size());
    // The inflated frame is not padded again: its length is header + body.
    header.total_length = kFrameHeaderSize + header.body_length;
    decoded_.assign(frame.begin(), frame.begin() + kFrameHeaderSize);
    decoded_.insert(decoded_.end(), body.begin(), body.end());
  }
  // The header is rewritten with the decoded lengths. A 30-byte stream inflating to 2000 bytes
  // gives BodyLength 2000 and TotalLength 2027.
  WriteFrameHeader(decoded_.data(), header);
  // header_ is set only after every check has passed.
  header_ = header;
  position_ = kFrameHeaderSize;
}

std::span<const uint8_t> TFrameReader::NextParam() {
  // Guarantees decoded_.size() >= start, so the subtraction two lines down cannot wrap.
  if (decoded_.size() < position_ + kParamLengthSize) RaiseMalformed();
  const uint32_t length = static_cast<uint32_t>(ReadInt32Value(decoded_.data() + position_));
  const size_t start = position_ + kParamLengthSize;
  if (length > decoded_.size() - start) RaiseMalformed();
  position_ = start + length;
  // The span stays valid until the next Decode or Clear.
  return {decoded_.data() + start, length};
}

std::span<const uint8_t> TFrameReader::NextParamExact(uint32_t size) {
  const std::span<const uint8_t> param = NextParam();
  // The typed readers depend on this exact size check.
  if (param.size() != size) RaiseMalformed();
  return param;
}

std::span<const uint8_t> TFrameReader::NextParamAtMost(uint32_t max_size) {
  const std::span<const uint8_t> param = NextParam();
  if (param.size() > max_size) RaiseMalformed();
  return param;
}

uint8_t TFrameReader::NextUInt8() { return NextParamExact(1)[0]; }

uint16_t TFrameReader::NextUInt16() { return ReadUInt16Value(NextParamExact(2).data()); }

uint32_t TFrameReader::NextUInt32() { return static_cast<uint32_t>(ReadInt32Value(NextParamExact(4).data())); }

int64_t TFrameReader::NextInt64() { return ReadInt64Value(NextParamExact(8).data()); }

double TFrameReader::NextDouble() { return ReadDoubleValue(NextParamExact(8).data()); }

std::string TFrameReader::NextText() {
  const std::span<const uint8_t> param = NextParam();
  // A longer text is consumed whole but cut to 255 bytes, so the next parameter still lines up.
  const size_t length = std::min(param.size(), kMaxWireTextLength);
  return std::string(reinterpret_cast<const char*>(param.data()), length);
}

// ---------------------------------------------------------------------------
// Error replies
// ---------------------------------------------------------------------------

void WriteErrorContext(TFrameWriter& writer, const TEngineErrorContext& context, int64_t peer_version) {
  // The order must match ReadErrorContext exactly, since parameters carry no tags.
  writer.PutText(context.user);
  writer.PutText(context.database);
  // "/data/customer" followed by the data extension is sent as "customer".
  writer.PutText(ExtractFileBaseName(context.table, Engine().TableDataExtension()));
  writer.PutText(context.field);
  writer.PutText(context.index);
  writer.PutText(context.message);
  writer.PutText(context.procedure);
  writer.PutText(context.event);
  // Both sides must pass the same peer version, or the reader would look for two parameters the
  // writer never sent.
  if (peer_version >= kVersionErrorLineColumn) {
    writer.PutUInt32(context.line);
    writer.PutUInt32(context.column);
  }
}

TEngineErrorContext ReadErrorContext(TFrameReader& reader, int64_t peer_version) {
  TEngineErrorContext context;
  // The code comes from the frame's code field, not from the body.
  context.code = reader.Code();
  context.user = reader.NextText();
  context.database = reader.NextText();
  context.table = reader.NextText();
  context.field = reader.NextText();
  context.index = reader.NextText();
  context.message = reader.NextText();
  context.procedure = reader.NextText();
  context.event = reader.NextText();
  if (peer_version >= kVersionErrorLineColumn) {
    context.line = reader.NextUInt32();
    context.column = reader.NextUInt32();
  }
  return context;
}

}  // namespace vorlek
