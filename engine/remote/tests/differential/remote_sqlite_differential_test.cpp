// The differentials against SQLite with the engine side on a remote session
// to an in-process server on 127.0.0.1, plain and enciphered with
// compression: random SELECTs (with their live and join-order forms) over
// three tables created and filled through the session's cursors, a random
// mix of data changes, and UPDATE and DELETE over joins. The answers must be SQLite's, as they are
// locally. The seeds are fixed and printed with every failure. The default
// run makes the first part of each sequence; VORLEK_SLOW_TESTS=1 the whole.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/remote/data_server.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/server_accounts.h"
#include "engine/sql/tests/differential/data_change_model.h"
#include "engine/sql/tests/differential/sqlite_differential.h"
#include "testing/slow_tests.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using sql_test::RunDifferentialOn;
using sql_test::RunJoinedChanges;
using sql_test::RunRandomMix;
using sql_test::RunLiveDifferentialOn;
using sql_test::TDifferential;

struct TWireSetup {
  bool encryption = false;
  uint8_t compression = 0;
};

class RemoteSQLiteDifferential : public ::testing::TestWithParam<TWireSetup> {
 protected:
  void SetUp() override {
    // The server runs its clients' SQL only in a server engine.
    saved_engine_type_ = Engine().EngineType();
    Engine().SetEngineType(TEngineType::Server);
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("127.0.0.1");
    accounts->AddUser("alice", "pw", false);
    // The plain and the indexed tables have the same names: one database
    // each.
    accounts->AddDatabase("plain", plain_data_.Directory());
    accounts->AddDatabase("indexed", indexed_data_.Directory());
    accounts->SetDatabaseRights("plain", "alice", kAllDatabaseRights);
    accounts->SetDatabaseRights("indexed", "alice", kAllDatabaseRights);
    TServerOptions options;
    options.main_port = 0;
    options.private_root = private_.Directory();
    options.failed_login_delay = std::chrono::milliseconds(0);
    options.encryption_password = "wire secret";
    server_ = std::make_unique<TDataServer>(Engine(), options, std::move(accounts));
    server_->StartMainServer();
    session_ = &Engine().CreateSession();
    session_->SetSessionType(TSessionType::Remote);
    session_->SetRemoteAddress("127.0.0.1");
    session_->SetRemotePort(server_->MainPort());
    session_->SetRemoteTimeout(30);
    session_->SetRemoteEncryption(GetParam().encryption);
    session_->SetRemoteEncryptionPassword("wire secret");
    session_->SetRemoteCompression(GetParam().compression);
    TRemoteSessionLink& link = InstallRemoteLink(*session_);
    link.SetRemoteUser("alice");
    link.SetRemotePassword("pw");
  }
  void TearDown() override {
    if (session_ != nullptr) Engine().FreeSession(session_);
    server_.reset();
    Engine().SetEngineType(saved_engine_type_);
  }

  // Runs the generator's queries through the remote session.
  void Run(uint32_t seed, int queries, bool joins_only) {
    TDifferential plain(false, &session_->OpenDatabase("plain", "", false, false));
    TDifferential indexed(true, &session_->OpenDatabase("indexed", "", false, false));
    const int failed = RunDifferentialOn(plain, indexed, seed, queries, joins_only, true);
    std::printf("%s: seed %u, %d queries through the remote session, %d refused or mismatched\n",
                GetParam().encryption ? "enciphered and compressed" : "plain", seed, queries, failed);
  }

  // Runs the generator's live-shaped queries through the remote session,
  // asked for live: the server keeps a live result on its side.
  void RunLive(uint32_t seed, int queries) {
    TDifferential plain(false, &session_->OpenDatabase("plain", "", false, false));
    TDifferential indexed(true, &session_->OpenDatabase("indexed", "", false, false));
    RunLiveDifferentialOn(plain, indexed, seed, queries);
    std::printf("%s: seed %u, %d live-shaped queries through the remote session\n",
                GetParam().encryption ? "enciphered and compressed" : "plain", seed, queries);
  }

  testing::TTempFolder plain_data_{"sqlite_differential_plain"};
  testing::TTempFolder indexed_data_{"sqlite_differential_indexed"};
  testing::TTempFolder private_{"sqlite_differential_private"};
  TEngineType saved_engine_type_{};
  std::unique_ptr<TDataServer> server_;
  TDataSession* session_ = nullptr;
};

TEST_P(RemoteSQLiteDifferential, LiveSelectsGiveTheOraclesRows) { RunLive(20261215, 200); }

TEST_P(RemoteSQLiteDifferential, RandomSelectsGiveTheOraclesRows) {
  Run(20261213, testing::SizedForRun(80, 300), false);
}

TEST_P(RemoteSQLiteDifferential, RandomJoinsGiveTheOraclesRows) {
  Run(20261214, testing::SizedForRun(50, 200), true);
}

// INSERT, UPDATE and DELETE (with transactions and COMMIT INTERVAL) through
// the remote session leave the tables SQLite's.
TEST_P(RemoteSQLiteDifferential, RandomDataChangesMatchSQLite) {
  const int statements = testing::SizedForRun(400, 1500);
  RunRandomMix(session_->OpenDatabase("plain", "", false, false), 20261213, statements);
  std::printf("%s: seed 20261213, %d data-change statements through the remote session\n",
              GetParam().encryption ? "enciphered and compressed" : "plain", statements);
}

// UPDATE and DELETE over joins through the remote session, on tables
// without and with secondary indexes.
TEST_P(RemoteSQLiteDifferential, JoinedDataChangesMatchSQLite) {
  const int changes = testing::SizedForRun(80, 250);
  RunJoinedChanges(session_->OpenDatabase("plain", "", false, false),
                   session_->OpenDatabase("indexed", "", false, false), 20261213, changes);
  std::printf("%s: seed 20261213, %d joined changes through the remote session\n",
              GetParam().encryption ? "enciphered and compressed" : "plain", changes);
}

INSTANTIATE_TEST_SUITE_P(Wire, RemoteSQLiteDifferential,
                         ::testing::Values(TWireSetup{}, TWireSetup{.encryption = true, .compression = 6}),
                         [](const ::testing::TestParamInfo<TWireSetup>& info) {
                           return info.param.encryption ? std::string("EncryptedCompressed") : std::string("Plain");
                         });

}  // namespace
}  // namespace vorlek
