#pragma once
// The database server program: its command line and its run.
//
//   vorlek_server [options]
//     --help                   prints the usage and exits 0
//     --config FILE            configuration file (".scf" added; default
//                              vorsvc.scf in the current directory)
//     --name TEXT, --description TEXT
//     --main-address ADDR      main listener's address ("" = all; default
//                              127.0.0.1), --main-port N (default 12005)
//     --admin-address ADDR, --admin-port N (default 127.0.0.1, 12006)
//     --encrypted-only         the main listener takes enciphered clients only
//     --max-unfinished N, --max-unfinished-per-address N
//                              connections of the main listener that have not
//                              logged in yet: in all (default 256) and from
//                              one address (default 32)
//     --handshake-timeout S, --login-timeout S
//                              seconds a new connection has for its first
//                              frame (default 5) and for its login (default
//                              10), from its start
//     --log-file FILE          log records appended there (default stderr)
//     --accept-defaults        start on the default configuration when the
//                              file is missing or cannot be read
//     --refuse-built-in-passwords
//                              do not start while a built-in password is in
//                              use (configuration key, connection key or a
//                              user's password)
//     --config-password-file FILE, --encryption-password-file FILE,
//     --admin-password-file FILE
//                              passwords, each the first line of its file;
//                              else from VORLEK_CONFIG_PASSWORD,
//                              VORLEK_ENCRYPTION_PASSWORD,
//                              VORLEK_ADMIN_PASSWORD; else the built-in one.
//                              Never on the command line, where every user
//                              of the machine sees them. A password file
//                              that cannot be read is a password problem
//                              (exit 2), not a usage mistake.
//
// The program runs until SIGTERM or SIGINT, then saves a changed
// configuration and exits 0.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorlek {

struct TServerProgramOptions {
  std::string config_file_name;
  std::string name = "VORSVC";
  std::string description = "VORLEK Database Server";
  std::string main_address = "127.0.0.1";
  uint16_t main_port = 12005;
  std::string admin_address = "127.0.0.1";
  uint16_t admin_port = 12006;
  bool encrypted_only = false;
  uint32_t max_unfinished = 256;
  uint32_t max_unfinished_per_address = 32;
  uint32_t handshake_timeout_seconds = 5;
  uint32_t login_timeout_seconds = 10;
  std::string log_file;  // empty: stderr
  bool accept_defaults = false;
  bool refuse_built_in_passwords = false;
  std::string config_password;
  std::string encryption_password;
  std::string admin_password;  // of the default administrator
  bool show_help = false;       // --help: print the usage, start nothing
};

// Exit codes.
inline constexpr int kExitStopped = 0;
inline constexpr int kExitSaveFailed = 1;
inline constexpr int kExitRefused = 2;       // configuration, passwords
inline constexpr int kExitCannotListen = 3;  // a port taken, an address not ours
inline constexpr int kExitUsage = 64;

// Reads the command line (without the program name); environment gives the
// value of a variable or nothing. On a mistake, error says what, exit_code
// is the program's exit code for it (kExitUsage, or kExitRefused for a
// password file that cannot be read) and the result is empty.
std::optional<TServerProgramOptions> ParseServerCommandLine(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const std::string&)>& environment, std::string& error,
    int& exit_code);
std::optional<TServerProgramOptions> ParseServerCommandLine(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const std::string&)>& environment, std::string& error);

std::string ServerUsage();

// Runs the server until SIGTERM or SIGINT; the exit code.
int RunServerProgram(const TServerProgramOptions& options);

}  // namespace vorlek
