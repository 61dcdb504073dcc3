/*
 * Checks how a TConfiguration behaves: its defaults, each change operation and its result codes,
 * address patterns, rights lookups, logins and per-user connection counts, event running and
 * failed saves. The fixture loads a configuration over a file in a temporary folder. Reloaded
 * builds a second configuration from the same options to show what a later start would read from
 * disk. The log sink records every delivered record, so tests can check what was logged and when.
 */
#include "engine/remote/configuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "engine/lib/durable_file.h"
#include "engine/remote/configuration_file.h"
#include "engine/remote/server_log.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using testing::TTempFolder;

// Keeps every record delivered to it. Count and Read report an empty log, so only delivery can be
// observed.
class MessageSink : public TLogSink {
 public:
  void Deliver(const TLogRecord& record) override { records.push_back(record); }
  int32_t Count() override { return 0; }
  bool Read(int32_t, TLogRecord&) override { return false; }
  std::vector<TLogRecord> records;
};

// What the file keeps of a configuration: everything but procedure
// descriptions.
TConfigurationData FileContent(TConfigurationData data) {
  // The data is taken by copy, so clearing descriptions here leaves the caller's snapshot
  // untouched.
  for (auto& entry : data.procedures) entry.second.Description.clear();
  return data;
}

class ConfigurationTest : public ::testing::Test {
 protected:
  // The fresh folder holds no file yet, so this load leaves config_ on its defaults.
  ConfigurationTest() { config_.LoadFromFile(); }

  // The configuration as the next start would load it.
  TConfigurationData Reloaded() {
    // Shares no in-memory state with config_; it sees only what config_ has saved to the file.
    TConfiguration again(engine_, log_, options_);
    again.LoadFromFile();
    return again.Snapshot();
  }

  TTempFolder folder_{"config"};
  TDataEngine engine_;
  MessageSink sink_;
  TServerLog log_{sink_, [] { return 46000.5; }};
  TConfigurationOptions options_{.file_name = folder_ / "server.scf", .password = "", .temp_directory = "/tmp/"};
  // Declared last because members are built in declaration order, and it needs engine_, log_ and
  // options_ built first; options_ in turn needs folder_.
  TConfiguration config_{engine_, log_, options_};
};

TEST_F(ConfigurationTest, Defaults) {
  // The name keeps its stored capitalization "Admin", while the lookup on the next line finds it
  // as "admin", so user lookups ignore letter case.
  EXPECT_EQ(config_.GetUserNames(), std::vector<std::string>{"Admin"});
  const TAccountUser admin = *config_.GetUser("admin");
  EXPECT_EQ(admin.stored_text, "Server Administrator");
  EXPECT_EQ(admin.Password, "Pelmora");
  EXPECT_TRUE(admin.Administrator);
  EXPECT_EQ(admin.MaxConnections, 100);
  EXPECT_TRUE(config_.UsesBuiltInAdminPassword());
  EXPECT_TRUE(config_.UsesBuiltInConfigPassword());
  const TConfigSettings settings = config_.GetSettings();
  EXPECT_EQ(settings, (TConfigSettings{.DenyLogins = false, .MaxConnections = 100, .ConnectionTimeout = 300,
                                       .DeadSessionInterval = 30, .DeadSessionExpiration = 43200,
                                       .MaxDeadSessions = 64, .TempDirectory = "/tmp/",
                                       .allowed_addresses = {"*"}, .blocked_addresses = {}}));
  // Loading without a file leaves the defaults in memory only; nothing is written until a change.
  EXPECT_FALSE(std::filesystem::exists(config_.FileName()));
}

// A program may start its defaults with another administrator password.
TEST_F(ConfigurationTest, DefaultAdministratorPasswordIsASetting) {
  TConfigurationOptions options = options_;
  // Setting default_admin_password replaces the built-in administrator password in the defaults,
  // so the built-in one is refused and UsesBuiltInAdminPassword reports false.
  options.default_admin_password = "chosen elsewhere";
  TConfiguration config(engine_, log_, options);
  EXPECT_EQ(config.LoadFromFile(), TConfigLoadResult::NoFile);
  EXPECT_TRUE(config.CheckLogin("Admin", "chosen elsewhere"));
  EXPECT_FALSE(config.CheckLogin("Admin", "Pelmora"));
  EXPECT_FALSE(config.UsesBuiltInAdminPassword());
}

