#pragma once
// The web engine refuses to start its sandbox as root. Started as root, the
// reader turns the sandbox of its web views off itself (they show only the
// reader's own local pages) and says so on stderr, instead of dying without
// a window. Must run before the application object exists.
namespace vorlek {

// -> true when the sandbox was turned off here.
bool PrepareWebSandbox();

}  // namespace vorlek
