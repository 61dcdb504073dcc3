// Round trips of a remote session over 127.0.0.1 against an in-process
// server: one small request (the table names of an open database) per
// iteration, from 1 and from 16 client threads, plain and enciphered with
// compression. This is the floor under every remote cursor and statement
// operation: each costs at least one such round trip.
//
// Point queries per second on a table of 10 000 rows (id INTEGER primary
// key, val INTEGER): a remote cursor's find by key, and a prepared
// one-parameter SELECT executed again per query, from 1 and 16 clients; the
// counter "trips" is the number of requests one query costs. A scan of the
// whole table through a remote cursor reads it in record blocks, the frames
// large enough to be compressed at the wanted level. Each runs plain and
// enciphered with compression (level 6), as the round trip does.
//
// Side by side with PostgreSQL (when VORLEK_BENCH_PG names a connection):
// a find by key and an autocommit insert of one row, from 1, 4, 16 and 64
// clients, each client count run on both engines one after the other so
// that both see the same load of the machine. The engine's autocommit
// insert does not flush, so PostgreSQL runs its inserts with
// synchronous_commit off. Inserts go to the table "inserts" (id INTEGER
// primary key, val INTEGER), with ids no other client uses.
//
// One frame written and read again without a connection, for bodies of
// 256 bytes to 64 KB of record-like bytes: plain, and enciphered with
// compression at level 6 (what a server thread does to each reply and a
// client to each request), from 1 and 8 threads at once. The same two
// against PostgreSQL (an index lookup through a prepared statement over TCP)
// run when VORLEK_BENCH_PG names a connection (bench/run_remote_vs_postgres.sh).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/cursor/data_cursor.h"
#include "engine/lib/field_types.h"
#include "engine/remote/remote_trace.h"
#include "engine/sql/query_statement.h"

#if VORLEK_BENCH_POSTGRES
#include <libpq-fe.h>
#endif

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/remote/data_server.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/server_accounts.h"
#include "engine/remote/wire_frame.h"
#include "engine/remote/request_codes.h"
#include "engine/lib/md5.h"

namespace {

using namespace vorlek;

std::string MakeFolder(const char* purpose) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(purpose) + "_XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) abort();
  return pattern;
}

constexpr int32_t kPointRows = 10000;

// The server's engine is a server engine of its own: it runs its clients'
// SQL only in one.
TDataEngine& ServerEngine() {
  static TDataEngine* engine = [] {
    auto* made = new TDataEngine();
    made->SetEngineType(TEngineType::Server);
    return made;
  }();
  return *engine;
}

void RunLocalSql(TDataDirectory& directory, const std::string& sql) {
  TQueryStatement statement(directory);
  statement.Prepare(sql);
  TDataCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, {}, {}, nullptr, false, plan);
}

// The table "points", made through a local session before the server starts.
void MakePoints(const std::string& folder) {
  TDataSession& local = Engine().CreateSession();
  TDataDirectory& directory = local.OpenDatabase("setup", folder + "/", false, false);
  RunLocalSql(directory, "CREATE TABLE points (id INTEGER PRIMARY KEY, val INTEGER)");
  RunLocalSql(directory, "START TRANSACTION");
  for (int32_t id = 1; id <= kPointRows; ++id)
    RunLocalSql(directory, "INSERT INTO points (id, val) VALUES (" + std::to_string(id) + ", " +
                               std::to_string(id * 7) + ")");
  RunLocalSql(directory, "COMMIT");
  RunLocalSql(directory, "CREATE TABLE inserts (id INTEGER PRIMARY KEY, val INTEGER)");
  Engine().FreeSession(&local);
}

TDataServer& Server() {
  static TDataServer* server = [] {
    const std::string folder = MakeFolder("bench_remote_data");
    MakePoints(folder);
    auto accounts = std::make_unique<TMemoryAccounts>();
    accounts->AddAllowedAddress("127.0.0.1");
    accounts->AddUser("bench", "pw", true, 1000);
    accounts->SetMaxConnections(1000);
    accounts->AddDatabase("books", folder + "/");
    TServerOptions options;
    options.main_port = 0;
    options.private_root = MakeFolder("bench_remote_private");
    options.encryption_password = "bench";
    auto* made = new TDataServer(ServerEngine(), options, std::move(accounts));
    made->StartMainServer();
    return made;
  }();
  return *server;
}

TDataSession& NewRemoteSession(bool encrypted) {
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
  return session;
}

