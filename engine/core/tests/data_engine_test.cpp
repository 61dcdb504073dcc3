/*
 * Exercises TDataEngine through its public surface, one group of tests per concern: default
 * settings and setter limits, the byte layout Start derives from LargeFileSupport, the function,
 * trigger, error-event and server hooks, the built-in and hook-supplied cipher and compressor,
 * locales with their sort tables and format settings, session ownership, temporary names and the
 * process-wide engine. Most tests build their own engine. State crosses tests only through the
 * process-wide format settings and the global engine slot, and the tests that change those put
 * them back before returning. Most hooks are installed as a function pointer plus a void* data
 * pair, and the tests pass small local structs or counters as that data so they can observe the
 * calls.
 */
#include "engine/core/data_engine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/file_lists.h"
#include "engine/core/session.h"
#include "engine/lib/blowfish.h"
#include "engine/lib/locale_services.h"
#include "engine/lib/md5.h"
#include "engine/lib/os_services.h"
#include "engine/lib/safe_object.h"
#include "testing/engine_errors.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::ErrorOf;

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

TEST(DataEngineSettings, DefaultsAfterConstruction) {
  // A fresh engine is inactive, is a client and holds the defaults checked below; nothing in this
  // test calls Start.
  TDataEngine engine;
  EXPECT_FALSE(engine.Active());
  EXPECT_FALSE(engine.IsWindows95());
  EXPECT_EQ(engine.EngineType(), TEngineType::Client);
  EXPECT_FALSE(engine.LargeFileSupport());
  EXPECT_FALSE(engine.CreateTempTablesInDatabase());
  EXPECT_EQ(engine.LockFileName(), "vorlek.lck");
  EXPECT_EQ(engine.EngineSignature(), "GRCSVP_UQX");
  // The digest is stored alongside the text, so it must equal the MD5 of that same string.
  EXPECT_EQ(engine.SignatureDigest(), MD5DigestString("GRCSVP_UQX"));

  // Pairs a getter member pointer with its expected text so one loop can check every extension;
  // the name is streamed into failure messages.
  struct TextSetting {
    const char* name;
    // Pointer to a const member function that returns a string reference; it is invoked as
    // (engine.*get)().
    const std::string& (TDataEngine::*get)() const;
    const char* expected;
  };
  // The temp extensions default to the same values as the live ones, which is why .dat, .idx and
  // .blb appear twice.
  const TextSetting kExtensions[] = {
      {"TableDataExtension", &TDataEngine::TableDataExtension, ".dat"},
      {"TableIndexExtension", &TDataEngine::TableIndexExtension, ".idx"},
      {"TableBlobExtension", &TDataEngine::TableBlobExtension, ".blb"},
      {"TableDataBackupExtension", &TDataEngine::TableDataBackupExtension, ".dbk"},
      {"TableIndexBackupExtension", &TDataEngine::TableIndexBackupExtension, ".ibk"},
      {"TableBlobBackupExtension", &TDataEngine::TableBlobBackupExtension, ".bbk"},
      {"TableDataUpgradeExtension", &TDataEngine::TableDataUpgradeExtension, ".dup"},
      {"TableIndexUpgradeExtension", &TDataEngine::TableIndexUpgradeExtension, ".iup"},
      {"TableBlobUpgradeExtension", &TDataEngine::TableBlobUpgradeExtension, ".bup"},
      {"TableDataTempExtension", &TDataEngine::TableDataTempExtension, ".dat"},
      {"TableIndexTempExtension", &TDataEngine::TableIndexTempExtension, ".idx"},
      {"TableBlobTempExtension", &TDataEngine::TableBlobTempExtension, ".blb"},
  };
  for (const auto& setting : kExtensions) EXPECT_EQ((engine.*setting.get)(), setting.expected) << setting.name;

  struct NumberSetting {
    const char* name;
    uint64_t value;
    uint64_t expected;
  };
  // Each value is read while the array is built, so the loop compares snapshots taken from the
  // engine before it has been started.
  const NumberSetting kNumbers[] = {
      {"MaxTableDataBufferSize", engine.MaxTableDataBufferSize(), 32768},
      {"MaxTableDataBufferCount", engine.MaxTableDataBufferCount(), 8192},
      {"MaxTableIndexBufferSize", engine.MaxTableIndexBufferSize(), 65536},
      {"MaxTableIndexBufferCount", engine.MaxTableIndexBufferCount(), 8192},
      {"MaxTableBlobBufferSize", engine.MaxTableBlobBufferSize(), 32768},
      {"MaxTableBlobBufferCount", engine.MaxTableBlobBufferCount(), 8192},
      {"TableFilterIndexThreshhold", engine.TableFilterIndexThreshhold(), 1},
      {"TableReadLockWaitTime", engine.TableReadLockWaitTime(), 3},
      {"TableReadLockRetryCount", engine.TableReadLockRetryCount(), 32768},
      {"TableWriteLockWaitTime", engine.TableWriteLockWaitTime(), 3},
      {"TableWriteLockRetryCount", engine.TableWriteLockRetryCount(), 32768},
      {"TableTransLockWaitTime", engine.TableTransLockWaitTime(), 3},
      {"TableTransLockRetryCount", engine.TableTransLockRetryCount(), 32768},
      {"TableMaxReadLockCount", engine.TableMaxReadLockCount(), 100},
      // Before the first Start the limits are those of LargeFileSupport off.
      {"MaxFileSize", static_cast<uint64_t>(engine.MaxFileSize()), 4'000'000'000},
      {"MaxRecords", engine.MaxRecords(), 200'000'000},
  };
  for (const auto& setting : kNumbers) EXPECT_EQ(setting.value, setting.expected) << setting.name;
}

// Two of these setters reject out-of-range values and keep the previous one, while the extension
// setter truncates.
TEST(DataEngineSettings, SettersKeepTheirLimits) {
  TDataEngine engine;
  engine.SetTableFilterIndexThreshhold(100);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 100);
  engine.SetTableFilterIndexThreshhold(101);  // above 100: ignored
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 100);
  // Zero lies inside the accepted range 0..100 and is stored, unlike zero for the read-lock count
  // below.
  engine.SetTableFilterIndexThreshhold(0);
  EXPECT_EQ(engine.TableFilterIndexThreshhold(), 0);

  engine.SetTableMaxReadLockCount(0);  // a divisor: 0 is ignored
  EXPECT_EQ(engine.TableMaxReadLockCount(), 100);
  engine.SetTableMaxReadLockCount(7);
  EXPECT_EQ(engine.TableMaxReadLockCount(), 7);

  engine.SetTableDataExtension(std::string(300, 'x'));  // short strings are cut to 255
  EXPECT_EQ(engine.TableDataExtension().size(), 255u);
}

