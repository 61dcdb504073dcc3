#pragma once
// The administration listener's dispatch table: the handshake, the login of
// administrators, and the requests that read and change the server's
// configuration, log, listeners and sessions.
namespace vorlek {

class TRequestTable;

// Built once on first use.
const TRequestTable& AdminRequestTable();

}  // namespace vorlek
