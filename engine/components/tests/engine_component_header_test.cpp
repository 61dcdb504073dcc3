// This file includes the engine component's header and nothing else of the
// components: the record, session, database and parameters that its trigger,
// error and custom-function handlers receive must be usable with it alone.
#include "engine/components/engine_component.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vorlek {
namespace {

TEST(EngineComponentHeaderTest, HandlersUseWhatTheyAreHandedWithThisHeaderAlone) {
  TVORLEKEngine& engine = VorlekEngine();
  engine.BeforeInsertTrigger = [](TVORLEKSession& session, TVORLEKDatabase& database, const std::string& table,
                                  TVORLEKRecord& record) {
    record.FieldByName("name").SetAsString(session.SessionName() + database.DatabaseName() + table);
  };
  engine.OnUpdateError = [](TVORLEKSession&, TVORLEKDatabase&, const std::string&, TVORLEKRecord& record,
                            const std::exception&, TDataAction& action) {
    if (record.DataSet().FieldByName("name").IsNull()) action = TDataAction::Retry;
  };
  // One handler type for custom functions; a handler may take the name as a
  // string or as a view.
  TCustomFunctionEvent by_string = [](const std::string& name, TVORLEKParams& params, TVariant& result) {
    result = TVariant(name + std::to_string(params.Count()));
  };
  TCustomFunctionEvent by_view = [](std::string_view name, TVORLEKParams&, TVariant& result) {
    result = TVariant(std::string(name));
  };
  engine.SetOnCustomFunction(by_string);
  engine.SetOnCustomFunction(by_view);
  engine.SetOnCustomFunction({});
  engine.BeforeInsertTrigger = nullptr;
  engine.OnUpdateError = nullptr;
  EXPECT_FALSE(engine.Active());
}

}  // namespace
}  // namespace vorlek
