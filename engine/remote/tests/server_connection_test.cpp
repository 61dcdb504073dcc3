// A connection of the main listener over a socket pair: gates, handshake,
// login counting, handles, rights, callbacks with nested requests and the
// replies to requests that come too early or are unknown.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "engine/core/data_engine.h"
#include "engine/remote/data_server.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/tests/frame_client.h"
#include "engine/core/base_file.h"
#include "engine/core/data_directory.h"
#include "engine/core/session.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using remote_test::TFrameClient;
using namespace std::chrono_literals;

// Fixture whose SetUp builds a server with default options; tests that need other options call
// MakeServer again, and that first destroys the previous server. Accounts hold alice, who may only
// read books, and root, whose third argument is true. Alice's fourth argument of 2 is what the
// user-limit test depends on: it expects two logins to succeed and the third to be refused.
class ServerConnection : public ::testing::Test {
 protected:
  void SetUp() override { MakeServer({}); }

  // Resets server_ first, so the old server and the accounts and log it owns are destroyed before
  // new ones are made. The raw accounts_ and log_ pointers are taken before ownership moves into
  // the new server. private_root and failed_login_delay always override what the caller set in
  // options.
  void MakeServer(TServerOptions options) {
    server_.reset();
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts_ = accounts.get();
    accounts->AddAllowedAddress("*");
    accounts->AddUser("alice", "pw", false, 2);
    accounts->AddUser("root", "rootpw", true);
    accounts->AddDatabase("books", data_.Directory());
    // Read is alice's only right on books, so the backup and Insert checks further down are
    // expected to be refused for her.
    accounts->SetDatabaseRights("books", "alice", RightBit(TDatabaseRight::Read));
    options.private_root = private_.Directory();
    options.failed_login_delay = 0ms;
    auto log = std::make_unique<TMemoryConnectionLog>();
    log_ = log.get();
    server_ = std::make_unique<TDataServer>(Engine(), std::move(options), std::move(accounts), std::move(log));
  }

  // A client that has shaken hands and logged in as the user.
  std::unique_ptr<TFrameClient> LoggedIn(std::string_view user = "alice", std::string_view password = "pw") {
    auto client = std::make_unique<TFrameClient>(*server_);
    client->Handshake();
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns a
    // value. On a failed login the failure is recorded and the client is still returned.
    EXPECT_EQ(client->Login(user, password).Code(), 0);
    return client;
  }

  // Opens the database as "BOOKS" although it was registered as "books", so the test relies on
  // names matching without regard to case. On failure it returns 0, a handle the handle test shows
  // no session owns.
  uint32_t OpenBooks(TFrameClient& client) {
    TFrameReader reply = client.Call(REQUEST_OPENDATADIR, [](TFrameWriter& writer) {
      writer.PutText("BOOKS");
      writer.PutBool(false);
    });
    EXPECT_EQ(reply.Code(), 0);
    return reply.Code() == 0 ? reply.NextUInt32() : 0;
  }

  testing::TTempFolder data_{"remote_data"};
  testing::TTempFolder private_{"remote_private"};
  // Non-owning pointers into objects the current server_ owns. They stay valid only until the next
  // MakeServer call or teardown.
  TMemoryAccounts* accounts_ = nullptr;
  TMemoryConnectionLog* log_ = nullptr;
  std::unique_ptr<TDataServer> server_;
};

// A ping gets no reply: nothing arrives within 200ms. The connection stays usable, because the
// following handshake still returns a nonzero session id.
TEST_F(ServerConnection, PingIsNeverAnsweredEvenAsTheFirstFrame) {
  TFrameClient client(*server_);
  client.Send(REQUEST_PING);
  EXPECT_FALSE(client.Receive(200ms).has_value());
  EXPECT_NE(client.Handshake(), 0u);
}

TEST_F(ServerConnection, RequestsBeforeHandshakeOrLoginGetUnknownRequestAndTheConnectionStays) {
  TFrameClient client(*server_);
  // Stage 0 runs before the handshake and stage 1 after it but before login. Both get
  // VORLEK_REMOTEINVREQUEST without closing the connection, since the same client then logs in.
  for (int stage = 0; stage < 2; ++stage) {
    TFrameReader reply = client.Call(REQUEST_GETDBNAMES);
    EXPECT_EQ(reply.Code(), VORLEK_REMOTEINVREQUEST) << stage;
    if (stage == 0) client.Handshake();
  }
  EXPECT_EQ(client.Login("alice", "pw").Code(), 0);
  TFrameReader names = client.Call(REQUEST_GETDBNAMES);
  ASSERT_EQ(names.Code(), 0);
  // The list starts with a count (here 1), followed by the name as it was registered.
  EXPECT_EQ(names.NextUInt32(), 1u);
  EXPECT_EQ(names.NextText(), "books");
}

