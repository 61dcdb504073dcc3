/*
 * Exercises the session object of the data engine: its default settings and setters, how a remote
 * session reaches its server through a link, its password list, and the databases it opens.
 * FakeLink stands in for the server link and writes every call into a LinkLog that the tests
 * inspect, and it fails any request made before Connect. What a call does depends on the session
 * kind when it connects: settings and password calls go to the link only for a remote session,
 * while a local one keeps them on this side. Database tests use the process engine and a temporary
 * folder, and check that each place gets one shared directory that its last close frees.
 */
#include "engine/core/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/lib/os_services.h"
#include "engine/lib/path_utils.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

// A link that records what the session asks of it.
struct LinkLog {
  // Connect sets both flags; CloseConnection only counts, so a closed link still reports itself
  // connected.
  bool connected = false;
  bool logged_in = false;
  int connects = 0;
  int closes = 0;
  std::vector<TSessionParams> sent;
  // Requests in order, as "code:argument".
  std::vector<std::string> requests;
  // Each OpenDatabase call hands out this value and then increases it, so the first remote
  // database gets handle 500.
  uint32_t next_database_handle = 500;
};

// Answers like a server with fixed replies: two table names, only "Remote1" exists, and every
// opened database is read-only.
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
  void AddPassword(std::string_view password) override { Log("80", password); }
  void RemovePassword(std::string_view password) override { Log("90", password); }
  void RemoveAllPasswords() override { Log("100", ""); }
  TRemoteDatabase OpenDatabase(std::string_view name, bool keep_tables_open) override {
    Log("60", std::string(name) + (keep_tables_open ? ",keep" : ""));
    // Every database the fake opens is reported read-only, which the remote database test checks.
    return {.handle = log_.next_database_handle++, .read_only = true};
  }
  void CloseDatabase(uint32_t handle) override { Log("close", std::to_string(handle)); }
  void GetTableNames(uint32_t handle, std::vector<std::string>& names) override {
    Log("50", std::to_string(handle));
    names = {"Remote1", "Remote2"};
  }
  bool TableExists(uint32_t handle, std::string_view name) override {
    Log("450", std::to_string(handle) + "," + std::string(name));
    return name == "Remote1";
  }

 private:
  void Log(std::string_view code, std::string_view argument) {
    // A request made before Connect fails the test, which shows the session connected first.
    EXPECT_TRUE(log_.connected) << "request " << code << " before connecting";
    log_.requests.push_back(std::string(code) + ":" + std::string(argument));
  }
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

// The step is 100 divided by the step count, with fractions dropped: 3 steps give 33, 200 give 0,
// and 0 is handled like 1 rather than dividing by zero.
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

// GetRemoteHost gives the host name once one is set, and otherwise the address, starting with the
// default one.
TEST(DataSession, RemoteHostFallsBackToAddress) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  EXPECT_EQ(session.GetRemoteHost(), "127.0.0.1");
  session.SetRemoteAddress("10.1.2.3");
  EXPECT_EQ(session.GetRemoteHost(), "10.1.2.3");
  session.SetRemoteHost("db.example");
  EXPECT_EQ(session.GetRemoteHost(), "db.example");
}

// The directory is trimmed and gets a trailing slash; an empty one falls back to the current
// directory.
TEST(DataSession, PrivateDirectory) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  EXPECT_EQ(session.GetPrivateDirectory(), GetCurrentDirectoryName() + "/");
  session.SetPrivateDirectory("  /tmp/private ");
  EXPECT_EQ(session.GetPrivateDirectory(), "/tmp/private/");
  session.SetPrivateDirectory("/tmp/other/");
  EXPECT_EQ(session.GetPrivateDirectory(), "/tmp/other/");
  // A blank name leaves nothing stored, so it never turns into "/" after the trailing slash is
  // added.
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

// Remote without a link: CheckConnected throws, and the error context names the configured server
// address.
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

// With a link in place, CheckConnected connects once; after that, each setter that changes a value
// sends the full parameter set.
TEST(DataSession, LoggedInRemoteSessionSendsChangedParameters) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  LinkLog log;
  session.SetSessionType(TSessionType::Remote);
  session.SetRemoteLink(std::make_unique<FakeLink>(log));

  // Progress steps set before connecting are kept and go out inside the later sends.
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
  // One send for each of the five changed settings; the last carries all of them, including the
  // progress steps stored before connecting.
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
  EXPECT_EQ(session.RemoteEncryptionPassword(), kDefaultRemoteEncryptionPassword);

  // Freeing a remote session closes its connection once.
  engine.FreeSession(&session);
  EXPECT_EQ(log.closes, 1);  // a remote session closes its connection when freed
}

// The kind set last before the session connects decides every operation;
// once connected the session stays what it connected as.
TEST(DataSession, KindSetBeforeConnectingDecidesEveryOperation) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  LinkLog log;
  session.SetRemoteLink(std::make_unique<FakeLink>(log));
  session.SetSessionType(TSessionType::Remote);
  session.SetSessionType(TSessionType::Local);
  // Local at this point, so CheckConnected does not touch the link, and the password and setting
  // stay on this side.
  session.CheckConnected();
  session.AddPassword("Secret");
  session.SetLockRetryCount(7);
  EXPECT_EQ(session.PasswordCount(), 1u);
  EXPECT_EQ(log.connects, 0);
  EXPECT_TRUE(log.requests.empty());

  session.SetSessionType(TSessionType::Remote);
  // Now remote: this call connects, and from here on the password removal and the setting go to
  // the server.
  session.CheckConnected();
  session.SetSessionType(TSessionType::Local);  // ignored while connected
  session.RemovePassword("Secret");
  session.SetLockRetryCount(8);
  EXPECT_EQ(log.connects, 1);
  EXPECT_EQ(log.requests, (std::vector<std::string>{"90:Secret"}));
  EXPECT_EQ(log.sent.size(), 1u);
  // The password added while local is still in the local list, since the removal went to the
  // server.
  EXPECT_EQ(session.PasswordCount(), 1u);  // the server's list is not the local one
  engine.FreeSession(&session);
  EXPECT_EQ(log.closes, 1);
}

// Even a link that says it is connected and logged in gets no parameters from a local session.
TEST(DataSession, LocalSessionNeverSendsParameters) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  LinkLog log;
  log.connected = log.logged_in = true;
  session.SetRemoteLink(std::make_unique<FakeLink>(log));
  session.SetLockRetryCount(9);
  EXPECT_TRUE(log.sent.empty());
}


// ---------------------------------------------------------------------------
// Passwords
// ---------------------------------------------------------------------------

TEST(DataSessionPasswords, SamePasswordTwiceKeepsOneEntry) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  // An empty password is ignored.
  session.AddPassword("");  // nothing to add
  EXPECT_EQ(session.PasswordCount(), 0u);
  session.AddPassword("Secret");
  TDataPassword* first = session.FindPassword("Secret");
  ASSERT_NE(first, nullptr);
  // Adding it again keeps the first object instead of making a second one.
  session.AddPassword("Secret");
  EXPECT_EQ(session.PasswordCount(), 1u);
  EXPECT_EQ(session.FindPassword("Secret"), first);
}

// Names are compared with letter case, so the three spellings are three entries and removing one
// leaves the others.
TEST(DataSessionPasswords, LetterCaseMakesADifferentPassword) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  session.AddPassword("Secret");
  EXPECT_FALSE(session.HasPassword("secret"));
  session.AddPassword("secret");
  session.AddPassword("SECRET");
  ASSERT_EQ(session.PasswordCount(), 3u);
  EXPECT_NE(session.FindPassword("secret"), session.FindPassword("Secret"));
  session.RemovePassword("SECRET");
  EXPECT_TRUE(session.HasPassword("Secret"));
  EXPECT_TRUE(session.HasPassword("secret"));
  EXPECT_FALSE(session.HasPassword("SECRET"));
}

// A removed password goes to a kept list with its cipher context intact; adding the same text
// again brings back that object.
TEST(DataSessionPasswords, RemovedPasswordComesBackWithItsCipher) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  session.AddPassword("Secret");
  session.AddPassword("Other");
  TDataPassword* object = session.FindPassword("Secret");
  TCryptoContext* context = object->CryptoContext();

  session.RemovePassword("Secret");
  session.RemovePassword("never added");  // nothing happens
  EXPECT_EQ(session.FindPassword("Secret"), nullptr);
  EXPECT_EQ(session.PasswordCount(), 1u);
  EXPECT_EQ(session.KeptPasswordCount(), 1u);
  // Kept alive: a table that copied it may still use the cipher.
  EXPECT_EQ(object->CryptoContext(), context);

  session.AddPassword("Secret");
  EXPECT_EQ(session.FindPassword("Secret"), object);
  EXPECT_EQ(object->CryptoContext(), context);
  EXPECT_EQ(session.KeptPasswordCount(), 0u);

  // RemoveAllPasswords moves both active passwords to the kept list.
  session.RemoveAllPasswords();
  EXPECT_EQ(session.PasswordCount(), 0u);
  EXPECT_EQ(session.KeptPasswordCount(), 2u);
  // TakeKeptPassword takes the entry out of the kept list, so asking a second time finds nothing.
  EXPECT_EQ(session.TakeKeptPassword("Other")->Password(), "Other");
  EXPECT_EQ(session.TakeKeptPassword("Other"), nullptr);
  session.FreeKeptPasswords();
  EXPECT_EQ(session.KeptPasswordCount(), 0u);
}

