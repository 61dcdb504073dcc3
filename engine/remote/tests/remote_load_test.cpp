// Many remote sessions (plain and enciphered, with and without compression,
// under both lock protocols) edit one shared table through parameterised SQL
// while the server drops every connection now and then. Each client keeps a
// model of its own rows; a request whose reply was lost (11276) leaves its
// row uncertain, and the client reads the row back to settle it. Afterwards
// the table equals the models, verifies clean, and the server holds no
// session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/engine_error.h"
#include "engine/remote/data_server.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/server_accounts.h"
#include "engine/sql/query_statement.h"
#include "testing/field_descs.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

constexpr int kClients = 32;
constexpr int kOperationsPerClient = 120;
constexpr int kDrops = 24;
constexpr uint32_t kSeed = 20261213;

// Runs SQL with Integer parameters on a database; the rows affected, or the
// first column of the first row for a SELECT (nullopt when there is none).
struct TSqlResult {
  uint32_t affected = 0;
  std::optional<int32_t> first;
};

TSqlResult RunSql(TDataDirectory& database, const std::string& sql, const std::vector<int32_t>& values) {
  TQueryStatement statement(database);
  statement.Prepare(sql);
  std::vector<TFieldDesc> params;
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < values.size(); ++i) {
    TFieldDesc param = testing::SizedField(kFieldTypeInteger);
    param.number = static_cast<uint16_t>(i + 1);
    param.name = "p" + std::to_string(i + 1);
    param.offset = static_cast<uint32_t>(buffer.size());
    buffer.resize(buffer.size() + 1 + param.physical_size, 0);
    buffer[param.offset] = 1;
    WriteInt32Value(buffer.data() + param.offset + 1, values[i]);
    params.push_back(param);
  }
  TDataCursor* result = nullptr;
  std::string plan;
  const bool select = sql.starts_with("SELECT");
  statement.Execute(result, params, buffer, nullptr, select, plan);
  TSqlResult outcome;
  outcome.affected = statement.RowsAffected();
  if (result != nullptr) {
    // The first column of the result: its slot follows the 25-byte record
    // header as a null byte and a 4-byte Integer.
    std::vector<uint8_t> record(result->GetRecordSize(), 0);
    result->SetToBegin();
    if (result->GetNextRecord(record.data()) == kReadOK && record[25] != 0)
      outcome.first = ReadInt32Value(record.data() + 26);
  }
  return outcome;
}

class RemoteLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      TDataSession& local = Engine().CreateSession();
      TDataDirectory& directory = local.OpenDatabase("setup", data_.Path(), false, false);
      RunSql(directory, "CREATE TABLE ledger (id INTEGER PRIMARY KEY, amount INTEGER)", {});
      Engine().FreeSession(&local);
    }
    server_engine_.SetEngineType(TEngineType::Server);
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("127.0.0.1");
    accounts->AddUser("alice", "pw", false);
    accounts->AddDatabase("books", data_.Directory());
    accounts->SetDatabaseRights("books", "alice", kAllDatabaseRights);
    TServerOptions options;
    options.main_port = 0;
    options.private_root = private_.Directory();
    options.failed_login_delay = std::chrono::milliseconds(0);
    options.encryption_password = "wire secret";
    server_ = std::make_unique<TDataServer>(server_engine_, options, std::move(accounts));
    server_->StartMainServer();
  }
  void TearDown() override { server_.reset(); }

  TDataSession& NewSession(int client) {
    TDataSession& session = Engine().CreateSession();
    session.SetSessionType(TSessionType::Remote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(server_->MainPort());
    session.SetRemoteTimeout(60);
    session.SetRemoteEncryption(client % 2 == 1);
    session.SetRemoteEncryptionPassword("wire secret");
    session.SetRemoteCompression(static_cast<uint8_t>((client / 2) % 3 * 3));
    session.SetLockProtocol(client % 4 < 2 ? TLockProtocol::Pessimistic : TLockProtocol::Optimistic);
    TRemoteSessionLink& link = InstallRemoteLink(session);
    link.SetRemoteUser("alice");
    link.SetRemotePassword("pw");
    return session;
  }

  testing::TTempFolder data_{"remote_load_data"};
  testing::TTempFolder private_{"remote_load_private"};
  TDataEngine server_engine_;
  std::unique_ptr<TDataServer> server_;
};

