// Connections that hold the server without serving a client: sockets that
// connect and say nothing, trickle their hello or stop after it (from one
// address or several, reopened as soon as they are closed), and a logged-in
// client that never reads its replies. Each is bounded (places per listener
// and per address for connections not logged in, given up by the busiest
// address to a newcomer; a short limit for the first frame and for the
// login; the connection time-out on sending), refusals are answered and
// logged, and a normal client and an administrator still get in meanwhile.
// A burst of real clients from one program all get in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/remote/data_server.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/request_codes.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/tests/connection_flood.h"
#include "engine/remote/tests/frame_client.h"
#include "engine/remote/wire_frame.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using namespace std::chrono_literals;
using remote_test::ConnectFrom;
using remote_test::ErrorCodeOf;
using remote_test::FirstAnswer;
using remote_test::HelloFrame;
using remote_test::kFloodAddress;
using remote_test::TFlood;

class ConnectionFlood : public ::testing::Test {
 protected:
  void MakeServer(TServerOptions options) {
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts_ = accounts.get();
    accounts->AddAllowedAddress("*");
    accounts->AddUser("alice", "pw", false);
    accounts->AddUser("root", "rootpw", true);
    accounts->AddDatabase("books", data_.Directory());
    accounts->SetDatabaseRights("books", "alice", kAllDatabaseRights);
    auto log = std::make_unique<TMemoryConnectionLog>();
    log_ = log.get();
    options.main_port = 0;
    options.admin_port = 0;
    options.private_root = private_.Directory();
    options.failed_login_delay = 0ms;
    server_ = std::make_unique<TDataServer>(Engine(), std::move(options), std::move(accounts), std::move(log));
    server_->StartMainServer();
  }

  // A remote session from 127.0.0.1 as a client program makes it, not
  // yet connected.
  TDataSession& NewSession(uint16_t timeout = 30) {
    TDataSession& session = Engine().CreateSession();
    session.SetSessionType(TSessionType::Remote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(server_->MainPort());
    session.SetRemoteTimeout(timeout);
    TRemoteSessionLink& link = InstallRemoteLink(session);
    link.SetRemoteUser("alice");
    link.SetRemotePassword("pw");
    return session;
  }

  // Logs in from 127.0.0.1 as a client program would; the engine error code.
  TErrorCode LogIn() {
    TDataSession& session = NewSession();
    const TErrorCode code = ErrorCodeOf([&] { session.OpenDatabase("books", "", false, false); });
    Engine().FreeSession(&session);
    return code;
  }

  // Waits (a bounded time) until the condition holds; whether it does.
  static bool Eventually(const std::function<bool()>& condition) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= give_up) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  TConnectionBudget& MainBudget() { return server_->Budget(TListenerKind::Main); }

  size_t LogCount(std::string_view text) const {
    const std::vector<std::string> texts = log_->Texts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }

  testing::TTempFolder data_{"flood_data"};
  testing::TTempFolder private_{"flood_private"};
  TMemoryAccounts* accounts_ = nullptr;
  TMemoryConnectionLog* log_ = nullptr;
  std::unique_ptr<TDataServer> server_;
};

// The flood keeps its address's places taken for the whole test (the first
// frame limit is far longer than the test), so only the caps let the normal
// client in; the time it needed is printed.
TEST_F(ConnectionFlood, IdleAndSlowSocketsOfOneAddressLeaveOtherAddressesIn) {
  TServerOptions options;
  options.handshake_timeout = 60s;
  MakeServer(options);
  const auto flood_start = std::chrono::steady_clock::now();
  TFlood flood(server_->MainPort(), 200, 40, 1000ms);
  // Held, and every refused socket opened again at least once over.
  while (!flood.AllOpened() || flood.Reopened() < 240) std::this_thread::sleep_for(10ms);

  const auto login_start = std::chrono::steady_clock::now();
  EXPECT_EQ(LogIn(), 0);
  const auto login_time = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                login_start);
  std::printf("login beside 200 idle and 40 slow sockets from one address: %lld ms\n",
              static_cast<long long>(login_time.count()));
  RecordProperty("login_ms", std::to_string(login_time.count()));
  EXPECT_LT(login_time, options.handshake_timeout);

  // A further connection from the flooding address is told why it is
  // turned away.
  const int late = ConnectFrom(kFloodAddress, server_->MainPort());
  ASSERT_GE(late, 0);
  const std::vector<uint8_t> hello = HelloFrame();
  SendFully(late, hello, TSocketClock::now() + 5s);
  EXPECT_EQ(FirstAnswer(late, 10s), VORLEK_REMOTEMAXCONNECT);
  ::close(late);

  // The refusals are in the log, but not one entry each.
  const size_t entries = LogCount(kUnfinishedHandshakesRefusal);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                        flood_start);
  EXPECT_GE(entries, 1u);
  EXPECT_LE(entries, static_cast<size_t>(seconds.count()) + 2);
  for (const TMemoryConnectionLog::TEntry& entry : log_->Entries())
    if (entry.text == kUnfinishedHandshakesRefusal) {
      EXPECT_EQ(entry.kind, TLogEntryKind::Warning);
      EXPECT_EQ(entry.details.address, kFloodAddress);
    }
}