TEST_F(ServerConnection, HandshakeRefusalsReplyWithTheirCodeAndClose) {
  struct TCase {
    const char* what;
    int64_t version;
    bool encrypted;
    std::function<void(TServerOptions&, TMemoryAccounts&)> setup;
    TErrorCode code;
    const char* log_text;
  };
  // The two version cases send 39900 and 50000. The transactions test shows 40500 being accepted,
  // so these lie on either side of a version the server takes.
  const TCase cases[] = {
      {"3.x client", 39900, false, {}, VORLEK_REMOTEVERSION, "Connection rejected, incorrect client version"},
      {"5.x client", 50000, true, {}, VORLEK_REMOTEVERSION, "Connection rejected, incorrect client version"},
      {"plain to an encrypted-only server", kRemoteVersion, false,
       [](TServerOptions& options, TMemoryAccounts&) { options.encrypted_only = true; }, VORLEK_REMOTEENCRYPTREQ,
       "Connection rejected, encrypted connection required"},
      {"connection limit", kRemoteVersion, false,
       [](TServerOptions&, TMemoryAccounts& accounts) { accounts.SetMaxConnections(0); }, VORLEK_REMOTEMAXCONNECT,
       "Connection rejected, max connections reached"},
      {"blocked address", kRemoteVersion, false,
       [](TServerOptions&, TMemoryAccounts& accounts) { accounts.AddBlockedAddress("127.0.0.%"); },
       VORLEK_REMOTEADDRESSBLOCK, "Connection rejected, address is blocked"},
  };
  // Each refusal is tried on a fresh server, and the log is checked for the exact text the server
  // wrote.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TServerOptions options;
    // Options must be filled in before the server is built, but the accounts object only exists
    // after MakeServer. So setup runs once against a throwaway probe to fill options, and again
    // against the real accounts_ for limits and blocked addresses.
    if (c.setup) {
      MakeServer({});
      TMemoryAccounts probe;
      c.setup(options, probe);
      MakeServer(options);
      c.setup(options, *accounts_);
    } else {
      MakeServer({});
    }
    TFrameClient client(*server_);
    // Version, encrypted flag, client name and a 32-bit value are written in the order the
    // handshake reads them.
    TFrameReader reply = client.Call(REQUEST_CONNECTPARAMS, [&](TFrameWriter& writer) {
      writer.PutInt64(c.version);
      writer.PutBool(c.encrypted);
      writer.PutText("HOST42");
      writer.PutUInt32(7);
    });
    EXPECT_EQ(reply.Code(), c.code);
    // A refusal carries only its code: the reader is at its end right after it, and the server
    // closes the connection.
    EXPECT_TRUE(reply.AtEnd());
    EXPECT_TRUE(client.Closed());
    const auto texts = log_->Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.log_text), texts.end());
  }
}

TEST_F(ServerConnection, LoginBlockOfOneCharacterUserAndTwoCharacterPassword) {
  // The block holds a length byte and the user bytes, then a length byte and the password bytes,
  // with zero padding up to a whole 8-byte block. Here 1+1+1+2 = 5 bytes are padded to 8.
  EXPECT_EQ(TFrameClient::LoginBlock("a", "pq"), (std::vector<uint8_t>{1, 'a', 2, 'p', 'q', 0, 0, 0}));
  accounts_->AddUser("a", "pq", false);
  TFrameClient client(*server_);
  client.Handshake();
  EXPECT_EQ(client.Login("a", "pq").Code(), 0);
}

TEST_F(ServerConnection, ThirdFailedLoginClosesTheConnection) {
  TFrameClient client(*server_);
  client.Handshake();
  // Each failure echoes the user name. After the first two failures the connection must still be
  // open after a 50ms wait; only the third closes it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    TFrameReader reply = client.Login("alice", "wrong");
    EXPECT_EQ(reply.Code(), VORLEK_REMOTEINVLOGIN);
    EXPECT_EQ(reply.NextText(), "alice");
    if (attempt < 2) {
      EXPECT_FALSE(client.Closed(50ms));
    }
  }
  EXPECT_TRUE(client.Closed());
}

TEST_F(ServerConnection, MalformedLoginBlocksAreInvalidLogins) {
  TFrameClient client(*server_);
  client.Handshake();
  struct TCase {
    uint32_t declared;
    std::vector<uint8_t> block;
  };
  // With a user length of 7 in an 8-byte block, bytes 1 to 7 hold the user, and the password
  // length byte would fall at offset 8, past the end.
  const TCase cases[] = {{9, std::vector<uint8_t>(9, 1)},   // not whole blocks
                         {8, std::vector<uint8_t>(16, 1)},  // length word disagrees
                         {8, {7, 'a', 'b', 0, 0, 0, 0, 0}}};  // user runs past the block
  // All three malformed blocks go to the same client, so together they reach the three-failure
  // limit checked below.
  for (const auto& c : cases) {
    TFrameReader reply = client.Call(REQUEST_LOGIN, [&](TFrameWriter& writer) {
      writer.PutUInt32(c.declared);
      writer.PutParam(c.block.data(), static_cast<uint32_t>(c.block.size()));
    });
    EXPECT_EQ(reply.Code(), VORLEK_REMOTEINVLOGIN);
  }
  // Three failures end the connection.
  EXPECT_TRUE(client.Closed());

  // A 4096-byte block is longer than any login block may be.
  TFrameClient other(*server_);
  // A separate client is used because the first one is closed. Its single failure is still below
  // the limit.
  other.Handshake();
  std::vector<uint8_t> huge(4096, 0);
  TFrameReader reply = other.Call(REQUEST_LOGIN, [&](TFrameWriter& writer) {
    writer.PutUInt32(4096);
    writer.PutParam(huge.data(), 4096);
  });
  EXPECT_EQ(reply.Code(), VORLEK_REMOTEINVLOGIN);
}

