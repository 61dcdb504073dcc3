#include "engine/remote/configuration_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "engine/lib/blowfish.h"
#include "engine/lib/durable_file.h"
#include "engine/lib/field_types.h"
#include "engine/lib/md5.h"
#include "engine/remote/configuration.h"
#include "engine/remote/server_log.h"
#include "testing/child_process.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::TTempFolder;

TEventSchedule WeeklySchedule() {
  TEventSchedule schedule;
  schedule.Description = "weekly backup";
  schedule.RunKind = 3;
  schedule.StartDate = 45000;
  schedule.EndDate = 47000;
  schedule.StartTime = 0.25;
  schedule.EndTime = 0.75;
  schedule.Interval = 2;
  schedule.weekday_flags = {true, false, true, false, false, false, true};
  schedule.day_byte = 36;
  schedule.weekday_byte = 6;
  schedule.month_flags = {true, false, false, true, false, false, false, false, false, false, false, true};
  return schedule;
}

// Every item of the stream holds something other than its default.
TConfigurationData FullConfiguration() {
  TConfigurationData data = DefaultConfiguration("/var/tmp/vorlek/");
  data.settings.allowed_addresses = {"192.168.*", "10.%"};
  data.settings.blocked_addresses = {"192.168.5.*"};
  data.settings.DenyLogins = true;
  data.settings.MaxConnections = 7;
  data.settings.ConnectionTimeout = 600;
  data.settings.DeadSessionInterval = 45;
  data.settings.DeadSessionExpiration = 1200;
  data.settings.MaxDeadSessions = 3;
  TAccountUser bob;
  bob.stored_text = "stored";
  bob.Password = "Secret";
  bob.Description = "Bob the reader";
  bob.MaxConnections = 2;
  data.users["bob"] = bob;
  TAccountDatabase sales;
  sales.Path = "/srv/data/sales";
  sales.Description = "Sales";
  sales.users["%"] = {kRightRead};
  sales.users["bob"] = {kRightRead | kRightInsert | kRightUpdate};
  data.databases["Sales"] = sales;
  data.databases["Empty"] = TAccountDatabase{.Path = "rel/dir", .Description = "", .users = {}};
  TAccountProcedure proc;
  proc.users["bob"] = {kRightRunProcedure};
  data.procedures["Reindex"] = proc;
  TConfigEvent event;
  static_cast<TEventSchedule&>(event) = WeeklySchedule();
  event.LastRun = 46001.25;
  data.events["Backup"] = event;
  return data;
}

class ConfigurationFileTest : public ::testing::Test {
 protected:
  TTempFolder folder_{"configfile"};
  TDataEngine engine_;
  std::string name_ = folder_ / "server.scf";
  TConfigurationFile file_{engine_, name_, ""};
};

// The file: the plain version, then the stream compressed and enciphered with
// Blowfish-CBC keyed with the MD5 digest of the built-in password.
TEST_F(ConfigurationFileTest, BytesOfTheFile) {
  const TConfigurationData data = FullConfiguration();
  const std::vector<uint8_t> bytes = file_.Encode(data);
  const std::vector<uint8_t> version = {0xd8, 0xa4, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(bytes.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), version);

  std::vector<uint8_t> packed(bytes.begin() + 8, bytes.end());
  TBlowfishContext cipher;
  const TMD5Digest key = MD5DigestString("marrowquint");
  BlowfishInit(cipher, key.data(), key.size());
  BlowfishDecryptBuffer(cipher, packed.data(), packed.size());
  std::vector<uint8_t> stream(1 << 16);
  uLongf stream_size = stream.size();
  ASSERT_EQ(uncompress(stream.data(), &stream_size, packed.data(), packed.size()), Z_OK);
  stream.resize(stream_size);
  EXPECT_EQ(stream, WriteConfigurationStream(data, kConfigFileVersion));
  // The stream opens with the allowed list: count 2, then "192.168.*".
  const std::vector<uint8_t> head = {2, 0, 0, 0, 9, 0, 0, 0, '1', '9', '2', '.', '1', '6', '8', '.', '*'};
  EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + head.size()), head);
  EXPECT_EQ(file_.Decode(bytes), data);
}

