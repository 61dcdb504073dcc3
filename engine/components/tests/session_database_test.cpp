/*
 * Tests the session and database components against the global engine: setter defaults and limits,
 * which settings an active session refuses, how activation hands settings to the engine session,
 * the exact error texts, auto-session names, temporary databases, statements and transactions,
 * engine events and the global shutdown. Activating any session starts the global engine, so most
 * tests end with VorlekEngine().SetActive(false) to stop it along with its sessions. Before the
 * next test runs, that leaves no active session and no name still registered. Errors are compared
 * as text through MessageOf, which gives "" when the call raises nothing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/components/params.h"
#include "engine/components/query_component.h"
#include "engine/components/stream.h"
#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/components/tests/component_test_support.h"
#include "engine/core/data_directory.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using components_test::MessageOf;

// The only message an inactive-only setter may raise on an active session; it is compared exactly.
constexpr std::string_view kSessionActive = "Cannot perform this operation on an active session";

// One row of the setter table. read renders the property as text, so every kind compares as a
// string. default_value is what a fresh session reports. write changes the property once, and
// stored is what read gives afterwards. stored differs from the written value where the setter
// limits or ignores it.
struct TSessionSetterCase {
  const char* name;
  std::function<std::string(TVORLEKSession&)> read;
  std::string default_value;
  std::function<void(TVORLEKSession&)> write;
  std::string stored;
  // Refused while the session is active.
  bool inactive_only;
};

// Bools become "0" or "1", and enums are cast to int first, so every row compares as plain text.
std::string Text(int64_t value) { return std::to_string(value); }

// A property with a range rule gets two rows, one at the edge and one inside the range.
// ProgressSteps 101 is ignored and 20 stays, while 100 is stored. RemoteTimeout 10 is raised to
// 60, while 61 is kept. RemotePingInterval 5 is raised to 30.
std::vector<TSessionSetterCase> SessionSetterCases() {
  using S = TVORLEKSession;
  // inactive_only is true for the connection settings: session type, encryption flag and password,
  // host, address, service, port, user and password. Compression, trace, timeout and ping are
  // false and may change on an active session.
  return {
      {"ForceBufferFlush", [](S& s) { return Text(s.ForceBufferFlush()); }, "0",
       [](S& s) { s.SetForceBufferFlush(true); }, "1", false},
      {"KeepConnections", [](S& s) { return Text(s.KeepConnections()); }, "1",
       [](S& s) { s.SetKeepConnections(false); }, "0", false},
      {"LockRetryCount", [](S& s) { return Text(s.LockRetryCount()); }, "15", [](S& s) { s.SetLockRetryCount(3); },
       "3", false},
      {"LockWaitTime", [](S& s) { return Text(s.LockWaitTime()); }, "100", [](S& s) { s.SetLockWaitTime(5); }, "5",
       false},
      {"LockProtocol", [](S& s) { return Text(static_cast<int>(s.LockProtocol())); }, "0",
       [](S& s) { s.SetLockProtocol(TLockProtocol::Optimistic); }, "1", false},
      {"ProgressSteps 101 keeps the value", [](S& s) { return Text(s.ProgressSteps()); }, "20",
       [](S& s) { s.SetProgressSteps(101); }, "20", false},
      {"ProgressSteps", [](S& s) { return Text(s.ProgressSteps()); }, "20", [](S& s) { s.SetProgressSteps(100); },
       "100", false},
      {"StrictChangeDetection", [](S& s) { return Text(s.StrictChangeDetection()); }, "0",
       [](S& s) { s.SetStrictChangeDetection(true); }, "1", false},
      {"SessionType", [](S& s) { return Text(static_cast<int>(s.SessionType())); }, "0",
       [](S& s) { s.SetSessionType(TSessionType::Remote); }, "1", true},
      {"RemoteEncryption", [](S& s) { return Text(s.RemoteEncryption()); }, "0",
       [](S& s) { s.SetRemoteEncryption(true); }, "1", true},
      {"RemoteEncryptionPassword", [](S& s) { return s.RemoteEncryptionPassword(); }, "marrowquint",
       [](S& s) { s.SetRemoteEncryptionPassword("x"); }, "x", true},
      {"RemoteCompression", [](S& s) { return Text(s.RemoteCompression()); }, "0",
       [](S& s) { s.SetRemoteCompression(6); }, "6", false},
      {"RemoteHost", [](S& s) { return s.RemoteHost(); }, "", [](S& s) { s.SetRemoteHost("h"); }, "h", true},
      {"RemoteAddress", [](S& s) { return s.RemoteAddress(); }, "127.0.0.1",
       [](S& s) { s.SetRemoteAddress("10.1.1.1"); }, "10.1.1.1", true},
      {"RemoteService", [](S& s) { return s.RemoteService(); }, "", [](S& s) { s.SetRemoteService("svc"); }, "svc",
       true},
      {"RemotePort", [](S& s) { return Text(s.RemotePort()); }, "12005", [](S& s) { s.SetRemotePort(1); }, "1", true},
      {"RemoteTrace", [](S& s) { return Text(s.RemoteTrace()); }, "0", [](S& s) { s.SetRemoteTrace(true); }, "1",
       false},
      {"RemoteUser", [](S& s) { return s.RemoteUser(); }, "", [](S& s) { s.SetRemoteUser("u"); }, "u", true},
      {"RemotePassword", [](S& s) { return s.RemotePassword(); }, "", [](S& s) { s.SetRemotePassword("p"); }, "p",
       true},
      {"RemoteTimeout 10 becomes 60", [](S& s) { return Text(s.RemoteTimeout()); }, "300",
       [](S& s) { s.SetRemoteTimeout(10); }, "60", false},
      {"RemoteTimeout", [](S& s) { return Text(s.RemoteTimeout()); }, "300", [](S& s) { s.SetRemoteTimeout(61); },
       "61", false},
      {"RemotePing", [](S& s) { return Text(s.RemotePing()); }, "0", [](S& s) { s.SetRemotePing(true); }, "1",
       false},
      {"RemotePingInterval 5 becomes 30", [](S& s) { return Text(s.RemotePingInterval()); }, "60",
       [](S& s) { s.SetRemotePingInterval(5); }, "30", false},
  };
}

TEST(SessionComponentTest, DefaultsAndSetterRules) {
  // Each row gets a fresh session, so one row's write cannot change the default that another row
  // reads.
  for (const TSessionSetterCase& c : SessionSetterCases()) {
    SCOPED_TRACE(c.name);
    TVORLEKSession session;
    // The engine version text is fixed and is checked on every fresh session.
    EXPECT_EQ(session.EngineVersion(), "4.22 Build 1");
    EXPECT_EQ(c.read(session), c.default_value);
    c.write(session);
    EXPECT_EQ(c.read(session), c.stored);
  }
}

TEST(SessionComponentTest, RemoteSettingsAreRefusedWhileActive) {
  for (const TSessionSetterCase& c : SessionSetterCases()) {
    SCOPED_TRACE(c.name);
    TVORLEKSession session;
    // Activation needs a session name (see the "Session name is missing" case), so one is set
    // before SetActive(true).
    session.SetSessionName("SettersWhileActive");
    session.SetActive(true);
    // before is read while the session is active, so a refused write can be checked to leave the
    // value exactly as it was.
    const std::string before = c.read(session);
    // An inactive-only setter must raise kSessionActive and change nothing. Every other setter
    // must raise nothing and store the same value as on an inactive session.
    if (c.inactive_only) {
      EXPECT_EQ(MessageOf([&] { c.write(session); }), kSessionActive);
      EXPECT_EQ(c.read(session), before);
    } else {
      EXPECT_EQ(MessageOf([&] { c.write(session); }), "");
      EXPECT_EQ(c.read(session), c.stored);
    }
  }
  // The rows activated the global engine through their sessions; stopping it here keeps it from
  // reaching the next test.
  VorlekEngine().SetActive(false);
}

// Settings made before activation are copied to Handle() when the session activates. A setter
// called while the session is active updates the handle at once, as the lock wait time of 7 shows.
TEST(SessionComponentTest, ActivePassesTheSettingsOn) {
  TVORLEKSession session;
  session.SetSessionName("PassedOn");
  session.SetLockRetryCount(2);
  session.SetProgressSteps(10);
  session.SetActive(true);
  ASSERT_NE(session.Handle(), nullptr);
  EXPECT_EQ(session.Handle()->LockRetryCount(), 2);
  EXPECT_EQ(session.Handle()->ProgressSteps(), 10);
  session.SetLockWaitTime(7);
  EXPECT_EQ(session.Handle()->LockWaitTime(), 7);
  // Activating a named session also brings up the engine's default session.
  EXPECT_TRUE(VorlekEngine().DefaultSession()->Active());
  session.SetActive(false);
  // Deactivation drops the engine session, so Handle() is null again.
  EXPECT_EQ(session.Handle(), nullptr);
  VorlekEngine().SetActive(false);
}

// The fixed messages of sessions and databases, exactly.
TEST(SessionComponentTest, Messages) {
  // Each case builds its objects inside call, so they are destroyed while the exception leaves the
  // lambda and no name stays registered for later cases.
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no session name", [] {
         TVORLEKSession session;
         session.SetActive(true);
       }, "Session name is missing"},
      {"duplicate session name", [] {
         // Session names compare without regard to case: "Twice" and "twice" collide, and the
         // message quotes the second name as it was given.
         TVORLEKSession a;
         a.SetSessionName("Twice");
         TVORLEKSession b;
         b.SetSessionName("twice");
       }, "Session name 'twice' already exists"},
      {"renaming an active session", [] {
         TVORLEKSession a;
         a.SetSessionName("Renamed");
         a.SetActive(true);
         a.SetSessionName("Other");
       }, "Cannot perform this operation on an active session"},
      {"password on an inactive session", [] {
         TVORLEKSession a;
         // AddPassword needs an active session; a fresh one is inactive.
         a.AddPassword("x");
       }, "Cannot perform this operation on an inactive session"},
      {"remote session with the server engine", [] {
         // The engine is stopped before its type is switched to Server. The catch restores Client
         // before rethrowing, so the remaining cases and tests run with a client engine.
         VorlekEngine().SetActive(false);
         VorlekEngine().SetEngineType(TEngineType::Server);
         TVORLEKSession a;
         a.SetSessionName("RemoteOnServer");
         a.SetSessionType(TSessionType::Remote);
         try {
           a.SetActive(true);
         } catch (...) {
           VorlekEngine().SetEngineType(TEngineType::Client);
           throw;
         }
       }, "Cannot activate a remote session with the server engine"},
      {"database name missing", [] {
         TVORLEKDatabase database;
         database.Open();
       }, "Database name is missing"},
      {"database name with a drive", [] {
         TVORLEKDatabase database;
         database.SetDatabaseName("C:\\data");
       }, "Database name 'C:\\data' is not valid"},
      {"database name with a separator", [] {
         TVORLEKDatabase database;
         // "a/b" is refused, and the message shows "a\b": separators are turned into backslashes
         // before the message is built.
         database.SetDatabaseName("a/b");
       }, "Database name 'a\\b' is not valid"},
      {"duplicate database name", [] {
         TVORLEKDatabase a;
         a.SetDatabaseName("Books");
         TVORLEKDatabase b;
         // Database names also compare without regard to case.
         b.SetDatabaseName("BOOKS");
       }, "Database name 'BOOKS' already exists"},
      {"commit without transaction", [] {
         TVORLEKDatabase database;
         database.SetDatabaseName("Memory");
         database.Open();
         // Commit and Rollback without StartTransaction raise the same message, which names the
         // database.
         database.Commit();
       }, "Database 'Memory' has no active transaction"},
      {"rollback without transaction", [] {
         TVORLEKDatabase database;
         database.SetDatabaseName("Memory");
         database.Open();
         database.Rollback();
       }, "Database 'Memory' has no active transaction"},
      {"second transaction", [] {
         TVORLEKDatabase database;
         database.SetDatabaseName("Memory");
         database.Open();
         database.StartTransaction();
         database.StartTransaction();
       }, "Database 'Memory' already has an active transaction"},
      {"transaction on a closed database", [] {
         TVORLEKDatabase database;
         database.SetDatabaseName("Memory");
         // The database was never opened, so the closed-database check comes before any
         // transaction check.
         database.StartTransaction();
       }, "Cannot perform this operation on a closed database"},
      {"directory of an open database", [] {
         TVORLEKDatabase database;
         database.SetDatabaseName("Memory");
         database.Open();
         database.SetDirectory("/tmp");
       }, "Cannot perform this operation on an open database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MessageOf(c.call), c.message);
  }
  // Several cases activate the engine and the server case stops it, so the engine is stopped once
  // more here to leave it stopped either way.
  VorlekEngine().SetActive(false);
}

TEST(SessionComponentTest, AutoSessionNames) {
  TComponent owner;
  // A session made with new registers with owner; ComponentCount later counts the sessions owner
  // holds.
  auto* session = new TVORLEKSession(&owner);
  session->SetName("Reader");
  session->SetAutoSessionName(true);
  // rfind(prefix, 0) == 0 checks only that the name starts with the component name and "_"; the
  // rest of the generated name is not fixed.
  EXPECT_EQ(session->SessionName().rfind("Reader_", 0), 0u);
  EXPECT_EQ(MessageOf([&] { session->SetSessionName("Manual"); }),
            "Cannot perform this operation on the active auto-session");
  // Renaming the component renames the auto-session, keeping the same prefix rule.
  session->SetName("Window");
  EXPECT_EQ(session->SessionName().rfind("Window_", 0), 0u);
  // A second session under an owner that has an auto-session is refused in its constructor. The
  // count of 1 shows that the failed session does not stay among owner's components.
  EXPECT_EQ(MessageOf([&] { new TVORLEKSession(&owner); }), "This auto-session already exists");
  EXPECT_EQ(owner.ComponentCount(), 1u);

  TComponent other_owner;
  new TVORLEKSession(&other_owner);
  auto* second = new TVORLEKSession(&other_owner);
  // Here the refusal comes when auto naming is turned on for one of two sessions under the same
  // owner.
  EXPECT_EQ(MessageOf([&] { second->SetAutoSessionName(true); }),
            "The active auto-session can be the only active session");
}

// A remote session whose server does not answer says so with the engine's
// connection error.
TEST(SessionComponentTest, RemoteActivationWithoutAServerRaisesTheConnectionError) {
  TVORLEKSession session;
  session.SetSessionName("NoServer");
  session.SetSessionType(TSessionType::Remote);
  session.SetRemotePort(1);  // nothing listens there
  // RaisedBy keeps the engine error context, so the test checks the error code rather than the
  // text. The failed activation must leave the session inactive.
  const TEngineErrorContext context = testing::RaisedBy([&] { session.SetActive(true); });
  EXPECT_EQ(context.code, VORLEK_REMOTECONNECT);
  EXPECT_FALSE(session.Active());
  VorlekEngine().SetActive(false);
}

TEST(DatabaseComponentTest, TemporaryDatabasesAreSharedAndKeptConnected) {
  testing::TTempFolder folder("components_db");
  TVORLEKSession session;
  session.SetSessionName("Shared");
  // A path that is no database name of the session opens a temporary database. The same path with
  // a trailing "/" finds the same object, so both references are equal and UseCount counts both
  // opens.
  TVORLEKDatabase& first = session.OpenDatabase(folder.Directory());
  TVORLEKDatabase& second = session.OpenDatabase(folder.Directory() + "/");
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(first.Temporary());
  EXPECT_EQ(first.UseCount(), 2);
  // Closing both references leaves the database in the session and still connected, because
  // KeepConnections defaults to true.
  session.CloseDatabase(first);
  session.CloseDatabase(second);
  EXPECT_EQ(session.DatabaseCount(), 1u);
  EXPECT_TRUE(session.Database(0).Connected());

  // With KeepConnections false, the last close of "Memory" removes it, so the count goes from 2 to
  // 1. The earlier temporary database stays until the session is deactivated.
  session.SetKeepConnections(false);
  TVORLEKDatabase& memory = session.OpenDatabase("Memory");
  EXPECT_EQ(session.DatabaseCount(), 2u);
  session.CloseDatabase(memory);
  EXPECT_EQ(session.DatabaseCount(), 1u);
  session.SetActive(false);
  EXPECT_EQ(session.DatabaseCount(), 0u);
  VorlekEngine().SetActive(false);
}

// A database without a directory is the current directory; the root stays
// reachable by naming it.
TEST(DatabaseComponentTest, NoDirectoryIsTheCurrentDirectory) {
  testing::TTempFolder folder("components_current");
  const std::filesystem::path previous = std::filesystem::current_path();
  // The test moves into the temp folder so that "the current directory" is a known place; the
  // previous directory is restored at the end.
  ASSERT_EQ(chdir(folder.Directory().c_str()), 0);
  // Path() ends with a separator, so the expected path gets a trailing "/".
  const std::string current = std::filesystem::current_path().string() + "/";
  {
    TVORLEKSession session;
    session.SetSessionName("Current");
    session.SetPrivateDir(folder.Directory());
    // A name that is no path and no database of the session: a temporary
    // database without a directory.
    TVORLEKDatabase& temporary = session.OpenDatabase("Unnamed");
    ASSERT_EQ(temporary.Handle()->Path(), current);
    temporary.Execute("CREATE TABLE t (a INTEGER)");
    // The table is stored as t.dat in the current directory, which confirms where the temporary
    // database lives.
    EXPECT_TRUE(std::filesystem::exists(folder / "t.dat"));
    session.CloseDatabase(temporary);

    TVORLEKDatabase named(&session);
    named.SetDatabaseName("Named");
    // A database made for the session has an empty Directory until one is set, and it opens in the
    // current directory.
    ASSERT_EQ(named.Directory(), "");
    named.Open();
    EXPECT_EQ(named.Handle()->Path(), current);
    named.Close();
    // The root is stored as a single backslash instead of being stripped to "", so it stays
    // reachable; an empty directory stays "".
    named.SetDirectory("/");
    EXPECT_EQ(named.Directory(), "\\");
    named.SetDirectory("");
    EXPECT_EQ(named.Directory(), "");
    session.SetActive(false);
  }
  // The engine is stopped before the working directory is restored.
  VorlekEngine().SetActive(false);
  ASSERT_EQ(chdir(previous.c_str()), 0);
}

TEST(DatabaseComponentTest, ExecuteAndTransactions) {
  testing::TTempFolder folder("components_tx");
  TVORLEKSession session;
  session.SetSessionName("Transactions");
  TVORLEKDatabase database(&session);
  database.SetDatabaseName("Books");
  // A directory given with a trailing "/" opens the same path as folder.Path().
  database.SetDirectory(folder.Directory() + "/");
  database.Open();
  EXPECT_EQ(database.Handle()->Path(), folder.Path());
  database.Execute("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
  // Execute returns the number of rows the statement affected.
  EXPECT_EQ(database.Execute("INSERT INTO t (a, b) VALUES (1, 'x')"), 1u);
  database.StartTransaction();
  EXPECT_TRUE(database.InTransaction());
  database.Execute("INSERT INTO t (a, b) VALUES (2, 'y')");
  // The rollback discards row 2. After the commit the table holds rows 1 and 3, which is why the
  // UPDATE counts 2.
  database.Rollback();
  EXPECT_FALSE(database.InTransaction());
  database.StartTransaction({"t"});
  database.Execute("INSERT INTO t (a, b) VALUES (3, 'z')");
  database.Commit(true);
  EXPECT_EQ(database.Execute("UPDATE t SET b = 'w'"), 2u);
  // Positional and named parameters; a text of several statements.
  TVORLEKParams params;
  // The one parameter "a" holds 3. "?" binds it by position and deletes row 3 (1 row). Each ":a"
  // insert then adds a row with 3, and Execute sums over both statements (2). ":a" deletes both
  // rows (2), so a = 3 then matches nothing (0).
  params.Add("a").SetAsInteger(3);
  EXPECT_EQ(database.Execute("DELETE FROM t WHERE a = ?", &params), 1u);
  EXPECT_EQ(database.Execute("INSERT INTO t (a, b) VALUES (:a, 'v'); INSERT INTO t (a, b) VALUES (:a, 'u')", &params),
            2u);
  EXPECT_EQ(database.Execute("DELETE FROM t WHERE a = :a", &params), 2u);
  EXPECT_EQ(database.Execute("DELETE FROM t WHERE a = 3"), 0u);
  database.Close();
  EXPECT_FALSE(database.Connected());
  // Slashes become backslashes and the trailing separator is dropped. RemoteDatabase also drops
  // the leading one: "/remote/db/" becomes "remote\db".
  database.SetDirectory("/some/where/");
  EXPECT_EQ(database.Directory(), "\\some\\where");
  database.SetRemoteDatabase("/remote/db/");
  EXPECT_EQ(database.RemoteDatabase(), "remote\\db");
  session.SetActive(false);
  VorlekEngine().SetActive(false);
}

TEST(SessionComponentTest, StartupAndShutdownEvents) {
  TVORLEKEngine& engine = VorlekEngine();
  // The engine is stopped first, so activating the session fires the engine startup and not only
  // the session's.
  engine.SetActive(false);
  std::vector<std::string> events;
  engine.OnStartup = [&] { events.push_back("engine startup"); };
  engine.OnShutdown = [&] { events.push_back("engine shutdown"); };
  {
    TVORLEKSession session;
    session.SetSessionName("Events");
    session.OnStartup = [&](TVORLEKSession&) { events.push_back("session startup"); };
    session.OnShutdown = [&](TVORLEKSession&) { events.push_back("session shutdown"); };
    session.SetActive(true);
    // Stopping the engine shuts its sessions down first, so the events nest: the engine starts
    // before the session and stops after it.
    engine.SetActive(false);
    EXPECT_FALSE(session.Active());
  }
  // The handlers capture events, a local of this test, while the global engine outlives the test;
  // they are cleared before events goes away.
  engine.OnStartup = nullptr;
  engine.OnShutdown = nullptr;
  EXPECT_EQ(events, (std::vector<std::string>{"engine startup", "session startup", "session shutdown",
                                              "engine shutdown"}));
}

// The global engine stops with everything it runs when the program ends (and
// when a program asks for it earlier); a later use starts a new one. What the
// program made stays the program's: stopped and unregistered, never freed.
TEST(ComponentShutdownTest, StopsTheGlobalEngineAndStartsAgain) {
  auto* leftover = new TVORLEKSession();
  leftover->SetSessionName("Leftover");
  leftover->SetActive(true);
  ASSERT_TRUE(VorlekEngine().Active());
  // ShutdownComponents removes the global engine instance and deactivates the sessions made with
  // new, but leaves the program to delete leftover.
  ShutdownComponents();
  EXPECT_EQ(TVORLEKEngine::Instance(), nullptr);
  EXPECT_FALSE(leftover->Active());
  // A second call with no engine present raises nothing.
  ShutdownComponents();
  // VorlekEngine() then makes a fresh, inactive engine that holds only its default session.
  TVORLEKEngine& engine = VorlekEngine();
  EXPECT_FALSE(engine.Active());
  ASSERT_NE(engine.DefaultSession(), nullptr);
  EXPECT_EQ(engine.DefaultSession()->SessionName(), "Default");
  EXPECT_EQ(engine.SessionCount(), 1u);
  // Deleting leftover leaves the count at 1, because the shutdown already unregistered it.
  delete leftover;
  EXPECT_EQ(engine.SessionCount(), 1u);
}

// A program's session, database and query on the stack, open when the
// program shuts the components down, are destroyed by the program afterwards;
// one made with new is deleted after the shutdown; a session used again after
// the shutdown works with the next engine.
TEST(ComponentShutdownTest, ObjectsTheProgramOwnsOutliveTheShutdown) {
  testing::TTempFolder folder("components_shutdown");
  auto* later = new TVORLEKSession();
  later->SetSessionName("DeletedLater");
  later->SetActive(true);
  {
    TVORLEKSession session;
    session.SetSessionName("OnTheStack");
    TVORLEKDatabase database(&session);
    database.SetDatabaseName("Shutdown");
    database.SetDirectory(folder.Directory());
    database.Open();
    database.Execute("CREATE TABLE t (a INTEGER, m MEMO)");
    database.Execute("INSERT INTO t (a, m) VALUES (1, 'memo')");
    TVORLEKQuery query;
    query.SetSessionName("OnTheStack");
    // The query names its session by text and its database by folder path, so it uses the
    // session's temporary database for that folder.
    query.SetDatabaseName(folder.Directory());
    query.SetSQL("SELECT a, m FROM t");
    query.Open();
    // A blob stream opened on the memo field ties its life to the query's dataset. After the
    // shutdown closes the query, using the stream raises the closed-dataset message.
    std::unique_ptr<TStream> memo = query.CreateBlobStream(query.FieldByName("m"), TBlobStreamMode::Read);
    ShutdownComponents();
    EXPECT_FALSE(session.Active());
    EXPECT_FALSE(database.Connected());
    EXPECT_FALSE(query.Active());
    EXPECT_EQ(MessageOf([&] { memo->Size(); }), "Cannot perform this operation on a closed dataset");

    // The next engine takes the session when it is used again.
    database.Open();
    EXPECT_EQ(VorlekEngine().FindSession("OnTheStack"), &session);
    query.Open();
    EXPECT_EQ(query.FieldByName("a").AsInteger(), 1);
    // The stack objects are destroyed after this second shutdown, with no engine active.
    ShutdownComponents();
  }
  EXPECT_FALSE(later->Active());
  delete later;
  // Only the default session of the engine made by VorlekEngine() remains.
  EXPECT_EQ(VorlekEngine().SessionCount(), 1u);
}
}  // namespace
}  // namespace vorlek
