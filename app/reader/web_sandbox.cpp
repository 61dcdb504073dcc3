/*
 * Turns the web engine's sandbox off through its environment variable, only for a root process,
 * and says so on stderr.
 */
#include "app/reader/web_sandbox.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vorlek {

bool PrepareWebSandbox() {
  if (geteuid() != 0) return false;
  const char* set = std::getenv("QTWEBENGINE_DISABLE_SANDBOX");
  // A value that is already set is left as it is, and the call returns false.
  if (set != nullptr && *set != '\0') return false;
  setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
  std::fprintf(stderr,
               "Running as root: the web view's sandbox is turned off (the reader shows only its own local "
               "pages).\n");
  return true;
}

}  // namespace vorlek
