/*
 * Builds the reader's shared parts in the order each step needs: the private page folder first,
 * whose failure aborts construction, then the main thread's book source, the backdrop, and a
 * search worker whose factory opens a second source on the same data path. The main and answer
 * windows follow, and the windows are linked last. Teardown frees the answer window, then the
 * backdrop with the main window it owns, and then the book.
 */
#include "app/reader/reader_app.h"

#include <stdexcept>

#include "app/reader/answer_form.h"
#include "app/reader/main_form.h"
#include "app/reader/page_files.h"
#include "app/reader/reader_paths.h"
#include "app/reader/search_worker.h"
#include "app/reader/zero_form.h"
#include "app/reader_core/component_book_source.h"

namespace vorlek {

TReaderApp::TReaderApp(const QString& program_directory)
    : data_path_(DataPathFor(program_directory)), page_files_(std::make_unique<TPageFiles>()) {
  if (!page_files_->IsValid()) throw std::runtime_error("cannot make a private folder for the page files");
  const std::string data_path = data_path_.toStdString();
  book_ = std::make_unique<TComponentBookSource>(data_path);
  zero_form_ = std::make_unique<TzeroForm>();
  auto worker = std::make_unique<TSearchWorker>(
      [data_path]() -> std::unique_ptr<TBookSource> { return std::make_unique<TComponentBookSource>(data_path); });
  main_form_ = new TmainForm(zero_form_.get(), *book_, std::move(worker), *page_files_);
  answer_form_ = std::make_unique<TanswerForm>(*main_form_, *book_, *page_files_, data_path_);
  zero_form_->SetMainForm(main_form_);
  main_form_->SetAnswerForm(answer_form_.get());
}

TReaderApp::~TReaderApp() {
  answer_form_.reset();
  zero_form_.reset();  // and the main window with it
  book_.reset();
}

void TReaderApp::Show() { zero_form_->show(); }

}  // namespace vorlek