void RoundTrips(benchmark::State& state, bool encrypted) {
  TDataSession& session = NewRemoteSession(encrypted);
  TRemoteSessionLink& link = static_cast<TRemoteSessionLink&>(*session.RemoteLink());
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

// Counts the requests a session sends, through its trace.
struct TRequestCounter {
  std::atomic<int64_t> requests{0};
  void Attach(TRemoteSessionLink& link) {
    link.SetRemoteTrace(true);
    link.SetTraceCallback([this](const TTraceRecordImage& image) {
      if (ReadTraceRecord(image).kind == TTraceKind::Request) ++requests;
    });
  }
};

// A key record of points: the id slot (null byte, 4-byte Integer) after
// the 25-byte record header.
void PutKey(std::vector<uint8_t>& record, int32_t id) {
  record[25] = 1;
  WriteInt32Value(record.data() + 26, id);
}

void FindByKey(benchmark::State& state, bool encrypted) {
  TDataSession& session = NewRemoteSession(encrypted);
  TRemoteSessionLink& link = static_cast<TRemoteSessionLink&>(*session.RemoteLink());
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  {
    TDataCursor cursor(books);
    cursor.SetTableName("points");
    cursor.OpenCursor();
    std::vector<uint8_t> key(cursor.GetRecordSize(), 0);
    std::vector<uint8_t> found(cursor.GetRecordSize(), 0);
    TRequestCounter counter;
    counter.Attach(link);
    int64_t queries = 0;
    uint32_t next = static_cast<uint32_t>(state.thread_index()) * 7919u;
    for (auto _ : state) {
      next = (next * 1103515245u + 12345u) % kPointRows;
      PutKey(key, static_cast<int32_t>(next) + 1);
      if (!cursor.Find(key.data(), 1, 0, false, found.data())) state.SkipWithError("a key was not found");
      ++queries;
    }
    link.SetRemoteTrace(false);
    state.counters["trips"] = benchmark::Counter(
        queries == 0 ? 0.0 : static_cast<double>(counter.requests.load()) / queries, benchmark::Counter::kAvgThreads);
  }
  state.SetItemsProcessed(state.iterations());
  link.Logout();
  Engine().FreeSession(&session);
}

void PreparedSelect(benchmark::State& state, bool encrypted) {
  TDataSession& session = NewRemoteSession(encrypted);
  TRemoteSessionLink& link = static_cast<TRemoteSessionLink&>(*session.RemoteLink());
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  {
    TQueryStatement statement(books);
    statement.Prepare("SELECT val FROM points WHERE id = ?");
    TFieldDesc param;
    param.number = 1;
    param.name = "id";
    param.type = kFieldTypeInteger;
    CalcFieldPhysicalSize(param);
    param.offset = 0;
    std::vector<TFieldDesc> params = {param};
    std::vector<uint8_t> values(1 + param.physical_size, 0);
    values[0] = 1;
    TRequestCounter counter;
    counter.Attach(link);
    int64_t queries = 0;
    uint32_t next = static_cast<uint32_t>(state.thread_index()) * 7919u;
    std::string plan;
    std::vector<uint8_t> row;
    for (auto _ : state) {
      next = (next * 1103515245u + 12345u) % kPointRows;
      WriteInt32Value(values.data() + 1, static_cast<int32_t>(next) + 1);
      TDataCursor* result = nullptr;
      statement.Execute(result, params, values, nullptr, true, plan);
      if (result == nullptr) {
        state.SkipWithError("no result");
        break;
      }
      row.assign(result->GetRecordSize(), 0);
      result->SetToBegin();
      if (result->GetNextRecord(row.data()) != kReadOK) state.SkipWithError("no row");
      ++queries;
    }
    link.SetRemoteTrace(false);
    state.counters["trips"] = benchmark::Counter(
        queries == 0 ? 0.0 : static_cast<double>(counter.requests.load()) / queries, benchmark::Counter::kAvgThreads);
  }
  state.SetItemsProcessed(state.iterations());
  link.Logout();
  Engine().FreeSession(&session);
}

// Every row of the table through a remote cursor, in its primary order.
void ScanTable(benchmark::State& state, bool encrypted) {
  TDataSession& session = NewRemoteSession(encrypted);
  TRemoteSessionLink& link = static_cast<TRemoteSessionLink&>(*session.RemoteLink());
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  int64_t rows = 0;
  {
    TDataCursor cursor(books);
    cursor.SetTableName("points");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    for (auto _ : state) {
      int32_t seen = 0;
      cursor.SetToBegin();
      while (cursor.GetNextRecord(record.data()) == kReadOK) ++seen;
      if (seen != kPointRows) state.SkipWithError("rows missing");
      rows += seen;
    }
  }
  state.SetItemsProcessed(rows);
  link.Logout();
  Engine().FreeSession(&session);
}

// Ids of inserted rows, unique over every client and run of both engines.
std::atomic<int32_t> next_insert_id{0};

// One row per iteration through a remote cursor's append, outside a
// transaction.
void InsertRows(benchmark::State& state) {
  TDataSession& session = NewRemoteSession(false);
  TRemoteSessionLink& link = static_cast<TRemoteSessionLink&>(*session.RemoteLink());
  TDataDirectory& books = session.OpenDatabase("books", "", false, false);
  {
    TDataCursor cursor(books);
    cursor.SetTableName("inserts");
    cursor.OpenCursor();
    std::vector<uint8_t> record(cursor.GetRecordSize(), 0);
    TRequestCounter counter;
    counter.Attach(link);
    int64_t rows = 0;
    for (auto _ : state) {
      const int32_t id = ++next_insert_id;
      cursor.InitRecord(record.data());
      PutKey(record, id);
      record[30] = 1;
      WriteInt32Value(record.data() + 31, id * 7);
      cursor.AppendRecord(record.data());
      ++rows;
    }
    link.SetRemoteTrace(false);
    state.counters["trips"] = benchmark::Counter(
        rows == 0 ? 0.0 : static_cast<double>(counter.requests.load()) / rows, benchmark::Counter::kAvgThreads);
  }
  state.SetItemsProcessed(state.iterations());
  link.Logout();
  Engine().FreeSession(&session);
}

void BM_RemoteFindByKeyPlain(benchmark::State& state) { FindByKey(state, false); }
void BM_RemoteFindByKeyEncrypted(benchmark::State& state) { FindByKey(state, true); }
void BM_RemotePreparedSelectPlain(benchmark::State& state) { PreparedSelect(state, false); }
void BM_RemotePreparedSelectEncrypted(benchmark::State& state) { PreparedSelect(state, true); }
void BM_RemoteScanPlain(benchmark::State& state) { ScanTable(state, false); }
void BM_RemoteScanEncrypted(benchmark::State& state) { ScanTable(state, true); }

BENCHMARK(BM_RemoteFindByKeyPlain)->Threads(1)->Threads(16)->UseRealTime();

BENCHMARK(BM_RemoteFindByKeyEncrypted)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RemotePreparedSelectPlain)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RemotePreparedSelectEncrypted)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RemoteScanPlain)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_RemoteScanEncrypted)->Threads(1)->Threads(4)->UseRealTime();