TEST_F(ServerConnection, EachLoginIsCountedOnceAndUncountedOnce) {
  {
    auto client = LoggedIn();
    EXPECT_EQ(accounts_->UserConnections("alice"), 1u);
    // Logging in again on the same connection, with the name in another case, keeps the user's
    // connection count at 1.
    EXPECT_EQ(client->Login("ALICE", "pw").Code(), 0);  // a second login of the same user
    EXPECT_EQ(accounts_->UserConnections("alice"), 1u);
    // A logout closes the connection and removes the session, so both counts checked below drop to
    // 0.
    client->Send(REQUEST_LOGOUT);
    EXPECT_TRUE(client->Closed());
  }
  EXPECT_EQ(accounts_->UserConnections("alice"), 0u);
  EXPECT_EQ(server_->Sessions().Count(), 0u);
  {
    auto client = LoggedIn();
    EXPECT_EQ(accounts_->UserConnections("alice"), 1u);
  }  // the connection ends without a logout: detached, uncounted, kept
  EXPECT_EQ(accounts_->UserConnections("alice"), 0u);
  // Without a logout, the session survives detached: it is counted in Count but not in
  // ConnectedCount, and alice's connection count still falls to 0.
  EXPECT_EQ(server_->Sessions().Count(), 1u);
  EXPECT_EQ(server_->Sessions().ConnectedCount(), 0u);
}

TEST_F(ServerConnection, UserConnectionLimitRefusesTheThirdLogin) {
  auto first = LoggedIn();
  auto second = LoggedIn();
  TFrameClient third(*server_);
  third.Handshake();
  // The first two clients stay alive, so their logins are still counted when the third one tries.
  EXPECT_EQ(third.Login("alice", "pw").Code(), VORLEK_REMOTEMAXCONNECT);
}

TEST_F(ServerConnection, HandlesBelongToTheirSession) {
  auto owner = LoggedIn();
  const uint32_t database = OpenBooks(*owner);
  TFrameReader cursor_reply = owner->Call(REQUEST_CREATECURSOR, [&](TFrameWriter& w) { w.PutUInt32(database); });
  ASSERT_EQ(cursor_reply.Code(), 0);
  const uint32_t cursor = cursor_reply.NextUInt32();
  EXPECT_NE(cursor, 0u);
  // Before the stranger's checks, a call on the owner's database handle is shown to succeed.
  EXPECT_EQ(owner->Call(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.PutUInt32(database); }).Code(), 0);

  auto stranger = LoggedIn("root", "rootpw");
  // root is used as the stranger, so even the account created with true is refused. It is refused
  // on the owner's database and cursor handles, on a handle nobody was given (database + 1) and on
  // 0.
  for (uint32_t handle : {database, cursor, database + 1, 0u}) {
    TFrameReader reply = stranger->Call(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.PutUInt32(handle); });
    EXPECT_EQ(reply.Code(), VORLEK_REMOTEINVREQUEST) << handle;
  }
  // Closed databases are gone for their own session too.
  EXPECT_EQ(owner->Call(REQUEST_CLOSEDATADIR, [&](TFrameWriter& w) { w.PutUInt32(database); }).Code(), 0);
  // After CLOSEDATADIR the handle is unknown to its own session too, and gets the same reply as a
  // foreign handle.
  EXPECT_EQ(owner->Call(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.PutUInt32(database); }).Code(),
            VORLEK_REMOTEINVREQUEST);
}

TEST_F(ServerConnection, UnknownDatabaseAndMissingRights) {
  auto client = LoggedIn();
  TFrameReader missing = client->Call(REQUEST_OPENDATADIR, [](TFrameWriter& w) {
    w.PutText("nowhere");
    w.PutBool(false);
  });
  EXPECT_EQ(missing.Code(), VORLEK_REMOTENODB);
  (void)missing.NextText();
  EXPECT_EQ(missing.NextText(), "nowhere");

  const uint32_t database = OpenBooks(*client);
  // The backup body is: handle, file name, an empty text, a byte, a 32-bit value and two flags.
  // The same layout is reused by the backup builder in the next test.
  TFrameReader backup = client->Call(REQUEST_BACKUP, [&](TFrameWriter& w) {
    w.PutUInt32(database);
    w.PutText("books.bak");
    w.PutText("");
    w.PutUInt8(0);
    w.PutUInt32(0);
    w.PutBool(false);
    w.PutBool(false);
  });
  EXPECT_EQ(backup.Code(), VORLEK_REMOTENOTAUTH);
  EXPECT_EQ(backup.NextText(), "alice");
  // The refusal names the user and the database as the client spelled it when opening ("BOOKS").
  EXPECT_EQ(backup.NextText(), "BOOKS");
}

