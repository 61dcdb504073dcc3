// vorlek_server: the database server as a program of its own.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/remote/server_main/server_program.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  std::string error;
  int exit_code = vorlek::kExitUsage;
  const auto options = vorlek::ParseServerCommandLine(
      arguments,
      [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
      },
      error, exit_code);
  if (!options) {
    // A password problem is not a usage mistake: no usage after it.
    std::fprintf(stderr, "vorlek_server: %s\n%s", error.c_str(),
                 exit_code == vorlek::kExitUsage ? vorlek::ServerUsage().c_str() : "");
    return exit_code;
  }
  if (options->show_help) {
    std::fputs(vorlek::ServerUsage().c_str(), stdout);
    return vorlek::kExitStopped;
  }
  return vorlek::RunServerProgram(*options);
}
