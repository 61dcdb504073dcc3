// The administration listener: its handshake and login gates, every request
// of its table with each success and each error code, and the requests that
// act on the main listener and its sessions.
#include "engine/remote/admin_requests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/remote/configuration.h"
#include "engine/remote/data_server.h"
#include "engine/remote/log_record.h"
#include "engine/remote/tests/frame_client.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using remote_test::TFrameClient;
using namespace std::chrono_literals;

constexpr std::string_view kAdminPassword = kDefaultAdminPassword;

// Fixture: each test gets a new TDataServer whose configuration file lives in folder_, so tests
// neither share users, databases nor settings, and one test can break saving by replacing that
// folder.
class AdminRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    TServerOptions options;
    options.name = "Books server";
    options.description = "the book's tables";
    // Both listeners are given port 0. The admin port reply is later expected to read 0, and the
    // main port is checked against MainPort() rather than a fixed number.
    options.main_port = 0;
    options.admin_port = 0;
    // The configuration is saved under folder_, so AFailedSaveFailsTheRequestAndUndoesTheChange
    // can make every save fail by turning that folder into a plain file.
    options.config_file_name = folder_ / "server";
    options.private_root = private_.Directory();
    // A zero delay after a failed login keeps the wrong-password case in HandshakeAndLoginGates
    // from waiting.
    options.failed_login_delay = 0ms;
    // This key must equal both the client's server_password and its cipher key in Connected(). A
    // client that asks for no encryption is refused with VORLEK_REMOTEENCRYPTREQ.
    options.encryption_password = "wire key";
    server_ = std::make_unique<TDataServer>(Engine(), std::move(options));
  }

  // Opens a client on the admin listener, gives it the server's key as password and cipher, and
  // completes the handshake with encryption requested and the given version. It does not log in,
  // so anything but a login is refused with VORLEK_REMOTEINVREQUEST.
  std::unique_ptr<TFrameClient> Connected(int64_t version = kRemoteVersion) {
    auto client = std::make_unique<TFrameClient>(*server_, TListenerKind::Admin);
    client->server_password = "wire key";
    client->SetCipher("wire key");
    client->Handshake(true, version);
    return client;
  }

  // Connected() followed by a login as the built-in administrator with the default password.
  // EXPECT rather than ASSERT lets a failed login be reported and still hands back the client.
  std::unique_ptr<TFrameClient> Administrator(int64_t version = kRemoteVersion) {
    auto client = Connected(version);
    EXPECT_EQ(client->Login("Admin", kAdminPassword).Code(), 0);
    return client;
  }

  // Holds the configuration file named in SetUp; private_ is passed as the server's private root.
  testing::TTempFolder folder_{"admin_requests"};
  testing::TTempFolder private_{"admin_private"};
  std::unique_ptr<TDataServer> server_;
};

using TPut = std::function<void(TFrameWriter&)>;
using TCheck = std::function<void(TFrameReader&)>;

// Writes each text in order, then runs the optional trailing writer. Rights uses that trailer to
// append its UInt32. The vector and callback are captured by value because the lambda is stored in
// a TStep row and outlives the call.
TPut Texts(std::vector<std::string> texts, std::function<void(TFrameWriter&)> after = {}) {
  return [texts, after](TFrameWriter& writer) {
    for (const std::string& text : texts) writer.PutText(text);
    if (after) after(writer);
  };
}

// Body of ADDUSER and MODIFYUSER, in this order: name, password, a fixed description, the
// administrator flag as one byte, and a UInt16 connection limit. GETUSER sends the same fields
// back without the name.
TPut User(std::string name, std::string password, bool administrator, uint16_t max_connections) {
  return [=](TFrameWriter& writer) {
    writer.PutText(name);
    writer.PutText(password);
    writer.PutText("a reader");
    writer.PutUInt8(administrator ? 1 : 0);
    writer.PutUInt16(max_connections);
  };
}

TPut Rights(std::string owner, std::string user, uint32_t rights) {
  return Texts({owner, user}, [rights](TFrameWriter& writer) { writer.PutUInt32(rights); });
}

