// A program's handler that closes what its operation stands on: the dataset
// itself, its database, or the whole components layer. Whatever the handler,
// the operation must not go on over what the close freed: it ends with
// "Cannot perform this operation on a closed dataset" (or, for a handler that
// ends its operation, simply ends), the dataset is closed afterwards, and the
// table holds what it held before the operation (a failed post stores
// nothing). Run under the address sanitizer, the table of cases also shows
// that nothing freed is touched.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/query_component.h"
#include "engine/components/session_component.h"
#include "engine/components/tests/component_test_support.h"
#include "engine/components/tests/data_set_fixture.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using components_test::MessageOf;
using components_test::TTableDataSet;

constexpr const char* kClosedText = "Cannot perform this operation on a closed dataset";

enum class TCloseKind { DataSet, Database, Components };

const char* NameOf(TCloseKind kind) {
  switch (kind) {
    case TCloseKind::DataSet: return "DataSet";
    case TCloseKind::Database: return "Database";
    case TCloseKind::Components: return "Components";
  }
  return "";
}

// One handler: arm installs it on an open dataset so that it calls close;
// run is the operation that calls it.
struct THandlerCase {
  const char* name;
  std::function<void(TTableDataSet& data_set, const std::function<void()>& close)> arm;
  std::function<void(TTableDataSet& data_set)> run;
  // False for a handler that ends its operation: nothing is left to stop.
  bool operation_fails;
  // Rows of book once the operation is over (a delete that ran: 9).
  uint32_t rows_after = 10;
  // Another session holds the first record locked, so that editing or
  // deleting it fails and asks the error event.
  bool record_locked = false;
};

void SetName(TDataSet& data_set, const char* name) { data_set.FieldByName("name").SetAsString(name); }

