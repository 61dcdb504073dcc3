#include "app/reader/search_worker.h"

#include <exception>

#include "app/reader_core/book_source.h"
#include "app/reader_core/book_text.h"

namespace vorlek {

TSearchWorker::TSearchWorker(TSourceFactory make_source, QObject* parent)
    : QObject(parent), make_source_(std::move(make_source)), thread_([this] { Run(); }) {}

TSearchWorker::~TSearchWorker() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void TSearchWorker::Submit(TSearchRequest request) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = std::move(request);
  }
  wake_.notify_one();
}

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
    }
    try {
      if (!book) book = make_source_();
      const std::string html = BuildResultPage(*book, request.term, request.hits, request.page, request.page_count);
      emit pageReady(request.serial, QString::fromStdString(BookTextToUtf8(html)));
    } catch (const std::exception& error) {
      emit searchFailed(request.serial, QString::fromLocal8Bit(error.what()));
    }
  }
  // The source, its statements and its session go on the thread that used them.
  book.reset();
}

}  // namespace vorlek
