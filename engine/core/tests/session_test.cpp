#include "engine/core/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/lib/os_services.h"

namespace vorlek {
namespace {

// A link that records what the session asks of it.
struct LinkLog {
  bool connected = false;
  bool logged_in = false;
  int connects = 0;
  int closes = 0;
  std::vector<TSessionParams> sent;
};

class FakeLink : public TRemoteLink {
 public:
  explicit FakeLink(LinkLog& log) : log_(log) {}
  bool Connected() const override { return log_.connected; }
  bool LoggedIn() const override { return log_.logged_in; }
  void Connect(TDataSession&) override {
    ++log_.connects;
    log_.connected = true;
    log_.logged_in = true;
  }
  void SendSessionParams(const TSessionParams& params) override { log_.sent.push_back(params); }
  void CloseConnection() override { ++log_.closes; }

 private:
  LinkLog& log_;
};

TEST(DataSession, ConstructorDefaults) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  EXPECT_TRUE(session.IsValid());
  EXPECT_EQ(session.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(session.RemoteHost(), "");
  EXPECT_EQ(session.RemotePort(), 12005);
  EXPECT_EQ(session.RemoteTimeout(), 300u);
  EXPECT_EQ(session.RemoteCompression(), 0);
  EXPECT_FALSE(session.RemoteEncryption());
  EXPECT_EQ(session.LockRetryCount(), 15);
  EXPECT_EQ(session.LockWaitTime(), 100);
  EXPECT_EQ(session.ProgressSteps(), 20);
  EXPECT_EQ(session.LockProtocol(), TLockProtocol::Pessimistic);
  EXPECT_FALSE(session.ForceBufferFlush());
  EXPECT_FALSE(session.StrictChangeDetection());
  EXPECT_EQ(session.SessionType(), TSessionType::Local);
  EXPECT_FALSE(session.IsRemote());
  EXPECT_FALSE(session.Connected());
  EXPECT_EQ(session.ServerVersion(), 0);
  EXPECT_EQ(session.PrivateDir(), "");
}

TEST(DataSession, ProgressStep) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  const struct {
    uint16_t steps;
    uint16_t step;
  } kCases[] = {{0, 100}, {1, 100}, {3, 33}, {20, 5}, {100, 1}, {200, 0}};
  for (const auto& c : kCases) {
    session.SetProgressSteps(c.steps);
    EXPECT_EQ(session.GetProgressStep(), c.step) << c.steps;
  }
}

TEST(DataSession, RemoteHostFallsBackToAddress) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  EXPECT_EQ(session.GetRemoteHost(), "127.0.0.1");
  session.SetRemoteAddress("10.1.2.3");
  EXPECT_EQ(session.GetRemoteHost(), "10.1.2.3");
  session.SetRemoteHost("db.example");
  EXPECT_EQ(session.GetRemoteHost(), "db.example");
}

TEST(DataSession, PrivateDirectory) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  EXPECT_EQ(session.GetPrivateDirectory(), GetCurrentDirectoryName() + "/");
  session.SetPrivateDirectory("  /tmp/private ");
  EXPECT_EQ(session.GetPrivateDirectory(), "/tmp/private/");
  session.SetPrivateDirectory("/tmp/other/");
  EXPECT_EQ(session.GetPrivateDirectory(), "/tmp/other/");
  session.SetPrivateDirectory("   ");  // blank: cleared, never the root folder
  EXPECT_EQ(session.PrivateDir(), "");
  session.SetPrivateDirectory("/tmp/x");
  session.SetPrivateDirectory("");
  EXPECT_EQ(session.GetPrivateDirectory(), GetCurrentDirectoryName() + "/");
}

TEST(DataSession, LocalSessionNeedsNoServer) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  EXPECT_NO_THROW(session.CheckConnected());
  session.SetLockRetryCount(3);
  EXPECT_EQ(session.LockRetryCount(), 3);
}

TEST(DataSession, RemoteSessionWithoutLinkReportsTheServerAddress) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  session.SetSessionType(TSessionType::Remote);
  session.SetRemoteAddress("192.168.7.9");
  try {
    session.CheckConnected();
    FAIL() << "CheckConnected returned";
  } catch (const EVORLEKEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), VORLEK_REMOTECONNECT);
    EXPECT_EQ(e.Context().server, "192.168.7.9");
  }
  // Settings still work: without a login there is nobody to tell.
  session.SetLockWaitTime(250);
  EXPECT_EQ(session.LockWaitTime(), 250);
}

TEST(DataSession, LoggedInRemoteSessionSendsChangedParameters) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  LinkLog log;
  session.SetSessionType(TSessionType::Remote);
  session.SetRemoteLink(std::make_unique<FakeLink>(log));

  session.SetProgressSteps(10);  // not yet connected: stored only
  EXPECT_TRUE(log.sent.empty());

  session.CheckConnected();
  EXPECT_EQ(log.connects, 1);
  session.CheckConnected();  // already connected
  EXPECT_EQ(log.connects, 1);

  session.SetProgressSteps(10);  // same value: nothing
  EXPECT_TRUE(log.sent.empty());
  session.SetForceBufferFlush(true);
  session.SetStrictChangeDetection(true);
  session.SetLockRetryCount(4);
  session.SetLockWaitTime(50);
  session.SetLockProtocol(TLockProtocol::Optimistic);
  ASSERT_EQ(log.sent.size(), 5u);
  const TSessionParams expected{.force_buffer_flush = true,
                                .strict_change_detection = true,
                                .lock_retry_count = 4,
                                .lock_wait_time = 50,
                                .lock_protocol = TLockProtocol::Optimistic,
                                .progress_steps = 10};
  EXPECT_EQ(log.sent.back(), expected);

  // Remote settings are ignored while connected.
  session.SetSessionType(TSessionType::Local);
  session.SetRemoteEncryption(true);
  session.SetRemoteEncryptionPassword("pw");
  EXPECT_TRUE(session.IsRemote());
  EXPECT_FALSE(session.RemoteEncryption());
  EXPECT_EQ(session.RemoteEncryptionPassword(), "");

  engine.FreeSession(&session);
  EXPECT_EQ(log.closes, 1);  // a remote session closes its connection when freed
}

TEST(DataSession, LocalSessionNeverSendsParameters) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  LinkLog log;
  log.connected = log.logged_in = true;
  session.SetRemoteLink(std::make_unique<FakeLink>(log));
  session.SetLockRetryCount(9);
  EXPECT_TRUE(log.sent.empty());
}

}  // namespace
}  // namespace vorlek
