// The server object: its configuration behind the main listener's logins,
// the listeners with their log texts and reports, the session counts and the
// dead-session sweep.
#include "engine/remote/data_server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/session.h"
#include "engine/lib/conversions.h"
#include "engine/remote/configuration.h"
#include "engine/remote/log_record.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/server_session.h"
#include "engine/remote/server_connection_log.h"
#include "engine/remote/tests/frame_client.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using remote_test::TFrameClient;
using namespace std::chrono_literals;

// Keeps every record it is given.
class TRecordingSink final : public TLogSink {
 public:
  // Server threads may deliver records concurrently, so every member takes the mutex.
  void Deliver(const TLogRecord& record) override {
    std::lock_guard guard(mutex_);
    records_.push_back(record);
  }
  int32_t Count() override {
    std::lock_guard guard(mutex_);
    return static_cast<int32_t>(records_.size());
  }
  // A number below zero or past the last record reads nothing and returns false.
  bool Read(int32_t number, TLogRecord& record) override {
    std::lock_guard guard(mutex_);
    if (number < 0 || static_cast<size_t>(number) >= records_.size()) return false;
    record = records_[static_cast<size_t>(number)];
    return true;
  }
  // Returns a copy, so callers iterate without holding the lock.
  std::vector<TLogRecord> Records() {
    std::lock_guard guard(mutex_);
    return records_;
  }
  // Finds the first record whose message matches exactly, or returns null.
  const TLogRecord* Find(std::string_view message) {
    std::lock_guard guard(mutex_);
    for (const TLogRecord& record : records_)
      if (record.message == message) return &record;
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<TLogRecord> records_;
};

class DataServer : public ::testing::Test {
 protected:
  void SetUp() override { MakeServer(); }

  // The old server is reset before the new one is built, so its listeners and threads end first.
  void MakeServer(std::string main_address = "127.0.0.1") {
    server_.reset();
    TServerOptions options;
    options.main_address = std::move(main_address);
    // Port 0 for both listeners; the log texts below carry this configured 0.
    options.main_port = 0;
    options.admin_port = 0;
    // Given without an extension; the first test shows that ".scf" is added.
    options.config_file_name = folder_ / "server";
    options.private_root = private_.Directory();
    // No delay after a failed login, so the refused logins in these tests do not slow them down.
    options.failed_login_delay = 0ms;
    options.log_sink = &sink_;
    server_ = std::make_unique<TDataServer>(Engine(), std::move(options));
  }

  // Performs the handshake and the login, and expects the login to succeed.
  std::unique_ptr<TFrameClient> LoggedIn(std::string_view user, std::string_view password) {
    auto client = std::make_unique<TFrameClient>(*server_);
    client->Handshake();
    EXPECT_EQ(client->Login(user, password).Code(), 0);
    return client;
  }