const std::vector<THandlerCase>& HandlerCases() {
  using D = TTableDataSet;
  using F = const std::function<void()>;
  static const std::vector<THandlerCase> cases = {
      {"BeforeOpen", [](D& d, F& c) { d.BeforeOpen = [c](TDataSet&) { c(); }; },
       [](D& d) {
         d.Close();
         d.Open();
       },
       true},
      {"AfterOpen", [](D& d, F& c) { d.AfterOpen = [c](TDataSet&) { c(); }; },
       [](D& d) {
         d.Close();
         d.Open();
       },
       false},
      {"BeforeClose", [](D& d, F& c) { d.BeforeClose = [c](TDataSet&) { c(); }; }, [](D& d) { d.Close(); }, false},
      {"AfterClose", [](D& d, F& c) { d.AfterClose = [c](TDataSet&) { c(); }; }, [](D& d) { d.Close(); }, false},
      {"BeforeInsert", [](D& d, F& c) { d.BeforeInsert = [c](TDataSet&) { c(); }; }, [](D& d) { d.Insert(); }, true},
      {"AfterInsert", [](D& d, F& c) { d.AfterInsert = [c](TDataSet&) { c(); }; }, [](D& d) { d.Insert(); }, true},
      {"OnNewRecord", [](D& d, F& c) { d.OnNewRecord = [c](TDataSet&) { c(); }; }, [](D& d) { d.Append(); }, true},
      {"BeforeEdit", [](D& d, F& c) { d.BeforeEdit = [c](TDataSet&) { c(); }; }, [](D& d) { d.Edit(); }, true},
      {"AfterEdit", [](D& d, F& c) { d.AfterEdit = [c](TDataSet&) { c(); }; }, [](D& d) { d.Edit(); }, false},
      {"BeforePost", [](D& d, F& c) { d.BeforePost = [c](TDataSet&) { c(); }; },
       [](D& d) {
         d.Edit();
         SetName(d, "Changed");
         d.Post();
       },
       true},
      {"AfterPost", [](D& d, F& c) { d.AfterPost = [c](TDataSet&) { c(); }; },
       [](D& d) {
         d.Edit();
         SetName(d, "Changed");
         d.Post();
       },
       false},
      {"BeforeCancel", [](D& d, F& c) { d.BeforeCancel = [c](TDataSet&) { c(); }; },
       [](D& d) {
         d.Edit();
         d.Cancel();
       },
       true},
      {"AfterCancel", [](D& d, F& c) { d.AfterCancel = [c](TDataSet&) { c(); }; },
       [](D& d) {
         d.Edit();
         d.Cancel();
       },
       false},
      {"BeforeDelete", [](D& d, F& c) { d.BeforeDelete = [c](TDataSet&) { c(); }; }, [](D& d) { d.Delete(); },
       true},
      {"AfterDelete", [](D& d, F& c) { d.AfterDelete = [c](TDataSet&) { c(); }; }, [](D& d) { d.Delete(); }, false,
       9},
      {"BeforeScroll", [](D& d, F& c) { d.BeforeScroll = [c](TDataSet&) { c(); }; }, [](D& d) { d.Next(); }, true},
      {"AfterScroll", [](D& d, F& c) { d.AfterScroll = [c](TDataSet&) { c(); }; }, [](D& d) { d.Next(); }, false},
      {"OnCalcFields", [](D& d, F& c) { d.OnCalcFields = [c](TDataSet&) { c(); }; }, [](D& d) { d.Last(); }, true},
      {"OnFieldChange", [](D& d, F& c) { d.OnFieldChange = [c](TField&) { c(); }; },
       [](D& d) {
         d.Edit();
         SetName(d, "Changed");
       },
       true},
      {"FieldOnChange", [](D& d, F& c) { d.FieldByName("name").OnChange = [c](TField&) { c(); }; },
       [](D& d) {
         d.Edit();
         SetName(d, "Changed");
       },
       true},
      {"OnFilterRecord", [](D& d, F& c) { d.SetOnFilterRecord([c](TDataSet&, bool&) { c(); }); },
       [](D& d) { d.SetFiltered(true); }, true},
      // A key already stored: the post fails and asks its error event.
      {"OnPostError",
       [](D& d, F& c) { d.OnPostError = [c](TDataSet&, const std::exception&, TDataAction&) { c(); }; },
       [](D& d) {
         d.Append();
         d.FieldByName("id").SetAsInteger(1);
         d.Post();
       },
       true},
      {"OnEditError",
       [](D& d, F& c) { d.OnEditError = [c](TDataSet&, const std::exception&, TDataAction&) { c(); }; },
       [](D& d) { d.Edit(); }, true, 10, true},
      {"OnDeleteError",
       [](D& d, F& c) { d.OnDeleteError = [c](TDataSet&, const std::exception&, TDataAction&) { c(); }; },
       [](D& d) { d.Delete(); }, true, 10, true},
  };
  return cases;
}

struct THandlerCloseParam {
  size_t handler;
  TCloseKind kind;
};

std::string CaseName(const ::testing::TestParamInfo<THandlerCloseParam>& info) {
  return std::string(HandlerCases()[info.param.handler].name) + "_" + NameOf(info.param.kind);
}

std::vector<THandlerCloseParam> AllCases() {
  std::vector<THandlerCloseParam> params;
  for (size_t i = 0; i < HandlerCases().size(); ++i)
    for (TCloseKind kind : {TCloseKind::DataSet, TCloseKind::Database, TCloseKind::Components})
      params.push_back({i, kind});
  return params;
}

// book (id primary key, name) with ids 1..10 in a database of its own
// session; the dataset has a calculated field, so that reading a record
// calculates.
class HandlerCloseTest : public ::testing::TestWithParam<THandlerCloseParam> {
 protected:
  void SetUp() override {
    session_ = std::make_unique<TVORLEKSession>();
    session_->SetSessionName("HandlerClose");
    session_->SetLockRetryCount(2);
    session_->SetLockWaitTime(1);
    database_ = std::make_unique<TVORLEKDatabase>(session_.get());
    database_->SetDatabaseName("HandlerClose");
    database_->SetDirectory(folder_.Directory());
    database_->Execute("CREATE TABLE book (id INTEGER NOT NULL, name VARCHAR(30), PRIMARY KEY (id))");
    for (int i = 1; i <= 10; ++i)
      database_->Execute("INSERT INTO book (id, name) VALUES (" + std::to_string(i) + ", 'Name" + std::to_string(i) +
                         "')");
    data_set_ = std::make_unique<TTableDataSet>(*database_, "book");
    data_set_->AddCalculatedField("twice", TDataFieldType::Integer);
  }

