// The database server program.
#include "engine/remote/server_main/server_program.h"

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>

#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/remote/configuration.h"
#include "engine/remote/data_server.h"
#include "engine/remote/server_log.h"

namespace vorlek {
namespace {

// Prefix of every message this program writes to stderr.
constexpr std::string_view kProgramName = "vorlek_server";
// The engine's lock file name for the directories the server opens.
constexpr std::string_view kLockFileName = "vorlek.lck";

// A password: the first line of its file when one is named, else the
// environment variable, else empty (the built-in default).
bool ReadPassword(const std::string& file_name, const std::string& variable,
                  const std::function<std::optional<std::string>(const std::string&)>& environment,
                  std::string& password, std::string& error) {
  // A named file wins over the environment variable even when both are set. Only the file's first
  // line is read, so a trailing newline never becomes part of the password.
  if (!file_name.empty()) {
    std::ifstream in(file_name, std::ios::binary);
    if (!in) {
      error = "cannot read the password file " + file_name;
      return false;
    }
    std::getline(in, password);
    // Drops the carriage return a CRLF file leaves at the end of the line, so "abc\r\n" and
    // "abc\n" give the same password "abc".
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
  }
  // With no variable set, password keeps whatever it held before, which is the option's default.
  if (std::optional<std::string> value = environment(variable)) password = *value;
  return true;
}

// Accepts decimal digits only; from_chars takes no sign or spaces. The end check rejects trailing
// text, e.g. "12x" stops at 'x'. A value past uint32_t fails with result_out_of_range, and "70000"
// fails the 0..65535 range. number is written only on success.
bool ParseNumber(const std::string& text, uint32_t low, uint32_t high, uint32_t& number) {
  uint32_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  number = value;
  return true;
}

// A numeric option: where it goes, its range and what the error calls it.
struct TNumberOption {
  // Target the parsed value is written to.
  uint32_t* value;
  // Inclusive bounds, so with low 1 a value of "0" is refused.
  uint32_t low;
  uint32_t high;
  // Completes the error "option X needs …".
  const char* what;
};

void Warn(TDataServer& server, std::string_view text) {
  // Every start-up warning is logged as a Warning of the ConfigurationFile event type.
  server.Log(TLogCategory::Warning, TLogEventType::ConfigurationFile, text);
}

}  // namespace

std::string ServerUsage() {
  return "usage: vorlek_server [--help] [--config FILE] [--name TEXT] [--description TEXT]\n"
         "         [--main-address ADDR] [--main-port N] [--admin-address ADDR] [--admin-port N]\n"
         "         [--encrypted-only] [--max-unfinished N] [--max-unfinished-per-address N]\n"
         "         [--handshake-timeout SECONDS] [--login-timeout SECONDS] [--log-file FILE] [--accept-defaults] [--refuse-built-in-passwords]\n"
         "         [--config-password-file FILE] [--encryption-password-file FILE] [--admin-password-file FILE]\n"
         "Passwords come from their files or from VORLEK_CONFIG_PASSWORD, VORLEK_ENCRYPTION_PASSWORD and\n"
         "VORLEK_ADMIN_PASSWORD, never from the command line.\n";
}

std::optional<TServerProgramOptions> ParseServerCommandLine(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const std::string&)>& environment, std::string& error) {
  // The exit code is dropped here, so a caller of this overload cannot tell a usage mistake from
  // an unreadable password file.
  int exit_code = kExitUsage;
  return ParseServerCommandLine(arguments, environment, error, exit_code);
}