// The body is fixed except for the name, so "modify event" writes identical values and the
// GETEVENT check can expect them unchanged.
TPut Event(std::string name) {
  return [name](TFrameWriter& writer) {
    writer.PutText(name);
    writer.PutText("nightly copy");
    writer.PutUInt8(2);            // daily
    writer.PutDouble(46000);       // start date
    writer.PutDouble(46400);       // end date
    writer.PutDouble(0.25);        // 06:00
    writer.PutDouble(0.5);         // 12:00
    writer.PutUInt16(1);
    // Seven one-byte flags; the GETEVENT check reads index 0 as 0 and index 1 as 1.
    const uint8_t weekdays[7] = {0, 1, 1, 1, 1, 1, 0};
    writer.PutParam(weekdays, 7);
    writer.PutUInt8(0);
    writer.PutUInt8(0);
    const uint8_t months[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    writer.PutParam(months, 12);
  };
}

// Only the time-out and the interval vary. Each of the two lists is a UInt32 count of 1 followed
// by one pattern. The GETCONFIG check expects the same order back.
TPut Settings(uint16_t timeout, uint16_t interval) {
  return [=](TFrameWriter& writer) {
    writer.PutUInt8(0);
    writer.PutUInt16(50);
    writer.PutUInt16(timeout);
    writer.PutUInt16(interval);
    writer.PutUInt16(3600);
    writer.PutUInt16(8);
    writer.PutText("");
    writer.PutUInt32(1);
    writer.PutText("127.*");
    writer.PutUInt32(1);
    writer.PutText("10.*");
  };
}

// One request of the script: what labels failures through SCOPED_TRACE, put may be empty for a
// request with no body, result is the expected reply code, and check reads the reply body only
// when the code is 0.
struct TStep {
  const char* what;
  uint16_t code;
  TPut put;
  TErrorCode result;
  TCheck check = {};
};

// One administrator works through every request in order; each row is a
// success or one of the request's error codes.
TEST_F(AdminRequests, EveryRequestAndEachOfItsErrors) {
  // Databases of the first test are made here; books is the one valid database path.
  testing::TTempFolder databases{"admin_databases"};
  const std::string books = databases / "books";
  {
    // A plain file named plainfile. under_file lies beneath it, so no folder can be created there
    // and ADDDB and MODIFYDB reject that path with VORLEK_REMOTEINVDB.
    std::ofstream blocker(databases / "plainfile");
  }
  const std::string under_file = databases / "plainfile/books";
  // One logged-in administrator runs every row, so rows depend on earlier ones. For example, carol
  // must exist before she becomes a database user, and books is deleted only after its users and
  // the event rows.
  auto client = Administrator();
  // Duplicate rows use another letter case ("CAROL", "Books", "REINDEX", "COPY") and still get the
  // DUP codes, so the server compares these names without regard to case.
  const std::vector<TStep> steps = {
      {"add user without a name", REQUEST_ADDUSER, User("", "pw", false, 5), VORLEK_REMOTEINVUSER},
      {"add user", REQUEST_ADDUSER, User("carol", "pw", false, 5), 0},
      {"add user twice", REQUEST_ADDUSER, User("CAROL", "pw", false, 5), VORLEK_REMOTEDUPUSER},
      {"modify a missing user", REQUEST_MODIFYUSER, User("nobody", "pw", false, 5), VORLEK_REMOTENOUSER},
      {"modify user", REQUEST_MODIFYUSER, User("carol", "pw2", true, 7), 0},
      {"get a missing user", REQUEST_GETUSER, Texts({"nobody"}), VORLEK_REMOTENOUSER},
      {"get user", REQUEST_GETUSER, Texts({"carol"}), 0,
       [](TFrameReader& reply) {
         // The reply carries the password, description, flag and limit written by "modify user",
         // and nothing else.
         EXPECT_EQ(reply.NextText(), "pw2");
         EXPECT_EQ(reply.NextText(), "a reader");
         EXPECT_EQ(reply.NextUInt8(), 1);
         EXPECT_EQ(reply.NextUInt16(), 7);
         EXPECT_TRUE(reply.AtEnd());
       }},
      {"user names", REQUEST_GETUSERNAMES, {}, 0,
       [](TFrameReader& reply) {
         // The built-in "Admin" is listed first, then the one user this script added.
         ASSERT_EQ(reply.NextUInt32(), 2u);
         EXPECT_EQ(reply.NextText(), "Admin");
         EXPECT_EQ(reply.NextText(), "carol");
       }},
      {"delete a missing user", REQUEST_DELETEUSER, Texts({"nobody"}), VORLEK_REMOTENOUSER},
      {"add database without a name", REQUEST_ADDDB, Texts({"", "d", books}), VORLEK_REMOTEINVDB},
      {"add database Memory", REQUEST_ADDDB, Texts({"memory", "d", books}), VORLEK_REMOTEINVDB},
      {"add database Remote_Query", REQUEST_ADDDB, Texts({"remote_query", "d", books}), VORLEK_REMOTEINVDB},
      {"add database on a path that cannot be made", REQUEST_ADDDB, Texts({"other", "d", under_file}),
       VORLEK_REMOTEINVDB},
      {"add database", REQUEST_ADDDB, Texts({"books", "the book", books}), 0},
      {"add database twice", REQUEST_ADDDB, Texts({"Books", "d", books}), VORLEK_REMOTEDUPDB},
      {"modify a missing database", REQUEST_MODIFYDB, Texts({"nothing", "d", books}), VORLEK_REMOTENODB},
      {"modify database to a bad path", REQUEST_MODIFYDB, Texts({"books", "d", under_file}), VORLEK_REMOTEINVDB},
      {"modify database", REQUEST_MODIFYDB, Texts({"books", "all answers", books}), 0},
      {"get a missing database", REQUEST_GETDB, Texts({"nothing"}), VORLEK_REMOTENODB},
      {"get database", REQUEST_GETDB, Texts({"books"}), 0,
       [&](TFrameReader& reply) {
         // The description is the modified one; the path is returned as given.
         EXPECT_EQ(reply.NextText(), "all answers");
         EXPECT_EQ(reply.NextText(), books);
       }},
      {"database names", REQUEST_GETDBNAMES, {}, 0,
       [](TFrameReader& reply) {
         // Only books remains: "memory", "remote_query", the unmakeable path and the duplicate
         // were all refused.
         ASSERT_EQ(reply.NextUInt32(), 1u);
         EXPECT_EQ(reply.NextText(), "books");
       }},
      {"users of a missing database", REQUEST_GETDBUSERNAMES, Texts({"nothing"}), VORLEK_REMOTENODB},
      {"add database user without a name", REQUEST_ADDDBUSER, Rights("books", "", 1), VORLEK_REMOTEINVDBUSER},
      {"add user of a missing database", REQUEST_ADDDBUSER, Rights("nothing", "carol", 1), VORLEK_REMOTENODB},
      {"add database user", REQUEST_ADDDBUSER, Rights("books", "carol", 1), 0},
      {"add database user twice", REQUEST_ADDDBUSER, Rights("books", "carol", 1), VORLEK_REMOTEDUPDBUSER},
      {"modify a missing database user", REQUEST_MODIFYDBUSER, Rights("books", "nobody", 3),
       VORLEK_REMOTENODBUSER},
      {"modify user of a missing database", REQUEST_MODIFYDBUSER, Rights("nothing", "carol", 3),
       VORLEK_REMOTENODB},
      {"modify database user", REQUEST_MODIFYDBUSER, Rights("books", "carol", 3), 0},
      {"get database user", REQUEST_GETDBUSER, Texts({"books", "carol"}), 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextUInt32(), 3u); }},
      {"get a missing database user", REQUEST_GETDBUSER, Texts({"books", "nobody"}), VORLEK_REMOTENODBUSER},
      {"database user names", REQUEST_GETDBUSERNAMES, Texts({"books"}), 0,
       [](TFrameReader& reply) {
         // The reply is a count of database users followed by their names.
         ASSERT_EQ(reply.NextUInt32(), 1u);
         EXPECT_EQ(reply.NextText(), "carol");
       }},
      {"delete a missing database user", REQUEST_DELETEDBUSER, Texts({"books", "nobody"}),
       VORLEK_REMOTENODBUSER},
      {"delete database user", REQUEST_DELETEDBUSER, Texts({"books", "carol"}), 0},
      {"add procedure without a name", REQUEST_ADDPROC, Texts({"", "d"}), VORLEK_REMOTEINVPROC},
      {"add procedure", REQUEST_ADDPROC, Texts({"reindex", "rebuilds"}), 0},
      {"add procedure twice", REQUEST_ADDPROC, Texts({"REINDEX", "d"}), VORLEK_REMOTEDUPPROC},
      {"modify a missing procedure", REQUEST_MODIFYPROC, Texts({"nothing", "d"}), VORLEK_REMOTENOPROC},
      {"modify procedure", REQUEST_MODIFYPROC, Texts({"reindex", "rebuilds the index"}), 0},
      {"get a missing procedure", REQUEST_GETPROC, Texts({"nothing"}), VORLEK_REMOTENOPROC},
      {"get procedure", REQUEST_GETPROC, Texts({"reindex"}), 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextText(), "rebuilds the index"); }},
      {"procedure names", REQUEST_GETPROCNAMES, {}, 0,
       [](TFrameReader& reply) {
         // The failed "REINDEX" add left a single procedure.
         ASSERT_EQ(reply.NextUInt32(), 1u);
         EXPECT_EQ(reply.NextText(), "reindex");
       }},
      {"users of a missing procedure", REQUEST_GETPROCUSERNAMES, Texts({"nothing"}), VORLEK_REMOTENOPROC},
      {"add procedure user without a name", REQUEST_ADDPROCUSER, Rights("reindex", "", 1),
       VORLEK_REMOTEINVPROCUSER},
      {"add user of a missing procedure", REQUEST_ADDPROCUSER, Rights("nothing", "carol", 1),
       VORLEK_REMOTENOPROC},
      {"add procedure user", REQUEST_ADDPROCUSER, Rights("reindex", "carol", 1), 0},
      {"add procedure user twice", REQUEST_ADDPROCUSER, Rights("reindex", "carol", 1), VORLEK_REMOTEDUPPROCUSER},
      {"modify a missing procedure user", REQUEST_MODIFYPROCUSER, Rights("reindex", "nobody", 1),
       VORLEK_REMOTENOPROCUSER},
      {"modify procedure user", REQUEST_MODIFYPROCUSER, Rights("reindex", "carol", 0), 0},
      {"get procedure user", REQUEST_GETPROCUSER, Texts({"reindex", "carol"}), 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextUInt32(), 0u); }},
      {"get a missing procedure user", REQUEST_GETPROCUSER, Texts({"reindex", "nobody"}),
       VORLEK_REMOTENOPROCUSER},
      {"procedure user names", REQUEST_GETPROCUSERNAMES, Texts({"reindex"}), 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextUInt32(), 1u); }},
      {"delete a missing procedure user", REQUEST_DELETEPROCUSER, Texts({"reindex", "nobody"}),
       VORLEK_REMOTENOPROCUSER},
      {"delete procedure user", REQUEST_DELETEPROCUSER, Texts({"reindex", "carol"}), 0},
      {"delete a missing procedure", REQUEST_DELETEPROC, Texts({"nothing"}), VORLEK_REMOTENOPROC},
      {"delete procedure", REQUEST_DELETEPROC, Texts({"reindex"}), 0},
      {"add event without a name", REQUEST_ADDEVENT, Event(""), VORLEK_REMOTEINVEVENT},
      {"add event", REQUEST_ADDEVENT, Event("copy"), 0},
      {"add event twice", REQUEST_ADDEVENT, Event("COPY"), VORLEK_REMOTEDUPEVENT},
      {"modify a missing event", REQUEST_MODIFYEVENT, Event("nothing"), VORLEK_REMOTENOEVENT},
      {"modify event", REQUEST_MODIFYEVENT, Event("copy"), 0},
      {"get a missing event", REQUEST_GETEVENT, Texts({"nothing"}), VORLEK_REMOTENOEVENT},
      {"get event", REQUEST_GETEVENT, Texts({"copy"}), 0,
       [](TFrameReader& reply) {
         // The reply repeats Event()'s fields in the order they were written, after the event name
         // is left out.
         EXPECT_EQ(reply.NextText(), "nightly copy");
         EXPECT_EQ(reply.NextUInt8(), 2);
         EXPECT_EQ(reply.NextDouble(), 46000);
         EXPECT_EQ(reply.NextDouble(), 46400);
         EXPECT_EQ(reply.NextDouble(), 0.25);
         EXPECT_EQ(reply.NextDouble(), 0.5);
         EXPECT_EQ(reply.NextUInt16(), 1);
         // NextParamExact(7) reads a parameter of exactly seven bytes, the weekday flags.
         const std::span<const uint8_t> weekdays = reply.NextParamExact(7);
         EXPECT_EQ(weekdays[0], 0);
         EXPECT_EQ(weekdays[1], 1);
         EXPECT_EQ(reply.NextUInt8(), 0);
         EXPECT_EQ(reply.NextUInt8(), 0);
         EXPECT_EQ(reply.NextParamExact(12)[11], 1);
         EXPECT_EQ(reply.NextDouble(), 0);  // never run
         EXPECT_TRUE(reply.AtEnd());
       }},
      {"event names", REQUEST_GETEVENTNAMES, {}, 0,
       [](TFrameReader& reply) {
         // "COPY" was refused as a duplicate, so one event is listed.
         ASSERT_EQ(reply.NextUInt32(), 1u);
         EXPECT_EQ(reply.NextText(), "copy");
       }},
      {"delete a missing event", REQUEST_DELETEEVENT, Texts({"nothing"}), VORLEK_REMOTENOEVENT},
      {"delete event", REQUEST_DELETEEVENT, Texts({"copy"}), 0},
      {"delete database", REQUEST_DELETEDB, Texts({"books"}), 0},
      {"delete a missing database", REQUEST_DELETEDB, Texts({"books"}), VORLEK_REMOTENODB},
      {"delete user", REQUEST_DELETEUSER, Texts({"carol"}), 0},
      {"modify settings, a short time-out", REQUEST_MODIFYCONFIG, Settings(10, 45), 0},
      {"get settings", REQUEST_GETCONFIG, {}, 0,
       [](TFrameReader& reply) {
         // Fields come back in the order Settings() wrote them, apart from the time-out changed
         // below.
         EXPECT_EQ(reply.NextUInt8(), 0);
         EXPECT_EQ(reply.NextUInt16(), 50);
         EXPECT_EQ(reply.NextUInt16(), 60);  // raised to the least time-out
         EXPECT_EQ(reply.NextUInt16(), 45);
         EXPECT_EQ(reply.NextUInt16(), 3600);
         EXPECT_EQ(reply.NextUInt16(), 8);
         EXPECT_EQ(reply.NextText(), "");
         ASSERT_EQ(reply.NextUInt32(), 1u);
         EXPECT_EQ(reply.NextText(), "127.*");
         ASSERT_EQ(reply.NextUInt32(), 1u);
         EXPECT_EQ(reply.NextText(), "10.*");
       }},
      {"server name", REQUEST_GETSERVERNAME, {}, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextText(), "Books server"); }},
      {"server description", REQUEST_GETSERVERDESC, {}, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextText(), "the book's tables"); }},
      {"uptime while stopped", REQUEST_GETUPTIME, {}, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextInt64(), -1); }},
      {"start server", REQUEST_STARTSERVER, {}, 0},
      {"uptime while running", REQUEST_GETUPTIME, {}, 0,
       [](TFrameReader& reply) { EXPECT_GE(reply.NextInt64(), 0); }},
      {"main port", REQUEST_GETMAINPORT, {}, 0,
       [&](TFrameReader& reply) { EXPECT_EQ(reply.NextUInt32(), server_->MainPort()); }},
      {"stop server", REQUEST_STOPSERVER, {}, 0},
      {"uptime after a stop", REQUEST_GETUPTIME, {}, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextInt64(), -1); }},
      {"memory usage", REQUEST_GETMEMORYUSAGE, {}, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextDouble(), 0.0); }},
      {"admin port", REQUEST_GETADMINPORT, {}, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextUInt32(), 0u); }},
      {"main address", REQUEST_GETMAINADDRESS, {}, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextText(), "127.0.0.1"); }},
      {"admin address", REQUEST_GETADMINADDRESS, {}, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextText(), "127.0.0.1"); }},
      {"sessions", REQUEST_GETSESSIONS, {}, 0, [](TFrameReader& reply) { EXPECT_EQ(reply.NextUInt32(), 0u); }},
      {"connected sessions", REQUEST_GETCONNECTEDSESSIONS, {}, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextUInt32(), 0u); }},
      {"session 0", REQUEST_GETSESSIONINFO, [](TFrameWriter& writer) { writer.PutUInt32(0); }, 0,
       [](TFrameReader& reply) {
         // With no main session, the reply for index 0 is a single 0 flag byte. In
         // DisconnectAndRemoveAMainSession the flag is 1 and the session's fields follow.
         EXPECT_EQ(reply.NextUInt8(), 0);
         EXPECT_TRUE(reply.AtEnd());
       }},
      {"disconnect a missing session", REQUEST_DISCONNECTSESSION, [](TFrameWriter& writer) { writer.PutUInt32(7); },
       0, [](TFrameReader& reply) { EXPECT_EQ(reply.NextUInt8(), 0); }},
      {"remove a missing session", REQUEST_REMOVESESSION, [](TFrameWriter& writer) { writer.PutUInt32(7); }, 0,
       [](TFrameReader& reply) { EXPECT_EQ(reply.NextUInt8(), 0); }},
      {"local time", REQUEST_GETDATETIME, {}, 0, [](TFrameReader& reply) { EXPECT_GT(reply.NextDouble(), 40000); }},
      {"UTC time", REQUEST_GETUTCDATETIME, {}, 0,
       [](TFrameReader& reply) { EXPECT_GT(reply.NextDouble(), 40000); }},
      {"session parameters are ignored", REQUEST_SESSIONPARAMS, [](TFrameWriter& writer) { writer.PutUInt32(9); },
       0, [](TFrameReader& reply) { EXPECT_TRUE(reply.AtEnd()); }},
      {"thread cache sizes are not served here", REQUEST_GETMAINTHREADCACHESIZE, {}, VORLEK_REMOTEINVREQUEST},
      {"nor this one", REQUEST_GETADMINTHREADCACHESIZE, {}, VORLEK_REMOTEINVREQUEST},
      {"a main-listener request", REQUEST_OPENDATADIR, Texts({"books"}), VORLEK_REMOTEINVREQUEST},
  };
  // Each row's trace label is attached to its failures. The check runs only on code 0, so an
  // unexpected error does not also read a body that is absent.
  for (const TStep& step : steps) {
    SCOPED_TRACE(step.what);
    TFrameReader reply = client->Call(step.code, step.put);
    EXPECT_EQ(reply.Code(), step.result);
    if (step.check && reply.Code() == 0) step.check(reply);
  }
  // The interval of 45 sent in Settings() becomes a timer of 45000, i.e. multiplied by 1000. The
  // stored time-out is 60 although 10 was sent.
  EXPECT_EQ(server_->SessionTimerInterval(), 45000u);
  EXPECT_EQ(server_->Configuration().GetSettings().ConnectionTimeout, 60);
}