// The stored digest is built with the table password's own cipher, so only a password with exactly
// that text matches: "table key" differs by case.
TEST(DataSessionPasswords, FindByDigestRecognisesTheTablesPassword) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  // What a table stores: the digest enciphered with its password's own cipher.
  TDataPassword table_password(session);
  table_password.SetPassword("Table key");
  const TMD5Digest stored = table_password.EncryptedDigest();

  session.AddPassword("table key");
  session.AddPassword("Unrelated");
  EXPECT_EQ(session.FindPasswordByDigest(stored.data()), nullptr);
  session.AddPassword("Table key");
  TDataPassword* found = session.FindPasswordByDigest(stored.data());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Password(), "Table key");
  // Once removed, the password sits only in the kept list, and the digest search looks at active
  // passwords alone.
  session.RemovePassword("Table key");  // kept passwords are not offered
  EXPECT_EQ(session.FindPasswordByDigest(stored.data()), nullptr);
}

TEST(DataSessionPasswords, PasswordCallbackAndEventHandlers) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  // With no callback set, DoPassword returns false.
  EXPECT_FALSE(session.DoPassword());  // nobody to ask

  struct Asker {
    static bool Supply(void* data) {
      static_cast<TDataSession*>(data)->AddPassword("Given");
      return true;
    }
    static bool Refuse(void*) { return false; }
  };
  // The callback gets the data pointer passed with it, here the session, so it can add the
  // password itself.
  session.SetPasswordCallback({&Asker::Supply, &session});
  EXPECT_TRUE(session.DoPassword());
  EXPECT_TRUE(session.HasPassword("Given"));

  // A handler may replace the callback; leaving the handler restores it.
  session.SetInEventHandler(true);
  session.SetPasswordCallback({&Asker::Refuse, nullptr});
  EXPECT_FALSE(session.DoPassword());
  // Entering again while already inside makes no new copy, so the callback from before the handler
  // is what comes back.
  session.SetInEventHandler(true);  // no change: the kept copy stays
  session.SetInEventHandler(false);
  EXPECT_EQ(session.PasswordCallback().code, &Asker::Supply);
}

TEST(DataSessionPasswords, ServerSessionOutsideEventHandlers) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  // A session counts as a server session only while the engine is a server engine and the session
  // is outside an event handler.
  EXPECT_FALSE(session.IsServerSession());
  engine.SetEngineType(TEngineType::Server);
  EXPECT_TRUE(session.IsServerSession());
  session.SetInEventHandler(true);
  EXPECT_FALSE(session.IsServerSession());
  session.SetInEventHandler(false);
  EXPECT_TRUE(session.IsServerSession());
  // Puts the engine type back to the client type used before this test.
  engine.SetEngineType(TEngineType::Client);
}

// A remote session sends each password call to the server and keeps no list of its own; without a
// link the first call throws.
TEST(DataSessionPasswords, RemoteSessionLeavesPasswordsToTheServer) {
  TDataEngine engine;
  TDataSession& session = engine.CreateSession();
  session.SetSessionType(TSessionType::Remote);
  try {
    session.AddPassword("Secret");
    FAIL() << "a remote session without a link added a password";
  } catch (const EVORLEKEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), VORLEK_REMOTECONNECT);
  }
  LinkLog log;
  session.SetRemoteLink(std::make_unique<FakeLink>(log));
  // The first password call connects the link, and the calls that follow reuse that connection.
  session.AddPassword("Secret");
  session.AddPassword("Secret");  // the server decides about duplicates
  session.RemovePassword("Secret");
  session.RemoveAllPasswords();
  EXPECT_EQ(log.connects, 1);
  EXPECT_EQ(log.requests, (std::vector<std::string>{"80:Secret", "80:Secret", "90:Secret", "100:"}));
  EXPECT_EQ(session.PasswordCount(), 0u);
  EXPECT_EQ(session.KeptPasswordCount(), 0u);
}

// ---------------------------------------------------------------------------
// Databases
// ---------------------------------------------------------------------------