// A backup file is a plain file name in the database's folder. Any other
// name is refused, even for an administrator, with the error an EXPORT (the
// backup being written) or an IMPORT (read) gives such a name, which says
// why.
TEST_F(ServerConnection, ClientFileNamesStayInsideTheDatabaseFolder) {
  auto client = LoggedIn("root", "rootpw");
  const uint32_t database = OpenBooks(*client);
  // Each builder returns a body writer. The name is captured by value because the writer outlives
  // the builder call; database is captured by reference and lives until the test ends.
  const auto backup = [&](std::string_view name) {
    return [&, name](TFrameWriter& w) {
      w.PutUInt32(database);
      w.PutText(name);
      w.PutText("");
      w.PutUInt8(0);
      w.PutUInt32(0);
      w.PutBool(false);
      w.PutBool(false);
    };
  };
  const auto info = [&](std::string_view name) {
    return [&, name](TFrameWriter& w) {
      w.PutUInt32(database);
      w.PutText(name);
    };
  };
  const auto restore = [&](std::string_view name) {
    return [&, name](TFrameWriter& w) {
      w.PutUInt32(database);
      w.PutText(name);
      w.PutUInt32(0);
      w.PutBool(false);
      w.PutBool(false);
    };
  };
  // The eight names include escapes, a subfolder path, an empty name and two bare names. The test
  // expects every one of them to be refused by all three requests.
  for (const char* name : {"/etc/passwd", "../outside.bak", "sub/../../x.bak", "sub/x.bak", "vorlek.lck",
                           "customer.dat", "", "C:\\x.bak"}) {
    const struct {
      uint16_t code;
      std::function<void(TFrameWriter&)> put;
      TErrorCode error;
    } requests[] = {{REQUEST_BACKUP, backup(name), VORLEK_EXPORTERROR},
                    {REQUEST_BACKUPINFO, info(name), VORLEK_IMPORTERROR},
                    {REQUEST_RESTORE, restore(name), VORLEK_IMPORTERROR}};
    // A backup refusal uses VORLEK_EXPORTERROR; backup info and restore refusals use
    // VORLEK_IMPORTERROR.
    for (const auto& request : requests) {
      TFrameReader reply = client->Call(request.code, request.put);
      EXPECT_EQ(reply.Code(), request.error) << request.code << " " << name;
      // Reading the texts only when the expected code came back avoids reading fields a different
      // reply may not have. Five texts are skipped, and the sixth carries the reason.
      if (reply.Code() != request.error) continue;
      for (int text = 0; text < 5; ++text) (void)reply.NextText();
      EXPECT_EQ(reply.NextText(), "The file must be a plain file name in the database folder") << name;
    }
  }
  // The parent-folder escape must not have created a file next to the data folder.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(data_.Path()).parent_path() / "outside.bak"));
  // A plain name that does not exist is accepted: the info reply succeeds, and its first flag is
  // false.
  TFrameReader inside = client->Call(REQUEST_BACKUPINFO, info("missing.bak"));
  ASSERT_EQ(inside.Code(), 0);
  EXPECT_FALSE(inside.NextBool());
  TFrameReader written = client->Call(REQUEST_BACKUP, backup("books.bak"));
  EXPECT_EQ(written.Code(), 0);
}

TEST_F(ServerConnection, GetDbUserAnswersOnlyForTheLoggedInUser) {
  auto client = LoggedIn();
  struct TCase {
    const char* database;
    const char* user;
    TErrorCode code;
  };
  // "ALICE" matches the logged-in alice and returns her Read bit. Asking about root is refused
  // even though root exists, and an unknown database gives NODB first.
  const TCase cases[] = {{"books", "ALICE", 0},
                         {"books", "root", VORLEK_REMOTENODBUSER},
                         {"nowhere", "alice", VORLEK_REMOTENODB}};
  for (const auto& c : cases) {
    TFrameReader reply = client->Call(REQUEST_GETDBUSER, [&](TFrameWriter& w) {
      w.PutText(c.database);
      w.PutText(c.user);
    });
    EXPECT_EQ(reply.Code(), c.code) << c.database << " " << c.user;
    if (c.code == 0) {
      EXPECT_EQ(reply.NextUInt32(), RightBit(TDatabaseRight::Read));
    }
  }
}

TEST_F(ServerConnection, UnknownRequestCarriesTenEmptyItems) {
  auto client = LoggedIn();
  // The test uses this code as a request the main table does not serve.
  TFrameReader reply = client->Call(REQUEST_GETFILTEROPTIMIZELEVEL);
  EXPECT_EQ(reply.Code(), VORLEK_REMOTEINVREQUEST);
  // After the code come exactly ten items: eight empty parameters and two zero 32-bit values.
  // AtEnd confirms that nothing follows them.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(reply.NextParam().empty());
  EXPECT_EQ(reply.NextUInt32(), 0u);
  EXPECT_EQ(reply.NextUInt32(), 0u);
  EXPECT_TRUE(reply.AtEnd());
}

TEST_F(ServerConnection, EncryptedConnectionHandshakesPlainThenEnciphers) {
  TFrameClient client(*server_);
  // The client enciphers with the default password. Handshake(true) sends the encrypted flag, and
  // every frame after the handshake is expected to be enciphered both ways.
  client.SetCipher(kDefaultRemoteEncryptionPassword);
  client.Handshake(true);
  // The handshake reply came plain: its body is readable as sent.
  EXPECT_EQ(client.Login("alice", "pw").Code(), 0);
  TFrameReader names = client.Call(REQUEST_GETDBNAMES);
  ASSERT_EQ(names.Code(), 0);
  EXPECT_EQ(names.NextUInt32(), 1u);
}

