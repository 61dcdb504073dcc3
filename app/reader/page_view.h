#pragma once
// TPageView: the web view of a window. It loads the window's page file once;
// afterwards only the content of the element "pageContent" changes. The new
// content travels into the page as data (a JSON string handed to a fixed
// script), never as script text, so nothing in a book's text or a search
// term can run in the page. Content that arrives before the page has loaded
// is kept and shown when it has.
#include <QMenu>
#include <QString>
#include <QWebEngineView>
#include <memory>

namespace vorlek {

class TPageView : public QWebEngineView {
  Q_OBJECT
 public:
  explicit TPageView(QWidget* parent);
  ~TPageView() override;

  void LoadPageFile(const QString& file_name);
  bool IsLoaded() const { return loaded_; }
  // Replaces the inner HTML of the page's "pageContent" element.
  void displayContent(const QString& html);
  // The last content shown (or waiting for the page).
  const QString& Content() const { return content_; }
  // The content the page has taken in last.
  const QString& ShownContent() const { return shown_content_; }
  // Puts the selected text of the page on the clipboard.
  void Copy1Click();
  // The right-button menu with its one item "Copy".
  QMenu& PopupMenu() { return popup_menu_; }

 signals:
  // The page has shown content given to displayContent.
  void contentShown();
  // The page could not be reached ("Invalid HTML document", "Can't find
  // <body> element").
  void contentFailed(const QString& message);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void ApplyContent();

  bool loaded_ = false;
  bool pending_ = false;
  QString content_;
  QString shown_content_;
  QMenu popup_menu_;
  // Cleared when the view goes: the page answers scripts still running then
  // while the base class is being destroyed, after this object has gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorlek
