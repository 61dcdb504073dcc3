#pragma once
// TSearchWorker: builds result pages on a thread of its own, with its own
// session and statements on the book (made on that thread). The main window
// hands it a request holding everything a page needs (a snapshot of the
// term, page and counts), so nothing is shared while it runs. A request made
// while a page is being built is kept, replacing any older waiting one, and
// runs next: the last request always ends up shown. A newer request (and the
// worker's end) stops the statement of the running one, whose page is then
// dropped.
#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vorlek {

class TBookSource;

struct TSearchRequest {
  uint64_t serial = 0;  // increases with every request of the window
  std::string term;     // code page 1256
  int32_t hits = -1;    // -1: not counted yet, the worker counts first
  int32_t page = 1;
  int32_t page_count = 1;
};

class TSearchWorker : public QObject {
  Q_OBJECT
 public:
  using TSourceFactory = std::function<std::unique_ptr<TBookSource>()>;

  explicit TSearchWorker(TSourceFactory make_source, QObject* parent = nullptr);
  ~TSearchWorker() override;

  // Called on the main thread.
  void Submit(TSearchRequest request);

  // The windows' tests act while a page is still being built, and the engine
  // builds even the last page of a big book faster than they can catch it:
  // they make each progress step of a statement wait this long (0: none).
  static void SetProgressPauseForTests(std::chrono::milliseconds pause);
  // How many hit counts the workers of this program have begun: a count is
  // the long part of a new term's search, and it should run once per term.
  static uint64_t CountsStarted();

 signals:
  // Delivered on the main thread: the page's HTML (UTF-8 turned to text).
  void pageReady(quint64 serial, const QString& html);
  // The hit count of a new term, before its first page.
  void hitsCounted(quint64 serial, qint32 hits);
  void searchFailed(quint64 serial, const QString& message);

 private:
  void Run();
  // The running request has been overtaken, or the worker is ending.
  bool StopRequested() const;
  // Waits out the pause tests asked for, ending early at a stop request.
  void PauseForTests() const;

  TSourceFactory make_source_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<TSearchRequest> waiting_;
  std::atomic<bool> stopping_{false};
  // The newest request submitted, and the one being built.
  std::atomic<uint64_t> latest_serial_{0};
  std::atomic<uint64_t> running_serial_{0};
  std::thread thread_;
};

}  // namespace vorlek