  void TearDown() override {
    locker_.reset();
    locker_database_.reset();
    locker_session_.reset();
    data_set_.reset();
    database_.reset();
    session_.reset();
    VorlekEngine().SetActive(false);
  }

  void CloseBy(TCloseKind kind) {
    switch (kind) {
      case TCloseKind::DataSet: data_set_->Close(); break;
      case TCloseKind::Database: database_->Close(); break;
      case TCloseKind::Components: ShutdownComponents(); break;
    }
  }

  // The rows and names of book, read afresh.
  std::vector<std::string> Names() {
    TTableDataSet reader(*database_, "book");
    reader.Open();
    std::vector<std::string> names;
    for (; !reader.Eof(); reader.Next()) names.push_back(reader.FieldByName("name").AsString());
    return names;
  }

  // Locks the first record of book from a session of its own.
  void LockFirstRecord() {
    locker_session_ = std::make_unique<TVORLEKSession>();
    locker_session_->SetSessionName("HandlerCloseLocker");
    locker_database_ = std::make_unique<TVORLEKDatabase>(locker_session_.get());
    locker_database_->SetDatabaseName("HandlerCloseLocker");
    locker_database_->SetDirectory(folder_.Directory());
    locker_ = std::make_unique<TTableDataSet>(*locker_database_, "book");
    locker_->Open();
    locker_->Edit();
  }

  void UnlockFirstRecord() {
    if (locker_ != nullptr && locker_->Active()) locker_->Cancel();
  }

  testing::TTempFolder folder_{"handler_close"};
  bool armed_ = false;
  int calls_ = 0;
  std::unique_ptr<TVORLEKSession> locker_session_;
  std::unique_ptr<TVORLEKDatabase> locker_database_;
  std::unique_ptr<TTableDataSet> locker_;
  std::unique_ptr<TVORLEKSession> session_;
  std::unique_ptr<TVORLEKDatabase> database_;
  std::unique_ptr<TTableDataSet> data_set_;
};

TEST_P(HandlerCloseTest, TheOperationStopsOverTheClosedDataSet) {
  const THandlerCase& handler = HandlerCases()[GetParam().handler];
  const TCloseKind kind = GetParam().kind;
  if (handler.record_locked) LockFirstRecord();
  data_set_->Open();
  // The handlers stay on the dataset until the fixture closes it: what
  // they use lives as long.
  bool& armed = armed_;
  int& calls = calls_;
  handler.arm(*data_set_, [&armed, &calls, kind, this] {
    if (!armed) return;
    armed = false;
    ++calls;
    CloseBy(kind);
  });
  armed = true;
  const std::string message = MessageOf([&] { handler.run(*data_set_); });
  EXPECT_EQ(calls, 1) << "the handler ran once, and closing did not run it again";
  EXPECT_EQ(message, handler.operation_fails ? kClosedText : "");
  EXPECT_FALSE(data_set_->Active());
  UnlockFirstRecord();

  // Nothing half done stays behind: the table holds its rows, unchanged
  // unless the operation had finished.
  const std::vector<std::string> names = Names();
  EXPECT_EQ(names.size(), handler.rows_after);
  if (handler.operation_fails) {
    for (const std::string& name : names) EXPECT_NE(name, "Changed");
  }
  // The dataset opens again and works.
  data_set_->Open();
  data_set_->Last();
  EXPECT_EQ(data_set_->FieldByName("id").AsInteger(), 10);
}

INSTANTIATE_TEST_SUITE_P(EveryHandler, HandlerCloseTest, ::testing::ValuesIn(AllCases()), CaseName);

// A handler that deletes its own dataset instead of closing it: the
// operation that called it cannot go on over the freed dataset, and the
// delete cannot be refused once it has begun, so the program stops there
// with a message that says what happened and what to do (under the address
// sanitizer: before anything freed is touched).
using HandlerDeleteDeathTest = HandlerCloseTest;