// REQUEST_GETLOGCOUNT and REQUEST_GETLOGRECORD first on a server with no log sink, then on one
// rebuilt with a text sink.
TEST_F(AdminRequests, LogRequestsServeTheServerLog) {
  {
    // The engine has no log hooks here: the count is 0 and a record is
    // cleared.
    auto client = Administrator();
    TFrameReader count = client->Call(REQUEST_GETLOGCOUNT);
    ASSERT_EQ(count.Code(), 0);
    EXPECT_EQ(count.NextUInt32(), 0u);
    TFrameReader record = client->Call(REQUEST_GETLOGRECORD, [](TFrameWriter& writer) { writer.PutUInt32(0); });
    ASSERT_EQ(record.Code(), 0);
    const std::span<const uint8_t> image = record.NextParamExact(kLogRecordSize);
    // A zero byte at the message offset means the record's message is empty.
    EXPECT_EQ(image[kLogMessageOffset], 0);
  }
  // A server that logs to a text sink answers from the sink's recent records.
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  TTextLogSink sink(stream);
  // The server is rebuilt from a copy of its own options with the sink added. The old server is
  // destroyed before the new one is made.
  TServerOptions options = server_->Options();
  options.log_sink = &sink;
  server_.reset();
  server_ = std::make_unique<TDataServer>(Engine(), std::move(options));
  auto client = Administrator();
  TFrameReader count = client->Call(REQUEST_GETLOGCOUNT);
  ASSERT_EQ(count.Code(), 0);
  EXPECT_EQ(count.NextUInt32(), 2u);  // the connection and the login
  // Index 1 is the second of the two records, the login.
  TFrameReader record = client->Call(REQUEST_GETLOGRECORD, [](TFrameWriter& writer) { writer.PutUInt32(1); });
  ASSERT_EQ(record.Code(), 0);
  const std::span<const uint8_t> bytes = record.NextParamExact(kLogRecordSize);
  // The reply bytes are copied into a fixed-size record image so ReadLogRecord can decode them.
  TLogRecordImage image{};
  std::copy(bytes.begin(), bytes.end(), image.begin());
  const TLogRecord login = ReadLogRecord(image);
  EXPECT_EQ(login.message, "Admin login");
  EXPECT_EQ(login.event_type, TLogEventType::Login);
  EXPECT_EQ(login.user_name, "Admin");
  EXPECT_TRUE(login.encrypted);
  // The server still reaches the sink and its stream, so the stream is closed only after the
  // client and then the server are destroyed.
  client.reset();
  server_.reset();
  std::fclose(stream);
}