// Every change operation with each of its outcomes; each Done is on disk at
// once.
TEST_F(ConfigurationTest, ChangeOperations) {
  // data_dir does not exist yet; adding the database creates it, as checked after the steps.
  // bad_dir lies under a plain file, so it can never be created, and it gives BadPath.
  const std::string data_dir = folder_ / "data/sales";
  const std::string bad_dir = folder_ / "plainfile/sub";
  // Gives the "delete user" step an existing user to remove.
  ASSERT_EQ(config_.AddUser("blocker", "x", 1, false, ""), TConfigResult::Done);
  {
    std::FILE* plain = std::fopen((folder_ / "plainfile").c_str(), "w");
    std::fclose(plain);
  }
  TEventSchedule schedule;
  schedule.Description = "d";
  schedule.RunKind = 2;
  struct Step {
    const char* what;
    std::function<TConfigResult()> run;
    TConfigResult expected;
  };
  TConfiguration& c = config_;
  // The steps run in order and build on one another; "modify user", for example, finds the bob
  // that the first step added. Names are compared without letter case, so "BOB", "sales" and
  // "REINDEX" hit existing entries. "Memory" and "Remote_Query" are refused in any case as
  // database names.
  const Step steps[] = {
      {"add user", [&] { return c.AddUser("bob", "pw", 2, false, "Bob"); }, TConfigResult::Done},
      {"add user again", [&] { return c.AddUser("BOB", "pw", 2, false, ""); }, TConfigResult::AlreadyExists},
      {"add empty user", [&] { return c.AddUser("", "pw", 2, false, ""); }, TConfigResult::InvalidName},
      {"modify user", [&] { return c.ModifyUser("Bob", "pw2", 3, true, "B"); }, TConfigResult::Done},
      {"modify missing user", [&] { return c.ModifyUser("nobody", "", 1, false, ""); }, TConfigResult::NotFound},
      {"set password", [&] { return c.SetUserPassword("bob", "pw3"); }, TConfigResult::Done},
      {"set password missing", [&] { return c.SetUserPassword("nobody", "x"); }, TConfigResult::NotFound},
      {"delete user", [&] { return c.DeleteUser("BLOCKER"); }, TConfigResult::Done},
      {"delete missing user", [&] { return c.DeleteUser("blocker"); }, TConfigResult::NotFound},
      {"add database", [&] { return c.AddDatabase("Sales", "S", data_dir); }, TConfigResult::Done},
      {"add database again", [&] { return c.AddDatabase("sales", "", ""); }, TConfigResult::AlreadyExists},
      {"add Memory", [&] { return c.AddDatabase("MEMORY", "", ""); }, TConfigResult::InvalidName},
      {"add Remote_Query", [&] { return c.AddDatabase("remote_query", "", ""); }, TConfigResult::InvalidName},
      {"add empty database", [&] { return c.AddDatabase("", "", ""); }, TConfigResult::InvalidName},
      {"add database bad path", [&] { return c.AddDatabase("Bad", "", bad_dir); }, TConfigResult::BadPath},
      {"modify database", [&] { return c.ModifyDatabase("SALES", "Sales 2", data_dir); }, TConfigResult::Done},
      {"modify database bad path", [&] { return c.ModifyDatabase("Sales", "", bad_dir); }, TConfigResult::BadPath},
      {"modify missing database", [&] { return c.ModifyDatabase("x", "", ""); }, TConfigResult::NotFound},
      {"add database user", [&] { return c.AddDatabaseUser("sales", "bob", 3); }, TConfigResult::Done},
      {"add database user again", [&] { return c.AddDatabaseUser("sales", "BOB", 3); },
       TConfigResult::AlreadyExists},
      {"add empty database user", [&] { return c.AddDatabaseUser("sales", "", 3); }, TConfigResult::InvalidName},
      {"add user to no database", [&] { return c.AddDatabaseUser("x", "bob", 3); }, TConfigResult::OwnerNotFound},
      {"modify database user", [&] { return c.ModifyDatabaseUser("sales", "bob", 7); }, TConfigResult::Done},
      {"modify missing database user", [&] { return c.ModifyDatabaseUser("sales", "eve", 7); },
       TConfigResult::NotFound},
      {"add procedure", [&] { return c.AddProcedure("Reindex", "R"); }, TConfigResult::Done},
      {"add procedure again", [&] { return c.AddProcedure("REINDEX", ""); }, TConfigResult::AlreadyExists},
      {"add empty procedure", [&] { return c.AddProcedure("", ""); }, TConfigResult::InvalidName},
      {"modify procedure", [&] { return c.ModifyProcedure("reindex", "R2"); }, TConfigResult::Done},
      {"modify missing procedure", [&] { return c.ModifyProcedure("x", ""); }, TConfigResult::NotFound},
      {"add procedure user", [&] { return c.AddProcedureUser("reindex", "%", 1); }, TConfigResult::Done},
      {"add procedure user again", [&] { return c.AddProcedureUser("reindex", "%", 1); },
       TConfigResult::AlreadyExists},
      {"add user to no procedure", [&] { return c.AddProcedureUser("x", "bob", 1); },
       TConfigResult::OwnerNotFound},
      {"modify procedure user", [&] { return c.ModifyProcedureUser("reindex", "%", 0); }, TConfigResult::Done},
      {"modify missing procedure user", [&] { return c.ModifyProcedureUser("reindex", "bob", 1); },
       TConfigResult::NotFound},
      {"delete procedure user", [&] { return c.DeleteProcedureUser("reindex", "%"); }, TConfigResult::Done},
      {"delete missing procedure user", [&] { return c.DeleteProcedureUser("reindex", "%"); },
       TConfigResult::NotFound},
      {"add event", [&] { return c.AddEvent("Nightly", schedule); }, TConfigResult::Done},
      {"add event again", [&] { return c.AddEvent("nightly", schedule); }, TConfigResult::AlreadyExists},
      {"add empty event", [&] { return c.AddEvent("", schedule); }, TConfigResult::InvalidName},
      {"modify event", [&] { return c.ModifyEvent("NIGHTLY", schedule); }, TConfigResult::Done},
      {"modify missing event", [&] { return c.ModifyEvent("x", schedule); }, TConfigResult::NotFound},
      {"last run of missing event", [&] { return c.SetEventLastRun("x"); }, TConfigResult::NotFound},
      {"delete missing event", [&] { return c.DeleteEvent("x"); }, TConfigResult::NotFound},
      {"delete missing database user", [&] { return c.DeleteDatabaseUser("sales", "eve"); },
       TConfigResult::NotFound},
      {"delete missing database", [&] { return c.DeleteDatabase("x"); }, TConfigResult::NotFound},
      {"delete missing procedure", [&] { return c.DeleteProcedure("x"); }, TConfigResult::NotFound},
  };
  // A step that does not return Done must leave the snapshot unchanged. After every step, a reload
  // must equal the in-memory state minus procedure descriptions, so a Done is already saved when
  // the call returns.
  for (const Step& step : steps) {
    const TConfigurationData before = config_.Snapshot();
    EXPECT_EQ(step.run(), step.expected) << step.what;
    if (step.expected != TConfigResult::Done) {
      EXPECT_EQ(config_.Snapshot(), before) << step.what;
    }
    EXPECT_EQ(Reloaded(), FileContent(config_.Snapshot())) << step.what;
  }
  EXPECT_TRUE(std::filesystem::is_directory(data_dir));
  // bob ends with the 3 connections and administrator flag from "modify user", and the password
  // from the later "set password" step.
  const TAccountUser bob = *config_.GetUser("BOB");
  EXPECT_EQ(bob.Password, "pw3");
  EXPECT_EQ(bob.MaxConnections, 3);
  EXPECT_TRUE(bob.Administrator);
  EXPECT_EQ(config_.GetDatabase("sales")->Description, "Sales 2");
  EXPECT_EQ(config_.GetDatabase("sales")->Path, data_dir);
  uint32_t rights = 0;
  EXPECT_EQ(config_.GetDatabaseUser("sales", "bob", rights), TConfigResult::Done);
  EXPECT_EQ(rights, 7u);
  // An unknown database gives OwnerNotFound rather than NotFound, the same split as for the add
  // steps.
  EXPECT_EQ(config_.GetDatabaseUser("x", "bob", rights), TConfigResult::OwnerNotFound);
  EXPECT_EQ(config_.GetProcedure("reindex"), "R2");
  EXPECT_EQ(*config_.GetDatabaseUserNames("sales"), std::vector<std::string>{"bob"});
  EXPECT_FALSE(config_.GetDatabaseUserNames("x").has_value());
  // The deletions that take whole entries with them.
  EXPECT_EQ(config_.DeleteDatabaseUser("sales", "BOB"), TConfigResult::Done);
  EXPECT_EQ(config_.DeleteDatabase("Sales"), TConfigResult::Done);
  EXPECT_EQ(config_.DeleteProcedure("Reindex"), TConfigResult::Done);
  EXPECT_EQ(config_.DeleteEvent("nightly"), TConfigResult::Done);
  // Deleting the database user, database, procedure and event is saved too.
  EXPECT_EQ(Reloaded(), FileContent(config_.Snapshot()));
}

