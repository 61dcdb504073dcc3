/*
 * Checks the global engine component: the default and setter rule of each property, the refusal of
 * every setter while the engine is active, the acquire and release count of its single instance,
 * the session registry, and how a custom function's Variant result becomes an engine value image.
 * One table of cases drives both setter tests, and each case gives a reader, a default, a writer
 * and the value expected after the write. The engine is shared by every test of the program, so
 * the fixture's TearDown puts every property back to its default. The setter test also calls
 * TearDown before each case, so every case starts from defaults.
 */
#include "engine/components/engine_component.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/components/database_component.h"
#include "engine/components/functions.h"
#include "engine/components/session_component.h"
#include "engine/components/tests/component_test_support.h"
#include "engine/lib/field_types.h"

namespace vorlek {
namespace {

using components_test::MessageOf;
using components_test::TActiveEngine;

// Message raised by any change to a setting while the engine is active.
constexpr std::string_view kEngineActive = "Cannot perform this operation when the engine is active";

// One property of the engine component: its default, a value the setter
// stores (or changes by its rule) and what reads back.
struct TEngineSetterCase {
  // Labels the case in the trace. read renders the property as text so that numbers and booleans
  // compare as strings; default_value is that text before any write, and stored is the text after
  // write.
  const char* name;
  std::function<std::string(TVORLEKEngine&)> read;
  std::string default_value;
  std::function<void(TVORLEKEngine&)> write;
  std::string stored;
};

// A bool argument converts to 1 or 0 before it becomes decimal text.
std::string Text(uint32_t value) { return std::to_string(value); }

std::vector<TEngineSetterCase> EngineSetterCases() {
  using E = TVORLEKEngine;
  // A buffer size or count below its minimum is raised to that minimum, so 100 becomes 8192 and 3
  // becomes 16, while 10000 is kept. An extension without a leading period gains one, and one that
  // already has it stays as given. A threshold of 150 leaves the value at 1 while 100 is stored,
  // and a max read lock count of 0 is ignored.
  return {
      {"EngineType", [](E& e) { return Text(e.EngineType() == TEngineType::Server); }, "0",
       [](E& e) { e.SetEngineType(TEngineType::Server); }, "1"},
      {"EngineSignature", [](E& e) { return e.EngineSignature(); }, "GRCSVP_UQX",
       [](E& e) { e.SetEngineSignature("OTHER"); }, "OTHER"},
      {"LargeFileSupport", [](E& e) { return Text(e.LargeFileSupport()); }, "0",
       [](E& e) { e.SetLargeFileSupport(true); }, "1"},
      {"FilterRecordCounts", [](E& e) { return Text(e.FilterRecordCounts()); }, "1",
       [](E& e) { e.SetFilterRecordCounts(false); }, "0"},
      {"LockFileName", [](E& e) { return e.LockFileName(); }, "vorlek.lck",
       [](E& e) { e.SetLockFileName("other.lck"); }, "other.lck"},
      {"MaxTableDataBufferSize below 8192", [](E& e) { return Text(e.MaxTableDataBufferSize()); }, "32768",
       [](E& e) { e.SetMaxTableDataBufferSize(100); }, "8192"},
      {"MaxTableDataBufferCount below 16", [](E& e) { return Text(e.MaxTableDataBufferCount()); }, "8192",
       [](E& e) { e.SetMaxTableDataBufferCount(3); }, "16"},
      {"MaxTableIndexBufferSize below 32768", [](E& e) { return Text(e.MaxTableIndexBufferSize()); }, "65536",
       [](E& e) { e.SetMaxTableIndexBufferSize(1000); }, "32768"},
      {"MaxTableIndexBufferCount below 8", [](E& e) { return Text(e.MaxTableIndexBufferCount()); }, "8192",
       [](E& e) { e.SetMaxTableIndexBufferCount(1); }, "8"},
      {"MaxTableBlobBufferSize below 8192", [](E& e) { return Text(e.MaxTableBlobBufferSize()); }, "32768",
       [](E& e) { e.SetMaxTableBlobBufferSize(8191); }, "8192"},
      {"MaxTableBlobBufferCount below 32", [](E& e) { return Text(e.MaxTableBlobBufferCount()); }, "8192",
       [](E& e) { e.SetMaxTableBlobBufferCount(31); }, "32"},
      {"MaxTableDataBufferSize above the minimum", [](E& e) { return Text(e.MaxTableDataBufferSize()); }, "32768",
       [](E& e) { e.SetMaxTableDataBufferSize(10000); }, "10000"},
      {"TableDataExtension without period", [](E& e) { return e.TableDataExtension(); }, ".dat",
       [](E& e) { e.SetTableDataExtension("dat"); }, ".dat"},
      {"TableIndexExtension", [](E& e) { return e.TableIndexExtension(); }, ".idx",
       [](E& e) { e.SetTableIndexExtension("ix2"); }, ".ix2"},
      {"TableBlobExtension", [](E& e) { return e.TableBlobExtension(); }, ".blb",
       [](E& e) { e.SetTableBlobExtension(".bl2"); }, ".bl2"},
      {"TableDataBackupExtension", [](E& e) { return e.TableDataBackupExtension(); }, ".dbk",
       [](E& e) { e.SetTableDataBackupExtension("x"); }, ".x"},
      {"TableIndexBackupExtension", [](E& e) { return e.TableIndexBackupExtension(); }, ".ibk",
       [](E& e) { e.SetTableIndexBackupExtension("y"); }, ".y"},
      {"TableBlobBackupExtension", [](E& e) { return e.TableBlobBackupExtension(); }, ".bbk",
       [](E& e) { e.SetTableBlobBackupExtension("z"); }, ".z"},
      {"TableDataUpgradeExtension", [](E& e) { return e.TableDataUpgradeExtension(); }, ".dup",
       [](E& e) { e.SetTableDataUpgradeExtension("u1"); }, ".u1"},
      {"TableIndexUpgradeExtension", [](E& e) { return e.TableIndexUpgradeExtension(); }, ".iup",
       [](E& e) { e.SetTableIndexUpgradeExtension("u2"); }, ".u2"},
      {"TableBlobUpgradeExtension", [](E& e) { return e.TableBlobUpgradeExtension(); }, ".bup",
       [](E& e) { e.SetTableBlobUpgradeExtension("u3"); }, ".u3"},
      {"TableDataTempExtension", [](E& e) { return e.TableDataTempExtension(); }, ".dat",
       [](E& e) { e.SetTableDataTempExtension("t1"); }, ".t1"},
      {"TableIndexTempExtension", [](E& e) { return e.TableIndexTempExtension(); }, ".idx",
       [](E& e) { e.SetTableIndexTempExtension("t2"); }, ".t2"},
      {"TableBlobTempExtension", [](E& e) { return e.TableBlobTempExtension(); }, ".blb",
       [](E& e) { e.SetTableBlobTempExtension("t3"); }, ".t3"},
      {"CreateTempTablesInDatabase", [](E& e) { return Text(e.CreateTempTablesInDatabase()); }, "0",
       [](E& e) { e.SetCreateTempTablesInDatabase(true); }, "1"},
      {"TableFilterIndexThreshhold 150 keeps the value", [](E& e) { return Text(e.TableFilterIndexThreshhold()); },
       "1", [](E& e) { e.SetTableFilterIndexThreshhold(150); }, "1"},
      {"TableFilterIndexThreshhold 100", [](E& e) { return Text(e.TableFilterIndexThreshhold()); }, "1",
       [](E& e) { e.SetTableFilterIndexThreshhold(100); }, "100"},
      {"TableReadLockWaitTime", [](E& e) { return Text(e.TableReadLockWaitTime()); }, "3",
       [](E& e) { e.SetTableReadLockWaitTime(7); }, "7"},
      {"TableWriteLockWaitTime", [](E& e) { return Text(e.TableWriteLockWaitTime()); }, "3",
       [](E& e) { e.SetTableWriteLockWaitTime(8); }, "8"},
      {"TableTransLockWaitTime", [](E& e) { return Text(e.TableTransLockWaitTime()); }, "3",
       [](E& e) { e.SetTableTransLockWaitTime(9); }, "9"},
      {"TableReadLockRetryCount", [](E& e) { return Text(e.TableReadLockRetryCount()); }, "32768",
       [](E& e) { e.SetTableReadLockRetryCount(10); }, "10"},
      {"TableWriteLockRetryCount", [](E& e) { return Text(e.TableWriteLockRetryCount()); }, "32768",
       [](E& e) { e.SetTableWriteLockRetryCount(11); }, "11"},
      {"TableTransLockRetryCount", [](E& e) { return Text(e.TableTransLockRetryCount()); }, "32768",
       [](E& e) { e.SetTableTransLockRetryCount(12); }, "12"},
      {"TableMaxReadLockCount 0 is ignored", [](E& e) { return Text(e.TableMaxReadLockCount()); }, "100",
       [](E& e) { e.SetTableMaxReadLockCount(0); }, "100"},
      {"TableMaxReadLockCount", [](E& e) { return Text(e.TableMaxReadLockCount()); }, "100",
       [](E& e) { e.SetTableMaxReadLockCount(5); }, "5"},
      {"ServerName", [](E& e) { return e.ServerName(); }, "VORSVC", [](E& e) { e.SetServerName("S"); }, "S"},
      {"ServerDescription", [](E& e) { return e.ServerDescription(); }, "VORLEK Database Server",
       [](E& e) { e.SetServerDescription("D"); }, "D"},
      {"ServerMainAddress", [](E& e) { return e.ServerMainAddress(); }, "",
       [](E& e) { e.SetServerMainAddress("10.0.0.1"); }, "10.0.0.1"},
      {"ServerMainPort", [](E& e) { return Text(e.ServerMainPort()); }, "12005",
       [](E& e) { e.SetServerMainPort(13000); }, "13000"},
      {"ServerMainThreadCacheSize", [](E& e) { return Text(e.ServerMainThreadCacheSize()); }, "10",
       [](E& e) { e.SetServerMainThreadCacheSize(4); }, "4"},
      {"ServerAdminAddress", [](E& e) { return e.ServerAdminAddress(); }, "",
       [](E& e) { e.SetServerAdminAddress("10.0.0.2"); }, "10.0.0.2"},
      {"ServerAdminPort", [](E& e) { return Text(e.ServerAdminPort()); }, "12006",
       [](E& e) { e.SetServerAdminPort(13001); }, "13001"},
      {"ServerAdminThreadCacheSize", [](E& e) { return Text(e.ServerAdminThreadCacheSize()); }, "1",
       [](E& e) { e.SetServerAdminThreadCacheSize(2); }, "2"},
      {"ServerEncryptedOnly", [](E& e) { return Text(e.ServerEncryptedOnly()); }, "0",
       [](E& e) { e.SetServerEncryptedOnly(true); }, "1"},
      {"ServerEncryptionPassword", [](E& e) { return e.ServerEncryptionPassword(); }, "marrowquint",
       [](E& e) { e.SetServerEncryptionPassword("p"); }, "p"},
      {"ServerConfigFileName", [](E& e) { return e.ServerConfigFileName(); }, "vorsvc.scf",
       [](E& e) { e.SetServerConfigFileName("other.scf"); }, "other.scf"},
      {"ServerConfigPassword", [](E& e) { return e.ServerConfigPassword(); }, "marrowquint",
       [](E& e) { e.SetServerConfigPassword("q"); }, "q"},
  };
}

// The defaults come back for the next case: the global engine is shared by
// every test of the program.
class EngineSettersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TVORLEKEngine& engine = VorlekEngine();
    // Deactivation comes first because every other setter is refused while the engine is active.
    // The values that follow match each case's default_value.
    engine.SetActive(false);
    engine.SetEngineType(TEngineType::Client);
    engine.SetEngineSignature("GRCSVP_UQX");
    engine.SetLargeFileSupport(false);
    engine.SetFilterRecordCounts(true);
    engine.SetLockFileName("vorlek.lck");
    engine.SetMaxTableDataBufferSize(32768);
    engine.SetMaxTableDataBufferCount(8192);
    engine.SetMaxTableIndexBufferSize(65536);
    engine.SetMaxTableIndexBufferCount(8192);
    engine.SetMaxTableBlobBufferSize(32768);
    engine.SetMaxTableBlobBufferCount(8192);
    engine.SetTableDataExtension(".dat");
    engine.SetTableIndexExtension(".idx");
    engine.SetTableBlobExtension(".blb");
    engine.SetTableDataBackupExtension(".dbk");
    engine.SetTableIndexBackupExtension(".ibk");
    engine.SetTableBlobBackupExtension(".bbk");
    engine.SetTableDataUpgradeExtension(".dup");
    engine.SetTableIndexUpgradeExtension(".iup");
    engine.SetTableBlobUpgradeExtension(".bup");
    engine.SetTableDataTempExtension(".dat");
    engine.SetTableIndexTempExtension(".idx");
    engine.SetTableBlobTempExtension(".blb");
    engine.SetCreateTempTablesInDatabase(false);
    engine.SetTableFilterIndexThreshhold(1);
    engine.SetTableReadLockWaitTime(3);
    engine.SetTableWriteLockWaitTime(3);
    engine.SetTableTransLockWaitTime(3);
    engine.SetTableReadLockRetryCount(32768);
    engine.SetTableWriteLockRetryCount(32768);
    engine.SetTableTransLockRetryCount(32768);
    engine.SetTableMaxReadLockCount(100);
    engine.SetServerName("VORSVC");
    engine.SetServerDescription("VORLEK Database Server");
    engine.SetServerMainAddress("");
    engine.SetServerMainPort(12005);
    engine.SetServerMainThreadCacheSize(10);
    engine.SetServerAdminAddress("");
    engine.SetServerAdminPort(12006);
    engine.SetServerAdminThreadCacheSize(1);
    engine.SetServerEncryptedOnly(false);
    engine.SetServerEncryptionPassword("marrowquint");
    engine.SetServerConfigFileName("vorsvc.scf");
    engine.SetServerConfigPassword("marrowquint");
  }
};

