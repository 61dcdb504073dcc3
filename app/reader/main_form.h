#pragma once
// TmainForm: the reader's working window. The tree of topic groups (two
// levels at start, each further level when its parent opens), the search
// box, and the web view that shows result pages of ten answers built by the
// search worker. A click on a topic opens the answer window.
#include <QComboBox>
#include <QLabel>
#include <QTimer>
#include <QLineEdit>
#include <QTreeWidget>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/reader/picture_button.h"

namespace vorlek {

class TBookSource;
class TPageFiles;
class TPageView;
class TSearchWorker;
class TanswerForm;
class TzeroForm;

class TmainForm : public QWidget {
  Q_OBJECT
 public:
  // book: the main thread's source; worker: the search worker (its own source).
  TmainForm(TzeroForm* zero_form, TBookSource& book, std::unique_ptr<TSearchWorker> worker, TPageFiles& page_files);
  ~TmainForm() override;
  void SetAnswerForm(TanswerForm* answer_form) { answer_form_ = answer_form; }

  // Shown over the backdrop, which it blocks.
  void ShowModal();

  // ----- Handlers -----
  void TreeView1Click();
  void TreeView1Expanding();
  void searchImgClick();
  void nextBtnClick();
  void prevBtnClick();
  void searchPageCmbClick(int index);
  void returnBtnClick();
  void restore_btnClick();
  void minimize_btnClick();
  void close_btnClick();
  void doSearch();

  // ----- State read by the answer window and the tests -----
  int32_t SelectedGroupId() const { return selected_group_id_; }
  int32_t Page() const { return page_; }
  int32_t PageCount() const { return page_count_; }
  int32_t Hits() const { return hits_; }
  bool ClickEnabled() const { return click_enabled_ == 1; }
  // The HTML of the result page last shown.
  const QString& PageHtml() const { return page_html_; }
  // Serial of the last search request made, and of the page last shown.
  quint64 RequestSerial() const { return request_serial_; }
  quint64 ShownSerial() const { return shown_serial_; }
  // A requested page is still being built, and the window says so once it
  // takes longer than a moment.
  bool Waiting() const { return waiting_; }
  bool ShowsBusy() const { return busy_label_->isVisible(); }

  QTreeWidget* TreeView1;
  TPageView* WebBrowser1;
  QLineEdit* whatTxt;
  QComboBox* searchPageCmb;
  TPictureButton* close_btn;
  TPictureButton* restore_btn;
  TPictureButton* minimize_btn;
  TPictureButton* searchImg;
  TPictureButton* returnBtn;
  TPictureButton* nextBtn;
  TPictureButton* prevBtn;
  TPictureButton* JvImage1;

 signals:
  void pageShown();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The steps of building the form.
  void CreatePictureButtons();
  void CreateSearchBox();
  void CreatePageViews();
  void CreatePageList();
  void CreateBusyLabel();
  void ConnectControls();
  void ShowContents(TPageFiles& page_files);

  void createTree(QTreeWidgetItem* parent, int32_t father_id);
  void addNode(QTreeWidgetItem* parent, int32_t father_id);
  void scanNodes(QTreeWidgetItem* node);
  void SetResultMode(bool results);
  void ShowError(const QString& message);
  void PageReady(quint64 serial, const QString& html);
  void HitsCounted(quint64 serial, qint32 hits);
  void SetWaiting(bool waiting);

  // A click on Next, Previous or an entry of the page list.
  struct TPageMove {
    enum class TKind { kNext, kPrior, kChosen } kind;
    int32_t page = 0;  // kChosen: the entry's page number
  };
  // Moves to the page a click asks for, by the page count known now.
  void MovePage(TPageMove move);
  // Shows the page a click asks for; during a count the click waits for it.
  void PageClick(TPageMove move);

  TzeroForm* zero_form_;
  TanswerForm* answer_form_ = nullptr;
  TBookSource& book_;
  std::unique_ptr<TSearchWorker> worker_;
  int click_enabled_ = 1;
  bool tree_mouse_down_ = false;
  int32_t selected_group_id_ = 0;
  std::string term_;  // code page 1256
  int32_t page_ = 1;
  int32_t hits_ = 0;
  int32_t page_count_ = 1;
  QString page_html_;
  quint64 request_serial_ = 0;
  quint64 shown_serial_ = 0;
  bool waiting_ = false;
  // A new term's hits are being counted. The page count is not known yet,
  // so clicks on the pages wait in pending_moves_ and are played when the
  // count comes: a new request would stop the count and start it over.
  bool counting_ = false;
  std::vector<TPageMove> pending_moves_;
  QLabel* busy_label_;
  QTimer busy_timer_;
};

}  // namespace vorlek