TEST_F(ConfigurationTest, Addresses) {
  TConfigSettings settings = config_.GetSettings();
  struct AddressCase {
    std::vector<std::string> allowed;
    std::vector<std::string> blocked;
    const char* address;
    bool accepted;
  };
  const AddressCase cases[] = {
      {{"*"}, {}, "203.0.113.9", true},
      {{"%"}, {}, "::1", true},
      {{"*"}, {"192.168.5.*"}, "192.168.5.20", false},
      {{"*"}, {"192.168.5.*"}, "192.168.50.20", true},
      {{"10.%", "192.168.*"}, {}, "192.168.1.1", true},
      {{"10.%"}, {}, "11.0.0.1", false},
      {{}, {}, "10.0.0.1", false},
      {{"10.0.0._"}, {}, "10.0.0.7", true},
      {{"10.0.0._"}, {}, "10.0.0.17", false},
  };
  for (const AddressCase& c : cases) {
    settings.allowed_addresses = c.allowed;
    settings.blocked_addresses = c.blocked;
    // Each case's lists are saved before the address is checked.
    config_.ModifySettings(settings);
    EXPECT_EQ(config_.CheckAddress(c.address), c.accepted) << c.address;
  }
}

// Entries are patterns tried in name order; administrators have every right.
TEST_F(ConfigurationTest, RightsOfUsers) {
  ASSERT_EQ(config_.AddUser("bob", "pw", 1, false, ""), TConfigResult::Done);
  ASSERT_EQ(config_.AddUser("carol", "pw", 1, false, ""), TConfigResult::Done);
  ASSERT_EQ(config_.AddUser("dave", "pw", 1, false, ""), TConfigResult::Done);
  ASSERT_EQ(config_.AddDatabase("Open", "", ""), TConfigResult::Done);
  ASSERT_EQ(config_.AddDatabase("Closed", "", "relative/dir"), TConfigResult::Done);
  // The relative database path was created under the current directory; this removes it so the
  // test leaves nothing behind.
  std::filesystem::remove_all("relative");
  ASSERT_EQ(config_.AddDatabaseUser("Open", "*", kRightRead), TConfigResult::Done);
  ASSERT_EQ(config_.AddDatabaseUser("Open", "carol", kRightRead | kRightUpdate), TConfigResult::Done);
  ASSERT_EQ(config_.AddDatabaseUser("Closed", "c%", kRightRead | kRightInsert), TConfigResult::Done);
  ASSERT_EQ(config_.AddDatabaseUser("Closed", "dave", kRightInsert), TConfigResult::Done);
  // "*" sorts before every letter, so it answers for carol too.
  EXPECT_EQ(config_.GetDatabaseRights("carol", "open"), kRightRead);
  EXPECT_EQ(config_.GetDatabaseRights("bob", "open"), kRightRead);
  // "c%" matches "CAROL" without regard to letter case.
  EXPECT_EQ(config_.GetDatabaseRights("CAROL", "closed"), kRightRead | kRightInsert);
  EXPECT_EQ(config_.GetDatabaseRights("dave", "closed"), kRightInsert);
  // No entry of Closed matches bob, so he gets no rights there; an unknown database also gives 0.
  EXPECT_EQ(config_.GetDatabaseRights("bob", "closed"), 0u);
  EXPECT_EQ(config_.GetDatabaseRights("bob", "missing"), 0u);
  // An administrator gets every right without any entry of his own.
  EXPECT_EQ(config_.GetDatabaseRights("admin", "closed"), kAllDatabaseRights);
  EXPECT_EQ(kAllDatabaseRights, 0x7FFu);
  EXPECT_EQ(config_.GetDatabaseNames("bob", true), std::vector<std::string>{"Open"});
  // dave's Insert-only right on Closed does not put it in his filtered list; with false, every
  // database is listed in name order.
  EXPECT_EQ(config_.GetDatabaseNames("dave", true), std::vector<std::string>{"Open"});
  EXPECT_EQ(config_.GetDatabaseNames("bob", false), (std::vector<std::string>{"Closed", "Open"}));
  EXPECT_EQ(config_.GetDatabaseNames("Admin", true), (std::vector<std::string>{"Closed", "Open"}));
  EXPECT_FALSE(config_.GetDatabasePath("dave", "closed").has_value());
  // Only carol, who can read Closed, gets its path, given back as the relative path joined to the
  // current directory.
  EXPECT_EQ(config_.GetDatabasePath("carol", "closed"), (std::filesystem::current_path() / "relative/dir").string());

  ASSERT_EQ(config_.AddProcedure("Run", ""), TConfigResult::Done);
  ASSERT_EQ(config_.AddProcedure("Other", ""), TConfigResult::Done);
  // "b_b" matches "bob" through the one-character wildcard. carol's entry carries no rights, so it
  // refuses her the procedure.
  ASSERT_EQ(config_.AddProcedureUser("Run", "b_b", kRightRunProcedure), TConfigResult::Done);
  ASSERT_EQ(config_.AddProcedureUser("Run", "carol", 0), TConfigResult::Done);
  EXPECT_TRUE(config_.ProcedureAllowed("bob", "run"));
  EXPECT_FALSE(config_.ProcedureAllowed("carol", "run"));
  EXPECT_FALSE(config_.ProcedureAllowed("bob", "other"));
  // An administrator may run any existing procedure, but not one that does not exist.
  EXPECT_TRUE(config_.ProcedureAllowed("admin", "other"));
  EXPECT_FALSE(config_.ProcedureAllowed("admin", "missing"));
  EXPECT_EQ(config_.GetProcedureNames("bob", true), std::vector<std::string>{"Run"});
  EXPECT_EQ(config_.GetProcedureNames("admin", true), (std::vector<std::string>{"Other", "Run"}));
}

