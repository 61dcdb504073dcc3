#include "app/reader/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace vorlek {
namespace {

// [0] written by the handler, [1] read by the main thread.
int quit_pipe[2] = {-1, -1};

void OnQuitSignal(int) {
  const char byte = 1;
  // Nothing else is safe in a handler; a full pipe means a quit is pending.
  [[maybe_unused]] const ssize_t written = write(quit_pipe[0], &byte, 1);
}

}  // namespace

bool InstallQuitSignals(QObject* parent) {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quit_pipe) != 0) return false;
  fcntl(quit_pipe[0], F_SETFL, O_NONBLOCK);
  auto* notifier = new QSocketNotifier(quit_pipe[1], QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
    char byte = 0;
    [[maybe_unused]] const ssize_t got = read(quit_pipe[1], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction action = {};
  action.sa_handler = OnQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool ok = true;
  for (const int signal_number : {SIGTERM, SIGHUP, SIGINT}) ok = sigaction(signal_number, &action, nullptr) == 0 && ok;
  return ok;
}

}  // namespace vorlek
