#pragma once
// The registration functions of the main listener's handler files. Each
// enters its requests into the table; MainRequestTable calls them all.
namespace vorlek {

class TRequestTable;

// connection_requests.cpp: handshake, reconnection, login, logout, ping.
void RegisterConnectionRequests(TRequestTable& table);
// database_requests.cpp: session parameters, passwords, databases,
// transactions, backup and restore, cursor creation, rights and names.
void RegisterDatabaseRequests(TRequestTable& table);

}  // namespace vorlek