// The handshake and login gates, each with its code.
TEST_F(AdminRequests, HandshakeAndLoginGates) {
  {
    // No cipher is set here, and the handshake asks for no encryption.
    TFrameClient plain(*server_, TListenerKind::Admin);
    // Handshake body: the Int64 version, the encryption flag, a client name and a UInt32;
    // ReconnectFindsTheDetachedSession sends the client's stamp in that last field.
    TFrameReader reply = plain.Call(REQUEST_CONNECTPARAMS, [](TFrameWriter& writer) {
      writer.PutInt64(kRemoteVersion);
      writer.PutBool(false);
      writer.PutText("HOST1");
      writer.PutUInt32(1);
    });
    EXPECT_EQ(reply.Code(), VORLEK_REMOTEENCRYPTREQ);
    // A refused handshake carries no body after its code.
    EXPECT_TRUE(reply.AtEnd());
  }
  {
    // Encryption is requested but with an older version, which is refused with
    // VORLEK_REMOTEVERSION.
    TFrameClient old(*server_, TListenerKind::Admin);
    TFrameReader reply = old.Call(REQUEST_CONNECTPARAMS, [](TFrameWriter& writer) {
      writer.PutInt64(39900);
      writer.PutBool(true);
      writer.PutText("HOST1");
      writer.PutUInt32(1);
    });
    EXPECT_EQ(reply.Code(), VORLEK_REMOTEVERSION);
  }
  {
    // After the handshake but before a login, a regular request is refused, and so is a wrong
    // password.
    auto client = Connected();
    EXPECT_EQ(client->Call(REQUEST_GETUSERNAMES).Code(), VORLEK_REMOTEINVREQUEST);
    EXPECT_EQ(client->Login("Admin", "pelmora").Code(), VORLEK_REMOTEINVLOGIN);
  }
  // A user who is not an administrator can exist but cannot log in on the admin listener.
  ASSERT_EQ(server_->Configuration().AddUser("carol", "pw", 5, false, ""), TConfigResult::Done);
  {
    auto client = Connected();
    EXPECT_EQ(client->Login("carol", "pw").Code(), VORLEK_REMOTENOTADMIN);
  }
  // An administrator limited to one connection. first stays in scope, so second's login is refused
  // with VORLEK_REMOTEMAXCONNECT.
  ASSERT_EQ(server_->Configuration().AddUser("chief", "pw", 1, true, ""), TConfigResult::Done);
  {
    auto first = Connected();
    EXPECT_EQ(first->Login("chief", "pw").Code(), 0);
    auto second = Connected();
    EXPECT_EQ(second->Login("chief", "pw").Code(), VORLEK_REMOTEMAXCONNECT);
  }
  TConfigSettings settings = server_->Configuration().GetSettings();
  settings.blocked_addresses = {"127.0.0.%"};
  server_->Configuration().ModifySettings(settings);
  {
    TFrameClient blocked(*server_, TListenerKind::Admin);
    blocked.SetCipher("wire key");
    TFrameReader reply = blocked.Call(REQUEST_CONNECTPARAMS, [](TFrameWriter& writer) {
      writer.PutInt64(kRemoteVersion);
      writer.PutBool(true);
      writer.PutText("HOST1");
      writer.PutUInt32(1);
    });
    EXPECT_EQ(reply.Code(), VORLEK_REMOTEADDRESSBLOCK);
  }
}