TEST_P(HandlerDeleteDeathTest, TheProgramStopsWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const THandlerCase& handler = HandlerCases()[GetParam().handler];
  EXPECT_DEATH(
      {
        if (handler.record_locked) LockFirstRecord();
        data_set_->Open();
        bool& armed = armed_;
        handler.arm(*data_set_, [&armed, this] {
          if (!armed) return;
          armed = false;
          delete data_set_.release();
        });
        armed = true;
        MessageOf([&] { handler.run(*data_set_); });
      },
      "A dataset was deleted inside its own handler: close it there and delete it after the operation");
}

std::vector<THandlerCloseParam> EveryHandlerOnce() {
  std::vector<THandlerCloseParam> params;
  for (size_t i = 0; i < HandlerCases().size(); ++i) params.push_back({i, TCloseKind::DataSet});
  return params;
}

INSTANTIATE_TEST_SUITE_P(EveryHandler, HandlerDeleteDeathTest, ::testing::ValuesIn(EveryHandlerOnce()),
                         [](const ::testing::TestParamInfo<THandlerCloseParam>& info) {
                           return std::string(HandlerCases()[info.param.handler].name);
                         });

// A close asked for by BeforeClose, or by BeforeCancel of the edit that the
// close cancels, finds the close under way: one close, each handler once.
TEST(HandlerCloseRecursionTest, ACloseInsideTheCloseRunsEachHandlerOnce) {
  testing::TTempFolder folder("handler_close_recursion");
  TVORLEKDatabase database;
  database.SetDatabaseName("Recursion");
  database.SetDirectory(folder.Directory());
  database.Execute("CREATE TABLE t (a INTEGER)");
  database.Execute("INSERT INTO t (a) VALUES (1)");
  TTableDataSet data_set(database, "t");
  int before_close = 0;
  int before_cancel = 0;
  int after_close = 0;
  data_set.BeforeClose = [&](TDataSet& sender) {
    ++before_close;
    sender.Close();
  };
  data_set.BeforeCancel = [&](TDataSet& sender) {
    ++before_cancel;
    sender.Close();
  };
  data_set.AfterClose = [&](TDataSet&) { ++after_close; };
  data_set.Open();
  data_set.Edit();
  data_set.Close();
  EXPECT_FALSE(data_set.Active());
  EXPECT_EQ(before_close, 1);
  EXPECT_EQ(before_cancel, 1);
  EXPECT_EQ(after_close, 1);

  // Cancel first: its BeforeCancel closes; the close cancels once more and
  // does not recurse.
  before_close = before_cancel = after_close = 0;
  data_set.Open();
  data_set.Edit();
  EXPECT_EQ(MessageOf([&] { data_set.Cancel(); }), kClosedText);
  EXPECT_FALSE(data_set.Active());
  EXPECT_EQ(before_close, 1);
  EXPECT_EQ(before_cancel, 2);
  EXPECT_EQ(after_close, 1);
  VorlekEngine().SetActive(false);
}

// A handler may close and open another dataset (a detail it refreshes): no
// operation of that dataset is under way, so it closes and opens at once,
// and the operation of the handler's own dataset goes on.
TEST(HandlerCloseOtherTest, AHandlerReopensAnotherDataSetAtOnce) {
  testing::TTempFolder folder("handler_close_other");
  TVORLEKDatabase database;
  database.SetDatabaseName("Other");
  database.SetDirectory(folder.Directory());
  database.Execute("CREATE TABLE t (a INTEGER)");
  for (int a = 1; a <= 3; ++a) database.Execute("INSERT INTO t (a) VALUES (" + std::to_string(a) + ")");
  {
    TTableDataSet master(database, "t");
    TTableDataSet detail(database, "t");
    master.Open();
    detail.Open();
    int reopened = 0;
    auto reopen = [&](TDataSet&) {
      detail.Close();
      EXPECT_FALSE(detail.Active());
      detail.Open();
      ++reopened;
    };
    master.BeforeScroll = reopen;
    master.AfterScroll = reopen;
    EXPECT_EQ(MessageOf([&] { master.Next(); }), "");
    EXPECT_EQ(reopened, 2);
    EXPECT_TRUE(master.Active());
    EXPECT_TRUE(detail.Active());
    EXPECT_EQ(master.FieldByName("a").AsInteger(), 2);
  }
  VorlekEngine().SetActive(false);
}

