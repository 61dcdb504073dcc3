#include "engine/remote/server_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/remote/log_record.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

constexpr TDateTime kNoon = 46000.5;  // 2025-12-09 12:00

TLogRecord FullRecord() {
  TLogRecord record;
  record.date_time = kNoon;
  record.category = TLogCategory::Warning;
  record.event_type = TLogEventType::AddressBlocked;
  record.message = "Connection rejected, address is blocked";
  record.client_version = 42100;
  record.client_address = "10.0.0.7";
  record.encrypted = true;
  record.user_name = "alice";
  record.request_code = 20;
  record.request_name = "REQUEST_LOGIN";
  record.thread_id = 0x01020304;
  record.session_id = 0xA0B0C0D0;
  return record;
}

// Every field sits at its offset, texts as a length byte and a zeroed room.
TEST(LogRecordTest, ImageLayout) {
  TLogRecordImage image{};
  WriteLogRecord(FullRecord(), image);
  const uint8_t expected_version[8] = {0xD8, 0xA4, 0, 0, 0, 0, 0, 0};  // 42200
  EXPECT_EQ(std::memcmp(image.data() + kLogServerVersionOffset, expected_version, 8), 0);
  EXPECT_EQ(image[kLogCategoryOffset], 1);
  EXPECT_EQ(image[kLogEventTypeOffset], 10);
  EXPECT_EQ(image[kLogMessageOffset], 39);
  EXPECT_EQ(image[kLogMessageOffset + 1], 'C');
  EXPECT_EQ(image[kLogMessageOffset + 40], 0);
  EXPECT_EQ(image[kLogClientVersionOffset], 0x74);  // 42100 = 0xA474
  EXPECT_EQ(image[kLogClientAddressOffset], 8);
  EXPECT_EQ(image[kLogEncryptedOffset], 1);
  EXPECT_EQ(image[kLogUserNameOffset], 5);
  EXPECT_EQ(image[kLogRequestCodeOffset], 20);
  EXPECT_EQ(image[kLogRequestNameOffset], 13);
  EXPECT_EQ(image[kLogThreadIdOffset], 0x04);
  EXPECT_EQ(image[kLogSessionIdOffset + 3], 0xA0);
  EXPECT_EQ(ReadLogRecord(image), FullRecord());
}

TEST(LogRecordTest, TextsAreCutToTheirRoom) {
  TLogRecord record = FullRecord();
  record.message = std::string(300, 'm');
  record.user_name = std::string(40, 'u');
  TLogRecordImage image{};
  WriteLogRecord(record, image);
  const TLogRecord back = ReadLogRecord(image);
  EXPECT_EQ(back.message, std::string(255, 'm'));
  EXPECT_EQ(back.user_name, std::string(30, 'u'));
  // A foreign image whose length byte overruns the room reads the room only.
  image[kLogUserNameOffset] = 200;
  EXPECT_EQ(ReadLogRecord(image).user_name.size(), 30u);
}

class RecordingSink : public TLogSink {
 public:
  void Deliver(const TLogRecord& record) override {
    messages.push_back(record.message);
    if (on_deliver) on_deliver(record);
  }
  int32_t Count() override { return static_cast<int32_t>(messages.size()); }
  bool Read(int32_t number, TLogRecord& record) override {
    if (number < 0 || number >= Count()) return false;
    record.message = messages[static_cast<size_t>(number)];
    return true;
  }
  std::vector<std::string> messages;
  std::function<void(const TLogRecord&)> on_deliver;
};

TEST(ServerLogTest, RecordsCarryClockVersionAndRequestName) {
  RecordingSink sink;
  TLogRecord seen;
  sink.on_deliver = [&](const TLogRecord& record) { seen = record; };
  TServerLog log(sink, [] { return kNoon; });
  log.Log(TLogCategory::Information, TLogEventType::Login, "Login",
          {.session_id = 7, .thread_id = 9, .request_code = 20, .user_name = "bob", .client_address = "1.2.3.4"});
  EXPECT_EQ(seen.date_time, kNoon);
  EXPECT_EQ(seen.server_version, 42200);
  EXPECT_EQ(seen.request_name, "REQUEST_LOGIN");
  EXPECT_EQ(seen.user_name, "bob");
  EXPECT_EQ(seen.session_id, 7u);
  EXPECT_EQ(log.GetLogCount(), 1);
  EXPECT_EQ(log.GetLogRecord(0).message, "Login");
  EXPECT_EQ(log.GetLogRecord(5), ClearedLogRecord());
}

// Inside a deferred scope nothing reaches the sink; the records arrive in
// order when the outermost scope ends.
TEST(ServerLogTest, RecordsUnderALockWaitForItsRelease) {
  RecordingSink sink;
  TServerLog log(sink, [] { return kNoon; });
  {
    TDeferredLogScope outer(log);
    log.Log(TLogCategory::Information, TLogEventType::Login, "one");
    {
      TDeferredLogScope inner(log);
      log.Log(TLogCategory::Information, TLogEventType::Login, "two");
    }
    EXPECT_TRUE(sink.messages.empty());
    log.Log(TLogCategory::Information, TLogEventType::Login, "three");
    EXPECT_TRUE(sink.messages.empty());
  }
  EXPECT_EQ(sink.messages, (std::vector<std::string>{"one", "two", "three"}));
}

