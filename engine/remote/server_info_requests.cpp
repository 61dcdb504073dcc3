// The requests that ask the server about itself: its name, its description
// and its clock.
#include <ctime>

#include "engine/lib/os_services.h"
#include "engine/remote/data_server.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"

namespace vorlek {
namespace {

constexpr double kSecondsPerDay = 86400.0;

// The server's offset from UTC now, in seconds (east positive).
long LocalOffsetSeconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

void HandleGetServerName(TRequestContext& context) { context.WriteText(context.Server().Options().name); }

void HandleGetServerDesc(TRequestContext& context) { context.WriteText(context.Server().Options().description); }

void HandleGetDateTime(TRequestContext& context) {
  context.WriteDouble(NowUTC() + static_cast<double>(LocalOffsetSeconds()) / kSecondsPerDay);
}

void HandleGetUTCDateTime(TRequestContext& context) { context.WriteDouble(NowUTC()); }

}  // namespace

void RegisterServerInfoRequests(TRequestTable& table) {
  table.Register(REQUEST_GETSERVERNAME, &HandleGetServerName);
  table.Register(REQUEST_GETSERVERDESC, &HandleGetServerDesc);
  table.Register(REQUEST_GETDATETIME, &HandleGetDateTime);
  table.Register(REQUEST_GETUTCDATETIME, &HandleGetUTCDateTime);
}

}  // namespace vorlek