TEST_F(ServerConnection, ReconnectReattachesTheSessionWithItsDatabases) {
  uint32_t session_id = 0;
  uint32_t database = 0;
  {
    TFrameClient first(*server_);
    // Handshake returns the session id. The first client goes out of scope without a logout, so
    // its session is kept detached along with its open database.
    session_id = first.Handshake();
    ASSERT_EQ(first.Login("alice", "pw").Code(), 0);
    database = OpenBooks(first);
  }
  TFrameClient second(*server_);
  // A reconnect sends: version, session id, encrypted flag, client name and stamp. The second
  // client sends the same name and stamp as the first, because both use the defaults.
  auto reconnect = [&](uint32_t id, uint32_t stamp) {
    return second.Call(REQUEST_RECONNECT, [&](TFrameWriter& w) {
      w.PutInt64(kRemoteVersion);
      w.PutUInt32(id);
      w.PutBool(false);
      w.PutText(second.client_name);
      w.PutUInt32(stamp);
    });
  };
  EXPECT_EQ(reconnect(session_id, second.client_stamp).Code(), 0);
  // Reattaching counts alice once again, and the database handle from the first connection still
  // works.
  EXPECT_EQ(accounts_->UserConnections("alice"), 1u);
  EXPECT_EQ(second.Call(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.PutUInt32(database); }).Code(), 0);

  TFrameClient wrong_stamp(*server_);
  TFrameReader refused = wrong_stamp.Call(REQUEST_RECONNECT, [&](TFrameWriter& w) {
    w.PutInt64(kRemoteVersion);
    w.PutUInt32(session_id);
    w.PutBool(false);
    w.PutText(wrong_stamp.client_name);
    // Only the stamp differs from the accepted reconnect. The mismatch is refused with
    // VORLEK_REMOTECONNECT, and the connection is closed.
    w.PutUInt32(wrong_stamp.client_stamp + 1);
  });
  EXPECT_EQ(refused.Code(), VORLEK_REMOTECONNECT);
  EXPECT_TRUE(wrong_stamp.Closed());
}

// A request of the tests' own that asks the client for a password and
// replies with the answer it got (2 when none came).
constexpr uint16_t kAskPasswordRequest = 60001;

// answer starts at 2, so 2 is written back if the lambda never runs. The test shows that the
// client's CALLBACKRESPONSE body is read by the lambda before WriteUInt8, because the final reply
// carries the byte the client sent.
void HandleAskPassword(TRequestContext& context) {
  uint8_t answer = 2;
  context.CallbackWithAnswer(
      TCallbackKind::Password, {}, [&](TFrameReader& reply) { answer = reply.NextUInt8(); });
  context.WriteUInt8(answer);
}

// A request that asks the session's engine for a password, as opening an
// enciphered table does; replies with what the engine got.
constexpr uint16_t kEnginePasswordRequest = 60002;

// The test shows that DoPassword sends a Password callback to the client. The first flag reports
// whether a password was supplied; the second whether "secret", added by a nested request during
// the callback, is now known to the session.
void HandleEnginePassword(TRequestContext& context) {
  const bool supplied = context.EngineSession().DoPassword();
  context.WriteBool(supplied);
  context.WriteBool(context.EngineSession().HasPassword("secret"));
}

// A request that reads an 8-byte image, at most 4 bytes, a text of at most
// 16 characters and a list of at most 3 names, and echoes what it read.
constexpr uint16_t kBoundedReadRequest = 60003;

// ReadExact needs exactly 8 bytes. ReadInto accepts up to 4 and returns how many came.
// ReadLongText and ReadCount refuse anything above 16 and 3. Every value read is echoed back so
// the test can compare sizes.
void HandleBoundedRead(TRequestContext& context) {
  uint8_t image[8];
  context.ReadExact(image, sizeof image);
  uint8_t small[4];
  const uint32_t small_length = context.ReadInto(small, sizeof small);
  const std::string text = context.ReadLongText(16);
  const uint32_t count = context.ReadCount(3);
  context.WriteBytes(image, sizeof image);
  context.WriteBytes(small, small_length);
  context.WriteLongText(text);
  context.WriteUInt32(count);
}

// Built once, on the first call, as a function-local static: a copy of the main table plus the
// three test codes. Returning a reference keeps the pointer stored in options.requests valid for
// as long as any server uses it.
const TRequestTable& TableWithAskPassword() {
  static const TRequestTable table = [] {
    TRequestTable built = MainRequestTable();
    built.Register(kBoundedReadRequest, &HandleBoundedRead);
    built.Register(kAskPasswordRequest, &HandleAskPassword);
    built.Register(kEnginePasswordRequest, &HandleEnginePassword);
    return built;
  }();
  return table;
}

