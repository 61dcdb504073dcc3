#pragma once
// The dataset suite's world: a session made by a factory (so that the same
// tests run on a local session and on a remote one), a database in a fresh folder holding the table "book", and a
// dataset over one table of it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/session_component.h"
#include "engine/components/vorlek_data_set.h"
#include "engine/cursor/data_cursor.h"
#include "testing/temp_folder.h"

namespace vorlek::components_test {

// A dataset over one table of a database, optionally in the order of one
// of its indexes.
class TTableDataSet : public TVORLEKDataSet {
 public:
  TTableDataSet(TVORLEKDatabase& database, std::string table, std::string index = {})
      : database_(database), table_(std::move(table)), index_(std::move(index)) {
    database_.AddDataSet(this);
  }
  ~TTableDataSet() override {
    Close();
    database_.RemoveDataSet(this);
  }

  // The framework's fetch, for the tests of the status mapping.
  TGetResult Fetch(TGetMode mode, bool check) {
    std::vector<uint8_t> buffer(RecordBufferSize(), 0);
    return GetRecord(buffer.data(), mode, check);
  }

 protected:
  TCursorHandle CreateHandle() override {
    database_.Open();
    auto cursor = std::make_unique<TDataCursor>(*database_.Handle());
    cursor->SetTableName(table_);
    cursor->OpenCursor();
    if (!index_.empty()) cursor->SetIndexName(index_);
    return {cursor.release(), false};
  }

 private:
  TVORLEKDatabase& database_;
  std::string table_;
  std::string index_;
};

// How a suite run gets its session, and how its database reaches the
// suite's folder (by default, as the database's directory).
struct TSessionFactory {
  std::string name;
  std::function<std::unique_ptr<TVORLEKSession>(const std::string& session_name)> make;
  std::function<void(TVORLEKDatabase& database, const std::string& folder)> attach;
  // Called after the suite has let go of its session.
  std::function<void()> release;
};

// Test names and failure messages show the factory by its name.
inline void PrintTo(const TSessionFactory& factory, std::ostream* out) { *out << factory.name; }

inline TSessionFactory LocalSessionFactory() {
  return {"Local", [](const std::string& session_name) {
            auto session = std::make_unique<TVORLEKSession>();
            session->SetSessionName(session_name);
            session->SetLockRetryCount(2);
            session->SetLockWaitTime(1);
            return session;
          },
          {},
          {}};
}

// book (id primary key, name, price, notes memo): ten rows, ids 1..10,
// names "Name01".."Name10" with every third one lower-case, prices 1.5 * id.
class DataSetSuite : public ::testing::TestWithParam<TSessionFactory> {
 protected:
  void SetUp() override {
    session_ = GetParam().make("Suite" + std::to_string(++counter_));
    database_ = std::make_unique<TVORLEKDatabase>(session_.get());
    database_->SetDatabaseName("Suite");
    if (GetParam().attach)
      GetParam().attach(*database_, folder_.Directory());
    else
      database_->SetDirectory(folder_.Directory());
    database_->Open();
    database_->Execute(
        "CREATE TABLE book (id INTEGER NOT NULL, name VARCHAR(30), price FLOAT, notes MEMO, PRIMARY KEY (id))");
    database_->Execute("CREATE INDEX byname ON book (name)");
    for (int i = 1; i <= 10; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, i % 3 == 0 ? "name%02d" : "Name%02d", i);
      database_->Execute("INSERT INTO book (id, name, price) VALUES (" + std::to_string(i) + ", '" + name + "', " +
                         std::to_string(1.5 * i) + ")");
    }
  }

  void TearDown() override {
    data_sets_.clear();
    database_.reset();
    session_.reset();
    if (GetParam().release) GetParam().release();
    TVORLEKEngine& engine = VorlekEngine();
    engine.BeforeInsertTrigger = nullptr;
    engine.BeforeUpdateTrigger = nullptr;
    engine.AfterInsertTrigger = nullptr;
    engine.OnInsertError = nullptr;
    engine.SetActive(false);
  }

  TTableDataSet& Open(std::string index = {}, std::string table = "book") {
    data_sets_.push_back(std::make_unique<TTableDataSet>(*database_, std::move(table), std::move(index)));
    data_sets_.back()->Open();
    return *data_sets_.back();
  }

  // The values of one field over the whole view, from the first record.
  static std::vector<std::string> Column(TDataSet& data_set, const std::string& field) {
    std::vector<std::string> values;
    data_set.First();
    while (!data_set.Eof()) {
      values.push_back(data_set.FieldByName(field).AsString());
      data_set.Next();
    }
    return values;
  }

  testing::TTempFolder folder_{"components_suite"};
  std::unique_ptr<TVORLEKSession> session_;
  std::unique_ptr<TVORLEKDatabase> database_;
  std::vector<std::unique_ptr<TTableDataSet>> data_sets_;
  static inline int counter_ = 0;
};

}  // namespace vorlek::components_test