// The interval field's high two bytes repeat weekday flags; a reader takes
// the interval from the low two whatever the high two hold.
TEST_F(ConfigurationFileTest, HighBytesOfTheIntervalAreIgnored) {
  TConfigurationData data = DefaultConfiguration("");
  data.settings.allowed_addresses.clear();
  data.users.clear();
  TConfigEvent event;
  static_cast<TEventSchedule&>(event) = WeeklySchedule();
  data.events["E"] = event;
  std::vector<uint8_t> stream = WriteConfigurationStream(data, kConfigFileVersion);
  // Items 1..12 of an otherwise empty configuration take 35 bytes; then the
  // event count, "E", the description and RunKind and four date-times.
  const size_t interval_at = 35 + 4 + 5 + 4 + WeeklySchedule().Description.size() + 1 + 32;
  ASSERT_EQ(ReadUInt16Value(stream.data() + interval_at), 2);
  EXPECT_EQ(stream[interval_at + 2], 1);  // Sunday
  EXPECT_EQ(stream[interval_at + 3], 0);  // Monday
  for (uint16_t high : {0x0000, 0xFFFF, 0x0101, 0x8000}) {
    WriteUInt16Value(stream.data() + interval_at + 2, high);
    EXPECT_EQ(ReadConfigurationStream(stream, kConfigFileVersion).events.at("E").Interval, 2) << high;
  }
}

// Each older layout reads with the fields it predates at their defaults.
TEST_F(ConfigurationFileTest, OlderLayoutsRead) {
  const TConfigurationData full = FullConfiguration();
  struct LayoutCase {
    int64_t version;
    bool packed;
    bool has_max_connections;
    bool has_description;
    bool has_procedures;
    bool has_events;
  };
  const LayoutCase cases[] = {
      {39000, false, false, false, false, false},
      {40000, true, false, false, false, true},
      {40400, true, false, false, false, true},
      {40500, true, false, false, true, true},
      {40900, true, true, false, true, true},
      {42100, true, true, false, true, true},
      {42200, true, true, true, true, true},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.version);
    const std::vector<uint8_t> bytes = file_.Encode(full, c.version);
    EXPECT_EQ(ReadInt64Value(bytes.data()), c.version);
    TConfigurationData expected = full;
    if (!c.has_max_connections) {
      for (auto& [name, user] : expected.users) user.MaxConnections = 100;
    }
    if (!c.has_description) {
      for (auto& [name, database] : expected.databases) database.Description.clear();
    }
    if (!c.has_procedures) expected.procedures.clear();
    if (!c.has_events) expected.events.clear();
    EXPECT_EQ(file_.Decode(bytes), expected);
    const std::string as_text(bytes.begin(), bytes.end());
    if (!c.packed) {
      // Plain, but no text is readable in it.
      EXPECT_EQ(bytes[8], 2);  // the allowed list's count
      EXPECT_EQ(as_text.find("192.168"), std::string::npos);
      EXPECT_EQ(as_text.find("Secret"), std::string::npos);
      std::vector<uint8_t> stream(bytes.begin() + 8, bytes.end());
      EXPECT_EQ(stream, WriteConfigurationStream(full, c.version));
    }
  }
}