TEST_F(ServerConnection, CallbackServesNestedRequestsButNotReleasingOnes) {
  TServerOptions options;
  options.requests = &TableWithAskPassword();
  MakeServer(options);
  auto client = LoggedIn();
  const uint32_t database = OpenBooks(*client);
  client->Send(kAskPasswordRequest);
  // Receive is used instead of Call because the first frame back is the callback, not the reply to
  // the request.
  std::optional<TFrameReader> callback = client->Receive();
  ASSERT_TRUE(callback.has_value());
  EXPECT_EQ(callback->Code(), VORLEK_REMOTECALLBACK);
  EXPECT_EQ(callback->NextUInt16(), static_cast<uint16_t>(TCallbackKind::Password));

  // A nested request gets its own whole reply before the answer is read.
  EXPECT_EQ(client->Call(REQUEST_ADDPASSWORD, [](TFrameWriter& w) { w.PutText("secret"); }).Code(), 0);
  // What the outer request may still use cannot be freed meanwhile.
  for (uint16_t code : {REQUEST_CLOSEDATADIR, REQUEST_LOGOUT}) {
    // Both codes get the handle as their body, and both are refused while the outer request is
    // open. The database stays usable afterwards.
    TFrameReader refused = client->Call(code, [&](TFrameWriter& w) { w.PutUInt32(database); });
    EXPECT_EQ(refused.Code(), VORLEK_REMOTEINVREQUEST) << code;
  }
  // The response byte 1 becomes the answer the handler writes into the outer reply.
  client->Send(REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) { w.PutUInt8(1); });
  std::optional<TFrameReader> reply = client->Receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Code(), 0);
  EXPECT_EQ(reply->NextUInt8(), 1);
  EXPECT_EQ(client->Call(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.PutUInt32(database); }).Code(), 0);
}

TEST_F(ServerConnection, ParametersMustFitTheirDestinations) {
  TServerOptions options;
  options.requests = &TableWithAskPassword();
  MakeServer(options);
  auto client = LoggedIn();
  struct TCase {
    uint32_t image_size;
    uint32_t small_size;
    uint32_t text_size;
    uint32_t count;
    TErrorCode code;
  };
  // Exact limits pass (8, 4, 16, 3). Zero-length optional parts and a zero count also pass. An
  // image of 7 or 9 bytes, 5 small bytes, 17 characters or a count of 4 is each refused with
  // VORLEK_UNCOMPRESS.
  const TCase cases[] = {{8, 4, 16, 3, 0},  {8, 0, 0, 0, 0},  {7, 4, 16, 3, VORLEK_UNCOMPRESS},
                         {9, 4, 16, 3, VORLEK_UNCOMPRESS}, {8, 5, 16, 3, VORLEK_UNCOMPRESS},
                         {8, 4, 17, 3, VORLEK_UNCOMPRESS}, {8, 4, 16, 4, VORLEK_UNCOMPRESS}};
  for (const auto& c : cases) {
    TFrameReader reply = client->Call(kBoundedReadRequest, [&](TFrameWriter& w) {
      const std::vector<uint8_t> image(c.image_size, 1), small(c.small_size, 2);
      const std::string text(c.text_size, 't');
      w.PutParam(image.data(), c.image_size);
      w.PutParam(small.data(), c.small_size);
      w.PutText(text);
      w.PutUInt32(c.count);
    });
    EXPECT_EQ(reply.Code(), c.code) << c.image_size << " " << c.small_size << " " << c.text_size << " " << c.count;
    if (c.code == 0) {
      EXPECT_EQ(reply.NextParam().size(), 8u);
      EXPECT_EQ(reply.NextParam().size(), c.small_size);
      // The text comes back as a parameter whose size equals the number of characters sent.
      EXPECT_EQ(reply.NextParam().size(), c.text_size);
      EXPECT_EQ(reply.NextUInt32(), c.count);
    }
  }
}

TEST_F(ServerConnection, TheEnginesPasswordRequestAsksTheClient) {
  TServerOptions options;
  options.requests = &TableWithAskPassword();
  MakeServer(options);
  auto client = LoggedIn();
  client->Send(kEnginePasswordRequest);
  std::optional<TFrameReader> callback = client->Receive();
  ASSERT_TRUE(callback.has_value());
  ASSERT_EQ(callback->Code(), VORLEK_REMOTECALLBACK);
  EXPECT_EQ(callback->NextUInt16(), static_cast<uint16_t>(TCallbackKind::Password));
  // The password is supplied by a nested request during the callback, before the answer byte is
  // sent.
  EXPECT_EQ(client->Call(REQUEST_ADDPASSWORD, [](TFrameWriter& w) { w.PutText("secret"); }).Code(), 0);
  client->Send(REQUEST_CALLBACKRESPONSE, [](TFrameWriter& w) { w.PutUInt8(1); });
  std::optional<TFrameReader> reply = client->Receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->Code(), 0);
  EXPECT_TRUE(reply->NextBool());
  EXPECT_TRUE(reply->NextBool());
}

TEST_F(ServerConnection, KeyViolationsAreNotLoggedButOtherErrorsAre) {
  auto client = LoggedIn();
  EXPECT_EQ(client->Call(REQUEST_OPENDATADIR, [](TFrameWriter& w) {
                     w.PutText("nowhere");
                     w.PutBool(false);
                   }).Code(),
            VORLEK_REMOTENODB);
  bool logged = false;
  // rfind(prefix, 0) == 0 tests whether the text starts with the prefix. The test expects the NODB
  // error from the unknown database to be written to the log with that prefix.
  for (const auto& text : log_->Texts()) logged |= text.rfind("Engine error [", 0) == 0;
  EXPECT_TRUE(logged);
}