// A query closed, or its database or the components shut down, from its own
// error or progress event while its text runs: the run ends with the
// closed-dataset error, and the transaction its text began is rolled back
// first, so that no row stays changed or locked.
struct TQueryCloseParam {
  const char* name;
  bool progress;  // else the error event
  TCloseKind kind;
};

class QueryHandlerCloseTest : public ::testing::TestWithParam<TQueryCloseParam> {
 protected:
  void SetUp() override {
    session_ = std::make_unique<TVORLEKSession>();
    session_->SetSessionName("QueryClose");
    database_ = std::make_unique<TVORLEKDatabase>(session_.get());
    database_->SetDatabaseName("QueryClose");
    database_->SetDirectory(folder_.Directory());
    database_->Execute("CREATE TABLE t (a INTEGER)");
    for (int a = 1; a <= 3; ++a) database_->Execute("INSERT INTO t (a) VALUES (" + std::to_string(a) + ")");
  }
  void TearDown() override {
    database_.reset();
    session_.reset();
    VorlekEngine().SetActive(false);
  }

  std::vector<int32_t> Values() {
    TVORLEKQuery query;
    query.SetSessionName("QueryClose");
    query.SetDatabaseName("QueryClose");
    query.SetSQL("SELECT a FROM t ORDER BY a");
    query.Open();
    std::vector<int32_t> values;
    for (; !query.Eof(); query.Next()) values.push_back(query.FieldByName("a").AsInteger());
    return values;
  }

  testing::TTempFolder folder_{"query_handler_close"};
  std::unique_ptr<TVORLEKSession> session_;
  std::unique_ptr<TVORLEKDatabase> database_;
};

TEST_P(QueryHandlerCloseTest, TheRunEndsAndItsTransactionIsRolledBack) {
  TVORLEKQuery query;
  query.SetSessionName("QueryClose");
  query.SetDatabaseName("QueryClose");
  int calls = 0;
  auto close = [&] {
    if (calls++ > 0) return;
    switch (GetParam().kind) {
      case TCloseKind::DataSet: query.Close(); break;
      case TCloseKind::Database: database_->Close(); break;
      case TCloseKind::Components: ShutdownComponents(); break;
    }
  };
  std::string message;
  if (GetParam().progress) {
    query.OnQueryProgress = [&](TDataSet&, uint16_t, bool&) { close(); };
    query.SetSQL("START TRANSACTION; UPDATE t SET a = a + 100; SELECT a FROM t");
    message = MessageOf([&] { query.Open(); });
  } else {
    query.OnQueryError = [&](TDataSet&, const std::exception&, TAbortAction&) { close(); };
    query.SetSQL("START TRANSACTION; UPDATE t SET a = a + 100; SELECT * FROM nosuch");
    message = MessageOf([&] { query.ExecSQL(); });
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(message, kClosedText);
  EXPECT_FALSE(query.Active());
  database_->Open();
  EXPECT_FALSE(database_->InTransaction());
  EXPECT_EQ(Values(), (std::vector<int32_t>{1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(
    ErrorAndProgress, QueryHandlerCloseTest,
    ::testing::Values(TQueryCloseParam{"Error", false, TCloseKind::DataSet},
                      TQueryCloseParam{"Error", false, TCloseKind::Database},
                      TQueryCloseParam{"Error", false, TCloseKind::Components},
                      TQueryCloseParam{"Progress", true, TCloseKind::DataSet},
                      TQueryCloseParam{"Progress", true, TCloseKind::Database},
                      TQueryCloseParam{"Progress", true, TCloseKind::Components}),
    [](const ::testing::TestParamInfo<TQueryCloseParam>& info) {
      return std::string(info.param.name) + "_" + NameOf(info.param.kind);
    });

}  // namespace
}  // namespace vorlek