  testing::TTempFolder folder_{"server_object"};
  testing::TTempFolder private_{"server_object_private"};
  TRecordingSink sink_;
  std::unique_ptr<TDataServer> server_;
};

// A fresh folder has no configuration file, yet the configuration already names a default
// administrator.
TEST_F(DataServer, ANewServerHasNoFileAndTheDefaultAdministrator) {
  EXPECT_EQ(server_->ConfigurationLoad(), TConfigLoadResult::NoFile);
  EXPECT_EQ(server_->Configuration().FileName(), folder_ / "server.scf");
  EXPECT_TRUE(server_->Configuration().IsAdministrator("admin"));
}

TEST_F(DataServer, UptimeIsMinusOneWhileStoppedAndMemoryUsageZero) {
  // The uptime is -1 before the first start and again after a stop, and 0 or more while running.
  EXPECT_EQ(server_->GetUpTime(), -1);
  server_->StartMainServer();
  ASSERT_TRUE(server_->MainServerRunning());
  EXPECT_GE(server_->GetUpTime(), 0);
  server_->StopMainServer();
  EXPECT_EQ(server_->GetUpTime(), -1);
  EXPECT_EQ(server_->GetMemoryUsage(), 0.0);
  EXPECT_GT(server_->GetUTCDateTime(), 40000.0);
}

TEST_F(DataServer, ListenerTextsNameTheAddressOrAllAddresses) {
  server_->StartAdminServer();
  server_->StartMainServer();
  server_->StopMainServer();
  server_->StopAdminServer();
  struct TCase {
    const char* text;
    TLogEventType type;
  };
  for (const TCase& expected : {TCase{"Starting admin server on address 127.0.0.1 and port 0", TLogEventType::ListenerStart},
                                TCase{"Starting server on address 127.0.0.1 and port 0", TLogEventType::ListenerStart},
                                TCase{"Stopping server on address 127.0.0.1 and port 0", TLogEventType::ListenerStop},
                                TCase{"Stopping admin server on address 127.0.0.1 and port 0", TLogEventType::ListenerStop}}) {
    const TLogRecord* record = sink_.Find(expected.text);
    ASSERT_NE(record, nullptr) << expected.text;
    EXPECT_EQ(record->event_type, expected.type);
    EXPECT_EQ(record->category, TLogCategory::Information);
  }
  // An empty main address logs as all addresses.
  MakeServer("");
  server_->StartMainServer();
  EXPECT_NE(sink_.Find("Starting server on all addresses and port 0"), nullptr);
}

TEST_F(DataServer, AStartOnATakenPortIsLoggedAndLeavesTheServerStopped) {
  server_->StartMainServer();
  TServerOptions options;
  options.main_port = server_->MainPort();
  options.config_file_name = folder_ / "other";
  options.log_sink = &sink_;
  // A second server on the first one's bound port cannot start.
  TDataServer other(Engine(), std::move(options));
  other.StartMainServer();
  EXPECT_FALSE(other.MainServerRunning());
  EXPECT_EQ(other.GetUpTime(), -1);
  bool logged = false;
  for (const TLogRecord& record : sink_.Records())
    logged |= record.message.starts_with("Internal error starting server [") &&
              record.category == TLogCategory::Error && record.event_type == TLogEventType::ListenerStart;
  EXPECT_TRUE(logged);
}

TEST_F(DataServer, TheMainListenerLogsInAgainstTheConfiguration) {
  ASSERT_EQ(server_->Configuration().AddUser("carol", "secret", 5, false, "reader"), TConfigResult::Done);
  // The main server is never started here or in several tests below; the frame client reaches the
  // server object and logs in all the same.
  auto client = LoggedIn("carol", "secret");
  const TLogRecord* login = sink_.Find("Login");
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->event_type, TLogEventType::Login);
  EXPECT_EQ(login->user_name, "carol");

  TFrameClient stranger(*server_);
  stranger.Handshake();
  // A password differing only in case is refused.
  EXPECT_EQ(stranger.Login("carol", "Secret").Code(), VORLEK_REMOTEINVLOGIN);
  const TLogRecord* refused = sink_.Find("Invalid login");
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->event_type, TLogEventType::InvalidLogin);
  EXPECT_EQ(refused->category, TLogCategory::Warning);
  // The password never reaches the log.
  for (const TLogRecord& record : sink_.Records()) EXPECT_EQ(record.message.find("ecret"), std::string::npos);
}

TEST_F(DataServer, DisconnectSessionDropsTheConnectedCountAndKeepsTheSession) {
  server_->StartMainServer();
  auto client = LoggedIn("Admin", std::string(kDefaultAdminPassword));
  ASSERT_EQ(server_->GetSessionCount(), 1u);
  EXPECT_EQ(server_->GetConnectedSessionCount(), 1u);
  TSessionList::TSessionInfo info;
  // Session info is looked up 1-based: with one session, 1 is found while 0 and 2 are not.
  ASSERT_TRUE(server_->GetSessionInfo(1, info));
  EXPECT_EQ(info.user_name, "Admin");
  EXPECT_FALSE(server_->GetSessionInfo(0, info));
  EXPECT_FALSE(server_->GetSessionInfo(2, info));

  // Disconnecting ends the connection but keeps the session, so the total stays 1 while the
  // connected count falls to 0.
  EXPECT_TRUE(server_->DisconnectSession(info.id));
  EXPECT_EQ(server_->GetConnectedSessionCount(), 0u);
  EXPECT_EQ(server_->GetSessionCount(), 1u);
  EXPECT_TRUE(client->Closed());
  // An id that is not a session's cannot be disconnected.
  EXPECT_FALSE(server_->DisconnectSession(info.id + 1));

  // The second removal of the same id fails.
  EXPECT_TRUE(server_->RemoveSession(info.id));
  EXPECT_EQ(server_->GetSessionCount(), 0u);
  EXPECT_FALSE(server_->RemoveSession(info.id));
}