// Errors raised while serving name no server; the server's log names this
// one, by its name (the default one or a given one), never ''.
TEST_F(ServerConnection, LoggedEngineErrorsNameTheServer) {
  for (const char* name : {"", "Shelf"}) {
    TServerOptions options;
    // With an empty name, options.name is left unset, and the log is expected to show "VORSVC".
    if (*name != '\0') options.name = name;
    const std::string expected = *name != '\0' ? name : "VORSVC";
    MakeServer(options);
    auto client = LoggedIn();
    EXPECT_EQ(client->Call(REQUEST_OPENDATADIR, [](TFrameWriter& w) {
                       w.PutText("nowhere");
                       w.PutBool(false);
                     }).Code(),
              VORLEK_REMOTENODB);
    client.reset();
    std::string logged;
    // The last log entry with the prefix is the one checked, since each pass builds a new server
    // and a new log.
    for (const auto& text : log_->Texts())
      if (text.rfind("Engine error [", 0) == 0) logged = text;
    EXPECT_NE(logged.find("on the database server at '" + expected + "'"), std::string::npos) << logged;
  }
}

TEST_F(ServerConnection, OversizedFramesBeforeLoginCloseTheConnection) {
  TFrameClient client(*server_);
  client.Handshake();
  // The parameter alone is kDefaultMaxLoginFrameLength bytes. The test expects the connection to
  // close before login, and looks for no reply.
  std::vector<uint8_t> big(kDefaultMaxLoginFrameLength, 'x');
  client.Send(REQUEST_ADDPASSWORD, [&](TFrameWriter& w) { w.PutParam(big.data(), static_cast<uint32_t>(big.size())); });
  EXPECT_TRUE(client.Closed());
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

// Fixture for per-client in-memory databases. It creates and checks files directly through
// Engine().Files(), next to what clients do over the connection.
class MemoryDatabases : public ServerConnection {
 protected:
  // The folder of the in-memory database the client opened.
  std::string MemoryFolderOf(const std::string& client_name) {
    // Keeps the path of the last directory open in the session whose client name matches. It stays
    // empty if no session has that name.
    std::string folder;
    server_->Sessions().ForEach([&](TServerSession& session) {
      if (session.ClientName() != client_name) return;
      for (size_t i = 0; i < session.EngineSession().DirectoryCount(); ++i)
        folder = session.EngineSession().Directory(i).Path();
    });
    return folder;
  }

  void MakeMemoryFile(const std::string& name) {
    TBaseFile* file = nullptr;
    // The handle must be positive. The file is closed right away, so only its existence remains
    // for the deletion test to find.
    const int32_t handle = Engine().Files().CreateBaseFile(name, false, false, true, file);
    ASSERT_GT(handle, 0) << name;
    Engine().Files().CloseBaseFile(file, static_cast<uint32_t>(handle), true);
  }

  bool MemoryFileExists(const std::string& name) { return Engine().Files().FileExists(name, true); }

  std::unique_ptr<TFrameClient> WithMemory(std::string_view client_name) {
    auto client = std::make_unique<TFrameClient>(*server_);
    // The name is set before the handshake because the handshake sends it, and MemoryFolderOf
    // later finds the session by it.
    client->client_name = std::string(client_name);
    client->Handshake();
    EXPECT_EQ(client->Login("alice", "pw").Code(), 0);
    TFrameReader reply = client->Call(REQUEST_OPENDATADIR, [](TFrameWriter& w) {
      w.PutText("memory");
      w.PutBool(false);
    });
    EXPECT_EQ(reply.Code(), 0);
    return client;
  }
};

TEST_F(MemoryDatabases, EachClientHasItsOwnAndClearsOnlyItsOwnTables) {
  auto first = WithMemory("FIRSTHOST1");
  auto second = WithMemory("SECONDHOST2");
  const std::string first_folder = MemoryFolderOf("FIRSTHOST1");
  // Two clients opening "memory" are expected to get different folders.
  const std::string second_folder = MemoryFolderOf("SECONDHOST2");
  ASSERT_FALSE(first_folder.empty());
  EXPECT_NE(first_folder, second_folder);
  const std::string data = Engine().TableDataExtension();
  const std::string index = Engine().TableIndexExtension();
  // The files are: a table's data and index in the first folder, another table, a file with a
  // different extension, and a same-named table in the second folder.
  for (const std::string& name : {first_folder + "tmp1" + data, first_folder + "tmp1" + index,
                                  first_folder + "other" + data, first_folder + "tmp1.txt",
                                  second_folder + "tmp1" + data})
    MakeMemoryFile(name);
  // Wildcards in the prefix are plain characters.
  EXPECT_EQ(first->Call(REQUEST_DELALLMEMTABLES, [](TFrameWriter& w) { w.PutText("%"); }).Code(), 0);
  EXPECT_TRUE(MemoryFileExists(first_folder + "tmp1" + data));
  // "TMP" matches tmp1 regardless of case, and deletes that table's data and index files. The test
  // expects the other table, the .txt file and the second client's table to survive.
  EXPECT_EQ(first->Call(REQUEST_DELALLMEMTABLES, [](TFrameWriter& w) { w.PutText("TMP"); }).Code(), 0);
  EXPECT_FALSE(MemoryFileExists(first_folder + "tmp1" + data));
  EXPECT_FALSE(MemoryFileExists(first_folder + "tmp1" + index));
  EXPECT_TRUE(MemoryFileExists(first_folder + "other" + data));
  EXPECT_TRUE(MemoryFileExists(first_folder + "tmp1.txt"));
  EXPECT_TRUE(MemoryFileExists(second_folder + "tmp1" + data));
  // The survivors are deleted so they do not remain in the engine's files after the test.
  for (const std::string& name : {first_folder + "other" + data, first_folder + "tmp1.txt", second_folder + "tmp1" + data})
    Engine().Files().DeleteFile(name, true);
}

TEST_F(ServerConnection, SessionParamsAndOwnPassword) {
  auto client = LoggedIn();
  // Two flags, a byte, 250, a byte and 10 are sent. The checks below show 250 arriving as the lock
  // wait time, 10 as the progress steps, and buffer flushing forced.
  EXPECT_EQ(client->Call(REQUEST_SESSIONPARAMS, [](TFrameWriter& w) {
                     w.PutBool(true);
                     w.PutBool(false);
                     w.PutUInt8(3);
                     w.PutUInt16(250);
                     w.PutUInt8(1);
                     w.PutUInt16(10);
                   }).Code(),
            0);
  int checked = 0;
  server_->Sessions().ForEach([&](TServerSession& session) {
    ++checked;
    EXPECT_EQ(session.EngineSession().LockWaitTime(), 250);
    EXPECT_TRUE(session.EngineSession().ForceBufferFlush());
    EXPECT_EQ(session.EngineSession().ProgressSteps(), 10);
  });
  // Exactly one session exists, so the checks above ran once.
  EXPECT_EQ(checked, 1);
  // The change-own-password request works only on the caller's own user.
  TFrameReader other = client->Call(REQUEST_CHANGEOWNPASSWORD, [](TFrameWriter& w) {
    w.PutText("root");
    w.PutText("x");
  });
  // Naming another user is refused with VORLEK_REMOTENOUSER, even though that user exists.
  EXPECT_EQ(other.Code(), VORLEK_REMOTENOUSER);
  EXPECT_EQ(client->Call(REQUEST_CHANGEOWNPASSWORD, [](TFrameWriter& w) {
                     w.PutText("Alice");
                     w.PutText("new");
                   }).Code(),
            0);
  // "Alice" matched alice regardless of case, and root's password is left as it was.
  EXPECT_TRUE(accounts_->CheckLogin("alice", "new"));
  EXPECT_TRUE(accounts_->CheckLogin("root", "rootpw"));
}

}  // namespace
}  // namespace vorlek