// A sink that logs or queries its own log does not deadlock; what it logs is
// delivered after its call.
TEST(ServerLogTest, ASinkMayLogAndQuery) {
  RecordingSink sink;
  TServerLog log(sink, [] { return kNoon; });
  int32_t count_seen = -1;
  sink.on_deliver = [&](const TLogRecord& record) {
    if (record.message != "first") return;
    log.Log(TLogCategory::Information, TLogEventType::Login, "from the sink");
    count_seen = log.GetLogCount();
  };
  log.Log(TLogCategory::Information, TLogEventType::Login, "first");
  EXPECT_EQ(count_seen, 1);
  EXPECT_EQ(sink.messages, (std::vector<std::string>{"first", "from the sink"}));
}

// A thread holding a lock (inside a scope) never waits for a sink, so a
// handler on another thread may block on that lock meanwhile.
TEST(ServerLogTest, AHandlerMayWaitForALockWhoseHolderLogs) {
  RecordingSink sink;
  TServerLog log(sink, [] { return kNoon; });
  std::mutex server_lock;
  std::promise<void> handler_started;
  sink.on_deliver = [&](const TLogRecord& record) {
    if (record.message != "outside") return;
    handler_started.set_value();
    std::lock_guard guard(server_lock);  // calls back into the server
  };
  std::unique_lock holder(server_lock);
  std::thread other([&] { log.Log(TLogCategory::Information, TLogEventType::Login, "outside"); });
  handler_started.get_future().wait();  // the handler now waits for the server lock
  {
    TDeferredLogScope scope(log);
    log.Log(TLogCategory::Information, TLogEventType::Login, "under the lock");  // must not block
    holder.unlock();
  }
  other.join();
  EXPECT_EQ(sink.messages, (std::vector<std::string>{"outside", "under the lock"}));
}

TEST(TextLogSinkTest, WritesLinesAndKeepsTheMostRecentRecords) {
  testing::TTempFolder folder("serverlog");
  const std::string name = folder / "server.log";
  {
    auto sink = TTextLogSink::OpenFile(name, 2);
    TServerLog log(*sink, [] { return kNoon; });
    log.Log(TLogCategory::Information, TLogEventType::ListenerStart, "Starting server on all addresses and port 12005");
    log.Log(TLogCategory::Warning, TLogEventType::InvalidLogin, "Invalid login", {.user_name = "eve"});
    log.Log(TLogCategory::Error, TLogEventType::ConfigurationFile, "third");
    EXPECT_EQ(log.GetLogCount(), 2);
    EXPECT_EQ(log.GetLogRecord(0).message, "Invalid login");
    EXPECT_EQ(log.GetLogRecord(1).message, "third");
    EXPECT_EQ(log.GetLogRecord(2).server_version, 0);
  }
  EXPECT_EQ(testing::ReadWholeFile(name),
            "2025-12-09 12:00:00.000 information [1] Starting server on all addresses and port 12005\n"
            "2025-12-09 12:00:00.000 warning [12] Invalid login user=eve\n"
            "2025-12-09 12:00:00.000 error [14] third\n");
  EXPECT_THROW(TTextLogSink::OpenFile(folder / "no/such/dir.log"), EVORLEKEngineError);
}

// A text a client chose (a database name in an engine error's message, a
// user name) cannot end its entry and start a made-up one: control bytes
// are written as escapes, and every entry stays one line that starts with
// its time stamp.
TEST(TextLogSinkTest, ControlBytesOfLoggedTextsAreEscaped) {
  struct TCase {
    const char* field;
    std::string text;
    const char* written;
  };
  const TCase cases[] = {
      {"message", "Engine error [x\n2025-12-09 12:00:00.000 information [6] Admin login]",
       "Engine error [x\\n2025-12-09 12:00:00.000 information [6] Admin login]"},
      {"message", std::string("a\r\tb\x01\x7F\x1B[2Kc") + '\0' + "d", "a\\r\\tb\\x01\\x7F\\x1B[2Kc\\x00d"},
      {"message", "C:\\data\\caf\xC3\xA9", "C:\\data\\caf\xC3\xA9"},
      {"user", "eve\nforged", "user=eve\\nforged"},
      {"address", "10.0.0.7\r\n", "address=10.0.0.7\\r\\n"},
  };
  for (const TCase& c : cases) {
    TLogRecord record = FullRecord();
    if (std::string(c.field) == "message") record.message = c.text;
    if (std::string(c.field) == "user") record.user_name = c.text;
    if (std::string(c.field) == "address") record.client_address = c.text;
    const std::string line = FormatLogRecord(record);
    EXPECT_NE(line.find(c.written), std::string::npos) << line;
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with("2025-12-09 12:00:00.000 warning [")) << line;
  }
}

}  // namespace
}  // namespace vorlek