// Anything the writer cannot have written is refused.
TEST_F(ConfigurationFileTest, DamagedStreamsAreCorrupt) {
  const std::vector<uint8_t> stream = WriteConfigurationStream(FullConfiguration(), kConfigFileVersion);
  // Every cut short of the last item fails.
  for (size_t length = 0; length < stream.size(); ++length) {
    EXPECT_THROW(ReadConfigurationStream(std::span(stream).first(length), kConfigFileVersion),
                 EConfigurationCorrupt)
        << length;
  }
  struct PatchCase {
    const char* what;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const PatchCase cases[] = {
      {"a count beyond the data", 0, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"a text over 255", 4, {0, 1, 0, 0}},
  };
  for (const PatchCase& c : cases) {
    std::vector<uint8_t> patched = stream;
    std::copy(c.bytes.begin(), c.bytes.end(), patched.begin() + static_cast<long>(c.offset));
    EXPECT_THROW(ReadConfigurationStream(patched, kConfigFileVersion), EConfigurationCorrupt) << c.what;
  }
  // Two users whose names differ in letter case only.
  TConfigurationData twice = DefaultConfiguration("");
  twice.users["bob"] = {};
  twice.users["cob"] = {};
  std::vector<uint8_t> patched = WriteConfigurationStream(twice, kConfigFileVersion);
  const std::string text(patched.begin(), patched.end());
  std::copy_n("BOB", 3, patched.begin() + static_cast<long>(text.find("cob")));
  EXPECT_THROW(ReadConfigurationStream(patched, kConfigFileVersion), EConfigurationCorrupt);
  EXPECT_THROW(file_.Decode(std::vector<uint8_t>(7, 0)), EConfigurationCorrupt);
  std::vector<uint8_t> newer = file_.Encode(FullConfiguration());
  WriteInt64Value(newer.data(), 42300);
  EXPECT_THROW(file_.Decode(newer), EConfigurationCorrupt);
  WriteInt64Value(newer.data(), -1);
  EXPECT_THROW(file_.Decode(newer), EConfigurationCorrupt);
}

// A small file that inflates beyond the stream limit is refused.
TEST_F(ConfigurationFileTest, InflateLimit) {
  std::vector<uint8_t> zeros(kMaxConfigStreamSize + 1, 0);
  std::vector<uint8_t> packed = engine_.CompressBuffer(zeros.data(), static_cast<uint32_t>(zeros.size()), 9);
  zeros = {};
  TBlowfishContext cipher;
  const TMD5Digest key = MD5DigestString("marrowquint");
  BlowfishInit(cipher, key.data(), key.size());
  BlowfishEncryptBuffer(cipher, packed.data(), packed.size());
  std::vector<uint8_t> bytes(8);
  WriteInt64Value(bytes.data(), kConfigFileVersion);
  bytes.insert(bytes.end(), packed.begin(), packed.end());
  ASSERT_LT(bytes.size(), 200000u);
  try {
    file_.Decode(bytes);
    ADD_FAILURE() << "the bomb was inflated";
  } catch (const EVORLEKEngineError& error) {
    EXPECT_EQ(error.ErrorCode(), VORLEK_UNCOMPRESS);
  }
}

TEST_F(ConfigurationFileTest, AnotherPasswordCannotRead) {
  const std::vector<uint8_t> bytes = file_.Encode(FullConfiguration());
  TConfigurationFile other(engine_, name_, "Marrowquint");
  EXPECT_ANY_THROW(other.Decode(bytes));
  EXPECT_TRUE(other.SetPassword("marrowquint"));
  EXPECT_FALSE(other.SetPassword(""));  // empty is the built-in password
  EXPECT_EQ(other.Decode(bytes), FullConfiguration());
}

TEST(ConfigurationFileNameTest, NamesOfTheFileAndItsCopy) {
  EXPECT_EQ(ConfigurationFileName(""), "vorsvc.scf");
  EXPECT_EQ(ConfigurationFileName("/etc/vorlek/main"), "/etc/vorlek/main.scf");
  EXPECT_EQ(ConfigurationFileName("main.SCF"), "main.scf");
  EXPECT_EQ(ConfigurationFileName("main.cfg"), "main.cfg.scf");
  EXPECT_EQ(ConfigurationBackupName("/etc/main.scf"), "/etc/main.scb");
  EXPECT_EQ(ConfigurationBackupName("/etc/main"), "/etc/main.scb");
}

// ----- Through the configuration -------------------------------------------------

class NullSink : public TLogSink {
 public:
  void Deliver(const TLogRecord& record) override { messages.push_back(record.message); }
  int32_t Count() override { return 0; }
  bool Read(int32_t, TLogRecord&) override { return false; }
  std::vector<std::string> messages;
};

class ConfigurationLoadTest : public ::testing::Test {
 protected:
  std::unique_ptr<TConfiguration> Open(std::string_view password = "") {
    return std::make_unique<TConfiguration>(
        engine_, log_,
        TConfigurationOptions{.file_name = name_, .password = std::string(password), .temp_directory = "/tmp/"});
  }
  void WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(WriteFileDurably(name, bytes.data(), bytes.size(), ""));
  }

  TTempFolder folder_{"configload"};
  TDataEngine engine_;
  NullSink sink_;
  TServerLog log_{sink_, [] { return 46000.5; }};
  std::string name_ = folder_ / "server.scf";
  std::string backup_ = folder_ / "server.scb";
};