std::optional<TServerProgramOptions> ParseServerCommandLine(
    const std::vector<std::string>& arguments,
    const std::function<std::optional<std::string>(const std::string&)>& environment, std::string& error,
    int& exit_code) {
  // Usage is the default, so every early return below reports kExitUsage. Only the password
  // reading changes it.
  exit_code = kExitUsage;
  TServerProgramOptions options;
  std::string config_password_file;
  std::string encryption_password_file;
  std::string admin_password_file;
  // Each option here takes the next argument as its value verbatim; a repeated option keeps its
  // last value.
  const std::map<std::string, std::string*> texts = {
      {"--config", &options.config_file_name},
      {"--name", &options.name},
      {"--description", &options.description},
      {"--main-address", &options.main_address},
      {"--admin-address", &options.admin_address},
      {"--log-file", &options.log_file},
      {"--config-password-file", &config_password_file},
      {"--encryption-password-file", &encryption_password_file},
      {"--admin-password-file", &admin_password_file},
  };
  // The ports are parsed into 32-bit temporaries because ParseNumber writes uint32_t. Their
  // 0..65535 range makes the narrowing at the end lossless.
  uint32_t main_port = options.main_port;
  uint32_t admin_port = options.admin_port;
  const std::map<std::string, TNumberOption> numbers = {
      {"--main-port", {&main_port, 0, 65535, "a port number from 0 to 65535"}},
      {"--admin-port", {&admin_port, 0, 65535, "a port number from 0 to 65535"}},
      {"--max-unfinished", {&options.max_unfinished, 1, 65535, "a count from 1 to 65535"}},
      {"--max-unfinished-per-address", {&options.max_unfinished_per_address, 1, 65535, "a count from 1 to 65535"}},
      {"--handshake-timeout", {&options.handshake_timeout_seconds, 1, 3600, "seconds from 1 to 3600"}},
      {"--login-timeout", {&options.login_timeout_seconds, 1, 3600, "seconds from 1 to 3600"}},
  };
  const std::map<std::string, bool*> switches = {
      {"--encrypted-only", &options.encrypted_only},
      {"--accept-defaults", &options.accept_defaults},
      {"--refuse-built-in-passwords", &options.refuse_built_in_passwords},
      {"--help", &options.show_help},
  };
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Switches take no value and may be repeated; each sets its flag to true.
    if (auto found = switches.find(argument); found != switches.end()) {
      *found->second = true;
      continue;
    }
    const bool takes_text = texts.contains(argument);
    const bool takes_number = numbers.contains(argument);
    // The "password" test comes first: "--encryption-password=hunter2" gets the generic message,
    // never its text. Otherwise the name is cut at '=', so "--verbose=x" is reported as "unknown
    // option --verbose".
    if (!takes_text && !takes_number) {
      // Never echo what followed: it may be a password typed by mistake.
      error = argument.find("password") != std::string::npos
                  ? "passwords are not taken from the command line; use the password files or the environment"
                  : "unknown option " + argument.substr(0, argument.find('='));
      return std::nullopt;
    }
    // An option that needs a value but is the last argument.
    if (i + 1 >= arguments.size()) {
      error = "option " + argument + " needs a value";
      return std::nullopt;
    }
    // ++i consumes the value, so it is never read as an option even when it starts with "--". An
    // empty argument is a valid value, e.g. "--main-address" "".
    const std::string& value = arguments[++i];
    if (takes_text) {
      *texts.at(argument) = value;
    } else if (const TNumberOption& number = numbers.at(argument);
               !ParseNumber(value, number.low, number.high, *number.value)) {
      error = "option " + argument + " needs " + number.what;
      return std::nullopt;
    }
  }
  // Safe narrowing: ParseNumber already held both ports to 65535.
  options.main_port = static_cast<uint16_t>(main_port);
  options.admin_port = static_cast<uint16_t>(admin_port);
  // Help returns before any password file is opened, so --help works even when such a file cannot
  // be read.
  if (options.show_help) return options;
  // Evaluation stops at the first file that cannot be read, and error names that file. The result
  // is kExitRefused, not a usage exit, so main prints no usage.
  if (!ReadPassword(config_password_file, "VORLEK_CONFIG_PASSWORD", environment, options.config_password, error) ||
      !ReadPassword(encryption_password_file, "VORLEK_ENCRYPTION_PASSWORD", environment,
                    options.encryption_password, error) ||
      !ReadPassword(admin_password_file, "VORLEK_ADMIN_PASSWORD", environment, options.admin_password, error)) {
    exit_code = kExitRefused;
    return std::nullopt;
  }
  return options;
}

