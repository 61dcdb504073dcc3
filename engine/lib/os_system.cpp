// System information, ticks and time, GUIDs and raw buffers.
#include <pthread.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "engine/lib/last_error.h"
#include "engine/lib/os_services.h"

namespace vorlek {

namespace {

// Room of the computer-name buffer, terminator excluded.
constexpr size_t kMaxComputerNameLength = 15;
// The date-time value counts days from 1899-12-30; the Unix epoch is day 25569.
constexpr double kUnixEpochDateTime = 25569.0;
constexpr int64_t kMillisecondsPerDay = 86400000;
// A currency value holds ten-thousandths.
constexpr int64_t kCurrencyScale = 10000;
constexpr int kCurrencyDecimals = 4;

// Reads a run of at most max_digits decimal digits at text; advances text.
// Returns the digits read.
std::string ReadDigits(const char*& text, size_t max_digits) {
  std::string digits;
  while (*text >= '0' && *text <= '9') {
    if (digits.size() < max_digits) digits.push_back(*text);
    ++text;
  }
  return digits;
}

}  // namespace

// ---------------------------------------------------------------------------
// System information
// ---------------------------------------------------------------------------

std::string GetCurrentDirectoryName() {
  std::string path(256, '\0');
  while (getcwd(path.data(), path.size()) == nullptr) {
    if (errno != ERANGE) {
      SaveErrno();
      return {};
    }
    path.resize(path.size() * 2);
  }
  path.resize(std::strlen(path.c_str()));
  return path;
}

std::string GetTempDirectoryName() {
  const char* from_environment = std::getenv("TMPDIR");
  std::string path = (from_environment != nullptr && *from_environment != '\0') ? from_environment : "/tmp";
  if (path.back() != '/') path.push_back('/');
  return path;
}

std::string GetComputerNameText() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    SaveErrno();
    return {};
  }
  return std::string(name, strnlen(name, kMaxComputerNameLength));
}

namespace {

// The process id, asked of the system once per process: every lock attempt
// wants it. A forked child starts over (0 = not yet known).
std::atomic<uint32_t> cached_process_id{0};
// Counts the forks this process went through: a thread's id asked of the
// system before a fork is not the forked child's.
std::atomic<uint32_t> fork_generation{0};

void ForgetProcessId() {
  cached_process_id.store(0, std::memory_order_relaxed);
  fork_generation.fetch_add(1, std::memory_order_relaxed);
}

// The calling thread's id, asked of the system once per thread (and again
// after a fork): every temporary name of a statement's answer starts with it.
struct TCachedThreadId {
  uint32_t id = 0;
  uint32_t generation = 0;
  bool known = false;
};
thread_local TCachedThreadId cached_thread_id;

const bool process_id_reset_at_fork = [] { return pthread_atfork(nullptr, nullptr, ForgetProcessId) == 0; }();

}  // namespace

uint32_t GetProcessIdValue() {
  uint32_t id = cached_process_id.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<uint32_t>(getpid());
    cached_process_id.store(id, std::memory_order_relaxed);
  }
  return id;
}

uint32_t GetThreadIdValue() {
  TCachedThreadId& cached = cached_thread_id;
  const uint32_t generation = fork_generation.load(std::memory_order_relaxed);
  if (!cached.known || cached.generation != generation) {
    cached.id = static_cast<uint32_t>(gettid());
    cached.generation = generation;
    cached.known = true;
  }
  return cached.id;
}

int64_t GetOSVersionNumber() {
  // The version is "major.minor" read back as a decimal number, so minor 18
  // is .18 and minor 1 is .1, rounded to the four decimals of a currency.
  struct utsname names;
  if (uname(&names) != 0) {
    SaveErrno();
    return 0;
  }
  const char* text = names.release;
  std::string major = ReadDigits(text, 9);
  if (major.empty()) return 0;
  int64_t value = std::strtoll(major.c_str(), nullptr, 10) * kCurrencyScale;
  if (*text != '.') return value;
  ++text;
  std::string minor = ReadDigits(text, kCurrencyDecimals + 1);
  bool round_up = minor.size() > kCurrencyDecimals && minor[kCurrencyDecimals] >= '5';
  minor.resize(kCurrencyDecimals, '0');
  return value + std::strtoll(minor.c_str(), nullptr, 10) + (round_up ? 1 : 0);
}

uint32_t GetOSPlatformId() { return kOSPlatformWindowsNT; }

bool IsWindows95() { return false; }

// ---------------------------------------------------------------------------
// Ticks and time
// ---------------------------------------------------------------------------

uint32_t GetTicks() {
  // The coarse clock: a tick count moves in steps of the system's timer
  // tick (a few milliseconds), and every statement reads it twice to time
  // itself. A read of the fine clock took 30 ns against the coarse one's
  // 7 ns on a virtual machine's clock source, about 2 % of a prepared
  // one-row INSERT.
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  uint64_t milliseconds =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(milliseconds);
}

uint32_t TicksElapsed(uint32_t start, uint32_t now) { return now - start; }

double NowUTC() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Whole milliseconds, as the system time has no finer unit.
  int64_t milliseconds = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  int64_t days = milliseconds / kMillisecondsPerDay;
  int64_t of_day = milliseconds % kMillisecondsPerDay;
  if (of_day < 0) {
    --days;
    of_day += kMillisecondsPerDay;
  }
  return kUnixEpochDateTime + static_cast<double>(days) +
         static_cast<double>(of_day) / static_cast<double>(kMillisecondsPerDay);
}

std::string NewGUIDText() {
  // Bytes in text order: 4-2-2-2-6. Byte 6 carries the version in its high
  // nibble, byte 8 the variant in its two high bits.
  unsigned char bytes[16];
  size_t filled = 0;
  while (filled < sizeof(bytes)) {
    ssize_t got = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    filled += static_cast<size_t>(got);
  }
  if (filled < sizeof(bytes)) {
    std::random_device source;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(source());
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  char text[39];
  std::snprintf(text, sizeof(text),
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

bool ResizeBuffer(int64_t new_size, uint8_t*& buffer, int64_t& allocated_size, bool may_shrink) {
  if (new_size < 1) {
    std::free(buffer);
    buffer = nullptr;
    allocated_size = 0;
    return true;
  }
  int64_t current = (buffer != nullptr && allocated_size > 0) ? allocated_size : 0;
  auto bytes = static_cast<size_t>(new_size);
  if (new_size > current) {
    void* block = buffer == nullptr ? std::calloc(1, bytes) : std::realloc(buffer, bytes);
    if (block == nullptr) {
      SetLastOSError(kOSErrorNotEnoughMemory);
      return false;
    }
    buffer = static_cast<uint8_t*>(block);
    std::memset(buffer + current, 0, static_cast<size_t>(new_size - current));
    allocated_size = new_size;
  } else if (new_size < current && may_shrink) {
    // Should the system refuse to shrink, the larger block still serves.
    if (void* block = std::realloc(buffer, bytes)) {
      buffer = static_cast<uint8_t*>(block);
      allocated_size = new_size;
    }
  }
  return true;
}

int64_t RoundUpToMultiple(int64_t n, int64_t unit) {
  if (unit < 1) return n;
  int64_t remainder = n % unit;  // takes the sign of n
  if (remainder == 0) return n;
  if (remainder < 0) return n - remainder;
  // Past the top of the range the result wraps, as the engine's counters do.
  return static_cast<int64_t>(static_cast<uint64_t>(n) + static_cast<uint64_t>(unit - remainder));
}

}  // namespace vorlek