TEST_F(DataServer, RemovingASessionWhileItsThreadServesFreesItWhenTheConnectionEnds) {
  server_->StartMainServer();
  auto client = LoggedIn("Admin", std::string(kDefaultAdminPassword));
  TSessionList::TSessionInfo info;
  ASSERT_TRUE(server_->GetSessionInfo(1, info));
  // Removing a session while its connection is served closes the client. The session is gone once
  // the client object is dropped.
  EXPECT_TRUE(server_->RemoveSession(info.id));
  EXPECT_TRUE(client->Closed());
  client.reset();
  EXPECT_EQ(server_->GetSessionCount(), 0u);
  EXPECT_EQ(server_->GetConnectedSessionCount(), 0u);
}

// The sweep keeps the earliest MaxDeadSessions detached sessions; with 0 it
// removes every one at the next tick.
TEST_F(DataServer, TheSweepKeepsOnlyMaxDeadSessions) {
  struct TCase {
    uint16_t max_dead;
    uint32_t left;
  };
  // Each case starts with three detached sessions: a maximum of 64 keeps all 3, a maximum of 2
  // keeps 2, and 0 keeps none.
  for (const TCase& sweep : {TCase{64, 3}, TCase{2, 2}, TCase{0, 0}}) {
    SCOPED_TRACE(sweep.max_dead);
    MakeServer();
    // Each login's client is dropped at once, leaving a session with no connection.
    for (int i = 0; i < 3; ++i) LoggedIn("Admin", std::string(kDefaultAdminPassword)).reset();
    ASSERT_EQ(server_->GetSessionCount(), 3u);
    TConfigSettings settings = server_->Configuration().GetSettings();
    settings.MaxDeadSessions = sweep.max_dead;
    server_->Configuration().ModifySettings(settings);
    server_->RemoveDeadSessions();
    EXPECT_EQ(server_->GetSessionCount(), sweep.left);
    const TLogRecord* removed = sink_.Find("Dead session removed");
    // The warning is checked only in the cases where at least one session was removed.
    if (sweep.left < 3) {
      ASSERT_NE(removed, nullptr);
      EXPECT_EQ(removed->category, TLogCategory::Warning);
      EXPECT_EQ(removed->event_type, TLogEventType::DeadSessionRemoved);
      EXPECT_EQ(removed->user_name, "Admin");
    }
  }
}

// Past the expiry a detached session goes whatever the count; with expiry 0
// only the count limit applies.
TEST_F(DataServer, TheExpiryRemovesIdleSessions) {
  struct TCase {
    uint16_t expiration;
    std::chrono::hours later;
    uint32_t left;
  };
  // With expiry 3600, a sweep now keeps both sessions and a sweep two hours later removes both.
  // With expiry 0, even 1000 hours later keeps both.
  for (const TCase& sweep : {TCase{3600, std::chrono::hours(0), 2}, TCase{3600, std::chrono::hours(2), 0},
                             TCase{0, std::chrono::hours(1000), 2}}) {
    SCOPED_TRACE(sweep.expiration);
    MakeServer();
    for (int i = 0; i < 2; ++i) LoggedIn("Admin", std::string(kDefaultAdminPassword)).reset();
    TConfigSettings settings = server_->Configuration().GetSettings();
    settings.DeadSessionExpiration = sweep.expiration;
    server_->Configuration().ModifySettings(settings);
    // The sweep time is passed in, so expiry is tested without waiting.
    server_->RemoveDeadSessionsAt(std::chrono::system_clock::now() + sweep.later);
    EXPECT_EQ(server_->GetSessionCount(), sweep.left);
  }
}

TEST_F(DataServer, AConnectionLostBeforeLoginLeavesNoSession) {
  {
    TFrameClient client(*server_);
    client.Handshake();
    // A handshake alone already makes a session.
    EXPECT_EQ(server_->GetSessionCount(), 1u);
  }
  // Dropping the connection before any login removes that session.
  EXPECT_EQ(server_->GetSessionCount(), 0u);
  LoggedIn("Admin", std::string(kDefaultAdminPassword)).reset();
  EXPECT_EQ(server_->GetSessionCount(), 1u);  // kept for its client to reconnect
}