TEST(DataEngineSettings, SetSignatureStoresTextAndDigest) {
  TDataEngine engine;
  // SetSignature updates the text and the digest together; the last check makes sure the digest
  // was recomputed and not left at the default's.
  engine.SetSignature("ANOTHER_SIG");
  EXPECT_EQ(engine.EngineSignature(), "ANOTHER_SIG");
  EXPECT_EQ(engine.SignatureDigest(), MD5DigestString("ANOTHER_SIG"));
  EXPECT_NE(engine.SignatureDigest(), MD5DigestString("GRCSVP_UQX"));
}

// Versions 0 to 6 are known and each maps to its text; kTexts is indexed directly by the version
// number.
TEST(DataEngineVersions, KnownVersionsAndTexts) {
  const char* kTexts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  for (uint8_t version = 0; version <= 6; ++version) {
    EXPECT_TRUE(TDataEngine::IsKnownTableVersion(version));
    EXPECT_EQ(TDataEngine::GetTableVersionText(version), kTexts[version]);
  }
  EXPECT_EQ(TDataEngine::GetTableVersionText(6), "4.00");
  // Unknown versions, including the top of the uint8_t range, give an empty text.
  for (int version : {7, 100, 255}) {
    EXPECT_FALSE(TDataEngine::IsKnownTableVersion(static_cast<uint8_t>(version)));
    EXPECT_EQ(TDataEngine::GetTableVersionText(static_cast<uint8_t>(version)), "");
  }
}

// ---------------------------------------------------------------------------
// Start and Stop
// ---------------------------------------------------------------------------

struct LimitCase {
  // The setting applied before Start; the other fields are what Start must derive from it.
  bool large_file_support;
  // Expected MaxFileSize: 4e9 bytes without large files and 128e9 with them.
  int64_t max_file_size;
  uint32_t max_records;
  int64_t base;  // B and D
};