// Every item survives a save and a load.
TEST_F(ConfigurationLoadTest, EveryItemRoundTrips) {
  TConfigurationFile file(engine_, name_, "");
  file.Write(FullConfiguration());
  auto config = Open();
  EXPECT_EQ(config->LoadFromFile(), TConfigLoadResult::Loaded);
  EXPECT_EQ(config->Snapshot(), FullConfiguration());
  EXPECT_FALSE(config->Modified());
}

TEST_F(ConfigurationLoadTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto config = Open();
  EXPECT_EQ(config->LoadFromFile(), TConfigLoadResult::NoFile);
  EXPECT_EQ(config->Snapshot(), DefaultConfiguration("/tmp/"));
  config->SaveToFile();
  config.reset();
  EXPECT_FALSE(std::filesystem::exists(name_));
  EXPECT_TRUE(sink_.messages.empty());
}

// The copy holds the state before the latest save only.
TEST_F(ConfigurationLoadTest, PreviousCopyAfterTwoSaves) {
  auto config = Open();
  config->LoadFromFile();
  ASSERT_EQ(config->AddUser("one", "p1", 1, false, ""), TConfigResult::Done);
  EXPECT_FALSE(std::filesystem::exists(backup_));
  ASSERT_EQ(config->AddUser("two", "p2", 1, false, ""), TConfigResult::Done);
  TConfigurationFile file(engine_, name_, "");
  TConfigurationData previous;
  ASSERT_TRUE(file.Read(backup_, previous));
  EXPECT_EQ(previous.users.size(), 2u);  // Admin and one
  EXPECT_TRUE(previous.users.contains("ONE"));
  TConfigurationData current;
  ASSERT_TRUE(file.Read(name_, current));
  EXPECT_EQ(current.users.size(), 3u);
}

// A 4.04 file loads without procedures; its next save is a 4.22 file.
TEST_F(ConfigurationLoadTest, OlderFileIsRewrittenInTheCurrentLayout) {
  TConfigurationFile file(engine_, name_, "");
  WriteBytes(name_, file.Encode(FullConfiguration(), 40400));
  auto config = Open();
  ASSERT_EQ(config->LoadFromFile(), TConfigLoadResult::Loaded);
  EXPECT_TRUE(config->GetProcedureNames("Admin", false).empty());
  ASSERT_EQ(config->AddProcedure("P", "d"), TConfigResult::Done);
  const std::string bytes = testing::ReadWholeFile(name_);
  EXPECT_EQ(ReadInt64Value(reinterpret_cast<const uint8_t*>(bytes.data())), 42200);
}