TEST_F(ConfigurationTest, LoginsAndConnections) {
  ASSERT_EQ(config_.AddUser("bob", "Secret", 1, false, ""), TConfigResult::Done);
  // The user name ignores letter case, but the password must match exactly: a change of case or a
  // trailing space is refused.
  EXPECT_TRUE(config_.CheckLogin("BOB", "Secret"));
  EXPECT_FALSE(config_.CheckLogin("bob", "secret"));
  EXPECT_FALSE(config_.CheckLogin("bob", "Secret "));
  EXPECT_FALSE(config_.CheckLogin("nobody", ""));
  EXPECT_FALSE(config_.IsAdministrator("bob"));
  EXPECT_TRUE(config_.IsAdministrator("ADMIN"));
  // bob is allowed 1 connection, so a second one is refused whatever the letter case of his name.
  EXPECT_TRUE(config_.AddUserConnection("bob"));
  EXPECT_FALSE(config_.AddUserConnection("Bob"));
  config_.RemoveUserConnection("bob");
  config_.RemoveUserConnection("bob");  // never below 0
  // The two removals leave the count at 0, not -1, so exactly one connection fits again.
  EXPECT_TRUE(config_.AddUserConnection("bob"));
  EXPECT_FALSE(config_.AddUserConnection("bob"));
  EXPECT_FALSE(config_.AddUserConnection("nobody"));
}

