/*
 * Runs one loop on its own thread: wait for a request, take it, count hits first if it has none,
 * then build its page and emit it. Serials decide staleness. Submit records the newest serial and
 * the loop records the one it runs. A mismatch or the stop flag makes the source's stop callback
 * end the running statement, and it suppresses every signal of that request.
 */
#include "app/reader/search_worker.h"

#include <exception>
#include <thread>

#include "app/reader_core/book_source.h"
#include "app/reader_core/book_text.h"
#include "app/reader_core/result_page.h"

namespace vorlek {

namespace {

// Both the test pause and the count tally are process-wide, shared by every worker.
std::atomic<int64_t> progress_pause_ms{0};
std::atomic<uint64_t> counts_started{0};

}  // namespace

void TSearchWorker::SetProgressPauseForTests(std::chrono::milliseconds pause) { progress_pause_ms = pause.count(); }

uint64_t TSearchWorker::CountsStarted() { return counts_started; }

void TSearchWorker::PauseForTests() const {
  // The pause sleeps in 1 ms steps, so a stop request cuts it short; a 50 ms pause ends within a
  // step of a newer Submit.
  for (int64_t left = progress_pause_ms; left > 0 && !StopRequested(); --left)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TSearchWorker::TSearchWorker(TSourceFactory make_source, QObject* parent)
    : QObject(parent), make_source_(std::move(make_source)), thread_([this] { Run(); }) {}

TSearchWorker::~TSearchWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the mutex so the wait's predicate cannot miss it between its check and
    // its sleep.
    stopping_ = true;  // stops the running statement too
  }
  wake_.notify_one();
  thread_.join();
}

void TSearchWorker::Submit(TSearchRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_serial_ = request.serial;
    waiting_ = std::move(request);
  }
  wake_.notify_one();
}

bool TSearchWorker::StopRequested() const { return stopping_ || latest_serial_ != running_serial_; }

void TSearchWorker::Run() {
  std::unique_ptr<TBookSource> book;
  while (true) {
    TSearchRequest request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || waiting_.has_value(); });
      if (stopping_) break;
      request = std::move(*waiting_);
      waiting_.reset();
      running_serial_ = request.serial;
    }
    try {
      // The source is made lazily at the first request, so it is created on this thread.
      if (!book) {
        book = make_source_();
        book->SetStopRequest([this] {
          PauseForTests();
          return StopRequested();
        });
      }
      if (request.hits < 0) {
        // Counting runs here too: the window's thread never waits for the
        // engine while a page is built.
        ++counts_started;
        request.hits = book->CountHits(request.term);
        // An overtaken count emits nothing and the loop goes straight to the waiting request.
        if (StopRequested()) continue;
        request.page_count = PageCount(request.hits);
        emit hitsCounted(request.serial, request.hits);
      }
      const std::string html = BuildResultPage(*book, request.term, request.hits, request.page, request.page_count);
      // A stopped page is incomplete; the newer request follows.
      if (!StopRequested()) emit pageReady(request.serial, QString::fromStdString(BookTextToUtf8(html)));
    } catch (const std::exception& error) {
      // Errors of overtaken requests are dropped like their pages.
      if (!StopRequested()) emit searchFailed(request.serial, QString::fromLocal8Bit(error.what()));
    }
  }
  // The source, its statements and its session go on the thread that used them.
  book.reset();
}

}  // namespace vorlek