// Record images of the points table: the 25-byte header, then the id and
// val slots, as a record block carries them.
std::vector<uint8_t> RecordLikeBody(size_t size) {
  std::vector<uint8_t> body(size, 0);
  constexpr size_t kRecord = 35;
  for (size_t at = 0; at + kRecord <= size; at += kRecord) {
    const int32_t id = static_cast<int32_t>(at / kRecord) + 1;
    body[at + 25] = 1;
    WriteInt32Value(body.data() + at + 26, id);
    body[at + 30] = 1;
    WriteInt32Value(body.data() + at + 31, id * 7);
  }
  return body;
}

void FrameRoundTrip(benchmark::State& state, bool encrypted) {
  const std::vector<uint8_t> body = RecordLikeBody(static_cast<size_t>(state.range(0)));
  const TMD5Digest key = MD5DigestString("bench");
  std::unique_ptr<TCryptoContext> cipher = encrypted ? Engine().CryptoInit(key.data(), key.size()) : nullptr;
  const TFrameCoding coding{.peer_version = kVersionCompressionThresholds,
                            .wanted_level = static_cast<uint8_t>(encrypted ? 6 : 0),
                            .cipher = cipher.get()};
  TFrameWriter writer;
  TFrameReader reader;
  size_t carried = 0;
  for (auto _ : state) {
    writer.Begin(REQUEST_READFIRSTRECORDBLOCK);
    writer.PutParam(body.data(), static_cast<uint32_t>(body.size()));
    const std::span<const uint8_t> frame = writer.Encode(Engine(), coding);
    carried = frame.size();
    reader.Decode(Engine(), std::vector<uint8_t>(frame.begin(), frame.end()), cipher.get(), kDefaultMaxFrameLength);
    benchmark::DoNotOptimize(reader.NextParam());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
  state.counters["carried"] = static_cast<double>(carried);
}

void BM_FramePlain(benchmark::State& state) { FrameRoundTrip(state, false); }
void BM_FrameEncryptedCompressed(benchmark::State& state) { FrameRoundTrip(state, true); }

BENCHMARK(BM_FramePlain)->Arg(256)->Arg(4096)->Arg(65536)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FrameEncryptedCompressed)->Arg(256)->Arg(4096)->Arg(65536)->Threads(1)->Threads(8)->UseRealTime();

