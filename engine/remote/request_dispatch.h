#pragma once
// The dispatch table of a listener: request code -> handler and what the
// connection must have done before the handler may run.
//
// Handlers live in files by subject (connection_requests.cpp,
// database_requests.cpp, cursor_requests.cpp, statement_requests.cpp ...).
// Each such file defines one registration function that enters its codes:
//
//     void RegisterCursorRequests(TRequestTable& table) {
//       table.Register(REQUEST_OPENCURSOR, &HandleOpenCursor);
//       ...
//     }
//
// declares it in request_handlers.h and calls it from MainRequestTable() in
// request_dispatch.cpp. (An explicit list, not static registrars: the engine
// is linked from static libraries, which drop object files nobody refers to.)
//
// A code without a handler is answered with VORLEK_REMOTEINVREQUEST (11308),
// eight empty texts and, for clients of 4.09 and later, two zero integers.
#include <array>
#include <cstdint>

namespace vorlek {

class TRequestContext;

using TRequestHandler = void (*)(TRequestContext& context);

// What a request needs of its connection before it runs. Requests that do
// not meet it get the unknown-request reply (11308) and the connection stays
// open.
enum class TRequestGate : uint8_t {
  None = 0,      // the handshake requests
  Attached = 1,  // a session attached (LOGIN)
  LoggedIn = 2,  // a logged-in session: every other request
};

struct TRequestEntry {
  TRequestHandler handler = nullptr;
  TRequestGate gate = TRequestGate::LoggedIn;
};

class TRequestTable {
 public:
  // Enters the handler of a code; a second registration of a code replaces
  // the first.
  void Register(uint16_t code, TRequestHandler handler, TRequestGate gate = TRequestGate::LoggedIn);
  // The entry of the code, or nullptr when it has no handler.
  const TRequestEntry* Find(uint16_t code) const;

 private:
  std::array<TRequestEntry, 65536> entries_{};
};

// The table of the main listener, built once on first use.
const TRequestTable& MainRequestTable();

}  // namespace vorlek