TEST_F(ConfigurationTest, SettingsRaiseAShortTimeout) {
  TConfigSettings settings = config_.GetSettings();
  settings.ConnectionTimeout = 10;
  settings.DenyLogins = true;
  settings.TempDirectory = std::string(300, 't');
  config_.ModifySettings(settings);
  // A timeout of 10 is raised to 60, and a 300-character temp directory is cut to 255; both stored
  // values survive a reload.
  EXPECT_EQ(config_.GetSettings().ConnectionTimeout, 60);
  EXPECT_TRUE(config_.GetSettings().DenyLogins);
  EXPECT_EQ(config_.GetSettings().TempDirectory.size(), 255u);
  EXPECT_EQ(Reloaded().settings, config_.GetSettings());
}

// The timeout a server thread reads without the lock follows every change:
// settings, a load, the defaults, and not a change whose save failed; threads
// reading it meanwhile see only values it held.
TEST_F(ConfigurationTest, TheLockFreeTimeoutFollowsEveryChange) {
  EXPECT_EQ(config_.ConnectionTimeout(), 300u);
  std::atomic<bool> changing{true};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (changing.load()) {
        const uint32_t seen = config_.ConnectionTimeout();
        // Counts any value the timeout never held while the readers ran.
        if (seen != 300 && seen != 120 && seen != 240) ++wrong;
      }
    });
  TConfigSettings settings = config_.GetSettings();
  for (int change = 0; change < 20; ++change) {
    settings.ConnectionTimeout = change % 2 == 0 ? 120 : 240;
    config_.ModifySettings(settings);
    // The new timeout is visible at once after ModifySettings returns.
    EXPECT_EQ(config_.ConnectionTimeout(), settings.ConnectionTimeout);
  }
  changing = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  settings.ConnectionTimeout = 10;
  config_.ModifySettings(settings);
  EXPECT_EQ(config_.ConnectionTimeout(), 60u);
  TConfiguration loaded(engine_, log_, options_);
  // Before LoadFromFile, a new configuration reports the default of 300; the load then brings in
  // the saved 60.
  EXPECT_EQ(loaded.ConnectionTimeout(), 300u);
  loaded.LoadFromFile();
  EXPECT_EQ(loaded.ConnectionTimeout(), 60u);
  config_.SetDefaults();
  EXPECT_EQ(config_.ConnectionTimeout(), 300u);

  TConfigurationOptions unwritable = options_;
  unwritable.file_name = folder_ / "no/such/dir/server.scf";
  TConfiguration failing(engine_, log_, unwritable);
  failing.LoadFromFile();
  settings.ConnectionTimeout = 500;
  // The save fails because the folder does not exist, so the change is undone and the timeout
  // stays at 300.
  EXPECT_THROW(failing.ModifySettings(settings), EVORLEKEngineError);
  EXPECT_EQ(failing.ConnectionTimeout(), 300u);
}

