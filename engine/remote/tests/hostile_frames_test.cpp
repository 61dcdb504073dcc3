// Hostile frames sent to a logged-in connection: each one closes that
// connection or gets an error reply, memory stays bounded by the frame
// limit, and another client of the same server goes on unaffected.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/field_types.h"
#include "engine/remote/data_server.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/tests/frame_client.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using remote_test::TFrameClient;

// Given to the server as max_frame_length. The bomb case needs its deflated size to stay below
// this limit while its inflated size (64 MiB) is 64 times over it.
constexpr uint32_t kTestFrameLimit = 1u << 20;

// A deflate stream of `size` zero bytes, made piece by piece.
std::vector<uint8_t> DeflatedZeros(size_t size) {
  // Feeds zeros in 64 KiB pieces, so the 64 MiB of input is never held in memory at once.
  z_stream stream{};
  deflateInit(&stream, 9);
  std::vector<uint8_t> zeros(1 << 16, 0);
  std::vector<uint8_t> output;
  std::vector<uint8_t> chunk(1 << 16);
  size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    const size_t piece = std::min(left, zeros.size());
    left -= piece;
    // The last piece is deflated with Z_FINISH. For 64 MiB that is the 1024th piece of 65536
    // bytes. A size of 0 makes a single finishing pass with no input.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(piece);
    // A chunk that comes back completely full may leave output pending, so deflate is called again
    // until it leaves room unused.
    do {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      deflate(&stream, flush);
      // Only the bytes produced are kept, which is the chunk size minus what avail_out still has
      // free.
      output.insert(output.end(), chunk.begin(), chunk.end() - stream.avail_out);
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return output;
}

// A frame with the header fields given and body bytes after it.
std::vector<uint8_t> Frame(uint32_t total_length, uint8_t compression, uint16_t code, uint32_t body_length,
                           const std::vector<uint8_t>& body, size_t actual_size) {
  // The frame is zero-filled to actual_size, which can differ from total_length, so the header can
  // claim a size the bytes do not have.
  std::vector<uint8_t> frame(actual_size, 0);
  TFrameHeader header;
  header.signature = Engine().SignatureDigest();
  header.total_length = total_length;
  header.compression = compression;
  header.code = code;
  header.body_length = body_length;
  WriteFrameHeader(frame.data(), header);
  // The body copy is clipped to the room left after the header, and it is skipped for the
  // header-only cases.
  if (!body.empty())
    std::memcpy(frame.data() + kFrameHeaderSize, body.data(), std::min(body.size(), actual_size - kFrameHeaderSize));
  return frame;
}

class HostileFrames : public ::testing::Test {
 protected:
  // Sets up one user with every right on "books" and no delay after a failed login, so the many
  // logins in a test do not slow it down.
  void SetUp() override {
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("*");
    accounts->AddUser("alice", "pw", false);
    accounts->AddDatabase("books", data_.Directory());
    accounts->SetDatabaseRights("books", "alice", kAllDatabaseRights);
    TServerOptions options;
    options.private_root = private_.Directory();
    options.max_frame_length = kTestFrameLimit;
    options.failed_login_delay = std::chrono::milliseconds(0);
    server_ = std::make_unique<TDataServer>(Engine(), options, std::move(accounts));
  }

  // Each client gets a socket pair whose other end the server serves on a thread of its own.
  std::unique_ptr<TFrameClient> LoggedIn() {
    auto client = std::make_unique<TFrameClient>(*server_);
    client->Handshake();
    EXPECT_EQ(client->Login("alice", "pw").Code(), 0);
    return client;
  }

  testing::TTempFolder data_{"hostile_data"};
  testing::TTempFolder private_{"hostile_private"};
  std::unique_ptr<TDataServer> server_;
};

TEST_F(HostileFrames, EachClosesTheConnectionOrGetsAnErrorReply) {
  const std::vector<uint8_t> body = {4, 0, 0, 0, 'a', 'b', 'c', 'd'};
  // Zeros compress very well, so the deflated stream fits in one frame below the limit while its
  // content is far beyond it.
  const std::vector<uint8_t> bomb = DeflatedZeros(64u << 20);  // 64 MiB of zeros against a 1 MiB limit
  ASSERT_LT(bomb.size(), kTestFrameLimit);
  struct TCase {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // Each case breaks one rule of the frame header or body. The cases cover a total length too
  // small, one near the top of uint32_t, one not a multiple of 8, a body length past the frame, an
  // unknown compression byte, a body that inflates past the limit, and a parameter length larger
  // than the body.
  const TCase cases[] = {
      {"TotalLength 0", Frame(0, 0, REQUEST_GETDBNAMES, 0, {}, 32)},
      {"TotalLength 26", Frame(26, 0, REQUEST_GETDBNAMES, 0, {}, 32)},
      {"TotalLength 0xFFFFFFF8", Frame(0xFFFFFFF8u, 0, REQUEST_GETDBNAMES, 0, {}, 64)},
      {"TotalLength not a multiple of 8", Frame(41, 0, REQUEST_GETDBNAMES, 8, body, 48)},
      {"body past the end", Frame(40, 0, REQUEST_GETDBNAMES, 4000, body, 40)},
      {"compression byte 255", Frame(40, 255, REQUEST_GETDBNAMES, 8, body, 40)},
      {"inflates past the frame limit",
       Frame(FrameTotalLength(static_cast<uint32_t>(bomb.size())), 9, REQUEST_GETDBNAMES,
             static_cast<uint32_t>(bomb.size()), bomb, FrameTotalLength(static_cast<uint32_t>(bomb.size())))},
      {"parameter longer than the body", Frame(40, 0, REQUEST_OPENDATADIR, 8, {200, 0, 0, 0, 'x', 'y', 'z', 'w'}, 40)},
  };
  // The bystander logs in before any hostile frame, and it is asked after each case to show the
  // server still serves other sessions.
  auto bystander = LoggedIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = LoggedIn();
    // The result of SendRaw is not checked, because the server may close the connection before it
    // takes all the bytes.
    client->SendRaw(c.bytes);
    std::optional<TFrameReader> reply = client->Receive(std::chrono::seconds(5));
    // Either outcome is accepted: a reply whose code is non-zero, or the end of the stream.
    if (reply.has_value()) {
      EXPECT_NE(reply->Code(), 0);
    } else {
      EXPECT_TRUE(client->Closed(std::chrono::seconds(1)));
    }
    TFrameReader names = bystander->Call(REQUEST_GETDBNAMES);
    EXPECT_EQ(names.Code(), 0);
  }
}

TEST_F(HostileFrames, AHandleOfAnotherSessionIsRefused) {
  auto owner = LoggedIn();
  TFrameReader opened = owner->Call(REQUEST_OPENDATADIR, [](TFrameWriter& w) {
    w.PutText("books");
    w.PutBool(false);
  });
  ASSERT_EQ(opened.Code(), 0);
  const uint32_t handle = opened.NextUInt32();
  auto intruder = LoggedIn();
  // Each request gets the owner's handle from a different logged-in session, and each must be
  // refused as an invalid request.
  for (uint16_t code : {REQUEST_GETTABLENAMES, REQUEST_CREATECURSOR, REQUEST_CLOSEDATADIR, REQUEST_ROLLBACKTRANS}) {
    TFrameReader reply = intruder->Call(code, [&](TFrameWriter& w) { w.PutUInt32(handle); });
    EXPECT_EQ(reply.Code(), VORLEK_REMOTEINVREQUEST) << code;
  }
  // The refusals must not have closed or damaged the handle for the session that opened it.
  EXPECT_EQ(owner->Call(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.PutUInt32(handle); }).Code(), 0);
}

