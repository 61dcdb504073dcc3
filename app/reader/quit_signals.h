#pragma once
// SIGTERM, SIGHUP and SIGINT end the reader the way closing its window does:
// the event loop ends, the windows, the search worker and the private page
// folder go in order. The handler only writes a byte into a pipe; the main
// thread reads it and quits.
#include <QObject>

namespace vorlek {

// Call once, after the application object exists; false when the pipe or
// the handlers cannot be set up (the signals then keep their defaults).
bool InstallQuitSignals(QObject* parent);

}  // namespace vorlek
