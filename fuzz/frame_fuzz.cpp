// Hostile frames against a logged-in connection of the database server, in
// process: a socket pair whose server end a TDataServer serves on its own
// thread. The input is either sent as raw bytes after the login, or read as a
// list of frames (code, compression byte, body) that are framed correctly so
// that the request handlers see arbitrary parameters. Every input must end
// with the connection closed or answered, never with a crash, a hang or
// unbounded memory.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/field_types.h"
#include "engine/remote/data_server.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/request_codes.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/wire_frame.h"

namespace {

using namespace vorlek;

constexpr uint32_t kFuzzFrameLimit = 1u << 20;

std::string MakeFolder(const char* purpose) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(purpose) + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) abort();
  return pattern;
}

TDataServer& Server() {
  static TDataServer* server = [] {
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("*");
    accounts->AddUser("fuzz", "pw", true);
    accounts->AddDatabase("books", MakeFolder("frame_fuzz_data"));
    accounts->SetConnectionTimeout(5);
    TServerOptions options;
    options.private_root = MakeFolder("frame_fuzz_private");
    options.max_frame_length = kFuzzFrameLimit;
    options.max_reply_length = kFuzzFrameLimit;
    options.failed_login_delay = std::chrono::milliseconds(0);
    options.handshake_timeout = std::chrono::seconds(5);
    return new TDataServer(Engine(), options, std::move(accounts));
  }();
  return *server;
}

bool SendFrame(int socket, uint16_t code, const std::function<void(TFrameWriter&)>& put) {
  TFrameWriter writer;
  writer.Begin(code);
  if (put) put(writer);
  return SendFully(socket, writer.Encode(Engine(), {.peer_version = kRemoteVersion}),
                   TSocketClock::now() + std::chrono::seconds(5));
}

// Reads and drops frames until the server closes the connection.
void Drain(int socket) {
  uint8_t buffer[65536];
  for (;;) {
    if (WaitReadable(socket, std::chrono::seconds(30)) != TSocketWait::Ready) return;
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) return;
  }
}

void LogIn(int socket) {
  SendFrame(socket, REQUEST_CONNECTPARAMS, [](TFrameWriter& w) {
    w.PutInt64(kRemoteVersion);
    w.PutBool(false);
    w.PutText("FUZZHOST1");
    w.PutUInt32(1);
  });
  std::vector<uint8_t> block = {4, 'f', 'u', 'z', 'z', 2, 'p', 'w'};
  const TMD5Digest key = MD5DigestString("");
  auto cipher = Engine().CryptoInit(key.data(), static_cast<uint32_t>(key.size()));
  Engine().EncryptBuffer(*cipher, block.data(), static_cast<uint32_t>(block.size()));
  SendFrame(socket, REQUEST_LOGIN, [&](TFrameWriter& w) {
    w.PutUInt32(static_cast<uint32_t>(block.size()));
    w.PutParam(block.data(), static_cast<uint32_t>(block.size()));
  });
  SendFrame(socket, REQUEST_OPENDATADIR, [](TFrameWriter& w) {
    w.PutText("books");
    w.PutBool(false);
  });
}

// Frames made from the input: 2-byte code, 1-byte compression byte, 2-byte
// body length, body.
void SendStructured(int socket, const uint8_t* data, size_t size) {
  size_t position = 0;
  while (position + 5 <= size) {
    const uint16_t code = ReadUInt16Value(data + position);
    const uint8_t compression = data[position + 2];
    size_t length = ReadUInt16Value(data + position + 3);
    position += 5;
    length = std::min(length, size - position);
    std::vector<uint8_t> body(data + position, data + position + length);
    position += length;
    if (compression % 10 != 0 && compression <= kMaxCompressionByte)
      body = Engine().CompressBuffer(body.data(), static_cast<uint32_t>(body.size()), compression % 10);
    TFrameHeader header;
    header.signature = Engine().SignatureDigest();
    header.body_length = static_cast<uint32_t>(body.size());
    header.total_length = FrameTotalLength(header.body_length);
    header.compression = compression;
    header.code = code;
    std::vector<uint8_t> frame(header.total_length, 0);
    WriteFrameHeader(frame.data(), header);
    if (!body.empty()) std::memcpy(frame.data() + kFrameHeaderSize, body.data(), body.size());
    if (!SendFully(socket, frame, TSocketClock::now() + std::chrono::seconds(5))) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  TDataServer& server = Server();
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
  std::thread serving([&server, end = ends[1]] { server.ServeConnection(end, "127.0.0.1"); });
  std::thread draining([socket = ends[0]] { Drain(socket); });
  LogIn(ends[0]);
  if (data[0] & 1)
    SendFully(ends[0], std::span<const uint8_t>(data + 1, size - 1), TSocketClock::now() + std::chrono::seconds(5));
  else
    SendStructured(ends[0], data + 1, size - 1);
  ::shutdown(ends[0], SHUT_WR);
  serving.join();
  ::shutdown(ends[0], SHUT_RDWR);
  draining.join();
  ::close(ends[0]);
  // Detached sessions would pile up over the run.
  server.Sessions().Clear();
  return 0;
}