// Clients before 4.09 neither send nor receive a user's connection limit.
TEST_F(AdminRequests, OlderClientsAndTheConnectionLimit) {
  // A client of this version omits the UInt16 limit from ADDUSER, and the server stores 100 for
  // it. GETUSER's reply then ends after the administrator flag.
  auto client = Administrator(40800);
  TFrameReader added = client->Call(REQUEST_ADDUSER, [](TFrameWriter& writer) {
    writer.PutText("dave");
    writer.PutText("pw");
    writer.PutText("");
    writer.PutUInt8(0);
  });
  ASSERT_EQ(added.Code(), 0);
  EXPECT_EQ(server_->Configuration().GetUser("dave")->MaxConnections, 100);
  TFrameReader user = client->Call(REQUEST_GETUSER, Texts({"dave"}));
  ASSERT_EQ(user.Code(), 0);
  user.NextText();
  user.NextText();
  user.NextUInt8();
  EXPECT_TRUE(user.AtEnd());
}

// A session made on the main listener and then inspected, disconnected and removed through the
// admin listener.
TEST_F(AdminRequests, DisconnectAndRemoveAMainSession) {
  server_->StartMainServer();
  TFrameClient main(*server_);
  main.server_password = "wire key";
  main.Handshake();
  ASSERT_EQ(main.Login("Admin", kAdminPassword).Code(), 0);
  auto admin = Administrator();
  // Index 1 finds the only main session. The reply is the found flag, the session id, two doubles,
  // the user name and the address.
  TFrameReader info = admin->Call(REQUEST_GETSESSIONINFO, [](TFrameWriter& writer) { writer.PutUInt32(1); });
  ASSERT_EQ(info.Code(), 0);
  ASSERT_EQ(info.NextUInt8(), 1);
  const uint32_t id = info.NextUInt32();
  info.NextDouble();
  info.NextDouble();
  EXPECT_EQ(info.NextText(), "Admin");
  EXPECT_EQ(info.NextText(), "127.0.0.1");
  EXPECT_EQ(admin->Call(REQUEST_GETCONNECTEDSESSIONS).NextUInt32(), 1u);

  // Disconnecting closes the main client's connection, but the session stays counted by
  // GETSESSIONS until REMOVESESSION drops it.
  TFrameReader done = admin->Call(REQUEST_DISCONNECTSESSION, [id](TFrameWriter& writer) { writer.PutUInt32(id); });
  ASSERT_EQ(done.Code(), 0);
  EXPECT_EQ(done.NextUInt8(), 1);
  EXPECT_EQ(admin->Call(REQUEST_GETCONNECTEDSESSIONS).NextUInt32(), 0u);
  EXPECT_EQ(admin->Call(REQUEST_GETSESSIONS).NextUInt32(), 1u);
  EXPECT_TRUE(main.Closed());

  TFrameReader removed = admin->Call(REQUEST_REMOVESESSION, [id](TFrameWriter& writer) { writer.PutUInt32(id); });
  ASSERT_EQ(removed.Code(), 0);
  EXPECT_EQ(removed.NextUInt8(), 1);
  EXPECT_EQ(admin->Call(REQUEST_GETSESSIONS).NextUInt32(), 0u);
}

