#include "engine/remote/frame_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

namespace vorlek {
namespace {

// Both ends of a stream socket pair, closed at the end.
struct TSocketPair {
  int reader = -1;
  int writer = -1;
  TSocketPair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    reader = ends[0];
    writer = ends[1];
  }
  ~TSocketPair() {
    if (reader >= 0) ::close(reader);
    CloseWriter();
  }
  void CloseWriter() {
    if (writer >= 0) ::close(writer);
    writer = -1;
  }
  void Send(const std::vector<uint8_t>& bytes) const {
    ASSERT_EQ(::send(writer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
};

std::vector<uint8_t> Counting(size_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TSocketClock::time_point Soon() { return TSocketClock::now() + std::chrono::seconds(5); }

// Bytes read ahead of one frame are the next frame's: none is lost or
// repeated, and the reader says the next frame is there although the
// socket itself holds nothing more.
TEST(SocketReaderTest, BytesReadAheadServeTheNextReads) {
  TSocketPair pair;
  TSocketReader reader;
  // Two small frames sent at once, as a client that does not wait for the
  // first answer sends them.
  const std::vector<uint8_t> sent = Counting(300, 1);
  pair.Send(sent);
  std::vector<uint8_t> first(20);
  ASSERT_TRUE(reader.ReadFully(pair.reader, first, Soon()));
  EXPECT_TRUE(reader.Buffered());
  EXPECT_EQ(WaitReadable(pair.reader, std::chrono::milliseconds(0)), TSocketWait::TimedOut);
  EXPECT_EQ(reader.WaitReadable(pair.reader, std::chrono::milliseconds(0)), TSocketWait::Ready);
  std::vector<uint8_t> second(130);
  ASSERT_TRUE(reader.ReadFully(pair.reader, second, Soon()));
  // The rest of what is held and more that arrives later.
  const std::vector<uint8_t> later = Counting(50, 44);
  pair.Send(later);
  std::vector<uint8_t> third(200);
  ASSERT_TRUE(reader.ReadFully(pair.reader, third, Soon()));
  EXPECT_FALSE(reader.Buffered());

  std::vector<uint8_t> received = first;
  received.insert(received.end(), second.begin(), second.end());
  received.insert(received.end(), third.begin(), third.end());
  std::vector<uint8_t> expected = sent;
  expected.insert(expected.end(), later.begin(), later.end());
  EXPECT_EQ(received, expected);
}

// A frame longer than the read-ahead comes whole, past what is held; a
// stream that ends before a frame is whole fails the read, and a reset
// reader forgets what the old socket gave.
TEST(SocketReaderTest, LongFramesEndOfStreamAndReset) {
  TSocketPair pair;
  TSocketReader reader;
  const size_t long_size = TSocketReader::kReadAheadBytes * 3 + 7;
  const std::vector<uint8_t> sent = Counting(long_size + 10, 9);
  std::vector<uint8_t> head(10);
  std::vector<uint8_t> body(long_size);
  std::thread writer([&] { pair.Send(sent); });
  ASSERT_TRUE(reader.ReadFully(pair.reader, head, Soon()));
  ASSERT_TRUE(reader.ReadFully(pair.reader, body, Soon()));
  writer.join();
  EXPECT_TRUE(std::equal(head.begin(), head.end(), sent.begin()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), sent.begin() + 10));

  pair.Send(Counting(8, 0));
  std::vector<uint8_t> some(4);
  ASSERT_TRUE(reader.ReadFully(pair.reader, some, Soon()));
  pair.CloseWriter();
  std::vector<uint8_t> too_many(10);
  EXPECT_FALSE(reader.ReadFully(pair.reader, too_many, Soon()));
  reader.Reset();
  EXPECT_FALSE(reader.Buffered());
}

// The wait for a frame reads what arrives in the same call: the bytes are
// then held, not left in the socket. A wait with nothing arriving times out;
// one that meets the end of the stream is ready, and the read after it
// fails.
TEST(SocketReaderTest, TheWaitTakesWhatArrivesAndTellsTimeOutsFromTheEnd) {
  TSocketPair pair;
  TSocketReader reader;
  EXPECT_EQ(reader.WaitReadable(pair.reader, std::chrono::milliseconds(30)), TSocketWait::TimedOut);
  EXPECT_EQ(reader.WaitReadable(pair.reader, std::chrono::milliseconds(0)), TSocketWait::TimedOut);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pair.Send(Counting(40, 3));
  });
  EXPECT_EQ(reader.WaitReadable(pair.reader, std::chrono::seconds(5)), TSocketWait::Ready);
  writer.join();
  EXPECT_TRUE(reader.Buffered());
  EXPECT_EQ(WaitReadable(pair.reader, std::chrono::milliseconds(0)), TSocketWait::TimedOut);
  std::vector<uint8_t> frame(40);
  ASSERT_TRUE(reader.ReadFully(pair.reader, frame, Soon()));
  EXPECT_EQ(frame, Counting(40, 3));

  pair.CloseWriter();
  EXPECT_EQ(reader.WaitReadable(pair.reader, std::chrono::seconds(5)), TSocketWait::Ready);
  EXPECT_FALSE(reader.ReadFully(pair.reader, frame, Soon()));
}

}  // namespace
}  // namespace vorlek
