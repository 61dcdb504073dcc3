// The dispatch table and the main listener's list of handler files.
#include "engine/remote/request_dispatch.h"

#include "engine/remote/request_handlers.h"

namespace vorlek {

void TRequestTable::Register(uint16_t code, TRequestHandler handler, TRequestGate gate) {
  // Any uint16_t indexes the 65536-entry array in range; registering a code again overwrites both
  // its handler and its gate.
  entries_[code] = {handler, gate};
}

const TRequestEntry* TRequestTable::Find(uint16_t code) const {
  const TRequestEntry& entry = entries_[code];
  // A code registered with a null handler is reported as having none.
  return entry.handler != nullptr ? &entry : nullptr;
}

const TRequestTable& MainRequestTable() {
  // Built once, under the language's thread-safe static initialization; when two of these
  // functions register the same code, the later call here wins.
  static const TRequestTable table = [] {
    TRequestTable built;
    RegisterConnectionRequests(built);
    RegisterDatabaseRequests(built);
    RegisterCursorRequests(built);
    RegisterRecordRequests(built);
    RegisterBlockRequests(built);
    RegisterTableRequests(built);
    RegisterFilterRequests(built);
    RegisterBlobRequests(built);
    RegisterMaintenanceRequests(built);
    RegisterRestructureRequests(built);
    RegisterStatementRequests(built);
    RegisterProcedureRequests(built);
    RegisterServerInfoRequests(built);
    return built;
  }();
  return table;
}

}  // namespace vorlek