// A bad file is never overwritten: with a good copy the server runs on the
// copy; with none it runs on the defaults. The bad files stay in place until
// a save would replace them, which sets them aside first.
TEST_F(ConfigurationLoadTest, UnreadableFilesAreSetAsideBeforeASave) {
  TConfigurationFile file(engine_, name_, "");
  const std::vector<uint8_t> good = file.Encode(FullConfiguration());
  const std::vector<uint8_t> bad = {0xd8, 0xa4, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  const std::string bad_text(bad.begin(), bad.end());
  const std::string good_text(good.begin(), good.end());
  WriteBytes(name_, bad);
  WriteBytes(backup_, good);
  {
    auto config = Open();
    EXPECT_EQ(config->LoadFromFile(), TConfigLoadResult::LoadedPreviousCopy);
    EXPECT_EQ(config->Snapshot(), FullConfiguration());
    EXPECT_TRUE(config->Modified());
    EXPECT_EQ(testing::ReadWholeFile(name_), bad_text);
    config->SaveToFile();
  }
  EXPECT_EQ(testing::ReadWholeFile(name_ + ".bad"), bad_text);
  EXPECT_EQ(testing::ReadWholeFile(backup_), good_text);  // not replaced by the bad file
  EXPECT_EQ(Open()->LoadFromFile(), TConfigLoadResult::Loaded);

  WriteBytes(name_, bad);
  WriteBytes(backup_, bad);
  sink_.messages.clear();
  auto config = Open();
  EXPECT_EQ(config->LoadFromFile(), TConfigLoadResult::Defaults);
  EXPECT_EQ(config->Snapshot(), DefaultConfiguration("/tmp/"));
  EXPECT_EQ(sink_.messages.back(), "Configuration file corrupted or invalid, server starting using default settings");
  EXPECT_EQ(testing::ReadWholeFile(name_), bad_text);
  EXPECT_EQ(testing::ReadWholeFile(backup_), bad_text);
  ASSERT_EQ(config->AddUser("new", "x", 1, false, ""), TConfigResult::Done);
  EXPECT_EQ(testing::ReadWholeFile(name_ + ".bad"), bad_text);  // the first one stays
  EXPECT_EQ(testing::ReadWholeFile(name_ + ".bad1"), bad_text);
  EXPECT_EQ(testing::ReadWholeFile(backup_ + ".bad"), bad_text);
  EXPECT_FALSE(std::filesystem::exists(backup_));
  EXPECT_EQ(Open()->LoadFromFile(), TConfigLoadResult::Loaded);
}

// A start with a mistyped password leaves the file as it is; only a change
// made on the defaults sets it aside, and writes a fresh file.
TEST_F(ConfigurationLoadTest, AFileOfAnotherPasswordIsKeptUntilAChange) {
  const std::vector<uint8_t> foreign = TConfigurationFile(engine_, name_, "other").Encode(FullConfiguration());
  const std::string foreign_text(foreign.begin(), foreign.end());
  WriteBytes(name_, foreign);
  EXPECT_EQ(Open()->LoadFromFile(), TConfigLoadResult::Defaults);
  EXPECT_EQ(testing::ReadWholeFile(name_), foreign_text);
  EXPECT_EQ(Open("other")->LoadFromFile(), TConfigLoadResult::Loaded);
  auto config = Open();
  EXPECT_EQ(config->LoadFromFile(), TConfigLoadResult::Defaults);
  ASSERT_EQ(config->AddUser("bob", "pw", 1, false, ""), TConfigResult::Done);
  EXPECT_EQ(testing::ReadWholeFile(name_ + ".bad"), foreign_text);
  EXPECT_FALSE(std::filesystem::exists(backup_));
  EXPECT_EQ(Open()->LoadFromFile(), TConfigLoadResult::Loaded);
}

TEST_F(ConfigurationLoadTest, ShortConnectionTimeoutIsRaisedOnLoad) {
  TConfigurationData data = FullConfiguration();
  data.settings.ConnectionTimeout = 10;
  TConfigurationFile(engine_, name_, "").Write(data);
  auto config = Open();
  config->LoadFromFile();
  EXPECT_EQ(config->GetSettings().ConnectionTimeout, 60);
}

// Changing the password in letter case only is a new key: the file is
// written again under it, and a start with it reads the file.
TEST_F(ConfigurationLoadTest, PasswordCompareIsExact) {
  {
    auto config = Open("Key");
    config->LoadFromFile();
    ASSERT_EQ(config->AddUser("u", "p", 1, false, ""), TConfigResult::Done);
    config->SetConfigPassword("KEY");
    EXPECT_FALSE(config->UsesBuiltInConfigPassword());
  }
  auto config = Open("KEY");
  EXPECT_EQ(config->LoadFromFile(), TConfigLoadResult::Loaded);
  EXPECT_TRUE(config->GetUser("u").has_value());
}

// Killing a process in the middle of repeated saves always leaves a file
// that loads, holding either the old or the new configuration.
TEST_F(ConfigurationLoadTest, KilledDuringSavesTheFileStillLoads) {
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    {
    testing::TChildProcess child([&](testing::TChildProcess& self) {
      TDataEngine engine;
      NullSink sink;
      TServerLog log(sink);
      TConfiguration config(engine, log, {.file_name = name_, .password = "", .temp_directory = "/tmp/"});
      config.LoadFromFile();
      for (int i = 0;; ++i) {
        (void)config.AddUser("user" + std::to_string(round) + "_" + std::to_string(i), std::string(2000, 'p'), 1,
                             false, std::string(200, 'd'));
        if (i == 20 * round) self.SignalParent();
      }
    });
    ASSERT_TRUE(child.WaitForChild());
    }  // saves go on until the child is killed here, anywhere in one
    auto config = Open();
    EXPECT_EQ(config->LoadFromFile(), TConfigLoadResult::Loaded);
    EXPECT_GT(config->GetUserNames().size(), 1u);
  }
}

}  // namespace
}  // namespace vorlek
