#pragma once
// TSearchWorker: builds result pages on a thread of its own, with its own
// session and statements on the book (made on that thread). The main window
// hands it a request holding everything a page needs (a snapshot of the
// term, page and counts), so nothing is shared while it runs. A request made
// while a page is being built is kept, replacing any older waiting one, and
// runs next: the last request always ends up shown.
#include <QObject>
#include <QString>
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
  int32_t hits = 0;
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

 signals:
  // Delivered on the main thread: the page's HTML (UTF-8 turned to text).
  void pageReady(quint64 serial, const QString& html);
  void searchFailed(quint64 serial, const QString& message);

 private:
  void Run();

  TSourceFactory make_source_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<TSearchRequest> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorlek
