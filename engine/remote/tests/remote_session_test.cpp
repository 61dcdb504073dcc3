// A remote engine session against an in-process server on 127.0.0.1: login,
// session parameters, databases, table names, passwords, cursors, transactions,
// reconnection after a dropped connection, traces and logout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "engine/core/backup.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/core/transactions.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/data_server.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/request_codes.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/tests/frame_client.h"
#include "engine/sql/query_statement.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using remote_test::ErrorCodeOf;

// Makes a table in a folder through a local session.
void CreateTable(const std::string& folder, std::string_view sql) {
  // The table is made through a short-lived local session that opens the folder as database
  // "setup". The statement's result cursor and plan are not looked at, and the session is freed at
  // the end.
  TDataSession& local = Engine().CreateSession();
  TDataDirectory& directory = local.OpenDatabase("setup", folder, false, false);
  auto* statement = new TQueryStatement(directory);
  statement->Prepare(sql);
  TDataCursor* result = nullptr;
  std::string plan;
  statement->Execute(result, {}, {}, nullptr, false, plan);
  Engine().FreeSession(&local);
}

// Test parameter whose values are copied into each remote session's encryption and compression
// settings.
struct TSessionSetup {
  bool encryption = false;
  uint8_t compression = 0;
};

class RemoteSession : public ::testing::TestWithParam<TSessionSetup> {
 protected:
  void SetUp() override {
    // The table exists before the server starts, so the "books" database lists customers from the
    // first request.
    CreateTable(data_.Path(), "CREATE TABLE customers (id INTEGER, name VARCHAR(20))");
    StartServer(TServerOptions{}.max_pending_handshakes);
  }

  // Any earlier server is destroyed first. The accounts move into the server, and accounts_ keeps
  // a non-owning pointer that stays usable only while server_ holds that server. Port 0 lets a
  // free port be picked and read back through MainPort. A zero login delay keeps the
  // wrong-password test from waiting. The encryption password must match the one each session is
  // given.
  void StartServer(uint32_t max_pending_handshakes) {
    server_.reset();
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts_ = accounts.get();
    accounts->AddAllowedAddress("127.0.0.1");
    accounts->AddUser("alice", "pw", false);
    accounts->AddDatabase("books", data_.Directory());
    accounts->SetDatabaseRights("books", "alice", kAllDatabaseRights);
    TServerOptions options;
    options.main_port = 0;
    options.private_root = private_.Directory();
    options.failed_login_delay = std::chrono::milliseconds(0);
    options.encryption_password = "wire secret";
    options.max_pending_handshakes = max_pending_handshakes;
    server_ = std::make_unique<TDataServer>(Engine(), options, std::move(accounts));
    server_->StartMainServer();
  }

  void TearDown() override {
    // Sessions are freed while the server still runs, so their logouts can reach it.
    for (TDataSession* session : sessions_) Engine().FreeSession(session);
    server_.reset();
  }

  // A remote session set up for the server (not yet connected).
  TDataSession& NewSession(std::string_view user = "alice", std::string_view password = "pw") {
    // The session is recorded for TearDown. The user and password go to the installed link, and
    // they are first used when a database is opened.
    TDataSession& session = Engine().CreateSession();
    sessions_.push_back(&session);
    session.SetSessionType(TSessionType::Remote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(server_->MainPort());
    session.SetRemoteTimeout(30);
    session.SetRemoteEncryption(GetParam().encryption);
    session.SetRemoteEncryptionPassword("wire secret");
    session.SetRemoteCompression(GetParam().compression);
    TRemoteSessionLink& link = InstallRemoteLink(session);
    link.SetRemoteUser(user);
    link.SetRemotePassword(password);
    return session;
  }

  // Valid only for sessions whose link came from InstallRemoteLink, as every session made by
  // NewSession does.
  TRemoteSessionLink& Link(TDataSession& session) { return static_cast<TRemoteSessionLink&>(*session.RemoteLink()); }

  testing::TTempFolder data_{"remote_session_data"};
  testing::TTempFolder private_{"remote_session_private"};
  TMemoryAccounts* accounts_ = nullptr;
  std::unique_ptr<TDataServer> server_;
  std::vector<TDataSession*> sessions_;
};

TEST_P(RemoteSession, OpensADatabaseAndListsItsTables) {
  TDataSession& session = NewSession();
  // The empty folder works for a remote session because "books" is resolved by the server's
  // accounts, which map it to data_.
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  EXPECT_TRUE(session.LoggedIn());
  EXPECT_EQ(session.ServerVersion(), kRemoteVersion);
  EXPECT_NE(books.RemoteHandle(), 0u);
  std::vector<std::string> names;
  books.GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"customers"});
}

TEST_P(RemoteSession, SessionParametersAndPasswordsReachTheServerSession) {
  TDataSession& session = NewSession();
  session.OpenDatabase("books", "", false, false);
  session.SetLockWaitTime(321);
  session.SetLockProtocol(TLockProtocol::Optimistic);
  session.AddPassword("table secret");
  // The server's engine session of this client holds them now.
  auto server_side = [&](auto check) {
    int found = 0;
    server_->Sessions().ForEach([&](TServerSession& server_session) {
      ++found;
      check(server_session.EngineSession());
    });
    EXPECT_EQ(found, 1);
  };
  server_side([](TDataSession& engine_session) {
    EXPECT_EQ(engine_session.LockWaitTime(), 321);
    EXPECT_EQ(engine_session.LockProtocol(), TLockProtocol::Optimistic);
    EXPECT_TRUE(engine_session.HasPassword("table secret"));
  });
  session.RemovePassword("table secret");
  server_side([](TDataSession& engine_session) { EXPECT_FALSE(engine_session.HasPassword("table secret")); });
}

TEST_P(RemoteSession, RemoteCursorGetsItsServerTwin) {
  TDataSession& session = NewSession();
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  auto cursor = std::make_unique<TDataCursor>(books);
  // A non-zero handle shows the server opened a counterpart cursor when the local one was
  // constructed.
  EXPECT_NE(cursor->RemoteHandle(), 0u);
}

TEST_P(RemoteSession, TransactionsRunOnTheServer) {
  TDataSession& session = NewSession();
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  const std::vector<std::string> tables = {"customers"};
  // ErrorCodeOf yields 0 when the call throws no engine error. Both a named table list and an
  // empty one must start a transaction.
  EXPECT_EQ(ErrorCodeOf([&] { StartTransaction(books, tables); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { CommitTransaction(books, true, true); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { StartTransaction(books, {}); }), 0);
  EXPECT_EQ(ErrorCodeOf([&] { RollbackTransaction(books); }), 0);
}

// Collects the progress and log lines a database reports.
struct TDirectoryReports {
  std::vector<std::string> steps;
  std::vector<std::string> lines;
  static void Progress(void* data, std::string_view step, uint16_t) {
    static_cast<TDirectoryReports*>(data)->steps.emplace_back(step);
  }
  static void Message(void* data, std::string_view text) {
    static_cast<TDirectoryReports*>(data)->lines.emplace_back(text);
  }
};

TEST_P(RemoteSession, BackupAndRestoreReportThroughCallbacks) {
  TDataSession& session = NewSession();
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  TDirectoryReports reports;
  books.SetProgressEvent({&TDirectoryReports::Progress, &reports});
  books.SetMessageEvent({&TDirectoryReports::Message, &reports});
  const std::vector<std::string> tables = {"customers"};
  EXPECT_TRUE(BackupDatabase(books, "books.bak", "nightly", 6, tables, true, true));
  EXPECT_FALSE(reports.steps.empty());
  TBackupInfo info;
  ASSERT_TRUE(GetBackupInfo(books, "books.bak", info));
  EXPECT_EQ(info.description, "nightly");
  EXPECT_EQ(info.table_names, tables);
  // Steps are cleared so the next check sees only the restore's progress.
  reports.steps.clear();
  EXPECT_TRUE(RestoreDatabase(books, "books.bak", tables, true, false));
  EXPECT_FALSE(reports.steps.empty());
  // Files outside the database folder are refused, as an EXPORT refuses
  // them.
  EXPECT_EQ(ErrorCodeOf([&] { BackupDatabase(books, "../escape.bak", "", 0, tables, false, false); }),
            VORLEK_EXPORTERROR);
}

TEST_P(RemoteSession, UnknownDatabaseIsRefusedWithItsName) {
  TDataSession& session = NewSession();
  // ADD_FAILURE marks a call that did not throw. The error's context must carry the refused
  // database name and the server address.
  try {
    session.OpenDatabase("nowhere", "", false, false);
    ADD_FAILURE() << "opened";
  } catch (const EVORLEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VORLEK_REMOTENODB);
    EXPECT_EQ(error.Context().database, "nowhere");
    EXPECT_EQ(error.Context().server, "127.0.0.1");
  }
}

TEST_P(RemoteSession, LoginAsksTheCallbackAfterAWrongPasswordAndGivesUpAfterThree) {
  TDataSession& session = NewSession("alice", "wrong");
  int asked = 0;
  // Trace: the settings' "wrong" fails, the first callback gives "still wrong", which fails, and
  // the second callback gives "pw", which logs in. So asked ends at 2.
  Link(session).SetLoginCallback([&](std::string& user, std::string& password) {
    ++asked;
    user = "alice";
    password = asked == 2 ? "pw" : "still wrong";
    return true;
  });
  session.OpenDatabase("books", "", false, false);
  EXPECT_EQ(asked, 2);

  TDataSession& hopeless = NewSession("alice", "wrong");
  int tries = 0;
  Link(hopeless).SetLoginCallback([&](std::string& user, std::string& password) {
    ++tries;
    user = "alice";
    password = "no";
    return true;
  });
  // After three failed tries the open fails with VORLEK_REMOTEINVLOGIN, and the session is left
  // unconnected.
  EXPECT_EQ(ErrorCodeOf([&] { hopeless.OpenDatabase("books", "", false, false); }), VORLEK_REMOTEINVLOGIN);
  EXPECT_EQ(tries, 2);  // the settings were the first of three tries
  EXPECT_FALSE(hopeless.Connected());
}

TEST_P(RemoteSession, ADroppedConnectionIsReconnectedToTheSameSession) {
  TDataSession& session = NewSession();
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  const uint32_t session_id = Link(session).SessionId();
  // Every connection is dropped while the server session survives. The same session id and a
  // server session count of 1 show that the link re-attached instead of logging in anew.
  server_->DisconnectAll();
  std::vector<std::string> names;
  books.GetTableNames(names);  // changes nothing: repeated after reconnecting
  EXPECT_EQ(names, std::vector<std::string>{"customers"});
  EXPECT_EQ(Link(session).SessionId(), session_id);
  EXPECT_EQ(server_->Sessions().Count(), 1u);
}

// After a drop every client of a server reconnects at once, and the server
// turns connections beyond its cap on unfinished handshakes away. A
// reconnection refused so is tried again until a place is free: here the
// only place is held by a connection that never says hello, and it is let
// go once the client has been turned away.
TEST_P(RemoteSession, AReconnectionTurnedAwayByAFullServerIsTriedAgain) {
  // A cap of one unfinished handshake lets a single silent connection fill the server.
  StartServer(1);
  TDataSession& session = NewSession();
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  const uint32_t session_id = Link(session).SessionId();
  server_->DisconnectAll();
  // Connected before the client reconnects, so accepted before it.
  int holder = ConnectTcp("127.0.0.1", server_->MainPort(), std::chrono::seconds(5));
  ASSERT_GE(holder, 0);
  int reconnections = 0;
  Link(session).SetRemoteTrace(true);
  Link(session).SetTraceCallback([&](const TTraceRecordImage& image) {
    // Only Reconnect records are counted, because of the short-circuit. The second one closes the
    // holder, which frees the place for that attempt or the next.
    if (ReadTraceRecord(image).kind != TTraceKind::Reconnect || ++reconnections != 2) return;
    // The first reconnection found the place taken and was closed.
    ::close(holder);
    holder = -1;
  });
  std::vector<std::string> names;
  EXPECT_EQ(ErrorCodeOf([&] { books.GetTableNames(names); }), 0);
  EXPECT_EQ(names, std::vector<std::string>{"customers"});
  EXPECT_GE(reconnections, 2);
  EXPECT_EQ(Link(session).SessionId(), session_id);
  // The callback captures reconnections and holder by reference, so it is cleared before they go
  // out of scope.
  Link(session).SetTraceCallback({});
  if (holder >= 0) ::close(holder);
}

TEST_P(RemoteSession, AChangingRequestWhoseReplyWasLostIsNotRepeated) {
  TDataSession& session = NewSession();
  session.OpenDatabase("books", "", false, false);
  server_->DisconnectAll();
  // The request may go out whole before the loss is noticed; then it is not
  // sent again. Either way the session works afterwards.
  const TErrorCode first = ErrorCodeOf([&] { session.AddPassword("p1"); });
  EXPECT_TRUE(first == 0 || first == VORLEK_REMOTECOMMLOST) << first;
  EXPECT_EQ(ErrorCodeOf([&] { session.AddPassword("p2"); }), 0);
}

TEST_P(RemoteSession, TraceRecordsNameTheRequestAndItsFrameSize) {
  TDataSession& session = NewSession();
  std::vector<TTraceRecord> records;
  Link(session).SetRemoteTrace(true);
  Link(session).SetTraceCallback([&](const TTraceRecordImage& image) { records.push_back(ReadTraceRecord(image)); });
  session.OpenDatabase("books", "", false, false);
  ASSERT_FALSE(records.empty());
  // Connect must come before any request record.
  EXPECT_EQ(records.front().kind, TTraceKind::Connect);
  bool saw_open = false;
  for (const auto& record : records) {
    if (record.kind == TTraceKind::Request && record.request_code == REQUEST_OPENDATADIR) {
      saw_open = true;
      EXPECT_EQ(record.request_name, "REQUEST_OPENDATADIR");
      EXPECT_EQ(record.request_size % 8, 0u);
      EXPECT_EQ(record.address, "127.0.0.1");
    }
    // Every reply seen while opening must carry code 0.
    if (record.kind == TTraceKind::Reply) {
      EXPECT_EQ(record.reply_code, 0);
    }
  }
  EXPECT_TRUE(saw_open);
  Link(session).SetTraceCallback({});  // records goes before the session
}

TEST_P(RemoteSession, LogoutEndsTheServerSession) {
  TDataSession& session = NewSession();
  session.OpenDatabase("books", "", false, false);
  EXPECT_EQ(server_->Sessions().Count(), 1u);
  Link(session).Logout();
  EXPECT_FALSE(session.Connected());
  // The server ends its session apart from the client's return. Polling gives it up to 200 × 10 ms
  // = 2 s.
  for (int i = 0; i < 200 && server_->Sessions().Count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server_->Sessions().Count(), 0u);
  // The user's connection count falls back to 0 with the session.
  EXPECT_EQ(accounts_->UserConnections("alice"), 0u);
}

// A logout on a connection the server has just dropped is not lost: the
// client goes back to the session and logs it out there, and the server
// holds no session afterwards (not only after its dead-session sweep).
TEST_P(RemoteSession, ALogoutAfterTheServerDroppedTheConnectionStillEndsTheSession) {
  TDataSession& session = NewSession();
  session.OpenDatabase("books", "", false, false);
  // Only this client's connection is dropped. The server session stays, so the count is still 1
  // until the logout.
  ASSERT_TRUE(server_->DisconnectSession(Link(session).SessionId()));
  EXPECT_EQ(server_->Sessions().Count(), 1u);
  Link(session).Logout();
  EXPECT_FALSE(session.Connected());
  // Checked without polling, unlike the plain logout test. The session must already be gone when
  // Logout returns.
  EXPECT_EQ(server_->Sessions().Count(), 0u);
  EXPECT_EQ(accounts_->UserConnections("alice"), 0u);
}

// Freeing a session logs it out: its databases close on the server first,
// then the server's session ends at once.
TEST_P(RemoteSession, FreeingASessionLogsItOut) {
  TDataSession& session = NewSession();
  session.OpenDatabase("books", "", false, false);
  EXPECT_EQ(server_->Sessions().Count(), 1u);
  // The session leaves sessions_ so TearDown does not free it a second time.
  std::erase(sessions_, &session);
  Engine().FreeSession(&session);
  EXPECT_EQ(server_->Sessions().Count(), 0u);
  EXPECT_EQ(accounts_->UserConnections("alice"), 0u);
}

// A logout whose connection cannot be put back on the session (the server
// is gone) is reported, and the link is closed all the same.
TEST_P(RemoteSession, ALogoutThatCannotReachTheServerIsReported) {
  TDataSession& session = NewSession();
  session.OpenDatabase("books", "", false, false);
  server_->DisconnectAll();
  // With no connections and no listener, the client has nowhere to reconnect.
  server_->StopMainServer();
  EXPECT_EQ(ErrorCodeOf([&] { Link(session).Logout(); }), VORLEK_REMOTECONNECT);
  EXPECT_FALSE(session.Connected());
  EXPECT_FALSE(Link(session).LoggedIn());
}

INSTANTIATE_TEST_SUITE_P(Coding, RemoteSession,
                         ::testing::Values(TSessionSetup{false, 0}, TSessionSetup{true, 6}),
                         [](const auto& info) { return info.param.encryption ? "EncryptedCompressed" : "Plain"; });

// Write and read trace records both ways. The name offset holds 18, the length of
// "REQUEST_OPENCURSOR", and the port offset holds the port's low byte.
TEST(TraceRecord, LayoutRoundTrip) {
  TTraceRecord record;
  record.time = 45000.5;
  record.kind = TTraceKind::Request;
  record.elapsed = 12;
  record.encryption = true;
  record.compression = 6;
  record.host = "server";
  record.address = "10.0.0.1";
  record.port = 12005;
  record.user = "alice";
  record.request_code = REQUEST_OPENCURSOR;
  record.request_name = "REQUEST_OPENCURSOR";
  record.request_size = 64;
  const TTraceRecordImage image = WriteTraceRecord(record);
  EXPECT_EQ(image.size(), 1567u);
  EXPECT_EQ(image[kTraceKindOffset], 3);
  EXPECT_EQ(image[kTraceRequestNameOffset], 18);
  EXPECT_EQ(image[kTracePortOffset], 12005 & 0xFF);
  const TTraceRecord back = ReadTraceRecord(image);
  EXPECT_EQ(back.request_name, "REQUEST_OPENCURSOR");
  EXPECT_EQ(back.host, "server");
  EXPECT_EQ(back.request_size, 64u);
  EXPECT_EQ(back.port, 12005u);
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// A request of the tests' own that answers after a pause of the given
// milliseconds.
constexpr uint16_t kSlowRequest = 60010;

// The server pauses for the number of milliseconds read from the request, then replies with the
// byte 42 that the tests check for.
void HandleSlowRequest(TRequestContext& context) {
  std::this_thread::sleep_for(std::chrono::milliseconds(context.ReadUInt32()));
  context.WriteUInt8(42);
}

const TRequestTable& TableWithSlowRequest() {
  // Built once and kept static, because the server is given its address in options.requests. The
  // table is a copy of the main request table with kSlowRequest added.
  static const TRequestTable table = [] {
    TRequestTable built = MainRequestTable();
    built.Register(kSlowRequest, &HandleSlowRequest);
    return built;
  }();
  return table;
}

class RemoteSessionTiming : public ::testing::Test {
 protected:
  void SetUp() override {
    auto accounts = std::make_unique<TMemoryAccounts>();
    // The accounts allow any address and define no database. These tests only log in and send
    // requests.
    accounts->AddAllowedAddress("*");
    accounts->AddUser("alice", "pw", false);
    TServerOptions options;
    options.main_port = 0;
    options.private_root = private_.Directory();
    options.requests = &TableWithSlowRequest();
    server_ = std::make_unique<TDataServer>(Engine(), options, std::move(accounts));
    server_->StartMainServer();
    session_ = &Engine().CreateSession();
    session_->SetSessionType(TSessionType::Remote);
    session_->SetRemoteAddress("127.0.0.1");
    session_->SetRemotePort(server_->MainPort());
    link_ = &InstallRemoteLink(*session_);
    link_->SetRemoteUser("alice");
    link_->SetRemotePassword("pw");
    // The session connects before each test sets its timeout, so the timeout applies to requests
    // only.
    session_->CheckConnected();
  }
  void TearDown() override {
    Engine().FreeSession(session_);
    server_.reset();
  }

  testing::TTempFolder private_{"remote_timing_private"};
  std::unique_ptr<TDataServer> server_;
  TDataSession* session_ = nullptr;
  TRemoteSessionLink* link_ = nullptr;
};

TEST_F(RemoteSessionTiming, ATimeOutCallbackThatStaysKeepsWaitingForTheLateReply) {
  session_->SetRemoteTimeout(1);
  int asked = 0;
  link_->SetTimeoutCallback([&](bool& stay_connected) {
    ++asked;
    stay_connected = true;
  });
  // The 1500 ms pause outlasts the timeout, so the callback must be asked at least once. Setting
  // stay_connected keeps the link waiting for the late reply.
  link_->Execute(kSlowRequest, [](TFrameWriter& w) { w.PutUInt32(1500); });
  EXPECT_GE(asked, 1);
  EXPECT_EQ(link_->Reply().NextUInt8(), 42);
}

TEST_F(RemoteSessionTiming, ATimeOutWithoutCallbackLosesTheConnection) {
  session_->SetRemoteTimeout(1);
  // With no callback, the timeout gives up the connection. The request fails with
  // VORLEK_REMOTECOMMLOST and the session is left unconnected.
  EXPECT_EQ(ErrorCodeOf([&] { link_->Execute(kSlowRequest, [](TFrameWriter& w) { w.PutUInt32(1500); }); }),
            VORLEK_REMOTECOMMLOST);
  EXPECT_FALSE(session_->Connected());
}

TEST_F(RemoteSessionTiming, KeepAlivePingsGoOutWithoutReplies) {
  std::vector<TTraceRecord> records;
  // Pings go out while this thread sleeps, so the callback and the polling loop share records
  // under records_lock.
  std::mutex records_lock;
  link_->SetRemoteTrace(true);
  link_->SetTraceCallback([&](const TTraceRecordImage& image) {
    std::lock_guard guard(records_lock);
    records.push_back(ReadTraceRecord(image));
  });
  link_->SetRemotePingInterval(1);
  link_->SetRemotePing(true);
  bool pinged = false;
  // Polls for up to 100 × 50 ms = 5 s until a REQUEST_PING request record appears.
  for (int i = 0; i < 100 && !pinged; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard guard(records_lock);
    for (const auto& record : records) pinged |= record.kind == TTraceKind::Request && record.request_code == REQUEST_PING;
  }
  link_->SetRemotePing(false);
  EXPECT_TRUE(pinged);
  // The session still answers normally after pings.
  link_->Execute(kSlowRequest, [](TFrameWriter& w) { w.PutUInt32(0); });
  EXPECT_EQ(link_->Reply().NextUInt8(), 42);
  // Cleared before records and records_lock go out of scope.
  link_->SetTraceCallback({});
}

}  // namespace
}  // namespace vorlek
