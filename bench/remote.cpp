// Round trips of a remote session over 127.0.0.1 against an in-process
// server: one small request (the table names of an open database) per
// iteration, from 1 and from 16 client threads, plain and enciphered with
// compression. This is the floor under every remote cursor and statement
// operation: each costs at least one such round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/remote/data_server.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/server_accounts.h"

namespace {

using namespace vorlek;

std::string MakeFolder(const char* purpose) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(purpose) + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) abort();
  return pattern;
}

TDataServer& Server() {
  static TDataServer* server = [] {
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("127.0.0.1");
    accounts->AddUser("bench", "pw", true, 1000);
    accounts->SetMaxConnections(1000);
    accounts->AddDatabase("books", MakeFolder("bench_remote_data"));
    TServerOptions options;
    options.main_port = 0;
    options.private_root = MakeFolder("bench_remote_private");
    options.encryption_password = "bench";
    auto* made = new TDataServer(Engine(), options, std::move(accounts));
    made->StartMainServer();
    return made;
  }();
  return *server;
}

void RoundTrips(benchmark::State& state, bool encrypted) {
  TDataSession& session = Engine().CreateSession();
  session.SetSessionType(TSessionType::Remote);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(Server().MainPort());
  session.SetRemoteEncryption(encrypted);
  session.SetRemoteEncryptionPassword("bench");
  session.SetRemoteCompression(encrypted ? 6 : 0);
  TRemoteSessionLink& link = InstallRemoteLink(session);
  link.SetRemoteUser("bench");
  link.SetRemotePassword("pw");
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  std::vector<std::string> names;
  for (auto _ : state) {
    books.GetTableNames(names);
    benchmark::DoNotOptimize(names);
  }
  state.SetItemsProcessed(state.iterations());
  link.Logout();
  Engine().FreeSession(&session);
}

void BM_RemoteRoundTripPlain(benchmark::State& state) { RoundTrips(state, false); }
void BM_RemoteRoundTripEncrypted(benchmark::State& state) { RoundTrips(state, true); }

BENCHMARK(BM_RemoteRoundTripPlain)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RemoteRoundTripEncrypted)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