#if VORLEK_BENCH_POSTGRES
// One connection per thread, made by the thread; nullptr (the run skipped)
// when VORLEK_BENCH_PG is not set or the connection fails.
PGconn* ConnectPostgres(benchmark::State& state) {
  const char* conninfo = getenv("VORLEK_BENCH_PG");
  if (conninfo == nullptr) {
    state.SkipWithError("VORLEK_BENCH_PG is not set");
    return nullptr;
  }
  PGconn* connection = PQconnectdb(conninfo);
  if (PQstatus(connection) != CONNECTION_OK) {
    state.SkipWithError(PQerrorMessage(connection));
    PQfinish(connection);
    return nullptr;
  }
  return connection;
}

bool PreparePostgres(benchmark::State& state, PGconn* connection, const char* name, const char* sql) {
  PGresult* prepared = PQprepare(connection, name, sql, 1, nullptr);
  const bool done = PQresultStatus(prepared) == PGRES_COMMAND_OK;
  if (!done) state.SkipWithError(PQerrorMessage(connection));
  PQclear(prepared);
  return done;
}

void PostgresFindByKey(benchmark::State& state) {
  PGconn* connection = ConnectPostgres(state);
  if (connection == nullptr || !PreparePostgres(state, connection, "point", "SELECT val FROM points WHERE id = $1")) {
    for (auto _ : state) {
    }
    if (connection != nullptr) PQfinish(connection);
    return;
  }
  uint32_t next = static_cast<uint32_t>(state.thread_index()) * 7919u;
  for (auto _ : state) {
    next = (next * 1103515245u + 12345u) % kPointRows;
    const std::string id = std::to_string(next + 1);
    const char* values[] = {id.c_str()};
    PGresult* result = PQexecPrepared(connection, "point", 1, values, nullptr, nullptr, 0);
    if (PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) state.SkipWithError("no row");
    PQclear(result);
  }
  state.counters["trips"] = benchmark::Counter(1, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  PQfinish(connection);
}

void PostgresInsert(benchmark::State& state) {
  PGconn* connection = ConnectPostgres(state);
  bool ready = connection != nullptr;
  if (ready) {
    PGresult* set = PQexec(connection, "SET synchronous_commit = off");
    ready = PQresultStatus(set) == PGRES_COMMAND_OK;
    if (!ready) state.SkipWithError(PQerrorMessage(connection));
    PQclear(set);
  }
  if (ready) ready = PreparePostgres(state, connection, "insert", "INSERT INTO inserts (id, val) VALUES ($1, $1 * 7)");
  if (!ready) {
    for (auto _ : state) {
    }
    if (connection != nullptr) PQfinish(connection);
    return;
  }
  for (auto _ : state) {
    const std::string id = std::to_string(++next_insert_id);
    const char* values[] = {id.c_str()};
    PGresult* result = PQexecPrepared(connection, "insert", 1, values, nullptr, nullptr, 0);
    if (PQresultStatus(result) != PGRES_COMMAND_OK) state.SkipWithError(PQerrorMessage(connection));
    PQclear(result);
  }
  state.counters["trips"] = benchmark::Counter(1, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
  PQfinish(connection);
}

void BM_PostgresPreparedSelect(benchmark::State& state) { PostgresFindByKey(state); }
BENCHMARK(BM_PostgresPreparedSelect)->Threads(1)->Threads(16)->UseRealTime();
#endif

// The side-by-side runs, registered client count by client count so that
// both engines of one count run back to back.
const bool side_by_side_registered = [] {
  for (int clients : {1, 4, 16, 64}) {
    benchmark::RegisterBenchmark("SideBySide/FindByKey/vorlek", [](benchmark::State& state) { FindByKey(state, false); })
        ->Threads(clients)
        ->UseRealTime();
#if VORLEK_BENCH_POSTGRES
    benchmark::RegisterBenchmark("SideBySide/FindByKey/postgres", PostgresFindByKey)->Threads(clients)->UseRealTime();
#endif
  }
  for (int clients : {1, 4, 16, 64}) {
    benchmark::RegisterBenchmark("SideBySide/Insert/vorlek", InsertRows)->Threads(clients)->UseRealTime();
#if VORLEK_BENCH_POSTGRES
    benchmark::RegisterBenchmark("SideBySide/Insert/postgres", PostgresInsert)->Threads(clients)->UseRealTime();
#endif
  }
  return true;
}();

}  // namespace