// Databases open their lock files and tables through the process's engine, so
// these sessions belong to it.
class DataSessionDatabases : public ::testing::Test {
 protected:
  // The destructor frees the session before the temporary folder member goes, so its directories
  // close while the folder still exists.
  DataSessionDatabases() : session_(Engine().CreateSession()) {}
  ~DataSessionDatabases() override { Engine().FreeSession(&session_); }

  LinkLog link_log_;  // outlives the session: its link writes here until the end
  TDataSession& session_;
  testing::TTempFolder folder_{"session"};
};

// The in-memory database is matched without regard to case and a blank directory counts as none,
// so the second open only adds a reference.
TEST_F(DataSessionDatabases, MemoryOpenedTwiceIsOneDirectoryFreedByTheSecondClose) {
  TDataDirectory& first = session_.OpenDatabase("Memory", "", false, false);
  TDataDirectory& second = session_.OpenDatabase("mEMORY", "  ", false, true);
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(first.ReferenceCount(), 2);
  EXPECT_TRUE(first.IsMemory());
  EXPECT_EQ(first.Path(), "");
  // The second open asked to keep tables open, but the reused directory keeps the setting of the
  // first open.
  EXPECT_FALSE(first.KeepTablesOpen());  // a reused directory keeps its setting
  const TObjectHandle handle = first.Handle();

  session_.CloseDatabase(&first, false);
  EXPECT_EQ(session_.DirectoryCount(), 1u);
  EXPECT_EQ(first.ReferenceCount(), 1);
  // The last close frees the directory and makes its handle invalid.
  session_.CloseDatabase(&first, false);
  EXPECT_EQ(session_.DirectoryCount(), 0u);
  EXPECT_FALSE(TSafeObject::IsValid(handle));
}

// Changing into the temporary folder makes it the current directory that a database with no folder
// resolves to.
TEST_F(DataSessionDatabases, ThePathOfADatabase) {
  // A database named by its folder alone lives in the current directory.
  const std::string previous = GetCurrentDirectoryName();
  ASSERT_EQ(chdir(folder_.Path().c_str()), 0);
  const std::string current = IncludeTrailingBackslash(GetCurrentDirectoryName());
  // The folder written with backslashes and surrounding spaces must resolve to the same path as
  // the plain one.
  const std::string backslashed = [&] {
    std::string text = " " + ExcludeTrailingBackslash(folder_.Path()) + " ";
    for (char& c : text) c = c == '/' ? '\\' : c;
    return text;
  }();
  const struct {
    const char* name;
    std::string directory;
    std::string path;
    bool memory;
  } kCases[] = {
      {"Sales", "", current, false},
      {"Sales", "   ", current, false},
      {"Sales", backslashed, folder_.Path(), false},
      {"Memory", "", "", true},
      {"memory", " /virtual/place", "/virtual/place/", true},
  };
  for (const auto& c : kCases) {
    TDataDirectory& directory = session_.OpenDatabase(c.name, c.directory, false, false);
    EXPECT_EQ(directory.Path(), c.path) << c.name << " '" << c.directory << "'";
    EXPECT_EQ(directory.IsMemory(), c.memory);
    session_.CloseDatabase(&directory, false);
  }
  const std::string display = session_.OpenDatabase("Sales", "", false, false).GetDisplayName();
  EXPECT_EQ(display, ExcludeTrailingBackslash(current));
  session_.FreeDirectories();
  EXPECT_EQ(session_.DirectoryCount(), 0u);
  // Goes back to the earlier working directory so later tests are not affected.
  ASSERT_EQ(chdir(previous.c_str()), 0);
}

// Directories are matched by their place: a second name for the same folder, even with spaces and
// no trailing slash, gets the first directory, which keeps its name and setting.
TEST_F(DataSessionDatabases, OneDirectoryPerPlace) {
  TDataDirectory& sales = session_.OpenDatabase("Sales", folder_.Path(), false, true);
  TDataDirectory& again =
      session_.OpenDatabase("Other name", "  " + ExcludeTrailingBackslash(folder_.Path()), false, false);
  EXPECT_EQ(&sales, &again);
  EXPECT_EQ(sales.Name(), "Sales");
  EXPECT_EQ(sales.ReferenceCount(), 2);
  EXPECT_TRUE(sales.KeepTablesOpen());

  // The in-memory database given the same folder is another database.
  TDataDirectory& memory = session_.OpenDatabase("Memory", folder_.Path(), false, false);
  EXPECT_NE(&memory, &sales);
  EXPECT_TRUE(memory.IsMemory());
  EXPECT_EQ(session_.DirectoryCount(), 2u);

  // A directory of another session, or one no longer open, is left alone.
  TDataSession& other = Engine().CreateSession();
  TDataDirectory& foreign = other.OpenDatabase("Sales", folder_.Path(), false, false);
  EXPECT_NE(&foreign, &sales);
  session_.CloseDatabase(&foreign, false);
  EXPECT_EQ(foreign.ReferenceCount(), 1);
  Engine().FreeSession(&other);
  session_.CloseDatabase(nullptr, false);
  EXPECT_EQ(session_.DirectoryCount(), 2u);
}