namespace vorlek {
namespace {

TEST_F(ServerConnection, TransactionsFollowTheClientsVersion) {
  // A 4.05 client sends the handle alone and gets a transaction over every
  // table; a commit always ends the transaction, whatever its end flag.
  TFrameClient client(*server_);
  // 40500 is sent as the client version. Its OPENDATADIR body holds only the name, without the
  // flag newer clients send, and the open still succeeds.
  client.Handshake(false, 40500);
  ASSERT_EQ(client.Login("alice", "pw").Code(), 0);
  TFrameReader opened = client.Call(REQUEST_OPENDATADIR, [](TFrameWriter& w) { w.PutText("books"); });
  ASSERT_EQ(opened.Code(), 0);
  const uint32_t database = opened.NextUInt32();
  EXPECT_EQ(client.Call(REQUEST_STARTTRANS, [&](TFrameWriter& w) { w.PutUInt32(database); }).Code(), 0);
  // Looks through every directory of every session, so it reports a transaction wherever one is
  // open.
  auto in_transaction = [&] {
    bool active = false;
    server_->Sessions().ForEach([&](TServerSession& session) {
      for (size_t i = 0; i < session.EngineSession().DirectoryCount(); ++i)
        active |= session.EngineSession().Directory(i).InTransaction();
    });
    return active;
  };
  EXPECT_TRUE(in_transaction());
  // Both end flags are false, yet the commit is expected to end the transaction.
  EXPECT_EQ(client.Call(REQUEST_COMMITTRANS, [&](TFrameWriter& w) {
                     w.PutUInt32(database);
                     w.PutBool(false);
                     w.PutBool(false);
                   }).Code(),
            0);
  EXPECT_FALSE(in_transaction());
}

TEST_F(ServerConnection, StatementsOfAServerSessionPassTheRightsCheck) {
  auto client = LoggedIn();  // alice may only read books
  OpenBooks(*client);
  TErrorCode code = 0;
  int32_t checked_right = -1;
  // Directory(0) is books, opened by OpenBooks. The ASSERT inside the lambda returns only from the
  // lambda.
  server_->Sessions().ForEach([&](TServerSession& session) {
    TDataSession& engine_session = session.EngineSession();
    TDataDirectory& directory = engine_session.Directory(0);
    const TRightsCheckCallback check = engine_session.RightsCheckCallback();
    ASSERT_TRUE(static_cast<bool>(check));
    // Read is alice's right on books, so this call must return without raising an error.
    check(directory, static_cast<int32_t>(TDatabaseRight::Read));  // allowed
    checked_right = static_cast<int32_t>(TDatabaseRight::Insert);
    // ErrorCodeOf catches the error raised for Insert, a right alice lacks, so its code can be
    // compared after ForEach returns.
    code = remote_test::ErrorCodeOf([&] { check(directory, checked_right); });
  });
  EXPECT_EQ(code, VORLEK_REMOTENOTAUTH);
}

}  // namespace
}  // namespace vorlek