int RunServerProgram(const TServerProgramOptions& options) {
  // The stop signals are taken by sigwait below: blocked before any thread
  // starts, so every thread of the server inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The sink is declared before engine, so it is destroyed after it. The server holds sink.get()
  // as a plain pointer.
  std::unique_ptr<TTextLogSink> sink;
  try {
    // An empty log_file writes to stderr through the stream constructor, which leaves the stream
    // open.
    sink = options.log_file.empty() ? std::make_unique<TTextLogSink>(stderr)
                                    : TTextLogSink::OpenFile(options.log_file);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: cannot open the log file %s: %s\n", kProgramName.data(), options.log_file.c_str(),
                 failure.what());
    return kExitRefused;
  }

  TDataEngine engine;
  engine.SetEngineType(TEngineType::Server);
  // Copies the program options into TServerOptions. The lambda captures options and sink by
  // reference; both live until this function returns.
  engine.SetServerFactory([&](TDataEngine& server_engine, const TServerSettings&) {
    TServerOptions server_options;
    server_options.name = options.name;
    server_options.description = options.description;
    server_options.main_address = options.main_address;
    server_options.main_port = options.main_port;
    server_options.admin_address = options.admin_address;
    server_options.admin_port = options.admin_port;
    server_options.encrypted_only = options.encrypted_only;
    server_options.max_pending_handshakes = options.max_unfinished;
    server_options.max_pending_handshakes_per_address = options.max_unfinished_per_address;
    server_options.handshake_timeout = std::chrono::seconds(options.handshake_timeout_seconds);
    server_options.login_timeout = std::chrono::seconds(options.login_timeout_seconds);
    server_options.encryption_password = options.encryption_password;
    server_options.config_file_name = options.config_file_name;
    server_options.config_password = options.config_password;
    server_options.default_admin_password = options.admin_password;
    server_options.log_sink = sink.get();
    return std::make_unique<TDataServer>(server_engine, std::move(server_options));
  });
  try {
    engine.Start(kLockFileName);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: the engine cannot start: %s\n", kProgramName.data(), failure.what());
    return kExitRefused;
  }
  // A dynamic_cast to a reference throws std::bad_cast if the engine's server is not a
  // TDataServer.
  auto& server = dynamic_cast<TDataServer&>(*engine.Server());
  TConfiguration& configuration = server.Configuration();

  const TConfigLoadResult load = server.ConfigurationLoad();
  // Both a missing file and one that could not be read need --accept-defaults; any other load
  // result goes on.
  if ((load == TConfigLoadResult::NoFile || load == TConfigLoadResult::Defaults) && !options.accept_defaults) {
    std::fprintf(stderr,
                 load == TConfigLoadResult::NoFile
                     ? "%s: there is no configuration file %s; start with --accept-defaults to begin with the "
                       "default configuration\n"
                     : "%s: the configuration file %s cannot be read (another password, or damaged) and was left "
                       "as it is; start with --accept-defaults to run on the default configuration\n",
                 kProgramName.data(), configuration.FileName().c_str());
    engine.Stop();
    return kExitRefused;
  }

  // All three checks are made and warned about before any refusal, so the log names every built-in
  // password in use.
  const bool built_in_key = configuration.UsesBuiltInConfigPassword();
  const bool built_in_wire_key = server.Options().encryption_password == kDefaultRemoteEncryptionPassword;
  const bool built_in_admin = configuration.UsesBuiltInAdminPassword();
  if (built_in_key)
    Warn(server, "The configuration file is keyed with the built-in password; give the server another one "
                 "(--config-password-file or VORLEK_CONFIG_PASSWORD)");
  if (built_in_wire_key)
    Warn(server, "The connection key (logins and encrypted connections) is the built-in password; give the server "
                 "another one (--encryption-password-file or VORLEK_ENCRYPTION_PASSWORD) and its clients the same");
  if (built_in_admin)
    Warn(server, "A server user has the built-in administrator password; change it through the administration "
                 "listener");
  // One built-in password is enough to refuse. E.g. an own admin password with the built-in
  // configuration key still exits with kExitRefused.
  if ((built_in_key || built_in_wire_key || built_in_admin) && options.refuse_built_in_passwords) {
    std::fprintf(stderr, "%s: a built-in password is in use and --refuse-built-in-passwords was given\n",
                 kProgramName.data());
    engine.Stop();
    return kExitRefused;
  }

  engine.StartAdminServer();
  engine.StartMainServer();
  if (!server.AdminServerRunning() || !server.MainServerRunning()) {
    // When both listeners failed, main_failed is true and the message names the main port.
    const bool main_failed = !server.MainServerRunning();
    std::fprintf(stderr, "%s: cannot listen on %s port %u (is another program using it?)\n", kProgramName.data(),
                 main_failed ? "the main" : "the administration",
                 static_cast<unsigned>(main_failed ? options.main_port : options.admin_port));
    engine.Stop();
    return kExitCannotListen;
  }

  int signal_number = 0;
  // The stop signals are blocked, so they arrive only through this call; a nonzero result is an
  // error, and the wait is simply repeated.
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  // The wait set holds only SIGTERM and SIGINT, so any other number here means SIGINT.
  server.Log(TLogCategory::Information, TLogEventType::ListenerStop,
             signal_number == SIGTERM ? "Server stopping on SIGTERM" : "Server stopping on SIGINT");
  int exit_code = kExitStopped;
  try {
    // Saved before the engine stops. A failed save still stops the engine, but the exit code
    // becomes kExitSaveFailed.
    configuration.SaveToFile();
  } catch (const std::exception&) {
    // Logged by the configuration with the file's name.
    exit_code = kExitSaveFailed;
  }
  engine.Stop();
  return exit_code;
}

}  // namespace vorlek