// With a short first-frame limit, a socket that says nothing and one whose
// hello trickles in are both closed when it has passed, and the address's
// places free again for a client that talks.
TEST_F(ConnectionFlood, TheFirstFrameLimitFreesTheAddressPlaces) {
  TServerOptions options;
  options.handshake_timeout = 300ms;
  options.max_pending_handshakes_per_address = 2;
  MakeServer(options);
  const std::vector<uint8_t> hello = HelloFrame();
  const int idle = ConnectFrom(kFloodAddress, server_->MainPort());
  const int slow = ConnectFrom(kFloodAddress, server_->MainPort());
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  // Both places are taken (accepted in order): a third connection is
  // refused.
  std::this_thread::sleep_for(100ms);
  const int third = ConnectFrom(kFloodAddress, server_->MainPort());
  ASSERT_GE(third, 0);
  SendFully(third, hello, TSocketClock::now() + 5s);
  EXPECT_EQ(FirstAnswer(third, 10s), VORLEK_REMOTEMAXCONNECT);
  ::close(third);

  // The slow one sends a byte every 50 ms and would finish long after the
  // limit, which counts from the connection's start, not from its first
  // byte.
  bool slow_closed = false;
  for (size_t sent = 0; sent < hello.size() - 1 && !slow_closed; ++sent) {
    slow_closed = ::send(slow, &hello[sent], 1, MSG_NOSIGNAL) != 1 || PeerHasClosed(slow);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(slow_closed || PeerHasClosed(slow));
  EXPECT_EQ(FirstAnswer(idle, 10s), -1);
  EXPECT_TRUE(PeerHasClosed(idle));
  ::close(idle);
  ::close(slow);

  // Places free: a client from the same address shakes hands.
  int answer = -1;
  for (int attempt = 0; attempt < 100 && answer != 0; ++attempt) {
    const int talker = ConnectFrom(kFloodAddress, server_->MainPort());
    ASSERT_GE(talker, 0);
    SendFully(talker, hello, TSocketClock::now() + 5s);
    answer = FirstAnswer(talker, 10s);
    ::close(talker);
    if (answer != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(answer, 0);
}

// Silent sockets from two addresses take every place the main listener has
// for connections that have not logged in: a client from a third address
// still logs in, since the busiest address gives a place up to it. Then
// silent sockets from 127.0.0.1 join them on the main port until it is
// full and turns 127.0.0.1 away, and an administrator from 127.0.0.1 still
// logs in: the administration listener's places are its own.
TEST_F(ConnectionFlood, SilentSocketsOfSeveralAddressesLeaveAClientAndTheAdministratorIn) {
  TServerOptions options;
  options.handshake_timeout = 60s;
  options.login_timeout = 60s;
  options.max_pending_handshakes = 8;
  options.max_pending_handshakes_per_address = 4;
  MakeServer(options);
  server_->StartAdminServer();
  TFlood second(server_->MainPort(), 4, 0, 1000ms, "127.0.0.2");
  TFlood third(server_->MainPort(), 4, 0, 1000ms, "127.0.0.3");
  ASSERT_TRUE(Eventually([&] { return MainBudget().Count() == 8; }));
  EXPECT_EQ(LogIn(), 0);

  TFlood own(server_->MainPort(), 4, 0, 1000ms, "127.0.0.1");
  // Full, with 127.0.0.1 holding its share and being turned away beyond it.
  ASSERT_TRUE(Eventually([&] {
    return MainBudget().Count() == 8 && MainBudget().CountOf("127.0.0.1") >= 2 && own.Reopened() > 0;
  }));
  const int socket = ConnectTcp("127.0.0.1", server_->AdminPort(), 5s);
  ASSERT_GE(socket, 0);
  remote_test::TFrameClient administrator(socket);
  administrator.SetCipher(kDefaultRemoteEncryptionPassword);
  ASSERT_NE(administrator.Handshake(true), 0u);
  EXPECT_EQ(administrator.Login("root", "rootpw").Code(), 0);
  EXPECT_EQ(administrator.Call(REQUEST_GETSERVERNAME).Code(), 0);
}

// A handshake proves nothing: connections that shake hands and never log in
// are closed at the login deadline, their sessions go with them, and while
// they last they take none of the MaxConnections places, which stay for the
// clients that log in and bind those as before.
TEST_F(ConnectionFlood, HandshakesThatNeverLogInTakeNoneOfTheLoggedInPlaces) {
  TServerOptions options;
  options.login_timeout = 500ms;
  options.max_pending_handshakes_per_address = 4;
  MakeServer(options);
  accounts_->SetMaxConnections(2);
  const std::vector<uint8_t> hello = HelloFrame();

  const int lone = ConnectFrom("127.0.0.3", server_->MainPort());
  ASSERT_GE(lone, 0);
  ASSERT_TRUE(SendFully(lone, hello, TSocketClock::now() + 5s));
  EXPECT_EQ(FirstAnswer(lone, 10s), 0);
  EXPECT_EQ(server_->Sessions().Count(), 1u);
  EXPECT_TRUE(Eventually([&] { return PeerHasClosed(lone); }));
  EXPECT_TRUE(Eventually([&] { return server_->Sessions().Count() == 0; }));
  ::close(lone);

  {
    TFlood flood(server_->MainPort(), 0, 0, 1000ms, kFloodAddress, 12);
    ASSERT_TRUE(Eventually([&] { return server_->Sessions().Count() >= 3; }));
    EXPECT_EQ(LogIn(), 0);
    // Two logged-in clients fill MaxConnections: a third is refused, for
    // that reason.
    TDataSession& first = NewSession();
    TDataSession& second = NewSession();
    EXPECT_EQ(ErrorCodeOf([&] { first.OpenDatabase("books", "", false, false); }), 0);
    EXPECT_EQ(ErrorCodeOf([&] { second.OpenDatabase("books", "", false, false); }), 0);
    EXPECT_EQ(LogIn(), VORLEK_REMOTEMAXCONNECT);
    Engine().FreeSession(&first);
    Engine().FreeSession(&second);
  }
  EXPECT_GE(LogCount("Connection rejected, max connections reached"), 1u);
}

// Many sessions of one program open at once from one address, far more than
// the address's places for connections not logged in: the ones turned away
// for the moment try again and every one gets in.
TEST_F(ConnectionFlood, ABurstOfClientsFromOneProgramAllLogIn) {
  TServerOptions options;
  options.max_pending_handshakes_per_address = 4;
  MakeServer(options);
  accounts_->SetMaxConnections(1000);
  constexpr size_t kClients = 48;
  std::vector<TDataSession*> sessions;
  for (size_t i = 0; i < kClients; ++i) sessions.push_back(&NewSession());
  std::vector<TErrorCode> codes(kClients, 0);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      codes[i] = ErrorCodeOf([&] { sessions[i]->OpenDatabase("books", "", false, false); });
    });
  go = true;
  for (std::thread& thread : threads) thread.join();
  for (size_t i = 0; i < kClients; ++i) EXPECT_EQ(codes[i], 0) << "client " << i;
  EXPECT_EQ(server_->Sessions().LoggedInCount(), kClients);
  for (TDataSession* session : sessions) Engine().FreeSession(session);
}

// A client that cannot get a place within its time is told the server is
// busy, not that it is at its MaxConnections.
TEST_F(ConnectionFlood, AClientTurnedAwayByABusyServerIsToldSo) {
  TServerOptions options;
  options.handshake_timeout = 60s;
  options.login_timeout = 60s;
  options.max_pending_handshakes_per_address = 1;
  MakeServer(options);
  const int silent = ConnectFrom("127.0.0.1", server_->MainPort());
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(Eventually([&] { return MainBudget().CountOf("127.0.0.1") == 1; }));
  TDataSession& session = NewSession(1);
  std::string message;
  TErrorCode code = 0;
  try {
    session.OpenDatabase("books", "", false, false);
  } catch (const EVORLEKEngineError& error) {
    code = error.ErrorCode();
    message = error.what();
  }
  EXPECT_EQ(code, VORLEK_REMOTEUNKNOWN);
  EXPECT_NE(message.find(kBusyRefusalMessage), std::string::npos) << message;
  EXPECT_EQ(message.find("maximum number"), std::string::npos) << message;
  Engine().FreeSession(&session);
  ::close(silent);
  EXPECT_GE(LogCount(kUnfinishedHandshakesRefusal), 1u);
}

// A logged-in client that pipelines requests and never reads a reply: once
// the replies fill the socket, the server's send waits no longer than the
// connection time-out, then the connection is closed and the log says why.
TEST_F(ConnectionFlood, AClientThatNeverReadsIsClosedAfterTheTimeout) {
  MakeServer({});
  accounts_->SetConnectionTimeout(1);
  remote_test::TFrameClient client(*server_);
  client.Handshake();
  ASSERT_EQ(client.Login("alice", "pw").Code(), 0);
  TFrameWriter request;
  request.Begin(REQUEST_GETDBNAMES);
  const std::span<const uint8_t> frame = request.Encode(Engine(), {.peer_version = kRemoteVersion});
  std::vector<uint8_t> burst;
  for (int i = 0; i < 256; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
  // Sends until the server stops taking requests (its thread waits to send)
  // or has closed the connection.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < give_up) {
    if (!SendFully(client.Socket(), burst, TSocketClock::now() + 100ms)) {
      closed = PeerHasClosed(client.Socket()) || LogCount(kReplyNotTakenClosure) > 0;
      if (!closed) std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(LogCount(kReplyNotTakenClosure), 1u);
  for (const TMemoryConnectionLog::TEntry& entry : log_->Entries())
    if (entry.text == kReplyNotTakenClosure) {
      EXPECT_EQ(entry.kind, TLogEntryKind::Warning);
      EXPECT_EQ(entry.details.user, "alice");
    }
}

}  // namespace
}  // namespace vorlek
