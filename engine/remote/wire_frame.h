#pragma once
// The wire frame: the one message shape of every request, reply and callback
// between remote sessions and the database server, in both directions.
//
// Frame (integers little-endian):
//
//   offset  size  field
//   ------  ----  -----------------------------------------------------------
//        0    16  Signature    MD5 digest of the engine signature text
//       16     4  TotalLength  27 + BodyLength rounded up to a multiple of 8
//       20     1  Compression  units: level used for this body; tens: level
//                              the writer wants for the frames coming back
//       21     2  Code         request code; in a reply the result: 0, 11284
//                              (a callback) or the error code of a failure
//       23     4  BodyLength   body bytes as carried (after compression)
//       27     n  body         the parameters, one after another
//   27 + n   ...  padding      up to TotalLength; ignored
//
// Parameter: a 4-byte length n, then n bytes. No type tags, no count: each
// request and reply has a fixed order.
//
// Encryption (connections that asked for it, except the first exchange)
// covers bytes 20..TotalLength in whole 8-byte blocks as one fresh CBC chain;
// the signature and the length stay plain so the reader can frame the
// message, and the last 4 bytes of every frame stay plain because
// TotalLength - 20 is never a multiple of 8.
//
// Everything that arrives is untrusted: TotalLength is checked (a multiple
// of 8, at least 32, at most the reader's limit) before any memory is taken,
// BodyLength must fit inside TotalLength, a compression byte above 99 is a
// malformed frame, and inflation stops at the reader's limit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/lib/engine_error.h"
#include "engine/lib/md5.h"

namespace vorlek {

class TCryptoContext;
class TDataEngine;

inline constexpr uint32_t kFrameSignatureOffset = 0;
inline constexpr uint32_t kFrameSignatureSize = 16;
inline constexpr uint32_t kFrameTotalLengthOffset = 16;
inline constexpr uint32_t kFrameCompressionOffset = 20;
inline constexpr uint32_t kFrameCodeOffset = 21;
inline constexpr uint32_t kFrameBodyLengthOffset = 23;
inline constexpr uint32_t kFrameHeaderSize = 27;
// The bytes a reader needs to frame a message: signature and TotalLength.
inline constexpr uint32_t kFramePrefixSize = 20;
inline constexpr uint32_t kFrameEncryptionOffset = 20;
inline constexpr uint32_t kFrameAlignment = 8;
// An empty body still makes a whole frame: 27 header bytes and 5 padding.
inline constexpr uint32_t kMinFrameLength = 32;
inline constexpr uint32_t kParamLengthSize = 4;
// Frames are sent and received in pieces of at most this size.
inline constexpr uint32_t kFramePieceSize = 65536;
// A compression byte is units + 10 x tens, both levels 0..9.
inline constexpr uint8_t kMaxCompressionByte = 99;
inline constexpr uint8_t kMaxCompressionLevel = 9;
// Bodies up to these sizes travel uncompressed or at level 1 to peers that
// know the thresholds.
inline constexpr uint32_t kUncompressedBodyLimit = 16;
inline constexpr uint32_t kFastCompressionBodyLimit = 1024;
// Frame limits of a connection: smaller until the peer has logged in.
inline constexpr uint32_t kDefaultMaxFrameLength = 64u * 1024 * 1024;
inline constexpr uint32_t kDefaultMaxLoginFrameLength = 64u * 1024;
// Texts of fixed records are at most this long; longer ones are cut.
inline constexpr size_t kMaxWireTextLength = 255;

// The header fields as numbers.
struct TFrameHeader {
  TMD5Digest signature{};
  uint32_t total_length = 0;
  uint8_t compression = 0;
  uint16_t code = 0;
  uint32_t body_length = 0;
};

void WriteFrameHeader(uint8_t* bytes, const TFrameHeader& header);
TFrameHeader ReadFrameHeader(const uint8_t* bytes);

// 27 + body_length rounded up to a multiple of 8.
uint32_t FrameTotalLength(uint32_t body_length);

// Compression: the level used for a body of that length when the writer
// wants level wanted and the peer has the version given (0: unknown).
uint8_t ChooseCompressionLevel(uint32_t body_length, uint8_t wanted, int64_t peer_version);
// The Compression byte: used alone when it is the wanted level, else
// used + 10 x wanted.
uint8_t CompressionByte(uint8_t used, uint8_t wanted);
// What a reader takes from the byte: the level of this body (units, or the
// byte itself when 9 or less) and the level the writer wants back (tens, or
// the byte itself when 9 or less).
uint8_t CompressionUsedLevel(uint8_t byte);
uint8_t CompressionWantedLevel(uint8_t byte);

// How a frame is written or read on one connection.
struct TFrameCoding {
  // The peer's version; 0 before the handshake told it.
  int64_t peer_version = 0;
  // The level this side wants (writer); 0..9.
  uint8_t wanted_level = 0;
  // The connection's cipher, or nullptr for a plain frame.
  TCryptoContext* cipher = nullptr;
};

// The outcome of looking at the first 20 bytes of an incoming frame.
enum class TFramePrefix : uint8_t {
  Good = 0,
  BadSignature = 1,  // neither the engine's digest nor the default one
  BadLength = 2,     // not a multiple of 8, under 32, or over the limit
};

// Checks the signature against the engine's digest and the default
// signature's, and TotalLength against the limit, before anything is
// allocated. total_length is set in every case.
TFramePrefix CheckFramePrefix(const uint8_t* prefix, const TMD5Digest& own_digest, uint32_t max_total_length,
                              uint32_t& total_length);

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

// Builds one outgoing frame: Begin, Put... in the order of the request or
// reply, then Encode. A writer may be saved and restored around a callback
// frame sent in the middle of a reply.
class TFrameWriter {
 public:
  TFrameWriter();