TEST_F(EngineSettersTest, DefaultsAndSetterRules) {
  TVORLEKEngine& engine = VorlekEngine();
  EXPECT_EQ(engine.EngineVersion(), "4.22 Build 1");
  // The version is read-only: its setter neither raises nor changes the value.
  engine.SetEngineVersion("9.99");
  EXPECT_EQ(engine.EngineVersion(), "4.22 Build 1");
  for (const TEngineSetterCase& c : EngineSetterCases()) {
    SCOPED_TRACE(c.name);
    // Restores the defaults before each case, so a case sees its own default even if an earlier
    // case changed that property.
    TearDown();
    EXPECT_EQ(c.read(engine), c.default_value);
    c.write(engine);
    EXPECT_EQ(c.read(engine), c.stored);
  }
}

TEST_F(EngineSettersTest, EverySetterIsRefusedWhileActiveAndChangesNothing) {
  TVORLEKEngine& engine = VorlekEngine();
  // While TActiveEngine is held, each write must raise kEngineActive and leave the value read just
  // before it unchanged.
  TActiveEngine active;
  for (const TEngineSetterCase& c : EngineSetterCases()) {
    SCOPED_TRACE(c.name);
    // The value is read before the write instead of being taken from default_value.
    const std::string before = c.read(engine);
    EXPECT_EQ(MessageOf([&] { c.write(engine); }), kEngineActive);
    EXPECT_EQ(c.read(engine), before);
  }
  // Events that install engine hooks follow the same rule.
  EXPECT_EQ(MessageOf([&] { engine.SetOnCompress({}); }), kEngineActive);
  EXPECT_EQ(MessageOf([&] { engine.SetOnCustomFunction({}); }), kEngineActive);
  // Active itself and the version are not settings.
  EXPECT_EQ(MessageOf([&] { engine.SetEngineVersion("x"); }), "");
}

