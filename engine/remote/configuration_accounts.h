#pragma once
// The server's accounts answered from its persistent configuration: the main
// listener's address, login, rights and database questions read the same
// users, databases and settings that the administrators change, so a change
// takes effect at the next request without a restart.
#include "engine/remote/configuration.h"
#include "engine/remote/server_accounts.h"

namespace vorlek {

class TConfigurationAccounts final : public TServerAccounts {
 public:
  explicit TConfigurationAccounts(TConfiguration& configuration) : configuration_(configuration) {}

  bool CheckAddress(std::string_view address) override;
  bool DenyLogins() override;
  uint32_t MaxConnections() override;
  uint32_t ConnectionTimeout() override;
  bool CheckLogin(std::string_view user, std::string_view password) override;
  bool IsAdministrator(std::string_view user) override;
  bool AddUserConnection(std::string_view user) override;
  void RemoveUserConnection(std::string_view user) override;
  bool SetUserPassword(std::string_view user, std::string_view password) override;
  std::vector<std::string> GetDatabaseNames(std::string_view user, bool only_readable) override;
  bool GetDatabasePath(std::string_view user, std::string_view database, std::string& path) override;
  TDatabaseRights GetDatabaseRights(std::string_view user, std::string_view database) override;
  bool HasDatabaseUser(std::string_view user, std::string_view database) override;
  bool DatabaseExists(std::string_view database) override;
  std::vector<std::string> GetProcedureNames(std::string_view user, bool only_allowed) override;
  bool ProcedureAllowed(std::string_view user, std::string_view procedure) override;

 private:
  TConfiguration& configuration_;
};

}  // namespace vorlek
