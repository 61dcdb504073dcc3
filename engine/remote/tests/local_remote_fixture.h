#pragma once
// Local and remote sessions over databases of the same shape: a server in
// this process listening on 127.0.0.1 with the database "shop", the remote
// sessions logged in as a user with every right (plain, or enciphered with
// compression, by the test's parameter), and local sessions on a folder of
// their own. Tests run the same work on both and compare transcripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/lib/engine_error.h"
#include "engine/remote/data_server.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/server_accounts.h"
#include "testing/temp_folder.h"

namespace vorlek::remote_test {

struct TWireSetup {
  bool encryption = false;
  uint8_t compression = 0;
};

inline std::string WireSetupName(const ::testing::TestParamInfo<TWireSetup>& info) {
  return info.param.encryption ? std::string("EncryptedCompressed") : std::string("Plain");
}

// What one session's run has written; a step that fails writes its error
// code and the run goes on.
class TTranscript {
 public:
  explicit TTranscript(TDataDirectory& database) : database_(database) {}

  TDataDirectory& Database() { return database_; }
  std::vector<std::string>& Lines() { return lines_; }
  void Write(std::string line) { lines_.push_back(std::move(line)); }

  // The same database through another session of the same kind (local or
  // remote).
  std::function<TDataDirectory&()> another_session;

  void Step(const std::function<void()>& step) {
    try {
      step();
    } catch (const EVORLEKEngineError& error) {
      Write("error " + std::to_string(error.ErrorCode()));
    }
  }

 private:
  TDataDirectory& database_;
  std::vector<std::string> lines_;
};

class LocalRemoteTest : public ::testing::TestWithParam<TWireSetup> {
 protected:
  void SetUp() override {
    // The server runs its clients' SQL only in a server engine.
    saved_engine_type_ = Engine().EngineType();
    Engine().SetEngineType(TEngineType::Server);
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("127.0.0.1");
    accounts->AddUser("alice", "pw", false);
    accounts->AddDatabase("shop", remote_data_.Directory());
    accounts->SetDatabaseRights("shop", "alice", kAllDatabaseRights);
    TServerOptions options;
    options.main_port = 0;
    options.private_root = private_.Directory();
    options.failed_login_delay = std::chrono::milliseconds(0);
    options.encryption_password = "wire secret";
    server_ = std::make_unique<TDataServer>(Engine(), options, std::move(accounts));
    server_->StartMainServer();
  }
  void TearDown() override {
    for (TDataSession* session : sessions_) Engine().FreeSession(session);
    server_.reset();
    Engine().SetEngineType(saved_engine_type_);
  }

  TDataDirectory& LocalDatabase() {
    TDataSession& session = Engine().CreateSession();
    sessions_.push_back(&session);
    session.SetLockRetryCount(1);
    session.SetLockWaitTime(1);
    return session.OpenDatabase("shop", local_data_.Path(), false, false);
  }
  TDataDirectory& RemoteDatabase() {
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
    link.SetRemoteUser("alice");
    link.SetRemotePassword("pw");
    return session.OpenDatabase("shop", "", false, false);
  }

  // Runs the same work on a local and a remote database: the transcripts
  // must be equal. Each difference names the nearest "case ..." line above
  // it.
  void Compare(const std::function<void(TTranscript&)>& work) {
    TTranscript local(LocalDatabase());
    local.another_session = [this]() -> TDataDirectory& { return LocalDatabase(); };
    work(local);
    TTranscript remote(RemoteDatabase());
    remote.another_session = [this]() -> TDataDirectory& { return RemoteDatabase(); };
    work(remote);
    ASSERT_FALSE(local.Lines().empty());
    const size_t lines = std::max(local.Lines().size(), remote.Lines().size());
    local.Lines().resize(lines, "(none)");
    remote.Lines().resize(lines, "(none)");
    int differences = 0;
    for (size_t i = 0; i < lines && differences < 20; ++i) {
      if (local.Lines()[i] == remote.Lines()[i]) continue;
      ++differences;
      std::string heading;
      for (size_t j = i + 1; j-- > 0;)
        if (local.Lines()[j].starts_with("case ")) {
          heading = local.Lines()[j];
          break;
        }
      ADD_FAILURE() << heading << "\n  local:  " << local.Lines()[i] << "\n  remote: " << remote.Lines()[i];
    }
    std::printf("%s: %zu transcript lines compared\n", GetParam().encryption ? "enciphered and compressed" : "plain",
                lines);
  }

  testing::TTempFolder local_data_{"local_remote_local"};
  testing::TTempFolder remote_data_{"local_remote_remote"};
  testing::TTempFolder private_{"local_remote_private"};
  TEngineType saved_engine_type_{};
  std::unique_ptr<TDataServer> server_;
  std::vector<TDataSession*> sessions_;
};

}  // namespace vorlek::remote_test