// Without large files the base is 2^32 - 1 = 4294967295, and with them it is 2^63 - 1. Every other
// start is measured down from the base. For example, the lock-file reader area starts at base -
// 65535 = 4294901760, the transaction area starts 4096 bytes below that at 4294897664, and
// transaction n sits at the reader start minus n.
TEST(DataEngineStart, LimitsAndLockBasesByLargeFileSupport) {
  const LimitCase kCases[] = {
      {false, 4'000'000'000, 200'000'000, 4'294'967'295},
      {true, 128'000'000'000, 1'000'000'000, 9'223'372'036'854'775'807},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.large_file_support ? "large" : "small");
    TDataEngine engine;
    engine.SetLargeFileSupport(c.large_file_support);
    // Start takes the lock-file name and fixes the limits, so the layout getters below are read
    // after it.
    engine.Start("other.lck");
    EXPECT_TRUE(engine.Active());
    EXPECT_EQ(engine.LockFileName(), "other.lck");
    EXPECT_EQ(engine.MaxFileSize(), c.max_file_size);
    EXPECT_EQ(engine.MaxRecords(), c.max_records);
    EXPECT_EQ(engine.LockFileBase(), c.base);
    EXPECT_EQ(engine.DataFileBase(), c.base);
    // Large file support moves every lock-file start up by 2^63 - 2^32.
    const int64_t shift = c.large_file_support ? 9'223'372'032'559'808'512 : 0;
    EXPECT_EQ(engine.LockFileReaderAreaStart(), 4'294'901'760 + shift);
    EXPECT_EQ(engine.TransactionAreaStart(), 4'294'897'664 + shift);
    EXPECT_EQ(engine.TransactionByteOffset(1), 4'294'901'759 + shift);
    EXPECT_EQ(engine.TransactionByteOffset(4096), 4'294'897'664 + shift);
    // Table reader areas are 65535 bytes each, counted down from the transaction area start. Table
    // 1 starts at 4294897664 - 65535 = 4294832129, and table 4096 starts at 4294897664 - 4096 ×
    // 65535 = 4026466304, which is also where all of the areas begin.
    EXPECT_EQ(engine.TableReaderAreaStart(1), 4'294'832'129 + shift);
    EXPECT_EQ(engine.TableReaderAreaStart(4096), 4'026'466'304 + shift);
    EXPECT_EQ(engine.AllTableReaderAreasStart(), 4'026'466'304 + shift);
    // 4096 × 65535 = 268431360, the span from AllTableReaderAreasStart up to TransactionAreaStart.
    EXPECT_EQ(kAllTableReaderAreasSize, 268'431'360);
    // The record-lock area is max_records bytes ending at the base, for example 4294967295 -
    // 200000000 = 4094967295 without large files; the semaphore base is that same lower bound.
    EXPECT_EQ(engine.RecordLockAreaStart(), c.base - c.max_records);
    EXPECT_EQ(engine.RecordLockAreaSize(), c.max_records);
    EXPECT_EQ(engine.SemaphoreBase(), c.base - c.max_records);
    // Stop clears Active, so the same object can be started again.
    engine.Stop();
    EXPECT_FALSE(engine.Active());
  }
  // The data-file bytes every process must agree on, without large files:
  // record 1 locks byte T - 1 and semaphore 1 the byte below the record area.
  TDataEngine engine;
  // LargeFileSupport is off by default, so the values below are the small-case ones.
  engine.Start("vorlek.lck");
  EXPECT_EQ(engine.DataFileBase() - 1, 4'294'967'294);
  EXPECT_EQ(engine.SemaphoreBase() - 1, 4'094'967'294);
}

// Memory files belong to the engine's file list and do not outlive Stop.
TEST(DataEngineStart, StopFreesMemoryFiles) {
  TDataEngine engine;
  engine.Start("vorlek.lck");
  TBaseFile* file = nullptr;
  // Creates mem1.dat with the same true flag that the FileExists calls below pass; a handle above
  // zero means the file was created.
  const int32_t handle = engine.Files().CreateBaseFile("mem1.dat", false, false, true, file);
  ASSERT_GT(handle, 0);
  // The file still exists after it is closed, so only Stop removes it.
  engine.Files().CloseBaseFile(file, static_cast<uint32_t>(handle), true);
  EXPECT_TRUE(engine.Files().FileExists("mem1.dat", true));
  engine.Stop();
  EXPECT_FALSE(engine.Files().FileExists("mem1.dat", true));
}

// ---------------------------------------------------------------------------
// Custom functions
// ---------------------------------------------------------------------------

struct FunctionRegistry {
  // Names the hook appends to the table, in this order.
  std::vector<std::string> names;
  // How many times Start invoked the hook.
  int calls = 0;
  // The last table limit the engine passed to the hook.
  uint16_t maximum = 0;
};

// Matches the functions-hook signature. Data is the FunctionRegistry passed along with the hook,
// and each definition gets its name's length as payload so that lookups can be checked.
void RegisterFunctions(void* data, TFunctionTable& table, uint16_t maximum) {
  auto* registry = static_cast<FunctionRegistry*>(data);
  ++registry->calls;
  registry->maximum = maximum;
  for (const auto& name : registry->names) {
    table.push_back(std::make_unique<TFunctionDefinition>(TFunctionDefinition{name, std::any(name.size())}));
  }
}

TEST(DataEngineFunctions, StartRegistersAndFindIgnoresCase) {
  TDataEngine engine;
  FunctionRegistry registry{{"Double_It", "Triple"}};
  engine.SetFunctionsHook({&RegisterFunctions, &registry});
  engine.Start("vorlek.lck");
  EXPECT_EQ(registry.calls, 1);
  // The engine offers the hook a limit of 1023 entries.
  EXPECT_EQ(registry.maximum, 1023);
  EXPECT_EQ(engine.FunctionCount(), 2u);
  const TFunctionDefinition* found = engine.FindFunction("DOUBLE_IT");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "Double_It");
  // The payload is the length of "Double_It", which is 9, stored as size_t; any_cast must name
  // exactly that type.
  EXPECT_EQ(std::any_cast<size_t>(found->payload), 9u);
  // Lookup ignores case but not length, so a prefix of a name finds nothing.
  EXPECT_EQ(engine.FindFunction("double"), nullptr);

  // A second Start asks again instead of registering every function twice.
  engine.Start("vorlek.lck");
  EXPECT_EQ(engine.FunctionCount(), 2u);
  // Stop empties the table, so lookups fail until the next Start.
  engine.Stop();
  EXPECT_EQ(engine.FunctionCount(), 0u);
  EXPECT_EQ(engine.FindFunction("triple"), nullptr);
}

// The hook appends 1100 entries regardless of the limit it is offered, and the engine keeps 1023
// of them.
TEST(DataEngineFunctions, TableIsCutToItsMaximum) {
  TDataEngine engine;
  FunctionRegistry registry;
  for (int i = 0; i < 1100; ++i) registry.names.push_back("F" + std::to_string(i));
  engine.SetFunctionsHook({&RegisterFunctions, &registry});
  engine.Start("vorlek.lck");
  EXPECT_EQ(engine.FunctionCount(), 1023u);
}

TEST(DataEngineFunctions, DoCustomFunctionClearsTheResultFirst) {
  TDataEngine engine;
  std::optional<std::vector<uint8_t>> result = std::vector<uint8_t>{9, 9};
  // With no handler set, DoCustomFunction still empties the caller's result, which then stands for
  // NULL.
  TCustomFunctionCall call{.name = "TRIPLE", .param_count = 1, .result_type = 4};
  engine.DoCustomFunction(call, result);
  EXPECT_FALSE(result.has_value());  // no handler: NULL

  // The handler first checks that the result was reset before it ran, then writes the parameter
  // count 1 and the length of "TRIPLE", which is 6.
  auto handler = [](void*, const TCustomFunctionCall& c, std::optional<std::vector<uint8_t>>& r) {
    EXPECT_FALSE(r.has_value());
    r = std::vector<uint8_t>{static_cast<uint8_t>(c.param_count), static_cast<uint8_t>(c.name.size())};
  };
  // A lambda without captures converts to the function pointer the hook pair needs; the data
  // pointer here is null.
  engine.SetOnCustomFunction({handler, nullptr});
  result = std::vector<uint8_t>{9, 9, 9};
  engine.DoCustomFunction(call, result);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, (std::vector<uint8_t>{1, 6}));
}

// ---------------------------------------------------------------------------
// Triggers and error events
// ---------------------------------------------------------------------------

class FakeCursor : public TTriggerCursor {
 public:
  // Reports the flag that the engine sets and restores around hook calls.
  bool InTrigger() const override { return in_trigger; }
  void SetInTrigger(bool value) override { in_trigger = value; }
  // Public so that tests can seed and inspect it directly.
  bool in_trigger = false;
  // The flag value the trigger hook observed on each of its calls.
  std::vector<bool> seen_inside;
};

// One row for each combination of starting flag and hook outcome; in every row flag_after equals
// flag_before.
struct TriggerCase {
  const char* name;
  bool flag_before;
  bool hook_raises;
  bool flag_after;
};

TEST(DataEngineTriggers, FlagIsSetDuringTheHookAndKeptWhenAlreadySet) {
  const TriggerCase kCases[] = {
      {"clear before", false, false, false},
      {"set before (trigger inside a trigger)", true, false, true},
      {"clear before, hook raises", false, true, false},
      {"set before, hook raises", true, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TDataEngine engine;
    bool raise = c.hook_raises;
    // The data pointer is &raise, so the same hook body either returns or throws depending on the
    // case.
    engine.SetTriggerHook({[](void* data, TTriggerKind kind, TTriggerCursor& cursor, void*) {
                             auto& fake = static_cast<FakeCursor&>(cursor);
                             fake.seen_inside.push_back(cursor.InTrigger());
                             EXPECT_EQ(kind, TTriggerKind::AfterUpdate);
                             if (*static_cast<bool*>(data)) throw std::runtime_error("trigger failed");
                           },
                           &raise});
    FakeCursor cursor;
    cursor.in_trigger = c.flag_before;
    // On both paths the hook must run once with the flag set, and the flag must return to its
    // earlier value, even when the exception passes through DoTrigger.
    if (c.hook_raises) {
      EXPECT_THROW(engine.DoTrigger(TTriggerKind::AfterUpdate, cursor, nullptr), std::runtime_error);
    } else {
      engine.DoTrigger(TTriggerKind::AfterUpdate, cursor, nullptr);
    }
    EXPECT_EQ(cursor.seen_inside, std::vector<bool>{true});
    EXPECT_EQ(cursor.in_trigger, c.flag_after);
  }
}

// With no hooks installed, DoTrigger and DoErrorEvent leave both the cursor flag and the caller's
// action untouched.
TEST(DataEngineTriggers, WithoutHooksNothingHappens) {
  TDataEngine engine;
  FakeCursor cursor;
  engine.DoTrigger(TTriggerKind::BeforeInsert, cursor, nullptr);
  EXPECT_FALSE(cursor.in_trigger);
  TDataAction action = TDataAction::Fail;
  engine.DoErrorEvent(TErrorEventKind::Modify, std::runtime_error("x"), nullptr, cursor, action);
  EXPECT_EQ(action, TDataAction::Fail);
  EXPECT_FALSE(cursor.in_trigger);
}

TEST(DataEngineTriggers, ErrorEventAnswersWithAnAction) {
  TDataEngine engine;
  // The hook sees the flag set and the exception's text, and it writes its answer into action:
  // Retry for Append and Abort for Delete.
  engine.SetErrorEventHook({[](void*, TErrorEventKind kind, const std::exception& error, void*,
                               TTriggerCursor& cursor, TDataAction& action) {
                              EXPECT_TRUE(cursor.InTrigger());
                              EXPECT_STREQ(error.what(), "key violation");
                              action = kind == TErrorEventKind::Delete ? TDataAction::Abort : TDataAction::Retry;
                            },
                            nullptr});
  FakeCursor cursor;
  TDataAction action = TDataAction::Fail;
  engine.DoErrorEvent(TErrorEventKind::Append, std::runtime_error("key violation"), nullptr, cursor, action);
  EXPECT_EQ(action, TDataAction::Retry);
  engine.DoErrorEvent(TErrorEventKind::Delete, std::runtime_error("key violation"), nullptr, cursor, action);
  EXPECT_EQ(action, TDataAction::Abort);
  // The flag is cleared again after each call.
  EXPECT_FALSE(cursor.in_trigger);
}

// ---------------------------------------------------------------------------
// Server hooks and the server seam
// ---------------------------------------------------------------------------

struct ServerCalls {
  // Counters bumped by the hooks and by FakeServer; each one starts at zero.
  int start = 0;
  int log_events = 0;
  int procedures = 0;
  int admin_started = 0;
  int main_started = 0;
  // Incremented in FakeServer's destructor, which shows when the engine frees its server.
  int destroyed = 0;
};

// Stands in for the object the server factory returns and only counts calls.
class FakeServer : public TEngineServer {
 public:
  explicit FakeServer(ServerCalls& calls) : calls_(calls) {}
  ~FakeServer() override { ++calls_.destroyed; }
  void StartAdminServer() override { ++calls_.admin_started; }
  void StartMainServer() override { ++calls_.main_started; }

 private:
  // Held by reference so the counts survive after the engine deletes the server.
  ServerCalls& calls_;
};

// Installs every server hook. Start, log-event and procedure count their calls into calls, while
// the others answer fixed values: a log count of 42, a record whose first byte is the requested
// number, and completion only for the event named nightly.
void InstallServerHooks(TDataEngine& engine, ServerCalls& calls) {
  engine.SetServerStartHook({[](void* data) { ++static_cast<ServerCalls*>(data)->start; }, &calls});
  engine.SetServerLogEventHook(
      {[](void* data, const TLogRecordImage&) { ++static_cast<ServerCalls*>(data)->log_events; }, &calls});
  engine.SetServerLogCountHook({[](void*, int32_t& count) { count = 42; }, nullptr});
  engine.SetServerLogRecordHook({[](void*, int32_t number, TLogRecordImage& record) {
                                   // The engine must zero the record before this hook runs; the
                                   // caller filled it with 0xAB beforehand.
                                   EXPECT_TRUE(std::all_of(record.begin(), record.end(),
                                                           [](uint8_t b) { return b == 0; }));
                                   record[0] = static_cast<uint8_t>(number);
                                 },
                                 nullptr});
  engine.SetServerScheduledEventHook(
      {[](void*, std::string_view name, bool& completed) { completed = name == "nightly"; }, nullptr});
  engine.SetServerProcedureHook({[](void* data, TTriggerCursor& cursor, std::string_view, void*) {
                                   EXPECT_TRUE(cursor.InTrigger());
                                   ++static_cast<ServerCalls*>(data)->procedures;
                                 },
                                 &calls});
}

// With the default client type none of the hooks fire, yet the out-parameters still receive
// neutral values.
TEST(DataEngineServer, ClientEngineNeverCallsServerHooks) {
  TDataEngine engine;
  ServerCalls calls;
  InstallServerHooks(engine, calls);
  engine.DoServerStart();
  engine.DoServerLogEvent(TLogRecordImage{});
  // With no hook called, the count is 0 rather than 42.
  EXPECT_EQ(engine.DoServerLogCount(), 0);
  TLogRecordImage record;
  record.fill(0xAB);
  engine.DoServerLogRecord(5, record);
  EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0; }));  // still cleared
  bool completed = false;
  engine.DoServerScheduledEvent("nightly", completed);
  EXPECT_FALSE(completed);
  FakeCursor cursor;
  engine.DoServerProcedure(cursor, "proc", nullptr);
  EXPECT_EQ(calls.start + calls.log_events + calls.procedures, 0);
}

// After SetEngineType(Server), each counted hook fires once and the answering hooks' values reach
// the caller.
TEST(DataEngineServer, ServerEngineCallsItsHooks) {
  TDataEngine engine;
  engine.SetEngineType(TEngineType::Server);
  ServerCalls calls;
  InstallServerHooks(engine, calls);
  engine.DoServerStart();
  engine.DoServerLogEvent(TLogRecordImage{});
  EXPECT_EQ(engine.DoServerLogCount(), 42);
  TLogRecordImage record;
  record.fill(0xAB);
  engine.DoServerLogRecord(5, record);
  // The hook wrote the number 5 into byte 0, and byte 1 is 0 from the engine's clearing rather
  // than the caller's 0xAB.
  EXPECT_EQ(record[0], 5);
  EXPECT_EQ(record[1], 0);
  bool completed = false;
  engine.DoServerScheduledEvent("nightly", completed);
  EXPECT_TRUE(completed);
  FakeCursor cursor;
  engine.DoServerProcedure(cursor, "proc", nullptr);
  // The procedure runs with the cursor flag set, as the hook asserts, and the flag is cleared
  // afterwards.
  EXPECT_FALSE(cursor.in_trigger);
  EXPECT_EQ(calls.start, 1);
  EXPECT_EQ(calls.log_events, 1);
  EXPECT_EQ(calls.procedures, 1);
}

// A server engine with no factory fails inside Start with VORLEK_REMOTEUNKNOWN, reports the
// configured main address as the server in the error context, and stays inactive with no server
// object.
TEST(DataEngineServer, ServerEngineWithoutServerSubsystemCannotStart) {
  TDataEngine engine;
  engine.SetEngineType(TEngineType::Server);
  TServerSettings settings;
  settings.main_address = "10.0.0.7";
  try {
    engine.Start("vorlek.lck", settings);
    FAIL() << "Start returned";
  } catch (const EVORLEKEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), VORLEK_REMOTEUNKNOWN);
    EXPECT_EQ(e.Context().server, "10.0.0.7");
  }
  EXPECT_FALSE(engine.Active());
  EXPECT_EQ(engine.Server(), nullptr);
}

// The factory receives the engine and the settings passed to Start, and its result becomes
// Server().
TEST(DataEngineServer, FactoryMakesTheServerAtStartAndStopFreesIt) {
  TDataEngine engine;
  engine.SetEngineType(TEngineType::Server);
  ServerCalls calls;
  std::string seen_name;
  // The factory may capture, so it can record what it was given.
  engine.SetServerFactory([&](TDataEngine& owner, const TServerSettings& settings) {
    EXPECT_EQ(&owner, &engine);
    seen_name = settings.name;
    return std::make_unique<FakeServer>(calls);
  });
  TServerSettings settings;
  settings.name = "Main";
  engine.Start("vorlek.lck", settings);
  EXPECT_EQ(seen_name, "Main");
  ASSERT_NE(engine.Server(), nullptr);
  // These calls forward to the server object created at Start.
  engine.StartAdminServer();
  engine.StartMainServer();
  EXPECT_EQ(calls.admin_started, 1);
  EXPECT_EQ(calls.main_started, 1);
  // Stop destroys the server, as counted by ~FakeServer, and clears the pointer.
  engine.Stop();
  EXPECT_EQ(calls.destroyed, 1);
  EXPECT_EQ(engine.Server(), nullptr);
}

// ---------------------------------------------------------------------------
// Encryption
// ---------------------------------------------------------------------------

std::vector<uint8_t> Pattern(size_t size) {
  // Fills the bytes 1, 2, 3 and so on; the uint8_t counter would wrap after 255, but callers ask
  // for at most 24 bytes.
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  return bytes;
}

// EncryptBuffer works in 8-byte blocks: of 20 bytes, the blocks at offsets 0 and 8 change, while
// the 4-byte tail at offset 16 is left as it was.
TEST(DataEngineCipher, WholeBlocksChangeTailStaysAndChainRestarts) {
  TDataEngine engine;
  const TMD5Digest key = MD5DigestString("secret");
  // A 16-byte MD5 digest serves as the key, and with no crypto hooks set the built-in cipher is
  // used.
  std::unique_ptr<TCryptoContext> context = engine.CryptoInit(key.data(), 16);
  ASSERT_TRUE(context->IsBuiltIn());
  // The built-in context's size is pinned at 4184 bytes.
  EXPECT_EQ(context->Size(), 4184u);

  const std::vector<uint8_t> plain = Pattern(20);
  std::vector<uint8_t> first = plain;
  engine.EncryptBuffer(*context, first.data(), 20);
  for (size_t i = 0; i < 16; i += 8) {
    EXPECT_FALSE(std::equal(first.begin() + i, first.begin() + i + 8, plain.begin() + i)) << "block at " << i;
  }
  EXPECT_TRUE(std::equal(first.begin() + 16, first.end(), plain.begin() + 16));

  // A second call on the same context gives identical output, so the chain starts afresh with each
  // call instead of continuing from the previous block.
  std::vector<uint8_t> second = plain;
  engine.EncryptBuffer(*context, second.data(), 20);
  EXPECT_EQ(first, second);

  // The same as the cipher's own whole-buffer CBC from a fresh key.
  TBlowfishContext reference;
  // The engine's output must equal Blowfish whole-buffer encryption with the same key.
  BlowfishInit(reference, key.data(), 16);
  std::vector<uint8_t> expected = plain;
  BlowfishEncryptBuffer(reference, expected.data(), expected.size());
  EXPECT_EQ(first, expected);

  // Decrypting restores all 20 bytes, tail included.
  engine.DecryptBuffer(*context, first.data(), 20);
  EXPECT_EQ(first, plain);
}

// Clone copies the context, so the original and the copy encrypt the same input to the same bytes.
TEST(DataEngineCipher, CloneIsAnIndependentWorkingCopy) {
  TDataEngine engine;
  const TMD5Digest key = MD5DigestString("secret");
  auto context = engine.CryptoInit(key.data(), 16);
  auto copy = context->Clone();
  std::vector<uint8_t> a = Pattern(24), b = Pattern(24);
  engine.EncryptBuffer(*context, a.data(), 24);
  engine.EncryptBuffer(*copy, b.data(), 24);
  EXPECT_EQ(a, b);
}

// Records what the crypto hooks saw.
struct HookCipher {
  // Key bytes passed to the init hook.
  std::vector<uint8_t> init_key;
  // Number of block-hook calls, encrypt and decrypt together.
  int blocks = 0;
  // Number of reset-hook calls.
  int resets = 0;
};

TEST(DataEngineCipher, HooksReplaceTheBuiltInCipher) {
  TDataEngine engine;
  HookCipher state;
  // The init hook fills the context bytes, and their count becomes context->Size().
  engine.SetOnCryptoInit({[](void* data, const uint8_t* key, uint32_t length, std::vector<uint8_t>& context) {
                            static_cast<HookCipher*>(data)->init_key.assign(key, key + length);
                            context.assign(1, 0x5A);  // the XOR mask
                          },
                          &state});
  // XOR with the one-byte mask undoes itself, so the same hook serves both directions.
  auto xor_block = [](void* data, void* context, uint8_t* block) {
    ++static_cast<HookCipher*>(data)->blocks;
    for (int i = 0; i < 8; ++i) block[i] ^= *static_cast<uint8_t*>(context);
  };
  engine.SetOnEncryptBlock({xor_block, &state});
  engine.SetOnDecryptBlock({xor_block, &state});
  engine.SetOnCryptoReset({[](void* data, void*) { ++static_cast<HookCipher*>(data)->resets; }, &state});

  // A 3-byte key shows that the length reaches the hook exactly as given.
  const uint8_t key[3] = {1, 2, 3};
  auto context = engine.CryptoInit(key, 3);
  EXPECT_FALSE(context->IsBuiltIn());
  EXPECT_EQ(context->Size(), 1u);
  EXPECT_EQ(state.init_key, (std::vector<uint8_t>{1, 2, 3}));

  // 19 bytes make two full blocks plus a 3-byte tail, so the block hook runs twice and the reset
  // hook once for each buffer call.
  std::vector<uint8_t> buffer = Pattern(19);
  engine.EncryptBuffer(*context, buffer.data(), 19);
  EXPECT_EQ(state.blocks, 2);
  EXPECT_EQ(state.resets, 1);
  // Byte 0 is the pattern value 1 XORed with the mask.
  EXPECT_EQ(buffer[0], 1 ^ 0x5A);
  EXPECT_EQ(buffer[16], 17);  // the tail of 3 bytes stays plain
  engine.DecryptBuffer(*context, buffer.data(), 19);
  EXPECT_EQ(buffer, Pattern(19));
  // Decryption triggers its own reset, which makes two in total.
  EXPECT_EQ(state.resets, 2);
}

// The reset hook still runs once when a block hook throws, and the exception still reaches the
// caller.
TEST(DataEngineCipher, ChainIsResetWhenABlockHookRaises) {
  TDataEngine engine;
  int resets = 0;
  engine.SetOnEncryptBlock({[](void*, void*, uint8_t*) { throw std::runtime_error("cipher"); }, nullptr});
  engine.SetOnCryptoReset({[](void* data, void*) { ++*static_cast<int*>(data); }, &resets});
  const uint8_t key[4] = {1, 2, 3, 4};
  auto context = engine.CryptoInit(key, 4);
  std::vector<uint8_t> buffer = Pattern(16);
  EXPECT_THROW(engine.EncryptBuffer(*context, buffer.data(), 16), std::runtime_error);
  EXPECT_EQ(resets, 1);
}

// ---------------------------------------------------------------------------
// Compression
// ---------------------------------------------------------------------------

TEST(DataEngineCompression, RoundTripThroughZlib) {
  // Without hooks, compression goes through zlib; 5000 bytes repeating 0..16 compress to fewer
  // bytes than that.
  TDataEngine engine;
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 17);
  // Level 6 is passed through to the compressor.
  const std::vector<uint8_t> packed = engine.CompressBuffer(data.data(), static_cast<uint32_t>(data.size()), 6);
  EXPECT_LT(packed.size(), data.size());
  EXPECT_EQ(engine.UncompressBuffer(packed.data(), static_cast<uint32_t>(packed.size())), data);
}

// Every failure, whether it comes from zlib or from a hook, comes out as an engine error code
// instead of the original exception.
TEST(DataEngineCompression, EveryFailureBecomesAnEngineError) {
  TDataEngine engine;
  const uint8_t garbage[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  // These five arbitrary bytes are not a valid compressed stream.
  EXPECT_EQ(ErrorOf([&] { engine.UncompressBuffer(garbage, sizeof garbage); }), VORLEK_UNCOMPRESS);
  // Level 42 is outside the range zlib accepts, so the call fails even on this short input.
  EXPECT_EQ(ErrorOf([&] { engine.CompressBuffer(garbage, sizeof garbage, 42); }), VORLEK_COMPRESS);

  auto failing_compress = [](void*, const uint8_t*, uint32_t, uint8_t, std::vector<uint8_t>&) {
    throw std::runtime_error("hook");
  };
  // Throws an int rather than a std::exception, and the failure still maps to VORLEK_UNCOMPRESS.
  auto failing_decompress = [](void*, const uint8_t*, uint32_t, std::vector<uint8_t>&) { throw 7; };
  engine.SetOnCompress({failing_compress, nullptr});
  engine.SetOnDecompress({failing_decompress, nullptr});
  EXPECT_EQ(ErrorOf([&] { engine.CompressBuffer(garbage, sizeof garbage, 1); }), VORLEK_COMPRESS);
  EXPECT_EQ(ErrorOf([&] { engine.UncompressBuffer(garbage, sizeof garbage); }), VORLEK_UNCOMPRESS);
}

// The hooks receive the input, its length and, for compression, the level, and they fill the
// output vector that becomes the return value.
TEST(DataEngineCompression, HooksReplaceZlib) {
  TDataEngine engine;
  engine.SetOnCompress({[](void*, const uint8_t* input, uint32_t length, uint8_t level, std::vector<uint8_t>& out) {
                          out.assign(input, input + length);
                          // Appending the level lets the test see that it arrives as 9.
                          out.push_back(level);
                        },
                        nullptr});
  engine.SetOnDecompress({[](void*, const uint8_t* input, uint32_t length, std::vector<uint8_t>& out) {
                            // Drops the trailing level byte again.
                            out.assign(input, input + length - 1);
                          },
                          nullptr});
  const uint8_t data[] = {1, 2, 3};
  const auto packed = engine.CompressBuffer(data, 3, 9);
  EXPECT_EQ(packed, (std::vector<uint8_t>{1, 2, 3, 9}));
  EXPECT_EQ(engine.UncompressBuffer(packed.data(), 4), (std::vector<uint8_t>{1, 2, 3}));
}

// ---------------------------------------------------------------------------
// Locales
// ---------------------------------------------------------------------------

TEST(DataEngineLocales, ListStartsWithAnsiStandardThenSortedByName) {
  // Index 0 is ANSI Standard with ID 0, and from index 1 on the names are in order under the
  // 0x0409 string comparison.
  TDataEngine engine;
  ASSERT_GT(engine.LocaleCount(), 10u);
  EXPECT_EQ(engine.Locale(0).LocaleID(), 0u);
  EXPECT_EQ(engine.Locale(0).Name(), "ANSI Standard");
  EXPECT_EQ(engine.Locale(0).Abbreviation(), "ANSI");
  for (size_t i = 2; i < engine.LocaleCount(); ++i) {
    // Passes false as the last flag; each pair of neighbours must compare as less than or equal.
    EXPECT_LE(CompareStringsLocale(0x0409, engine.Locale(i - 1).Name(), engine.Locale(i).Name(), false), 0)
        << engine.Locale(i - 1).Name() << " / " << engine.Locale(i).Name();
  }
  // Name lookups ignore case, and an unknown name gives ID 0, the same ID as ANSI Standard.
  EXPECT_TRUE(engine.LocaleNameExists("Persian"));
  EXPECT_TRUE(engine.LocaleNameExists("PERSIAN"));
  EXPECT_EQ(engine.GetLocaleID("persian"), 0x0429u);
  EXPECT_EQ(engine.GetLocaleID("English (United States)"), 0x0409u);
  EXPECT_FALSE(engine.LocaleNameExists("Klingon"));
  EXPECT_EQ(engine.GetLocaleID("Klingon"), 0u);
}

// The phone-book entry 0x10407 appears exactly once and sits directly before Germany, 0x0407.
TEST(DataEngineLocales, GermanPhoneBookSitsNextToGermany) {
  TDataEngine engine;
  size_t germany = 0;
  size_t phone_book = 0;
  int phone_book_entries = 0;
  for (size_t i = 0; i < engine.LocaleCount(); ++i) {
    if (engine.Locale(i).LocaleID() == 0x0407) germany = i;
    if (engine.Locale(i).LocaleID() == 0x10407) {
      phone_book = i;
      ++phone_book_entries;
    }
  }
  // germany stays 0 if it is not found, and index 0 holds ANSI Standard, so a nonzero index means
  // it was found.
  ASSERT_NE(germany, 0u);
  EXPECT_EQ(phone_book_entries, 1);
  EXPECT_EQ(engine.Locale(phone_book).Name(), "German (German Phone Book)");
  EXPECT_EQ(engine.Locale(phone_book).Abbreviation(), "DEP");
  EXPECT_EQ(phone_book + 1, germany);
}

// 0x10407 is valid even though it needs more than 16 bits, while 0x7FFF is not a listed ID.
TEST(DataEngineLocales, ValidIds) {
  TDataEngine engine;
  EXPECT_TRUE(engine.IsValidLocaleID(0));
  EXPECT_TRUE(engine.IsValidLocaleID(0x0409));
  EXPECT_TRUE(engine.IsValidLocaleID(0x0429));
  EXPECT_TRUE(engine.IsValidLocaleID(0x10407));
  EXPECT_FALSE(engine.IsValidLocaleID(0x7FFF));
}

TEST(DataEngineLocales, SortTables) {
  TDataEngine engine;
  TSortTable identity;
  std::iota(identity.begin(), identity.end(), uint8_t{0});
  TSortTable table;
  engine.GetSortTable(0, table);
  // Locale 0 yields the identity table, where table[i] == i.
  EXPECT_EQ(table, identity);
  engine.GetSortTable(0x7FFF, table);  // unknown: the standard table
  EXPECT_EQ(table, identity);

  engine.GetSortTable(0x0409, table);
  // For 0x0409 the first 31 entries, bytes 0 to 30, keep their places.
  EXPECT_TRUE(std::equal(table.begin(), table.begin() + 31, identity.begin()));
  TSortTable sorted = table;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, identity);  // a permutation of all 256 bytes
  // Returns the rank of a byte, meaning the index at which the table lists it.
  auto position = [&](char c) {
    return std::find(table.begin(), table.end(), static_cast<uint8_t>(c)) - table.begin();
  };
  // The locale's order: letters alphabetically, lower before upper, digits before letters.
  EXPECT_LT(position('a'), position('B'));
  EXPECT_LT(position('B'), position('c'));
  EXPECT_LT(position('9'), position('a'));
  // From index 31 on, the table lists bytes in ascending order under the 0x0409 character
  // comparison.
  for (size_t i = 32; i < 256; ++i) {
    EXPECT_LE(CompareCharLocale(0x0409, static_cast<char>(table[i - 1]), static_cast<char>(table[i])), 0) << i;
  }
  // Built once: the same table comes back.
  TSortTable again;
  engine.GetSortTable(0x0409, again);
  EXPECT_EQ(again, table);
}

// ---------------------------------------------------------------------------
// Format settings
// ---------------------------------------------------------------------------

TEST(DataEngineFormats, StandardSettingsOfLocaleZero) {
  // Locale 0 gives fixed settings with yyyy-mm-dd dates and English month and day names.
  TDataEngine engine;
  TFormatSettings settings;
  engine.GetStandardFormatSettings(0, settings);
  EXPECT_EQ(settings.currency_format, 0);
  EXPECT_EQ(settings.negative_currency_format, 0);
  EXPECT_EQ(settings.thousand_separator, ',');
  EXPECT_EQ(settings.decimal_separator, '.');
  EXPECT_EQ(settings.currency_decimals, 2);
  EXPECT_EQ(settings.date_separator, '-');
  EXPECT_EQ(settings.short_date_format, "yyyy-mm-dd");
  EXPECT_EQ(settings.long_date_format, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(settings.time_separator, ':');
  EXPECT_EQ(settings.time_am_string, "AM");
  EXPECT_EQ(settings.time_pm_string, "PM");
  EXPECT_EQ(settings.short_time_format, "hh:mm");
  EXPECT_EQ(settings.long_time_format, "hh:mm:ss");
  EXPECT_EQ(settings.short_month_names[0], "Jan");
  EXPECT_EQ(settings.long_month_names[11], "December");
  EXPECT_EQ(settings.short_day_names[0], "Sun");
  EXPECT_EQ(settings.long_day_names[6], "Saturday");
}

TEST(DataEngineFormats, LocaleSettingsFromLocaleData) {
  TDataEngine engine;
  TFormatSettings us;
  // For a listed locale, the settings come from that locale's data.
  engine.GetStandardFormatSettings(0x0409, us);
  EXPECT_EQ(us.currency_string, "$");
  EXPECT_EQ(us.decimal_separator, '.');
  EXPECT_EQ(us.thousand_separator, ',');
  EXPECT_EQ(us.date_separator, '/');
  EXPECT_EQ(us.short_date_format.substr(0, 4), "M/d/");
  EXPECT_EQ(us.long_time_format, "h:mm:ss AMPM");
  EXPECT_EQ(us.long_month_names[0], "January");

  TFormatSettings german;
  engine.GetStandardFormatSettings(0x0407, german);
  EXPECT_EQ(german.decimal_separator, ',');
  EXPECT_EQ(german.thousand_separator, '.');
  EXPECT_EQ(german.date_separator, '.');
  EXPECT_EQ(german.currency_string, "\x80");  // the euro sign of code page 1252
  EXPECT_EQ(german.currency_format, 3);        // "1 $"
  EXPECT_EQ(german.short_time_format, "hh:mm");
  EXPECT_EQ(german.long_month_names[2], "M\xE4rz");
  EXPECT_EQ(german.long_day_names[0], "Sonntag");

  TFormatSettings persian;
  engine.GetStandardFormatSettings(0x0429, persian);
  // Month names in code page 1256: Arabic-script bytes, not the English defaults.
  EXPECT_NE(persian.long_month_names[0], "January");
  EXPECT_FALSE(persian.long_month_names[0].empty());
  // Every byte is 0x80 or above or a space, so no plain ASCII letters remain.
  EXPECT_TRUE(std::all_of(persian.long_month_names[0].begin(), persian.long_month_names[0].end(),
                          [](char c) { return static_cast<uint8_t>(c) >= 0x80 || c == ' '; }));

  TFormatSettings unknown;
  // An unknown ID falls back to defaults that differ from locale 0's, for example M/d/yyyy instead
  // of yyyy-mm-dd.
  engine.GetStandardFormatSettings(0x7FFF, unknown);
  EXPECT_EQ(unknown.short_date_format, "M/d/yyyy");
  EXPECT_EQ(unknown.long_date_format, "dddd, MMMM dd, yyyy");
  EXPECT_EQ(unknown.currency_string, "$");
}

// SaveFormatSettings copies the process-wide settings that CurrentFormatSettings returns, and
// RestoreFormatSettings writes them back. Restoring the saved copy at the end keeps the change
// from reaching other tests.
TEST(DataEngineFormats, SaveAndRestoreTheProcessFormats) {
  TDataEngine engine;
  TFormatSettings saved;
  engine.SaveFormatSettings(saved);
  TFormatSettings standard;
  engine.GetStandardFormatSettings(0, standard);
  engine.RestoreFormatSettings(standard);
  EXPECT_EQ(*CurrentFormatSettings(), standard);
  engine.RestoreFormatSettings(saved);
  EXPECT_EQ(*CurrentFormatSettings(), saved);
}

// ---------------------------------------------------------------------------
// Sessions
// ---------------------------------------------------------------------------

TEST(DataEngineSessions, EngineOwnsItsSessions) {
  // Sessions are created and freed through the engine that owns them.
  TDataEngine engine;
  TDataSession& first = engine.CreateSession();
  TDataSession& second = engine.CreateSession();
  EXPECT_EQ(engine.SessionCount(), 2u);
  EXPECT_EQ(&first.OwnerEngine(), &engine);
  const TObjectHandle first_handle = first.Handle();
  engine.FreeSession(&first);
  EXPECT_EQ(engine.SessionCount(), 1u);
  // Freeing invalidates the session's handle, so the handle taken beforehand is the only way to
  // check this; first must not be touched afterwards.
  EXPECT_FALSE(TSafeObject::IsValid(first_handle));

  TDataEngine other;
  TDataSession& foreign = other.CreateSession();
  engine.FreeSession(&foreign);  // not this engine's: nothing happens
  // A null pointer is ignored as well.
  engine.FreeSession(nullptr);
  EXPECT_EQ(engine.SessionCount(), 1u);
  EXPECT_EQ(other.SessionCount(), 1u);

  const TObjectHandle second_handle = second.Handle();
  // FreeSessions frees the remaining sessions and invalidates each of their handles.
  engine.FreeSessions();
  EXPECT_EQ(engine.SessionCount(), 0u);
  EXPECT_FALSE(TSafeObject::IsValid(second_handle));
}

// ---------------------------------------------------------------------------
// Temporary names
// ---------------------------------------------------------------------------

class DataEngineTempNames : public ::testing::Test {
 protected:
  // Narrows the thread ID to int32 and takes its absolute value in 64 bits, so negating INT32_MIN
  // cannot overflow, then keeps at most 5 digits; temporary names begin with these digits.
  static std::string ThreadDigits() {
    const int64_t id = static_cast<int32_t>(GetThreadIdValue());
    return std::to_string(id < 0 ? -id : id).substr(0, 5);
  }
  // The folder without its trailing separator.
  const std::string& Directory() const { return folder_.Directory(); }

  testing::TTempFolder folder_{"engine"};
};

// A name is built from the directory, one separator, the thread digits, a counter starting at 0
// and the extension; a counter value is skipped while a file with that name exists.
TEST_F(DataEngineTempNames, SkipsANameThatExistsOnDisk) {
  TDataEngine engine;
  const std::string first = Directory() + "/" + ThreadDigits() + "0.tmp";
  EXPECT_EQ(engine.GetTempFileName(Directory(), ".tmp", false), first);
  EXPECT_EQ(engine.GetTempFileName(Directory() + "/", ".tmp", false), first);  // one separator only
  std::FILE* file = std::fopen(first.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  // With 0.tmp now on disk, the counter moves on to 1.
  EXPECT_EQ(engine.GetTempFileName(Directory(), ".tmp", false), Directory() + "/" + ThreadDigits() + "1.tmp");
}

// In-memory names have no directory when "" is given and are checked only against the memory
// files.
TEST_F(DataEngineTempNames, InMemoryNamesLookAtTheMemoryFiles) {
  TDataEngine engine;
  const std::string first = ThreadDigits() + "0.dat";
  EXPECT_EQ(engine.GetTempFileName("", ".dat", true), first);
  TBaseFile* file = nullptr;
  const int32_t handle = engine.Files().CreateBaseFile(first, false, false, true, file);
  ASSERT_GT(handle, 0);
  // The open memory file holds counter 0, so the next name uses 1.
  EXPECT_EQ(engine.GetTempFileName("", ".dat", true), ThreadDigits() + "1.dat");
  // The disk check ignores memory files, so counter 0 is still free on disk.
  EXPECT_EQ(engine.GetTempFileName(Directory(), ".dat", false), Directory() + "/" + first);  // disk is separate
  engine.Files().CloseBaseFile(file, static_cast<uint32_t>(handle), true);
}

// ---------------------------------------------------------------------------
// The process's engine and its errors
// ---------------------------------------------------------------------------

TEST(DataEngineGlobal, DefaultEngineAndInstalledEngine) {
  // Engine() returns the same default object on every call unless another engine has been
  // installed.
  TDataEngine& default_engine = Engine();
  EXPECT_EQ(&Engine(), &default_engine);
  TDataEngine mine;
  SetGlobalEngine(&mine);
  EXPECT_EQ(&Engine(), &mine);
  // Null uninstalls and restores the default; leaving mine installed would leave a dangling
  // pointer once this test returns.
  SetGlobalEngine(nullptr);
  EXPECT_EQ(&Engine(), &default_engine);
}

// RaiseError does not return: it throws EVORLEKEngineError carrying the code and the context
// fields it was given.
TEST(DataEngineGlobal, RaiseErrorReachesTheReporter) {
  try {
    Engine().RaiseError(VORLEK_TABLEFULL, {.table = "orders"});
    FAIL() << "RaiseError returned";
  } catch (const EVORLEKEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), VORLEK_TABLEFULL);
    EXPECT_EQ(e.Context().table, "orders");
  }
  // A message can be built for the same code without raising anything.
  EXPECT_FALSE(Engine().BuildErrorMessage(VORLEK_TABLEFULL).empty());
}

}  // namespace
}  // namespace vorlek