// For a remote session the directory argument is ignored and databases are matched by their
// trimmed name without regard to case; the server is asked to open each one only once.
TEST_F(DataSessionDatabases, RemoteDatabasesAreOpenedByName) {
  session_.SetSessionType(TSessionType::Remote);
  EXPECT_EQ(session_.DirectoryCount(), 0u);
  try {
    session_.OpenDatabase("Sales", "", false, false);
    FAIL() << "opened a remote database without a link";
  } catch (const EVORLEKEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), VORLEK_REMOTECONNECT);
  }
  // A failed remote open leaves no directory behind.
  EXPECT_EQ(session_.DirectoryCount(), 0u);

  LinkLog& log = link_log_;
  session_.SetRemoteLink(std::make_unique<FakeLink>(log));
  TDataDirectory& sales = session_.OpenDatabase("Sales", "/ignored/", false, true);
  TDataDirectory& again = session_.OpenDatabase(" SALES", "", false, false);
  EXPECT_EQ(&sales, &again);
  EXPECT_EQ(sales.ReferenceCount(), 2);
  EXPECT_EQ(sales.RemoteHandle(), 500u);
  EXPECT_TRUE(sales.ReadOnly());
  EXPECT_TRUE(sales.KeepTablesOpen());
  EXPECT_TRUE(sales.IsRemote());
  EXPECT_EQ(sales.Locks(), nullptr);  // no lock file on this side
  EXPECT_EQ(sales.Path(), "");
  EXPECT_EQ(sales.GetDisplayName(), "Sales");

  std::vector<std::string> names{"stale"};
  // GetTableNames replaces what the list held with the server's answer.
  sales.GetTableNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Remote1", "Remote2"}));
  EXPECT_TRUE(sales.TableExists("Remote1", false, false));
  // Asking about open tables only is answered on this side, so no request is logged.
  EXPECT_FALSE(sales.TableExists("Remote1", true, false));  // open tables only: no request

  // Local-only directories are bookkeeping of this side.
  TDataDirectory& local = session_.OpenDatabase("Scratch", "", true, false);
  session_.CloseDatabase(&local, true);

  session_.CloseDatabase(&sales, false);
  // Only the second close drops the last reference, so the server is asked to close handle 500
  // just once.
  session_.CloseDatabase(&sales, false);
  EXPECT_EQ(session_.DirectoryCount(), 0u);
  EXPECT_EQ(log.requests,
            (std::vector<std::string>{"60:Sales,keep", "50:500", "450:500,Remote1", "close:500"}));
}

// A cursor that still enciphers with a table password while its database
// closes, as an open table writing back its buffers does.
class CursorUsingPassword : public TDirectoryCursor {
 public:
  CursorUsingPassword(TDataSession& session, bool& password_alive) : copy_(session), alive_(password_alive) {
    TDataPassword* password = session.FindPassword("Secret");
    copy_.Assign(*password);
    stored_ = password->EncryptedDigest();
    session_ = &session;
  }
  ~CursorUsingPassword() override {
    // This runs while the session frees its databases; it is true only if the session's passwords
    // are still there at that point.
    alive_ = session_->HasPassword("Secret") && copy_.MatchesDigest(stored_);
  }
  void SetEventData(void*) override {}

 private:
  TDataPassword copy_;
  TMD5Digest stored_{};
  TDataSession* session_ = nullptr;
  bool& alive_;
};

// Freeing a session must close its databases, and so destroy their cursors, before it frees its
// passwords; otherwise the cursor finds "Secret" gone.
TEST_F(DataSessionDatabases, DestructionClosesDatabasesBeforeFreeingPasswords) {
  TDataSession& session = Engine().CreateSession();
  session.AddPassword("Secret");
  TDataDirectory& directory = session.OpenDatabase("Memory", "/vorlek-session-destruction/", false, false);
  bool password_alive = false;
  directory.AddCursor(new CursorUsingPassword(session, password_alive));
  Engine().FreeSession(&session);
  EXPECT_TRUE(password_alive);
}

}  // namespace
}  // namespace vorlek