TEST(EngineComponentTest, OneInstanceCountedWithOneMoreAcquisition) {
  TVORLEKEngine& global = VorlekEngine();
  // Acquire hands out the existing global instance once more and counts that hand-out, and a
  // further Acquire is refused. Release undoes the extra count; the Release after it is refused,
  // and the global instance stays in place.
  TVORLEKEngine& second = TVORLEKEngine::Acquire();
  EXPECT_EQ(&second, &global);
  EXPECT_EQ(MessageOf([] { TVORLEKEngine::Acquire(); }), "An engine component already exists");
  TVORLEKEngine::Release();
  EXPECT_EQ(TVORLEKEngine::Instance(), &global);
  // One release too many would free the engine the global one still is.
  EXPECT_EQ(MessageOf([] { TVORLEKEngine::Release(); }),
            "The engine component was released more often than acquired");
  EXPECT_EQ(TVORLEKEngine::Instance(), &global);
  EXPECT_EQ(&VorlekEngine(), &global);
  EXPECT_FALSE(global.Active());
}

TEST(EngineComponentTest, SessionRegistry) {
  TVORLEKEngine& engine = VorlekEngine();
  TVORLEKSession* default_session = engine.DefaultSession();
  ASSERT_NE(default_session, nullptr);
  EXPECT_EQ(default_session->SessionName(), "Default");
  // GetSession treats an empty name as the default session and matches names without regard to
  // case.
  EXPECT_EQ(&engine.GetSession(""), default_session);
  EXPECT_EQ(&engine.GetSession("dEfAuLt"), default_session);
  // GetSession raises for an unknown name, while FindSession returns null for it.
  EXPECT_EQ(MessageOf([&] { engine.GetSession("Nowhere"); }), "Session name 'Nowhere' is not valid");
  EXPECT_EQ(engine.FindSession("Nowhere"), nullptr);
  // Session numbers stay distinct while they are held, and the next take hands out a released
  // number again, so first comes back. Both numbers are released at the end, leaving the shared
  // engine as it was found.
  const int32_t first = engine.TakeSessionNumber();
  const int32_t second = engine.TakeSessionNumber();
  EXPECT_NE(first, second);
  engine.ReleaseSessionNumber(first);
  EXPECT_EQ(engine.TakeSessionNumber(), first);
  engine.ReleaseSessionNumber(first);
  engine.ReleaseSessionNumber(second);
}

