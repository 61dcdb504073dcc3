#pragma once
// Another process on a test database's folder: it runs each statement sent
// on a session of its own and answers with the code the statement raised
// (0 for none). Made before this process opens an engine file, so that the
// fork copies no open table.
#include <unistd.h>

#include <string>

#include "engine/sql/tests/statement_runner.h"
#include "testing/child_process.h"
#include "testing/engine_errors.h"

namespace vorlek::sql_test {

class TWriterProcess {
 public:
  explicit TWriterProcess(const std::string& path)
      : peer_([path](int commands, int results) {
          TDataSession& session = Engine().CreateSession();
          TDataDirectory& database = session.OpenDatabase("Writer", path, false, false);
          std::string sql;
          while (ReceiveLine(commands, sql))
            SendLine(results, std::to_string(testing::RaisedBy([&] { RunSql(database, sql); }).code));
          Engine().FreeSession(&session);
          return 0;
        }) {}
  // The code sql raised in the other process, as text.
  std::string Run(const std::string& sql) {
    SendLine(peer_.Commands(), sql);
    std::string reply;
    return ReceiveLine(peer_.Results(), reply) ? reply : "no reply";
  }

 private:
  static void SendLine(int fd, const std::string& text) { testing::WriteAll(fd, text + "\n"); }
  static bool ReceiveLine(int fd, std::string& text) {
    text.clear();
    char byte;
    for (;;) {
      const ssize_t got = read(fd, &byte, 1);
      if (got <= 0) return false;
      if (byte == '\n') return true;
      text.push_back(byte);
    }
  }

  testing::TCommandPeer peer_;
};

}  // namespace vorlek::sql_test
