#pragma once
// TReaderApp: the reader's windows and what they share, made in the fixed
// order backdrop, main window, answer window, and freed in reverse. The
// program's entry and the tests make one on a program folder whose "Data/"
// holds the book.
#include <QString>
#include <memory>

namespace vorlek {

class TBookSource;
class TPageFiles;
class TanswerForm;
class TmainForm;
class TzeroForm;

class TReaderApp {
 public:
  // Opens the book in program_directory + "Data/"; engine errors (no book
  // there, say) propagate.
  explicit TReaderApp(const QString& program_directory);
  ~TReaderApp();
  TReaderApp(const TReaderApp&) = delete;
  TReaderApp& operator=(const TReaderApp&) = delete;

  // Shows the backdrop, which shows the main window.
  void Show();

  const QString& DataPath() const { return data_path_; }
  TPageFiles& PageFiles() { return *page_files_; }
  TzeroForm& zeroForm() { return *zero_form_; }
  TmainForm& mainForm() { return *main_form_; }
  TanswerForm& answerForm() { return *answer_form_; }

 private:
  QString data_path_;
  std::unique_ptr<TPageFiles> page_files_;
  std::unique_ptr<TBookSource> book_;  // the main thread's
  std::unique_ptr<TzeroForm> zero_form_;
  TmainForm* main_form_;  // a window owned by the backdrop
  std::unique_ptr<TanswerForm> answer_form_;
};

}  // namespace vorlek
