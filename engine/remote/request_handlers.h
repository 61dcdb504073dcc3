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
// cursor_requests.cpp: opening, closing, moving and reading cursors, locks.
void RegisterCursorRequests(TRequestTable& table);
// record_requests.cpp: record editing, key searches and ranges.
void RegisterRecordRequests(TRequestTable& table);
// table_requests.cpp: whole tables, their indexes and full-text parameters.
void RegisterTableRequests(TRequestTable& table);
// filter_requests.cpp: filters added, dropped, activated and deactivated.
void RegisterFilterRequests(TRequestTable& table);
// blob_requests.cpp: BLOBs opened, freed, read, written, cut and measured.
void RegisterBlobRequests(TRequestTable& table);
// maintenance_requests.cpp: repair, optimize, copy, import, export, streams.
void RegisterMaintenanceRequests(TRequestTable& table);
// restructure_requests.cpp: a table restructured or upgraded in place.
void RegisterRestructureRequests(TRequestTable& table);
// block_requests.cpp: record blocks read, re-read, appended, modified, deleted.
void RegisterBlockRequests(TRequestTable& table);
// statement_requests.cpp: SQL statements and their result cursors.
void RegisterStatementRequests(TRequestTable& table);
// procedure_requests.cpp: server procedures.
void RegisterProcedureRequests(TRequestTable& table);
// server_info_requests.cpp: the server's name, description and clock.
void RegisterServerInfoRequests(TRequestTable& table);

}  // namespace vorlek