// A custom function's Variant result becomes the engine value of the declared
// result type; NULL where nothing converts.
TEST(EngineComponentTest, CustomFunctionResultImages) {
  // Each call builds the bytes the engine stores for a value of the declared field type. An int32
  // 7 becomes 7.0 when the type is Float, and a failed conversion returns an empty result instead
  // of raising.
  auto image = CustomFunctionResultImage(TVariant{int32_t{7}}, kFieldTypeInteger, kFieldSubtypeNone);
  ASSERT_TRUE(image);
  EXPECT_EQ(ReadInt32Value(image->data()), 7);
  image = CustomFunctionResultImage(TVariant{int32_t{7}}, kFieldTypeFloat, kFieldSubtypeNone);
  ASSERT_TRUE(image);
  EXPECT_EQ(ReadDoubleValue(image->data()), 7.0);
  image = CustomFunctionResultImage(TVariant{std::string("abc")}, kFieldTypeString, kFieldSubtypeNone);
  ASSERT_TRUE(image);
  // The string image is read up to its first zero byte.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image->data())), "abc");
  image = CustomFunctionResultImage(TVariant{std::string("abc")}, kFieldTypeBlob, kFieldSubtypeNone);
  ASSERT_TRUE(image);
  // A blob image of a string holds just its 3 characters.
  EXPECT_EQ(image->size(), 3u);
  // An integer does not convert to a blob, and an empty Variant, NULL and a non-numeric string
  // give no integer image.
  EXPECT_FALSE(CustomFunctionResultImage(TVariant{int32_t{1}}, kFieldTypeBlob, kFieldSubtypeNone));
  EXPECT_FALSE(CustomFunctionResultImage(TVariant{}, kFieldTypeInteger, kFieldSubtypeNone));
  EXPECT_FALSE(CustomFunctionResultImage(TVariant::Null(), kFieldTypeInteger, kFieldSubtypeNone));
  EXPECT_FALSE(CustomFunctionResultImage(TVariant{std::string("x")}, kFieldTypeInteger, kFieldSubtypeNone));
  // A date-time is the engine's timestamp: 0001-01-01 is day 1, so
  // 1899-12-30 (framework day 0) is day 693594.
  image = CustomFunctionResultImage(TVariant{TVarDate{0.5}}, kFieldTypeTimestamp, kFieldSubtypeNone);
  ASSERT_TRUE(image);
  EXPECT_EQ(ReadDoubleValue(image->data()), 693594.0 * 86400000.0 + 43200000.0);
}

}  // namespace
}  // namespace vorlek