// The check marks an event running once; LastRun becomes the run start.
TEST_F(ConfigurationTest, EventRunning) {
  TEventSchedule daily;
  daily.RunKind = 2;
  daily.Interval = 1;
  daily.StartDate = 46000;
  daily.EndDate = 46100;
  daily.StartTime = 0.25;  // 06:00
  daily.EndTime = 0.75;
  ASSERT_EQ(config_.AddEvent("Daily", daily), TConfigResult::Done);
  const TDateTime now = 46010.5;
  // now is day 46010 at 0.5, inside the 0.25 to 0.75 window and the date range. The first check
  // marks the event running, and a second is refused while it runs.
  EXPECT_TRUE(config_.StartEventIfDue("daily", now));
  EXPECT_FALSE(config_.StartEventIfDue("daily", now));  // already running
  EXPECT_FALSE(config_.StartEventIfDue("missing", now));
  EXPECT_TRUE(config_.GetEvent("daily")->running);
  EXPECT_EQ(config_.SetEventLastRun("daily"), TConfigResult::Done);
  EXPECT_TRUE(config_.SetEventRunning("daily", false, now));
  // LastRun is 46010.25, the day of now plus StartTime 0.25, not now itself (46010.5).
  EXPECT_EQ(config_.GetEvent("daily")->LastRun, 46010.25);
  EXPECT_FALSE(config_.GetEvent("daily")->running);
  // now + 0.1 falls on the same day as LastRun, so the event is not due; now + 1 falls on the next
  // day, so it is.
  EXPECT_FALSE(config_.StartEventIfDue("daily", now + 0.1));  // the same day
  EXPECT_TRUE(config_.StartEventIfDue("daily", now + 1));
  EXPECT_EQ(Reloaded().events.at("Daily").LastRun, 46010.25);
  // The event is running again in memory after the last start, yet the reload shows false, so the
  // running flag is not read back from the file.
  EXPECT_FALSE(Reloaded().events.at("Daily").running);
}