TEST_F(HostileFrames, ListsLongerThanAllowedAreRefused) {
  auto client = LoggedIn();
  TFrameReader opened = client->Call(REQUEST_OPENDATADIR, [](TFrameWriter& w) {
    w.PutText("books");
    w.PutBool(false);
  });
  const uint32_t handle = opened.NextUInt32();
  // The request announces 100000 entries but the frame holds none, and the test expects
  // VORLEK_UNCOMPRESS.
  TFrameReader reply = client->Call(REQUEST_STARTTRANS, [&](TFrameWriter& w) {
    w.PutUInt32(handle);
    w.PutUInt32(100000);  // announced, never sent
  });
  EXPECT_EQ(reply.Code(), VORLEK_UNCOMPRESS);
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// With max_pending_handshakes at 1, the first connection holds the only slot, because it sends
// nothing until after the second connection has been answered.
TEST(MainListener, ConnectionsBeyondTheUnfinishedHandshakeCapAreRefusedAndClosed) {
  testing::TTempFolder private_folder("listener_private");
  auto accounts = std::make_unique<TMemoryAccounts>();
  accounts->AddAllowedAddress("*");
  TServerOptions options;
  options.main_port = 0;
  options.private_root = private_folder.Directory();
  options.max_pending_handshakes = 1;
  TDataServer server(Engine(), options, std::move(accounts));
  server.StartMainServer();
  const int waiting = ConnectTcp("127.0.0.1", server.MainPort(), std::chrono::seconds(5));
  const int refused = ConnectTcp("127.0.0.1", server.MainPort(), std::chrono::seconds(5));
  ASSERT_GE(waiting, 0);
  ASSERT_GE(refused, 0);
  // The second connection is told so and why (the server is busy, not at
  // its MaxConnections), with nothing after the answer.
  ASSERT_EQ(WaitReadable(refused, std::chrono::seconds(10)), TSocketWait::Ready);
  uint8_t refusal_prefix[kFramePrefixSize];
  ASSERT_TRUE(ReadFully(refused, refusal_prefix, TSocketClock::now() + std::chrono::seconds(5)));
  // The length comes from the refusal's own prefix and is bounded at 1024 before the buffer is
  // allocated.
  const uint32_t refusal_length = static_cast<uint32_t>(ReadInt32Value(refusal_prefix + kFrameTotalLengthOffset));
  ASSERT_GE(refusal_length, kMinFrameLength);
  ASSERT_LE(refusal_length, 1024u);
  std::vector<uint8_t> answer(refusal_length);
  std::memcpy(answer.data(), refusal_prefix, kFramePrefixSize);
  ASSERT_TRUE(ReadFully(refused, std::span<uint8_t>(answer).subspan(kFramePrefixSize),
                        TSocketClock::now() + std::chrono::seconds(5)));
  TFrameReader refusal;
  // No cipher is used here, since the refusal is sent before any handshake could set one up.
  refusal.Decode(Engine(), std::move(answer), nullptr, refusal_length);
  EXPECT_EQ(refusal.Code(), VORLEK_REMOTEMAXCONNECT);
  EXPECT_EQ(ReadErrorContext(refusal, kRemoteVersion).message, kBusyRefusalMessage);
  // Nothing follows the error context in the frame, and the recv of 0 or less that follows shows
  // the server closed the socket.
  EXPECT_TRUE(refusal.AtEnd());
  uint8_t byte = 0;
  EXPECT_LE(::recv(refused, &byte, 1, 0), 0);
  // The first one is served: its handshake is answered.
  TFrameWriter hello;
  hello.Begin(REQUEST_CONNECTPARAMS);
  hello.PutInt64(kRemoteVersion);
  hello.PutBool(false);
  hello.PutText("HOST");
  hello.PutUInt32(9);
  // The hello is encoded with default options, as a client that has agreed to nothing yet would
  // encode it.
  ASSERT_TRUE(SendFully(waiting, hello.Encode(Engine(), {}), TSocketClock::now() + std::chrono::seconds(5)));
  ASSERT_EQ(WaitReadable(waiting, std::chrono::seconds(10)), TSocketWait::Ready);
  uint8_t prefix[kFramePrefixSize];
  // Only the arrival of a reply prefix is checked, which is enough to show the handshake was
  // served.
  EXPECT_TRUE(ReadFully(waiting, prefix, TSocketClock::now() + std::chrono::seconds(5)));
  ::close(waiting);
  ::close(refused);
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// Uses an engine of its own rather than the shared Engine(), so its server and sessions go away
// when the test ends.
TEST(ServerFactory, AServerEngineStartsItsMainListenerThroughTheFactory) {
  testing::TTempFolder data("factory_data");
  TDataEngine engine;
  engine.SetEngineType(TEngineType::Server);
  // The factory callback builds the accounts and captures data by reference, which is safe to use
  // only because data outlives the engine here.
  TDataServer::InstallFactory(engine, [&] {
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("*");
    accounts->AddUser("alice", "pw", false);
    accounts->AddDatabase("books", data.Directory());
    return accounts;
  });
  TServerSettings settings;
  settings.main_address = "127.0.0.1";
  // Port 0: the listener takes a free one, so no socket of a test running
  // beside this one can take it first.
  settings.main_port = 0;
  engine.Start("vorlek.lck", settings);
  // The engine gives back its server as a base pointer, and the cast checks that the installed
  // factory made a TDataServer.
  auto* const server = dynamic_cast<TDataServer*>(engine.Server());
  ASSERT_NE(server, nullptr);
  engine.StartMainServer();
  // The port is read only after StartMainServer, since port 0 lets the listener pick one when it
  // starts.
  const uint16_t port = server->MainPort();
  ASSERT_NE(port, 0);

  const int socket = ConnectTcp("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_GE(socket, 0);
  TFrameWriter hello;
  hello.Begin(REQUEST_CONNECTPARAMS);
  hello.PutInt64(kRemoteVersion);
  hello.PutBool(false);
  hello.PutText("HOST");
  hello.PutUInt32(3);
  ASSERT_TRUE(SendFully(socket, hello.Encode(engine, {}), TSocketClock::now() + std::chrono::seconds(5)));
  ASSERT_EQ(WaitReadable(socket, std::chrono::seconds(10)), TSocketWait::Ready);
  uint8_t prefix[kFramePrefixSize];
  EXPECT_TRUE(ReadFully(socket, prefix, TSocketClock::now() + std::chrono::seconds(5)));
  ::close(socket);
  // The engine goes with its server and the server's sessions.
}

}  // namespace
}  // namespace vorlek