// A change whose save fails is refused and undone.
TEST_F(AdminRequests, AFailedSaveFailsTheRequestAndUndoesTheChange) {
  auto client = Administrator();
  // The file's folder becomes a file: no save can succeed.
  std::filesystem::remove_all(folder_.Directory());
  {
    // Opening an ofstream on the folder's path creates a plain file where the folder was.
    std::ofstream blocker(folder_.Directory());
  }
  TFrameReader reply = client->Call(REQUEST_ADDUSER, User("erin", "pw", false, 5));
  // Any nonzero code is accepted; the point is that the user is not kept in memory.
  EXPECT_NE(reply.Code(), 0);
  EXPECT_FALSE(server_->Configuration().GetUser("erin").has_value());
  // The folder is made a directory again before teardown.
  std::filesystem::remove(folder_.Directory());
  std::filesystem::create_directory(folder_.Directory());
}

// A logged-in administration session outlives its connection and is found
// again with the same client name and stamp; another stamp (another process)
// finds nothing.
TEST_F(AdminRequests, ReconnectFindsTheDetachedSession) {
  // The id of the one admin session, read before its client disconnects.
  uint32_t id = 0;
  {
    auto client = Connected();
    ASSERT_EQ(client->Login("Admin", kAdminPassword).Code(), 0);
    // Only one admin session exists, so the loop leaves id set to that session's id.
    server_->AdminSessions().ForEach([&](TServerSession& session) { id = session.Id(); });
  }
  // The client is gone, yet its logged-in session is still counted.
  EXPECT_EQ(server_->AdminSessions().Count(), 1u);
  // Builds a new client with a cipher but no handshake and sends RECONNECT with version, session
  // id, encryption flag, client name and a stamp. Code 0 with the new client's own stamp shows a
  // new TFrameClient carries the first one's name and stamp.
  auto reconnect = [&](bool same_process) {
    auto client = std::make_unique<TFrameClient>(*server_, TListenerKind::Admin);
    client->SetCipher("wire key");
    TFrameReader reply = client->Call(REQUEST_RECONNECT, [&](TFrameWriter& writer) {
      writer.PutInt64(kRemoteVersion);
      writer.PutUInt32(id);
      writer.PutBool(true);
      writer.PutText(client->client_name);
      writer.PutUInt32(same_process ? client->client_stamp : client->client_stamp + 1);
    });
    EXPECT_TRUE(reply.AtEnd());
    return std::make_pair(reply.Code(), std::move(client));
  };
  // The other stamp is tried first, and the refusal must leave the session in place for the second
  // attempt.
  auto [other_code, other] = reconnect(false);
  EXPECT_EQ(other_code, VORLEK_REMOTECONNECT);
  auto [code, client] = reconnect(true);
  ASSERT_EQ(code, 0);
  // Encryption is turned on for the client's next frames before a request that needs the restored
  // login.
  client->SetEncrypted(true);
  EXPECT_EQ(client->Call(REQUEST_GETSESSIONS).Code(), 0);
}

// Unlike a dropped connection in ReconnectFindsTheDetachedSession, an explicit logout leaves no
// admin session behind.
TEST_F(AdminRequests, LogoutFreesTheAdminSession) {
  auto client = Administrator();
  EXPECT_EQ(server_->AdminSessions().Count(), 1u);
  // Send waits for no reply. The server closes the connection, and once the client is destroyed
  // the session count is 0.
  client->Send(REQUEST_LOGOUT);
  EXPECT_TRUE(client->Closed());
  client.reset();
  EXPECT_EQ(server_->AdminSessions().Count(), 0u);
}

}  // namespace
}  // namespace vorlek
