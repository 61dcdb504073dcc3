// Calculated fields, the restored temporary states, record counts, the
// password and engine relays, custom functions through SQL and two threads
// each with a session of its own.
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/components/query_component.h"
#include "engine/components/record_data_set.h"
#include "engine/components/params.h"
#include "engine/components/functions.h"
#include "engine/components/tests/component_test_support.h"
#include "engine/components/tests/data_set_fixture.h"
#include "engine/lib/field_types.h"
#include "testing/engine_errors.h"

namespace vorlek::components_test {
namespace {

// The calculated field is worked out from price each time a record is read. Twice 3.0 on the first
// record means its price is 1.5, and 6.0 on the next means 3.0.
TEST_P(DataSetSuite, CalculatedFieldsAndTheirState) {
  data_sets_.push_back(std::make_unique<TTableDataSet>(*database_, "book"));
  TTableDataSet& data_set = *data_sets_.back();
  TField& twice = data_set.AddCalculatedField("twice", TDataFieldType::Float);
  data_set.OnCalcFields = [](TDataSet& d) {
    EXPECT_EQ(d.State(), TDataSetState::CalcFields);
    if (d.FieldByName("price").IsNull()) return;
    d.FieldByName("twice").SetAsFloat(2 * d.FieldByName("price").AsFloat());
  };
  data_set.Open();
  // The count includes the added calculated field, so the table itself gives four.
  EXPECT_EQ(data_set.FieldCount(), 5u);
  EXPECT_EQ(twice.AsFloat(), 3.0);
  data_set.Next();
  EXPECT_EQ(twice.AsFloat(), 6.0);
  // Lookup runs the calculation for the record it finds. A result of 12.0 means the record with id
  // 4 has price 6.
  const std::vector<TVariant> looked_up = data_set.Lookup("id", {int32_t{4}}, "twice");
  ASSERT_EQ(looked_up.size(), 1u);
  EXPECT_EQ(looked_up[0].Get<double>(), 12.0);
  // Writing a data field while calculating is refused.
  data_set.OnCalcFields = [](TDataSet& d) { d.FieldByName("price").SetAsFloat(1); };
  // Refresh runs the handler again, and its write to a data field raises. The data set still goes
  // back from CalcFields to Browse.
  EXPECT_EQ(MessageOf([&] { data_set.Refresh(); }), "Table is not in edit or insert mode");
  EXPECT_EQ(data_set.State(), TDataSetState::Browse);
  data_set.OnCalcFields = nullptr;
}

// A failure while the ring is filled in one go leaves the cursor's own
// read-ahead and the browse state behind.
TEST_P(DataSetSuite, ReadAheadAndStateComeBackAfterAFailure) {
  data_sets_.push_back(std::make_unique<TTableDataSet>(*database_, "book"));
  TTableDataSet& data_set = *data_sets_.back();
  data_set.AddCalculatedField("marker", TDataFieldType::Integer);
  // With eight buffers, First fills the ring in one go, so the throw on id 5 happens partway
  // through that fill.
  data_set.SetReadAhead(2);
  data_set.SetBufferCount(8);
  data_set.Open();
  EXPECT_EQ(data_set.Cursor()->ReadAhead(), 2);
  data_set.OnCalcFields = [](TDataSet& d) {
    if (d.FieldByName("id").AsInteger() == 5) throw std::runtime_error("calculation failed");
  };
  EXPECT_THROW(data_set.First(), std::runtime_error);
  // The cursor's own read-ahead of 2 is put back even though the fill was cut short.
  EXPECT_EQ(data_set.Cursor()->ReadAhead(), 2);
  EXPECT_EQ(data_set.State(), TDataSetState::Browse);
  data_set.OnCalcFields = nullptr;
  // With the handler gone, the same call succeeds and lands on the first record.
  data_set.First();
  EXPECT_EQ(data_set.FieldByName("id").AsInteger(), 1);
}

TEST_P(DataSetSuite, FilteredCountsFollowTheEngineSetting) {
  TTableDataSet& data_set = Open();
  data_set.SetFilter("id <= 3");
  data_set.SetFiltered(true);
  // While filtered counts are on, only the three records that pass the filter are counted.
  EXPECT_EQ(data_set.RecordCount(), 3u);
  // The setting changes only while the engine is stopped.
  TVORLEKEngine& engine = VorlekEngine();
  EXPECT_EQ(MessageOf([&] { engine.SetFilterRecordCounts(false); }),
            "Cannot perform this operation when the engine is active");
  data_set.Close();
  // Stopping the engine disconnects the database, which is what allows the setting to change.
  engine.SetActive(false);
  EXPECT_FALSE(database_->Connected());
  engine.SetFilterRecordCounts(false);
  data_set.Open();
  // With filtered counts off, the filter is still set but the count covers all ten records.
  EXPECT_EQ(data_set.RecordCount(), 10u);
  data_set.SetFiltered(false);
  EXPECT_EQ(data_set.RecordCount(), 10u);
  data_set.Close();
  // Opening the data set started the engine again, so it is stopped once more before the default
  // is restored for the other tests.
  engine.SetActive(false);
  engine.SetFilterRecordCounts(true);
}

TEST_P(DataSetSuite, DisconnectingClosesTheDataSets) {
  TTableDataSet& first = Open();
  TTableDataSet& second = Open("byname");
  // Closing the database closes every data set on it.
  database_->Close();
  EXPECT_FALSE(first.Active());
  EXPECT_FALSE(second.Active());
  // Opening again reconnects, and all ten records are counted.
  first.Open();
  EXPECT_EQ(first.RecordCount(), 10u);
}

TEST_P(DataSetSuite, PasswordRequestOfAnEncryptedTable) {
  database_->Execute("CREATE TABLE secret (a INTEGER, PRIMARY KEY (a) ENCRYPTED WITH 'pw')");
  // With no passwords held, opening the encrypted table must raise the password request.
  session_->RemoveAllPasswords();
  int asked = 0;
  // The handler supplies the password and asks to proceed, and a single request is enough for the
  // open to succeed.
  session_->OnPassword = [&](TVORLEKSession& session, bool& proceed) {
    ++asked;
    session.AddPassword("pw");
    proceed = true;
  };
  TTableDataSet& data_set = Open({}, "secret");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(data_set.RecordCount(), 0u);
  data_set.Close();
  session_->RemoveAllPasswords();
  session_->OnPassword = nullptr;
  data_sets_.clear();
  // Without a password or a handler, the open fails with the rights error instead of asking.
  EXPECT_EQ(testing::ErrorOf([&] { Open({}, "secret"); }), VORLEK_NOTSUFFTABLERIGHTS);
}

TEST(EngineRelaysTest, CompressionHookOnlyWhileAssigned) {
  TVORLEKEngine& engine = VorlekEngine();
  engine.SetActive(false);
  int calls = 0;
  // An identity hook, so a call to it can be told apart by the output being equal to the input.
  engine.SetOnCompress([&](const uint8_t* input, int32_t length, uint8_t, std::vector<uint8_t>& output) {
    ++calls;
    output.assign(input, input + length);
  });
  const uint8_t bytes[] = {1, 2, 3, 4};
  EXPECT_EQ(engine.EngineCore().CompressBuffer(bytes, 4, 6), std::vector<uint8_t>(bytes, bytes + 4));
  EXPECT_EQ(calls, 1);
  engine.SetOnCompress(nullptr);
  // Without the hook, the engine's own compression changes the bytes, and the call count stays at
  // 1.
  EXPECT_NE(engine.EngineCore().CompressBuffer(bytes, 4, 6), std::vector<uint8_t>(bytes, bytes + 4));
  EXPECT_EQ(calls, 1);
}

// A session of the given name with a database of the given name in a fresh
// folder.
struct TSessionDatabase {
  // Members are built in declaration order, so the session exists before the database that takes
  // it as owner. They are destroyed in reverse order: database, then session, then folder.
  TSessionDatabase(const std::string& folder_name, const std::string& session_name, const std::string& database_name)
      : folder(folder_name), database(&session) {
    session.SetSessionName(session_name);
    database.SetDatabaseName(database_name);
    database.SetDirectory(folder.Directory());
  }
  testing::TTempFolder folder;
  TVORLEKSession session;
  TVORLEKDatabase database;
};

TEST(EngineRelaysTest, CustomFunctionThroughSql) {
  TVORLEKEngine& engine = VorlekEngine();
  engine.SetActive(false);
  // The function is declared with an Integer result and one Integer argument, and the engine calls
  // the handler under this name.
  engine.Functions().Add("Twice", TDataFieldType::Integer, {TDataFieldType::Integer});
  std::vector<std::string> names;
  std::vector<int32_t> arguments;
  engine.SetOnCustomFunction([&](const std::string& name, TVORLEKParams& params, TVariant& result) {
    names.push_back(name);
    arguments.push_back(params[0].AsInteger());
    result = int16_t{42};  // a small integer, widened to the declared Integer
  });
  {
    TSessionDatabase world("components_functions", "Functions", "F");
    TVORLEKDatabase& database = world.database;
    database.Execute("CREATE TABLE t (a INTEGER, b INTEGER)");
    database.Execute("INSERT INTO t (a) VALUES (1)");
    // One row is updated, so the handler runs once, with a = 1.
    EXPECT_EQ(database.Execute("UPDATE t SET b = Twice(a)"), 1u);
    TTableDataSet data_set(database, "t");
    data_set.Open();
    EXPECT_EQ(data_set.FieldByName("b").AsInteger(), 42);
    // The declared name, and the argument through the parameters.
    EXPECT_EQ(names, (std::vector<std::string>{"Twice"}));
    EXPECT_EQ(arguments, (std::vector<int32_t>{1}));
  }
  // The engine is stopped again before the handler and function list are cleared, as it was before
  // they were set.
  engine.SetActive(false);
  engine.SetOnCustomFunction(nullptr);
  engine.Functions().Clear();
}

// A trigger runs SQL on the database it is handed.
TEST(EngineRelaysTest, TriggerExecutesOnItsDatabase) {
  TVORLEKEngine& engine = VorlekEngine();
  std::vector<std::string> errors;
  engine.AfterInsertTrigger = [&](TVORLEKSession&, TVORLEKDatabase& database, const std::string& table,
                                  TVORLEKRecord& record) {
    // The trigger's own insert into trail fires it again with table "trail". Returning here is
    // what keeps that from repeating without end.
    if (table != "t") return;
    TVORLEKParams params;
    params.Add("a").SetAsInteger(record.FieldByName("a").AsInteger());
    try {
      // Errors are collected rather than thrown through the engine's insert, and the list is
      // checked once the world is gone.
      database.Execute("INSERT INTO trail (a) VALUES (:a)", &params);
    } catch (const std::exception& error) {
      errors.push_back(error.what());
    }
  };
  {
    TSessionDatabase world("components_trigger_sql", "TriggerSql", "T");
    world.database.Execute("CREATE TABLE t (a INTEGER); CREATE TABLE trail (a INTEGER)");
    world.database.Execute("INSERT INTO t (a) VALUES (5)");
    TVORLEKQuery trail;
    // The query reaches the same database only through the session and database names that world
    // registered.
    trail.SetSessionName("TriggerSql");
    trail.SetDatabaseName("T");
    trail.SetSQL("SELECT a FROM trail");
    trail.Open();
    // The single trail row comes from the trigger firing on the insert into t.
    ASSERT_EQ(trail.RecordCount(), 1u);
    EXPECT_EQ(trail.FieldByName("a").AsInteger(), 5);
  }
  engine.AfterInsertTrigger = nullptr;
  EXPECT_EQ(errors, std::vector<std::string>{});
}

// A server procedure reads its parameters from the session it runs on and
// hands changed values back in the engine image it was called with.
TEST(EngineRelaysTest, ServerProcedureParameters) {
  TVORLEKEngine& engine = VorlekEngine();
  std::vector<std::string> calls;
  engine.OnServerProcedure = [&](TVORLEKSession& session, const std::string& name) {
    TVORLEKParams& params = session.ProcedureParams();
    calls.push_back(name + ":" + params.ParamByName("count").AsString() + ":" + params.ParamByName("label").AsString());
    params.ParamByName("count").SetAsInteger(params.ParamByName("count").AsInteger() + 1);
    params.ParamByName("label").SetAsString("done");
  };
  {
    TSessionDatabase world("components_procedure", "Procedures", "P");
    TVORLEKDatabase& database = world.database;
    database.Execute("CREATE TABLE t (a INTEGER)");
    TTableDataSet data_set(database, "t");
    data_set.Open();

    TVORLEKParams in;
    in.Add("count").SetAsInteger(41);
    in.Add("label").SetAsString("start");
    // The engine image holds the descriptions, the record and the BLOBs. The procedure writes its
    // changes back into this same image.
    TEngineParamValues values = in.ToEngineValues();
    // Procedures run only in a server engine; the engine core plays one
    // here without starting the server's listeners.
    engine.EngineCore().SetEngineType(TEngineType::Server);
    // The open data set's cursor supplies the engine session the procedure runs on, and the
    // handler sees it as a session.
    engine.EngineCore().DoServerProcedure(*data_set.Cursor(), "Tally", &values);
    TVORLEKParams out;
    // The changed values are read back from the image the call was handed: count 41 becomes 42,
    // and label becomes "done".
    out.FromEngineValues(values.descs, values.record, &values.blobs);
    EXPECT_EQ(out.ParamByName("count").AsInteger(), 42);
    EXPECT_EQ(out.ParamByName("label").AsString(), "done");
    // Without procedure data the handler sees no parameters.
    engine.OnServerProcedure = [&](TVORLEKSession& session, const std::string& name) {
      calls.push_back(name + ":" + std::to_string(session.ProcedureParams().Count()));
    };
    // Passing no procedure data leaves the handler with zero parameters.
    engine.EngineCore().DoServerProcedure(*data_set.Cursor(), "Empty", nullptr);
    // The client type is put back so that later tests see an ordinary engine.
    engine.EngineCore().SetEngineType(TEngineType::Client);
  }
  engine.OnServerProcedure = nullptr;
  // Both calls, in order: the first shows the values as they came in, the second shows the empty
  // parameter count.
  EXPECT_EQ(calls, (std::vector<std::string>{"Tally:41:start", "Empty:0"}));
}

// Two threads, each with a session, a database and a dataset of its own on
// one directory, as the reader's search worker and its window do.
TEST(ComponentThreadsTest, TwoSessionsOnOneDirectory) {
  testing::TTempFolder folder("components_threads");
  {
    TVORLEKSession setup;
    setup.SetSessionName("ThreadSetup");
    TVORLEKDatabase database(&setup);
    database.SetDatabaseName("Setup");
    database.SetDirectory(folder.Directory());
    database.Execute("CREATE TABLE t (a INTEGER, b VARCHAR(10))");
    // Fifty rows, which each thread expects to see in every round.
    for (int i = 0; i < 50; ++i) database.Execute("INSERT INTO t (a, b) VALUES (" + std::to_string(i) + ", 'x')");
  }
  const int failures = components_test::RunOnTwoThreads([&](int n) {
    // Each thread uses its own session name and database name, while both point at the one folder.
    TVORLEKSession session;
    session.SetSessionName("Thread" + std::to_string(n));
    TVORLEKDatabase database(&session);
    database.SetDatabaseName("Data" + std::to_string(n));
    database.SetDirectory(folder.Directory());
    bool all_seen = true;
    // Five rounds each open a fresh data set and walk it to Eof. Any round that counts other than
    // 50 marks the thread as failed.
    for (int round = 0; round < 5; ++round) {
      TTableDataSet data_set(database, "t");
      data_set.Open();
      int count = 0;
      while (!data_set.Eof()) {
        ++count;
        data_set.Next();
      }
      if (count != 50) all_seen = false;
    }
    return all_seen;
  });
  EXPECT_EQ(failures, 0);
  // The threads' use started the engine, so it is stopped here for the tests that follow.
  VorlekEngine().SetActive(false);
}

}  // namespace
}  // namespace vorlek::components_test