TEST_F(DataServer, TheSweepLeavesAttachedSessions) {
  auto client = LoggedIn("Admin", std::string(kDefaultAdminPassword));
  TConfigSettings settings = server_->Configuration().GetSettings();
  settings.MaxDeadSessions = 0;
  server_->Configuration().ModifySettings(settings);
  // With a maximum of 0 the sweep still leaves a session whose connection is live.
  server_->RemoveDeadSessions();
  EXPECT_EQ(server_->GetSessionCount(), 1u);
}

TEST_F(DataServer, TheSessionTimerFollowsTheDeadSessionInterval) {
  // The default is 30000 ms, and setting 5 gives 5000 ms: the interval is set in seconds and kept
  // in milliseconds.
  EXPECT_EQ(server_->SessionTimerInterval(), 30000u);
  server_->SetDeadSessionInterval(5);
  EXPECT_EQ(server_->SessionTimerInterval(), 5000u);
}

// The event check starts a due event on a thread of its own, which asks the
// application through the server engine; a stop waits for the run.
TEST_F(DataServer, TheEventCheckRunsDueEventsThroughTheEngine) {
  // The hook runs on the event's own thread, so the names it records are guarded by a mutex.
  struct TSeen {
    std::mutex mutex;
    std::vector<std::string> names;
  } seen;
  TDataEngine engine;
  engine.SetEngineType(TEngineType::Server);
  // The hook receives `&seen` as its data pointer, casts it back, records the event name and
  // reports the run as completed.
  engine.SetServerScheduledEventHook({[](void* data, std::string_view name, bool& completed) {
                                        auto& into = *static_cast<TSeen*>(data);
                                        std::lock_guard guard(into.mutex);
                                        into.names.emplace_back(name);
                                        completed = true;
                                      },
                                      &seen});
  TServerOptions options = server_->Options();
  // A separate configuration file, so the event exists only in this server's configuration.
  options.config_file_name = folder_ / "events";
  TDataServer server(engine, std::move(options));
  // The floor of the local date-time is today's whole-day number.
  const double today = std::floor(CurrentLocalDateTime());
  TEventSchedule schedule;
  schedule.RunKind = static_cast<uint8_t>(TEventRunKind::Once);
  // A one-time event that runs from yesterday to tomorrow across the whole day, so it is due
  // whenever the test runs.
  schedule.StartDate = today - 1;
  schedule.EndDate = today + 1;
  schedule.StartTime = 0;
  schedule.EndTime = 1.0 - 1.0 / 86400000;  // 23:59:59.999, the whole day
  ASSERT_EQ(server.Configuration().AddEvent("nightly", schedule), TConfigResult::Done);
  server.CheckScheduledEvents();
  // Stop waits for the event's run, so `seen.names` is complete when it is checked.
  server.Stop();
  EXPECT_EQ(seen.names, std::vector<std::string>{"nightly"});
  // The run stamps the event's LastRun.
  EXPECT_NE(server.Configuration().GetEvent("nightly")->LastRun, 0);
}

// A sink that calls back into the server for every record: it would deadlock
// if a record were delivered while a session or configuration lock is held.
class TReentrantSink final : public TLogSink {
 public:
  void Deliver(const TLogRecord& record) override {
    // Calls back into the server before taking its own lock, so a delivery made under a server
    // lock would block here.
    if (server != nullptr) {
      server->GetSessionCount();
      server->GetConnectedSessionCount();
      server->Configuration().GetUserNames();
      server->GetLogCount();
    }
    std::lock_guard guard(mutex_);
    messages_.push_back(record.message);
  }
  int32_t Count() override {
    std::lock_guard guard(mutex_);
    return static_cast<int32_t>(messages_.size());
  }
  // This sink keeps only message texts, so it never reads a record back.
  bool Read(int32_t, TLogRecord&) override { return false; }
  bool Saw(std::string_view message) {
    std::lock_guard guard(mutex_);
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
  }
  // Set after the server is built and cleared before it is destroyed, so no callback reaches a
  // server that is not yet built or already gone.
  TDataServer* server = nullptr;

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST_F(DataServer, ASinkMayCallBackIntoTheServer) {
  TReentrantSink sink;
  TServerOptions options = server_->Options();
  options.config_file_name = folder_ / "reentrant";
  options.log_sink = &sink;
  server_.reset();
  // The fixture's server is destroyed first, then replaced by one that logs to the reentrant sink.
  server_ = std::make_unique<TDataServer>(Engine(), std::move(options));
  sink.server = server_.get();
  server_->StartMainServer();
  LoggedIn("Admin", std::string(kDefaultAdminPassword)).reset();
  TConfigSettings settings = server_->Configuration().GetSettings();
  settings.MaxDeadSessions = 0;
  server_->Configuration().ModifySettings(settings);
  // The sweep removes the detached session while delivering "Dead session removed" into the
  // callbacks.
  server_->RemoveDeadSessions();
  server_->StopMainServer();
  EXPECT_TRUE(sink.Saw("Login"));
  EXPECT_TRUE(sink.Saw("Dead session removed"));
  EXPECT_TRUE(sink.Saw("Stopping server on address 127.0.0.1 and port 0"));
  // Cleared before the reset, so records logged during teardown make no calls into the server.
  sink.server = nullptr;
  server_.reset();
}

TEST(ConnectionLogText, EachKnownTextHasItsTypeAndCategory) {
  struct TCase {
    const char* text;
    TLogCategory category;
    TLogEventType type;
  };
  for (const TCase& entry : {
           TCase{"Connection accepted", TLogCategory::Information, TLogEventType::ConnectionAccepted},
           TCase{"Admin re-connection accepted", TLogCategory::Information, TLogEventType::ReconnectionAccepted},
           TCase{"Admin connection closed", TLogCategory::Information, TLogEventType::ConnectionClosed},
           TCase{"Admin login", TLogCategory::Information, TLogEventType::Login},
           TCase{"Logout", TLogCategory::Information, TLogEventType::Logout},
           TCase{"Re-connection rejected, session not found", TLogCategory::Warning, TLogEventType::SessionNotFound},
           TCase{"Admin connection rejected, address is blocked", TLogCategory::Warning,
                 TLogEventType::AddressBlocked},
           TCase{"Connection rejected, incorrect client version", TLogCategory::Warning,
                 TLogEventType::ConnectionRejected},
           TCase{"Invalid admin login", TLogCategory::Warning, TLogEventType::InvalidLogin},
           TCase{"Login denied", TLogCategory::Warning, TLogEventType::LoginDenied},
           TCase{"Engine error [Table busy]", TLogCategory::Error, TLogEventType::EngineError},
       }) {
    // Every text is classified with the error entry kind, yet its category comes from the text.
    // The "Admin" forms map to the same types as the plain ones.
    const TLogTextClass text_class = ClassifyConnectionLogText(entry.text, TLogEntryKind::Error);
    EXPECT_EQ(text_class.category, entry.category) << entry.text;
    EXPECT_EQ(text_class.event_type, entry.type) << entry.text;
  }
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// A server and a client that nobody gave a wire key both key the connection
// cipher with the engine's default password, so the configuration's default
// administrator logs in. On a plain connection the login block of a client
// keyed otherwise deciphers to another name and password, an invalid login;
// on an enciphered one already its login frame does not decipher, and the
// server drops the connection.
TEST(DefaultWireKey, ADefaultServerAndADefaultClientAgree) {
  struct TCase {
    const char* name;
    // An empty optional leaves the option unset, which differs from setting it to any string.
    std::optional<std::string> server_key;  // nothing: left at its default
    std::optional<std::string> client_key;
    TErrorCode expected;
  };
  const TCase cases[] = {
      {"both at their defaults", std::nullopt, std::nullopt, 0},
      {"server given no key", std::string(), std::nullopt, 0},
      {"client given the default by name", std::nullopt, std::string(kDefaultRemoteEncryptionPassword), 0},
      {"client with another key", std::nullopt, std::string("another key"), VORLEK_REMOTEINVLOGIN},
      {"client with no key", std::nullopt, std::string(), VORLEK_REMOTEINVLOGIN},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TTempFolder folder("default_wire_key");
    TServerOptions options;
    options.main_port = 0;
    options.admin_port = 0;
    options.config_file_name = folder / "server";
    options.private_root = folder.Directory();
    options.failed_login_delay = std::chrono::milliseconds(0);
    // The key is set on the server only when the case gives one.
    if (c.server_key) options.encryption_password = *c.server_key;
    TDataServer server(Engine(), options);
    server.StartMainServer();
    // Each key pairing is tried on a plain connection and then on an enciphered one.
    for (const bool encrypted : {false, true}) {
      // A new engine session for each attempt, freed at the end so none is left between attempts.
      TDataSession& session = Engine().CreateSession();
      session.SetSessionType(TSessionType::Remote);
      session.SetRemoteAddress("127.0.0.1");
      session.SetRemotePort(server.MainPort());
      session.SetRemoteTimeout(30);
      session.SetRemoteEncryption(encrypted);
      if (c.client_key) session.SetRemoteEncryptionPassword(*c.client_key);
      TRemoteSessionLink& link = InstallRemoteLink(session);
      link.SetRemoteUser("Admin");
      link.SetRemotePassword(kDefaultAdminPassword);
      // A mismatch gives an invalid login on a plain connection, and a lost connection when
      // enciphered because the server drops it.
      const TErrorCode expected = c.expected != 0 && encrypted ? VORLEK_REMOTECOMMLOST : c.expected;
      EXPECT_EQ(remote_test::ErrorCodeOf([&] { session.OpenDatabase("Memory", "", false, false); }), expected)
          << (encrypted ? "encrypted" : "plain");
      // The session counts as logged in only when no error was raised.
      EXPECT_EQ(session.LoggedIn(), expected == 0);
      Engine().FreeSession(&session);
    }
  }
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// The client of a disconnected session reconnects at once, as the client
// library does. The administrator's disconnect ends when the connection it
// asked to go has ended, whatever the session does next; it never waits for
// the new connection (the wait's bound is far beyond the test).
// Asks for the session back on a new connection. -> the reply, none when
// the connection ended first.
std::optional<TFrameReader> TryReconnect(TFrameClient& client, uint32_t id) {
  // The frame carries the protocol version, the session id, a false flag, and the client name and
  // stamp the client holds.
  client.Send(REQUEST_RECONNECT, [&](TFrameWriter& w) {
    w.PutInt64(kRemoteVersion);
    w.PutUInt32(id);
    w.PutBool(false);
    w.PutText(client.client_name);
    w.PutUInt32(client.client_stamp);
  });
  // Returns an empty value when the connection ends before any reply arrives.
  return client.Receive();
}

// On no reply, records a failure and returns a default reader, so the caller goes on to its own
// checks.
TFrameReader Reconnect(TFrameClient& client, uint32_t id) {
  std::optional<TFrameReader> reply = TryReconnect(client, id);
  if (!reply) {
    ADD_FAILURE() << "no reply to the reconnect";
    return TFrameReader{};
  }
  return std::move(*reply);
}

TEST(DisconnectSession, ReturnsWhenTheConnectionEndsThoughTheClientReconnectsAtOnce) {
  testing::TTempFolder private_folder("disconnect_private");
  auto accounts = std::make_unique<TMemoryAccounts>();
  // Any address is allowed and alice is the only user.
  accounts->AddAllowedAddress("*");
  accounts->AddUser("alice", "pw", false);
  TServerOptions options;
  options.private_root = private_folder.Directory();
  options.failed_login_delay = 0ms;
  options.reconnect_poll_interval = 1ms;
  // A one-hour detach wait: a disconnect that waited for the new connection would overrun the
  // 30-second bound below by far.
  options.detach_wait = std::chrono::hours(1);
  TDataServer server(Engine(), options, std::move(accounts));
  auto client = std::make_unique<TFrameClient>(server);
  const uint32_t id = client->Handshake();
  ASSERT_EQ(client->Login("alice", "pw").Code(), 0);
  // Each of the 20 rounds disconnects the current connection while a new client reconnects to the
  // same session at once.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The disconnect blocks until its connection ends, so it runs on its own thread.
    std::future<bool> disconnect = std::async(std::launch::async, [&] { return server.DisconnectSession(id); });
    auto reconnected = std::make_unique<TFrameClient>(server);
    // The disconnect may meet the new connection rather than the old one
    // (the two run at once): it then ends that one before its reply.
    std::optional<TFrameReader> reply = TryReconnect(*reconnected, id);
    if (reply) {
      ASSERT_EQ(reply->Code(), 0);
    } else {
      EXPECT_TRUE(reconnected->Closed());
    }
    const bool returned = disconnect.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(returned);
    // Dropping the new connection releases a disconnect still waiting.
    if (!returned) reconnected.reset();
    EXPECT_TRUE(disconnect.get());
    EXPECT_TRUE(client->Closed());
    // The new connection becomes the one disconnected in the next round.
    client = std::move(reconnected);
    // After a timed-out round the remaining rounds are skipped.
    if (!returned) return;
  }
  // The last disconnect may have met the new connection rather than the old
  // one (the two run at once), so the session is reconnected once more with
  // nothing racing it: it then counts as connected exactly once.
  auto last = std::make_unique<TFrameClient>(server);
  ASSERT_EQ(Reconnect(*last, id).Code(), 0);
  // The connected count may settle later than the reply, so it is polled for up to 10 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server.Sessions().ConnectedCount() != 1u && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(server.Sessions().ConnectedCount(), 1u);
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// A server given no folder of its own makes its sessions' folders in the
// configured TempDirectory, a changed one applying from the next session;
// at start it removes the folders its earlier runs left there, and only
// those.
TEST(SessionFolders, GoUnderTheConfiguredTempDirectoryAndAreClearedAfterAnEarlierRun) {
  testing::TTempFolder folder("session_folders");
  TServerOptions options;
  options.config_file_name = folder / "server";
  // No private root is given, so the server takes its session folders from the configured temp
  // directory.
  options.failed_login_delay = 0ms;
  const std::string first_temp = folder / "first temp";
  const std::string second_temp = folder / "second temp";
  std::string left_by_a_dead_run;
  std::string of_a_live_process;
  std::string of_another_server;
  {
    TDataServer server(Engine(), options);
    TConfigSettings settings = server.Configuration().GetSettings();
    // Each temp directory is saved and then a session is made. That session's folder must lie
    // directly under the directory saved just before it.
    for (const std::string& temp : {first_temp, second_temp}) {
      settings.TempDirectory = temp;
      server.Configuration().ModifySettings(settings);
      std::filesystem::create_directories(temp);
      TFrameClient client(server);
      client.Handshake();
      std::string made;
      // The first iteration's client ends before any login, so its session is already gone and the
      // only session visited is the new one.
      server.Sessions().ForEach([&](TServerSession& session) { made = session.PrivateFolder(); });
      EXPECT_EQ(std::filesystem::path(made).parent_path(), std::filesystem::path(temp)) << made;
      EXPECT_TRUE(std::filesystem::is_directory(made));
    }
    // Folders as runs would leave them: one of a process that has ended,
    // one of a process that runs, and one of another configuration's server.
    const pid_t ended = ::fork();
    // The child exits at once and is reaped, which gives the pid of a process that has ended.
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    // The prefix carries this process's pid. with_pid replaces its last occurrence with another
    // pid and appends a session-style tail.
    const std::string own = server.SessionFolderPrefix();
    const std::string running_pid = std::to_string(::getpid());
    const auto with_pid = [&](const std::string& pid) {
      std::string name = own;
      name.replace(name.rfind(running_pid), running_pid.size(), pid);
      return name + "0000abcd-Q1w2E3";
    };
    left_by_a_dead_run = with_pid(std::to_string(ended));
    // Pid 1 always names a running process on POSIX systems, so this folder belongs to a live
    // owner.
    of_a_live_process = with_pid("1");
    // Carries the ended pid but under a prefix this configuration does not produce, so it belongs
    // to another server.
    of_another_server = (std::filesystem::path(second_temp) / "vorlek-session-00000000-").string() +
                        std::to_string(ended) + "-0000abcd-Q1w2E3";
    for (const std::string& made : {left_by_a_dead_run, of_a_live_process, of_another_server}) {
      ASSERT_EQ(std::filesystem::path(made).parent_path(), std::filesystem::path(second_temp));
      // A nested folder, so removing the dead run's folder must also remove its contents.
      std::filesystem::create_directories(std::filesystem::path(made) / "table files");
    }
  }
  // Rebuilt with the same options, the server reads the saved temp directory back. At start it
  // removes only the folder of its own prefix whose pid has ended.
  TDataServer restarted(Engine(), options);
  EXPECT_EQ(restarted.Configuration().GetSettings().TempDirectory, second_temp);
  EXPECT_FALSE(std::filesystem::exists(left_by_a_dead_run));
  EXPECT_TRUE(std::filesystem::exists(of_a_live_process));
  EXPECT_TRUE(std::filesystem::exists(of_another_server));
}

}  // namespace
}  // namespace vorlek