  // Starts a new frame with the code; body empty.
  void Begin(uint16_t code);
  void SetCode(uint16_t code) { code_ = code; }
  uint16_t Code() const { return code_; }

  void PutParam(const void* data, uint32_t size);
  void PutUInt8(uint8_t value);
  void PutBool(bool value) { PutUInt8(value ? 1 : 0); }
  void PutUInt16(uint16_t value);
  void PutUInt32(uint32_t value);
  void PutInt32(int32_t value) { PutUInt32(static_cast<uint32_t>(value)); }
  void PutInt64(int64_t value);
  void PutDouble(double value);
  void PutText(std::string_view text);

  uint32_t BodyLength() const { return static_cast<uint32_t>(buffer_.size() - kFrameHeaderSize); }
  // The parameters written so far (before Encode).
  std::span<const uint8_t> Body() const;
  // Refuses a body that has grown past the limit (15001, nothing sent).
  void CheckBodyLimit(uint32_t max_body_length) const;

  // Compresses, fills the header, enciphers; the frame to send. The writer
  // holds the frame until the next Begin.
  std::span<const uint8_t> Encode(TDataEngine& engine, const TFrameCoding& coding);
  // The last encoded frame.
  std::span<const uint8_t> Frame() const { return {frame_.data(), frame_.size()}; }

  // Gives back the memory of a large frame (buffers return to their start
  // size after every request).
  void Shrink();

  // The body under construction, to be put back after a callback frame.
  struct TSaved {
    uint16_t code = 0;
    std::vector<uint8_t> buffer;
  };
  TSaved Save() const { return {code_, buffer_}; }
  void Restore(TSaved saved);

 private:
  uint16_t code_ = 0;
  std::vector<uint8_t> buffer_;  // header room + body being built
  std::vector<uint8_t> frame_;   // the encoded frame
};

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

// Decodes one received frame and reads its parameters in order.
class TFrameReader {
 public:
  // frame: the whole frame as received (TotalLength bytes, prefix already
  // checked). Deciphers, copies the header out, inflates the body to at most
  // max_body_length bytes. Raises 15002 for a malformed frame (BodyLength
  // outside the frame, compression byte above 99, inflation failure or past
  // the limit).
  void Decode(TDataEngine& engine, std::vector<uint8_t> frame, TCryptoContext* cipher, uint32_t max_body_length);

  const TFrameHeader& Header() const { return header_; }
  uint16_t Code() const { return header_.code; }
  uint8_t WantedLevel() const { return CompressionWantedLevel(header_.compression); }

  // The next parameter; 15002 when its length word or its bytes run past the
  // end of the body.
  std::span<const uint8_t> NextParam();
  // The next parameter, refused (15002) unless exactly size bytes long.
  std::span<const uint8_t> NextParamExact(uint32_t size);
  // The next parameter, refused (15002) when longer than max_size.
  std::span<const uint8_t> NextParamAtMost(uint32_t max_size);
  uint8_t NextUInt8();
  bool NextBool() { return NextUInt8() != 0; }
  uint16_t NextUInt16();
  uint32_t NextUInt32();
  int32_t NextInt32() { return static_cast<int32_t>(NextUInt32()); }
  int64_t NextInt64();
  double NextDouble();
  // A text cut to 255 characters.
  std::string NextText();

  bool AtEnd() const { return position_ >= decoded_.size(); }
  // Back to the first parameter (a reader that looked at a callback's kind
  // hands the frame on whole).
  void Rewind() { position_ = kFrameHeaderSize; }
  size_t Position() const { return position_; }
  // The decoded frame: the header (with BodyLength and TotalLength of the
  // inflated body) and the body.
  std::span<const uint8_t> Bytes() const { return {decoded_.data(), decoded_.size()}; }
  void Clear();

 private:
  [[noreturn]] void RaiseMalformed() const;

  TFrameHeader header_;
  std::vector<uint8_t> decoded_;
  size_t position_ = kFrameHeaderSize;
};

// ---------------------------------------------------------------------------
// Error replies
// ---------------------------------------------------------------------------

// The context of an error reply: eight texts (user, database, table base
// name, field, index, message, procedure, event) and, for peers of 40900 and
// later, line and column. The server address is not sent.
void WriteErrorContext(TFrameWriter& writer, const TEngineErrorContext& context, int64_t peer_version);
TEngineErrorContext ReadErrorContext(TFrameReader& reader, int64_t peer_version);

// The message a listener puts in the error context of its refusal
// (VORLEK_REMOTEMAXCONNECT) of a connection for which it has no place just
// now: too many connections that have not logged in yet, from the
// connection's address or in all. Unlike a server at its MaxConnections, a
// busy one has room again in a moment, so a client tries again.
inline constexpr std::string_view kBusyRefusalMessage =
    "the server is busy with too many connections that have not logged in yet; try again shortly";

}  // namespace vorlek
