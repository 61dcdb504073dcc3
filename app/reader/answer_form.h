#pragma once
// TanswerForm: the answer of the topic group clicked in the main window, in
// a small borderless window. Every activation re-reads the answer of the
// group selected now; only a group with exactly one answer changes the page.
// Esc in any window of the program closes it.
#include <QWidget>

#include "app/reader/picture_button.h"

namespace vorlek {

class TBookSource;
class TPageFiles;
class TPageView;
class TmainForm;

class TanswerForm : public QWidget {
  Q_OBJECT
 public:
  TanswerForm(TmainForm& main_form, TBookSource& book, TPageFiles& page_files, const QString& data_path);

  // Shows the window beside the main window and reads the selected group's answer.
  void ShowAnswer();
  // Re-reads the answer of the main window's selected group.
  void FormActivate();

  TPageView* WebBrowser1;
  TPictureButton* minimize_btn;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  TmainForm& main_form_;
  TBookSource& book_;
};

}  // namespace vorlek
