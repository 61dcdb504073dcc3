// The administration requests.
#include "engine/remote/admin_requests.h"

#include "engine/remote/request_dispatch.h"

namespace vorlek {

const TRequestTable& AdminRequestTable() {
  static const TRequestTable table = [] {
    TRequestTable built;
    return built;
  }();
  return table;
}

}  // namespace vorlek
