#pragma once
// The dataset suite's remote sessions: each run gets an in-process server on
// 127.0.0.1 that serves the suite's folder as the database "suite", and a
// session component (enciphered, with compression) connected through the
// engine's remote link.
#include <chrono>
#include <memory>
#include <string>

#include "engine/components/remote_link_factory.h"
#include "engine/components/tests/data_set_fixture.h"
#include "engine/core/data_engine.h"
#include "engine/remote/data_server.h"
#include "engine/remote/server_accounts.h"

namespace vorlek::components_test {

struct TRemoteSuiteState {
  // The server has an engine of its own, a server engine: the components
  // refuse remote sessions in one, and the server runs its clients' SQL only
  // in one.
  std::unique_ptr<TDataEngine> server_engine;
  std::unique_ptr<TDataServer> server;
  std::unique_ptr<testing::TTempFolder> private_folder;
  TVORLEKSession* session = nullptr;
};

inline TRemoteSuiteState& RemoteSuiteState() {
  static TRemoteSuiteState state;
  return state;
}

inline TSessionFactory RemoteSessionFactory() {
  TSessionFactory factory;
  factory.name = "Remote";
  factory.make = [](const std::string& session_name) {
    TVORLEKSession::SetRemoteLinkFactory(RemoteSessionLinkFactory());
    auto session = std::make_unique<TVORLEKSession>();
    session->SetSessionName(session_name);
    session->SetLockRetryCount(2);
    session->SetLockWaitTime(1);
    session->SetSessionType(TSessionType::Remote);
    session->SetRemoteAddress("127.0.0.1");
    session->SetRemoteUser("alice");
    session->SetRemotePassword("pw");
    session->SetRemoteEncryption(true);
    session->SetRemoteEncryptionPassword("wire secret");
    session->SetRemoteCompression(6);
    RemoteSuiteState().session = session.get();
    return session;
  };
  factory.attach = [](TVORLEKDatabase& database, const std::string& folder) {
    TRemoteSuiteState& state = RemoteSuiteState();
    state.server_engine = std::make_unique<TDataEngine>();
    state.server_engine->SetEngineType(TEngineType::Server);
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("127.0.0.1");
    accounts->AddUser("alice", "pw", false);
    accounts->AddDatabase("suite", folder);
    accounts->SetDatabaseRights("suite", "alice", kAllDatabaseRights);
    state.private_folder = std::make_unique<testing::TTempFolder>("components_suite_private");
    TServerOptions options;
    options.main_port = 0;
    options.private_root = state.private_folder->Directory();
    options.failed_login_delay = std::chrono::milliseconds(0);
    options.encryption_password = "wire secret";
    state.server = std::make_unique<TDataServer>(*state.server_engine, options, std::move(accounts));
    state.server->StartMainServer();
    state.session->SetRemotePort(state.server->MainPort());
    database.SetRemoteDatabase("suite");
  };
  factory.release = [] {
    TRemoteSuiteState& state = RemoteSuiteState();
    state.server.reset();
    state.server_engine.reset();
    state.private_folder.reset();
    state.session = nullptr;
    TVORLEKSession::SetRemoteLinkFactory({});
  };
  return factory;
}

}  // namespace vorlek::components_test
