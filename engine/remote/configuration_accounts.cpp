// The accounts of a server that keeps them in its configuration.
#include "engine/remote/configuration_accounts.h"

namespace vorlek {

// Every member forwards to the configuration held by reference, and nothing is cached here, so
// each answer reflects the configuration's state at the moment of the call.
bool TConfigurationAccounts::CheckAddress(std::string_view address) { return configuration_.CheckAddress(address); }

// DenyLogins and MaxConnections come from the settings record that GetSettings returns, while
// ConnectionTimeout uses the configuration's own accessor rather than a settings field.
bool TConfigurationAccounts::DenyLogins() { return configuration_.GetSettings().DenyLogins; }

uint32_t TConfigurationAccounts::MaxConnections() { return configuration_.GetSettings().MaxConnections; }

uint32_t TConfigurationAccounts::ConnectionTimeout() { return configuration_.ConnectionTimeout(); }

bool TConfigurationAccounts::CheckLogin(std::string_view user, std::string_view password) {
  return configuration_.CheckLogin(user, password);
}

bool TConfigurationAccounts::IsAdministrator(std::string_view user) { return configuration_.IsAdministrator(user); }

bool TConfigurationAccounts::AddUserConnection(std::string_view user) {
  return configuration_.AddUserConnection(user);
}

void TConfigurationAccounts::RemoveUserConnection(std::string_view user) {
  configuration_.RemoveUserConnection(user);
}

// Any result of SetUserPassword other than TConfigResult::Done is reported as false.
bool TConfigurationAccounts::SetUserPassword(std::string_view user, std::string_view password) {
  // A failed save raises: the client gets the write error, and the password
  // stays what the file holds.
  return configuration_.SetUserPassword(user, password) == TConfigResult::Done;
}

std::vector<std::string> TConfigurationAccounts::GetDatabaseNames(std::string_view user, bool only_readable) {
  return configuration_.GetDatabaseNames(user, only_readable);
}

// The out parameter is assigned only when the configuration finds the database for this user, and
// the found string is moved into it. On false the parameter keeps whatever the caller put in it.
bool TConfigurationAccounts::GetDatabasePath(std::string_view user, std::string_view database, std::string& path) {
  std::optional<std::string> found = configuration_.GetDatabasePath(user, database);
  if (!found) return false;
  path = std::move(*found);
  return true;
}

TDatabaseRights TConfigurationAccounts::GetDatabaseRights(std::string_view user, std::string_view database) {
  return configuration_.GetDatabaseRights(user, database);
}

bool TConfigurationAccounts::HasDatabaseUser(std::string_view user, std::string_view database) {
  return configuration_.HasDatabaseUser(user, database);
}

// Unlike the other database queries, existence is checked without a user, so it answers for
// databases the caller may hold no rights to.
bool TConfigurationAccounts::DatabaseExists(std::string_view database) {
  return configuration_.GetDatabase(database).has_value();
}

std::vector<std::string> TConfigurationAccounts::GetProcedureNames(std::string_view user, bool only_allowed) {
  return configuration_.GetProcedureNames(user, only_allowed);
}

bool TConfigurationAccounts::ProcedureAllowed(std::string_view user, std::string_view procedure) {
  return configuration_.ProcedureAllowed(user, procedure);
}

}  // namespace vorlek
