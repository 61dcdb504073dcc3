/*
 * Builds the borderless answer window: a background picture, a close picture that only hides it,
 * and a page view loaded once from a page file written here. ShowAnswer and every activation place
 * the window at a fixed offset from the main window. They then ask the book for the first answer
 * of the main window's selected group, and show its summary, converted from the book's code page,
 * only when the query returned exactly one row. An application-wide event filter hides the window
 * on Esc.
 */
#include "app/reader/answer_form.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <exception>

#include "app/reader/main_form.h"
#include "app/reader/page_files.h"
#include "app/reader/page_view.h"
#include "app/reader_core/book_source.h"
#include "app/reader_core/book_text.h"
#include "app/reader_core/page_template.h"

namespace vorlek {

TanswerForm::TanswerForm(TmainForm& main_form, TBookSource& book, TPageFiles& page_files, const QString& data_path)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint), main_form_(main_form), book_(book) {
  setObjectName("answerForm");
  resize(546, 286);
  setFont(main_form.font());
  QPalette colours = palette();
  colours.setColor(QPalette::WindowText, QColor(5, 96, 109));
  setPalette(colours);
  auto* background = new QLabel(this);
  background->setObjectName("Image1");
  background->setGeometry(0, 0, 546, 286);
  background->setPixmap(DrawPicture(TPicture::kAnswerBackground, QSize(546, 286)));
  // The close picture hides the window rather than destroying it, so ShowAnswer can bring it back
  // with its page view intact.
  minimize_btn = new TPictureButton(this, TPicture::kClose, QRect(515, 9, 14, 14), QString());
  minimize_btn->setObjectName("minimize_btn");
  connect(minimize_btn, &TPictureButton::clicked, this, &QWidget::hide);
  WebBrowser1 = new TPageView(this);
  WebBrowser1->setObjectName("WebBrowser1");
  WebBrowser1->setGeometry(17, 34, 513, 230);

  // The page's background picture comes from the data folder as a file URL.
  const std::string page = AnswerPageText(DirectoryFileUrl(data_path.toStdString()));
  // A failed write only warns; the view still loads the page file path afterwards.
  if (!TPageFiles::SaveToFile(page_files.AnswerPageFile(), page))
    QMessageBox::warning(nullptr, QApplication::applicationName(), "Cannot write " + page_files.AnswerPageFile());
  WebBrowser1->LoadPageFile(page_files.AnswerPageFile());
  // Installed on the whole application, not just this window, so Esc pressed in the main window
  // reaches this filter too.
  qApp->installEventFilter(this);
}

void TanswerForm::ShowAnswer() {
  move(main_form_.x() + 50, main_form_.y() + 215);
  show();
  raise();
  activateWindow();
  FormActivate();
}

void TanswerForm::FormActivate() {
  move(main_form_.x() + 50, main_form_.y() + 215);
  try {
    const TFirstAnswer answer = book_.FirstAnswerOf(main_form_.SelectedGroupId());
    // Only a result of exactly one row is shown; a group of several answers
    // (or none) leaves the page as it was.
    if (answer.record_count == 1) WebBrowser1->displayContent(QString::fromStdString(BookTextToUtf8(answer.summary)));
  } catch (const std::exception& error) {
    // A failed book read shows a warning and leaves the page as it was.
    QMessageBox::warning(this, QApplication::applicationName(), QString::fromLocal8Bit(error.what()));
  }
}

void TanswerForm::changeEvent(QEvent* event) {
  // Only a change that leaves this window active re-reads the answer; losing activation reads
  // nothing.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
  QWidget::changeEvent(event);
}

bool TanswerForm::eventFilter(QObject* watched, QEvent* event) {
  // Esc anywhere in the program closes the answer window.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && isVisible()) {
    hide();
    // Consumes the key so no other widget handles this Esc; while hidden, Esc passes through
    // untouched.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace vorlek