TEST_F(RemoteLoad, ClientsEditASharedTableThroughDroppedConnections) {
  std::atomic<int> operations{0};
  std::atomic<int> finished{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  std::vector<std::map<int32_t, int32_t>> models(kClients);
  std::atomic<int> uncertain{0};
  std::atomic<int> drops_done{0};
  // Clients that have opened the database (or failed before): the drops
  // hit the editing, not the first login.
  std::atomic<int> ready{0};

  auto client = [&](int number) {
    std::mt19937 random(kSeed + static_cast<uint32_t>(number));
    std::map<int32_t, int32_t>& model = models[number];
    TDataSession* session = nullptr;
    TDataDirectory* opened = nullptr;
    int done = 0;
    try {
      session = &NewSession(number);
      TDataDirectory& database = session->OpenDatabase("books", "", false, false);
      opened = &database;
      ++ready;
      // A row the reply of whose change was lost is read back to settle it;
      // the read changes nothing and is repeated after a reconnection.
      auto settle = [&](int32_t id) {
        std::string last;
        for (int attempt = 0; attempt <= 200; ++attempt) {
          try {
            const TSqlResult row = RunSql(database, "SELECT amount FROM ledger WHERE id = ?", {id});
            if (row.first)
              model[id] = *row.first;
            else
              model.erase(id);
            return;
          } catch (const EVORLEKEngineError& error) {
            if (error.ErrorCode() != VORLEK_REMOTECOMMLOST) throw;
            last = error.what() + std::string(drops_done.load() == kDrops ? " after the last drop" : "") +
                   " attempt " + std::to_string(attempt);
          }
        }
        throw std::runtime_error("row " + std::to_string(id) + " could not be read back: " + last);
      };
      for (int step = 0; step < kOperationsPerClient; ++step) {
        const int32_t id = number * 1000 + static_cast<int32_t>(random() % 12);
        const int32_t amount = static_cast<int32_t>(random() % 100000);
        const auto existing = model.find(id);
        try {
          if (existing == model.end()) {
            RunSql(database, "INSERT INTO ledger (id, amount) VALUES (?, ?)", {id, amount});
            model[id] = amount;
          } else if (random() % 3 == 0) {
            RunSql(database, "DELETE FROM ledger WHERE id = ?", {id});
            model.erase(id);
          } else {
            RunSql(database, "UPDATE ledger SET amount = ? WHERE id = ?", {amount, id});
            model[id] = amount;
          }
        } catch (const EVORLEKEngineError& error) {
          if (error.ErrorCode() != VORLEK_REMOTECOMMLOST) throw;
          ++uncertain;
          settle(id);
        }
        ++operations;
        ++done;
      }
    } catch (const std::exception& error) {
      {
        std::lock_guard guard(failures_lock);
        failures.push_back("client " + std::to_string(number) + ": " + error.what());
      }
      // The drops wait for shares of all the work: a failed client's share
      // counts as done, or the drops (and the logouts after them) would
      // wait for it for ever.
      if (opened == nullptr) ++ready;
      operations += kOperationsPerClient - done;
    }
    if (session != nullptr) {
      // Freeing a session only closes its socket (the server keeps the
      // session for a reconnection): the client logs out first. A logout
      // has no reply, so one written onto a connection the server has just
      // dropped is lost without a sign: once the drops are over, a request
      // that changes nothing brings the connection back first.
      try {
        while (drops_done.load() < kDrops) std::this_thread::yield();
        std::vector<std::string> names;
        if (opened != nullptr) opened->GetTableNames(names);
        static_cast<TRemoteSessionLink&>(*session->RemoteLink()).Logout();
      } catch (const std::exception& error) {
        std::lock_guard guard(failures_lock);
        failures.push_back("client " + std::to_string(number) + " logout: " + error.what());
      }
      Engine().FreeSession(session);
    }
    ++finished;
  };

  std::vector<std::thread> threads;
  for (int number = 0; number < kClients; ++number) threads.emplace_back(client, number);
  // The drops come at fixed shares of the work done, not at fixed times.
  const int total = kClients * kOperationsPerClient;
  while (ready.load() < kClients) std::this_thread::yield();
  for (int drop = 1; drop <= kDrops; ++drop) {
    while (operations.load() < total * drop / (kDrops + 1) && finished.load() < kClients) std::this_thread::yield();
    server_->DisconnectAll();
    ++drops_done;
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  std::printf("remote load: %d operations, %d uncertain after drops, seed %u\n", operations.load(), uncertain.load(),
              kSeed);

  // Every client logged out: the server keeps no session (connection ends
  // are noticed by their threads, so the count is awaited, boundedly).
  for (int wait = 0; wait < 2000 && (server_->Sessions().Count() > 0 || server_->ConnectionCount() > 0); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server_->Sessions().Count(), 0u);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  server_.reset();

  std::map<int32_t, int32_t> expected;
  for (const auto& model : models) expected.insert(model.begin(), model.end());
  TDataSession& check = Engine().CreateSession();
  {
    TDataDirectory& directory = check.OpenDatabase("check", data_.Path(), false, false);
    std::map<int32_t, int32_t> stored;
    TDataCursor cursor(directory);
    cursor.SetTableName("ledger");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    cursor.SetToBegin();
    while (cursor.GetNextRecord(record.data()) == kReadOK)
      stored[ReadInt32Value(record.data() + 26)] = ReadInt32Value(record.data() + 31);
    cursor.CloseCursor();
    EXPECT_EQ(stored, expected) << "seed " << kSeed;
    TDataCursor verify(directory);
    verify.SetTableName("ledger");
    verify.SetExclusive(true);
    EXPECT_TRUE(verify.RepairTable(true, false, false, false, false));
  }
  Engine().FreeSession(&check);
}

}  // namespace
}  // namespace vorlek