// A change the file cannot take is undone and raised; the record of the
// failure reaches the log after the configuration lock is released.
TEST_F(ConfigurationTest, AFailedSaveUndoesTheChange) {
  TConfigurationOptions unwritable = options_;
  // The directory does not exist, so every save fails.
  unwritable.file_name = folder_ / "no/such/dir/server.scf";
  TConfiguration config(engine_, log_, unwritable);
  config.LoadFromFile();
  const TConfigurationData before = config.Snapshot();
  sink_.records.clear();
  try {
    (void)config.AddUser("bob", "pw", 1, false, "");
    ADD_FAILURE() << "the change was reported as saved";
  } catch (const EVORLEKEngineError& error) {
    // The failed save surfaces as VORLEK_WRITEERR.
    EXPECT_EQ(error.ErrorCode(), VORLEK_WRITEERR);
  }
  EXPECT_EQ(config.Snapshot(), before);
  // Besides restoring the data, the undo leaves the configuration unmodified.
  EXPECT_FALSE(config.Modified());
  ASSERT_EQ(sink_.records.size(), 1u);
  // rfind from position 0 returning 0 means the message starts with this text.
  EXPECT_EQ(sink_.records[0].message.rfind("Server could not save configuration file to disk - ", 0), 0u);
  EXPECT_EQ(sink_.records[0].category, TLogCategory::Error);
  EXPECT_EQ(sink_.records[0].event_type, TLogEventType::ConfigurationFile);
  EXPECT_THROW(config.ModifySettings(config.GetSettings()), EVORLEKEngineError);
  // The password change fails to save as well, so the built-in password stays in use.
  EXPECT_THROW(config.SetConfigPassword("other"), EVORLEKEngineError);
  EXPECT_TRUE(config.UsesBuiltInConfigPassword());
}

// Records made under the configuration lock reach the sink after it is
// released: a handler that calls back into the configuration from another
// thread does not deadlock.
TEST_F(ConfigurationTest, ALogHandlerMayCallBackIntoTheConfiguration) {
  class CallingSink : public TLogSink {
   public:
    // Runs a configuration call on another thread and waits for it. If the delivering thread still
    // held the configuration lock, that call would block and the join would hang.
    void Deliver(const TLogRecord& record) override {
      messages.push_back(record.message);
      if (configuration == nullptr) return;
      std::thread([this] { user_counts.push_back(configuration->GetUserNames().size()); }).join();
    }
    int32_t Count() override { return 0; }
    bool Read(int32_t, TLogRecord&) override { return false; }
    TConfiguration* configuration = nullptr;
    std::vector<std::string> messages;
    std::vector<size_t> user_counts;
  } sink;
  TServerLog log(sink, [] { return 46000.5; });
  const std::string name = folder_ / "callback.scf";
  // Fifteen bytes that cannot be a configuration file, so the load logs two records and falls back
  // to the defaults.
  ASSERT_TRUE(WriteFileDurably(name, "garbage!garbage", 15, ""));
  TConfiguration config(engine_, log, {.file_name = name, .password = "", .temp_directory = ""});
  sink.configuration = &config;
  EXPECT_EQ(config.LoadFromFile(), TConfigLoadResult::Defaults);
  EXPECT_EQ(sink.messages.size(), 2u);  // could not be read, defaults
  // Removing the folder makes the next save fail and log a third record.
  std::filesystem::remove_all(folder_.Directory());
  EXPECT_THROW((void)config.AddUser("bob", "pw", 1, false, ""), EVORLEKEngineError);
  EXPECT_EQ(sink.messages.size(), 3u);
  // Every callback saw one user, including the one after the failed AddUser, so the change was
  // undone before the record was delivered.
  EXPECT_EQ(sink.user_counts, (std::vector<size_t>{1, 1, 1}));
}

// No password reaches a log record.
TEST_F(ConfigurationTest, LogRecordsHoldNoPassword) {
  ASSERT_EQ(config_.AddUser("bob", "Hunter2Secret", 1, false, ""), TConfigResult::Done);
  // Its folder does not exist, so the AddUser below fails and logs an error; the user password,
  // the configuration password and the built-in administrator password must appear in no record.
  TConfiguration bad(engine_, log_, {.file_name = folder_ / "x/y.scf", .password = "KeyText99", .temp_directory = ""});
  EXPECT_THROW((void)bad.AddUser("u", "Hunter2Secret", 1, false, ""), EVORLEKEngineError);
  for (const TLogRecord& record : sink_.records) {
    EXPECT_EQ(record.message.find("Hunter2Secret"), std::string::npos);
    EXPECT_EQ(record.message.find("KeyText99"), std::string::npos);
    EXPECT_EQ(record.message.find("Pelmora"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorlek
