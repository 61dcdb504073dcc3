#include "app/reader/main_form.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <exception>

#include "app/reader/answer_form.h"
#include "app/reader/page_files.h"
#include "app/reader/page_view.h"
#include "app/reader/search_worker.h"
#include "app/reader/zero_form.h"
#include "app/reader_core/book_source.h"
#include "app/reader_core/book_text.h"
#include "app/reader_core/page_template.h"
#include "app/reader_core/result_page.h"
#include "app/reader_core/search_term.h"
#include "app/reader_core/tree_caption.h"

namespace vorlek {
namespace {

constexpr int kIdRole = Qt::UserRole;
constexpr int kFatherIdRole = Qt::UserRole + 1;
constexpr int kLoadedRole = Qt::UserRole + 2;

QString BookText(const std::string& bytes) { return QString::fromStdString(BookTextToUtf8(bytes)); }

// A font of its own weight: a control's font otherwise takes the bold of the
// form's font.
QFont PlainFont(const QString& family, int point_size) {
  QFont font(family, point_size);
  font.setWeight(QFont::Normal);
  return font;
}

}  // namespace

TmainForm::TmainForm(TzeroForm* zero_form, TBookSource& book, std::unique_ptr<TSearchWorker> worker,
                     TPageFiles& page_files)
    : QWidget(zero_form, Qt::Window | Qt::FramelessWindowHint),
      zero_form_(zero_form),
      book_(book),
      worker_(std::move(worker)) {
  setObjectName("mainForm");
  resize(1000, 648);
  QFont form_font("Arial", 16);
  form_font.setBold(true);
  setFont(form_font);
  auto* background = new QLabel(this);
  background->setObjectName("Image1");
  background->setGeometry(0, 0, 1000, 648);
  background->setPixmap(DrawPicture(TPicture::kBackground, QSize(1000, 648)));

  // Controls made later lie over those made before.
  CreatePictureButtons();
  CreateSearchBox();
  CreatePageViews();
  CreatePageList();
  CreateBusyLabel();
  SetResultMode(false);
  returnBtn->hide();
  ConnectControls();
  ShowContents(page_files);
}

void TmainForm::CreatePictureButtons() {
  close_btn = new TPictureButton(this, TPicture::kClose, QRect(971, 18, 22, 23), "\u062E\u0631\u0648\u062C \u0627\u0632 \u0628\u0631\u0646\u0627\u0645\u0647");
  restore_btn = new TPictureButton(this, TPicture::kRestore, QRect(942, 8, 22, 23),
                                   "\u0646\u0645\u0627\u064A\u0634 \u062A\u0645\u0627\u0645 \u0635\u0641\u062D\u0647");
  minimize_btn = new TPictureButton(this, TPicture::kMinimize, QRect(913, 2, 22, 23),
                                    "\u06A9\u0648\u0686\u06A9 \u06A9\u0631\u062F\u0646 \u0628\u0631\u0646\u0627\u0645\u0647");
  searchImg = new TPictureButton(this, TPicture::kSearch, QRect(111, 154, 16, 16), "\u062C\u0633\u062A\u062C\u0648");
  returnBtn = new TPictureButton(this, TPicture::kReturn, QRect(84, 154, 24, 16),
                                 "\u0628\u0627\u0632\u06AF\u0634\u062A \u0628\u0647 \u0641\u0647\u0631\u0633\u062A");
  nextBtn = new TPictureButton(this, TPicture::kNext, QRect(396, 615, 21, 21), "\u0635\u0641\u062D\u0647 \u0628\u0639\u062F");
  prevBtn = new TPictureButton(this, TPicture::kPrevious, QRect(489, 615, 21, 21), "\u0635\u0641\u062D\u0647 \u0642\u0628\u0644");
  // The link picture opens no address: the book names none.
  JvImage1 = new TPictureButton(this, TPicture::kLink, QRect(848, 128, 152, 20), QString());
  JvImage1->SetHoverPicture(TPicture::kLinkHover);
  for (TPictureButton* button : {close_btn, restore_btn, minimize_btn, searchImg, returnBtn, nextBtn, prevBtn, JvImage1})
    button->setObjectName(button == close_btn       ? "close_btn"
                          : button == restore_btn   ? "restore_btn"
                          : button == minimize_btn  ? "minimize_btn"
                          : button == searchImg     ? "searchImg"
                          : button == returnBtn     ? "returnBtn"
                          : button == nextBtn       ? "nextBtn"
                          : button == prevBtn       ? "prevBtn"
                                                    : "JvImage1");
}

void TmainForm::CreateSearchBox() {
  whatTxt = new QLineEdit(this);
  whatTxt->setObjectName("whatTxt");
  whatTxt->setGeometry(130, 153, 90, 21);
  whatTxt->setLayoutDirection(Qt::RightToLeft);
  // Right alignment on the screen: a plain AlignRight is mirrored by the
  // right-to-left layout.
  whatTxt->setAlignment(Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter);
  whatTxt->setFont(PlainFont("Tahoma", 11));
  // The text fits the 21-pixel box: a thin frame and no padding.
  whatTxt->setStyleSheet("QLineEdit { border: 1px solid #7f9db9; padding: 0px; background: white; }");
  whatTxt->setText("\u062C\u0633\u062A\u062C\u0648");
  whatTxt->installEventFilter(this);
}

// The page and the contents tree share their place; one of them shows.
void TmainForm::CreatePageViews() {
  WebBrowser1 = new TPageView(this);
  WebBrowser1->setObjectName("WebBrowser1");
  WebBrowser1->setGeometry(3, 179, 836, 430);

  TreeView1 = new QTreeWidget(this);
  TreeView1->setObjectName("TreeView1");
  TreeView1->setGeometry(3, 179, 836, 430);
  TreeView1->setHeaderHidden(true);
  TreeView1->setLayoutDirection(Qt::RightToLeft);  // right-to-left layout and reading
  TreeView1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TreeView1->setMouseTracking(true);  // hot tracking
  TreeView1->viewport()->setAttribute(Qt::WA_Hover);
  TreeView1->setStyleSheet("QTreeView::item:hover { color: #0000ff; background: #e6f0f2; }");
  TreeView1->setIndentation(28);
  TreeView1->setIconSize(QSize(25, 17));
  TreeView1->setFrameShape(QFrame::NoFrame);
  TreeView1->viewport()->installEventFilter(this);
  TreeView1->installEventFilter(this);
  // When the selection changes, a right-to-left tree repaints only the text
  // part of the rows concerned: the expander cell right of a row left behind
  // would keep the selection colour (and a newly selected row's cell would
  // lack it). Whole rows are repainted instead.
  connect(TreeView1->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& selected, const QItemSelection& deselected) {
            QWidget* rows = TreeView1->viewport();
            for (const QItemSelection* changed : {&selected, &deselected}) {
              for (const QModelIndex& index : changed->indexes()) {
                const QRect row = TreeView1->visualRect(index);
                rows->update(QRect(0, row.top(), rows->width(), row.height()));
              }
            }
          });
}

void TmainForm::CreatePageList() {
  searchPageCmb = new QComboBox(this);
  searchPageCmb->setObjectName("searchPageCmb");
  searchPageCmb->setGeometry(426, 615, 56, 24);
  searchPageCmb->setFont(PlainFont("Tahoma", 13));
  // Four digits fit beside a narrow arrow. The white background reaches the
  // entries of the open list too, so the current entry names its colours
  // itself: the selection colours of the system, as any drop-down list.
  searchPageCmb->setStyleSheet(
      "QComboBox { padding: 0px 1px; border: 1px solid #7f9db9; background: white; }"
      "QComboBox::drop-down { width: 12px; border: none; }"
      "QComboBox::item:selected { background: palette(highlight); color: palette(highlighted-text); }");
}

void TmainForm::CreateBusyLabel() {
  // Shown over the page while a request takes longer than a moment.
  busy_label_ = new QLabel(QString::fromUtf8("\u062F\u0631 \u062D\u0627\u0644 \u062C\u0633\u062A\u062C\u0648 ..."), this);
  busy_label_->setObjectName("busyLbl");
  busy_label_->setGeometry(320, 360, 200, 40);
  busy_label_->setAlignment(Qt::AlignCenter);
  busy_label_->setStyleSheet("background: #ffffff; color: #055a66; border: 1px solid #055a66;");
  busy_label_->hide();
  busy_timer_.setSingleShot(true);
  busy_timer_.setInterval(300);
  connect(&busy_timer_, &QTimer::timeout, this, [this] {
    if (!waiting_) return;
    busy_label_->show();
    busy_label_->raise();
    setCursor(Qt::BusyCursor);
  });
}

void TmainForm::ConnectControls() {
  connect(close_btn, &TPictureButton::clicked, this, &TmainForm::close_btnClick);
  connect(restore_btn, &TPictureButton::clicked, this, &TmainForm::restore_btnClick);
  connect(minimize_btn, &TPictureButton::clicked, this, &TmainForm::minimize_btnClick);
  connect(searchImg, &TPictureButton::clicked, this, &TmainForm::searchImgClick);
  connect(returnBtn, &TPictureButton::clicked, this, &TmainForm::returnBtnClick);
  connect(nextBtn, &TPictureButton::clicked, this, &TmainForm::nextBtnClick);
  connect(prevBtn, &TPictureButton::clicked, this, &TmainForm::prevBtnClick);
  connect(searchPageCmb, &QComboBox::activated, this, &TmainForm::searchPageCmbClick);
  connect(whatTxt, &QLineEdit::returnPressed, this, &TmainForm::searchImgClick);
  connect(TreeView1, &QTreeWidget::itemClicked, this, [this] { TreeView1Click(); });
  connect(TreeView1, &QTreeWidget::itemDoubleClicked, this, [this] { TreeView1Click(); });
  connect(TreeView1, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
    TreeView1Expanding();
    scanNodes(item);
  });
  connect(TreeView1, &QTreeWidget::itemCollapsed, this, &TmainForm::TreeView1Expanding);
  connect(worker_.get(), &TSearchWorker::pageReady, this, &TmainForm::PageReady, Qt::QueuedConnection);
  connect(worker_.get(), &TSearchWorker::hitsCounted, this, &TmainForm::HitsCounted, Qt::QueuedConnection);
  connect(worker_.get(), &TSearchWorker::searchFailed, this,
          [this](quint64 serial, const QString& message) {
            if (serial == request_serial_) {
              SetWaiting(false);
              // Clicks that waited for a failed count are dropped; the next
              // one counts again.
              counting_ = false;
              pending_moves_.clear();
            }
            ShowError(message);
          },
          Qt::QueuedConnection);
  connect(WebBrowser1, &TPageView::contentFailed, this, &TmainForm::ShowError);
  connect(WebBrowser1, &TPageView::contentShown, this, &TmainForm::pageShown);
}

// The contents tree and the main page, as the form opens.
void TmainForm::ShowContents(TPageFiles& page_files) {
  TreeView1->clear();
  createTree(nullptr, 0);
  if (!TPageFiles::SaveToFile(page_files.MainPageFile(), MainPageText()))
    ShowError("Cannot write " + page_files.MainPageFile());
  WebBrowser1->LoadPageFile(page_files.MainPageFile());
  QPalette colours = TreeView1->palette();
  colours.setColor(QPalette::Text, QColor(5, 90, 102));
  TreeView1->setPalette(colours);
}

TmainForm::~TmainForm() = default;

void TmainForm::ShowModal() {
  setWindowModality(Qt::WindowModal);  // blocks the backdrop, its parent
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  move(screen.x() + (screen.width() - width()) / 2, screen.y() + (screen.height() - height()) / 2);
  show();
  raise();
  activateWindow();
}

void TmainForm::ShowError(const QString& message) {
  auto* box = new QMessageBox(QMessageBox::Warning, QApplication::applicationName(), message, QMessageBox::Ok, this);
  // Persian messages read from the right.
  if (message.isRightToLeft()) box->setLayoutDirection(Qt::RightToLeft);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

// ----- Tree -----

void TmainForm::addNode(QTreeWidgetItem* parent, int32_t father_id) {
  for (const TGroupRow& group : book_.GroupsOf(father_id)) {
    auto* node = new QTreeWidgetItem(QStringList(BookText(TreeCaption(group.name))));
    node->setData(0, kIdRole, group.id);
    node->setData(0, kFatherIdRole, group.father_id);
    node->setData(0, kLoadedRole, 0);
    if (parent == nullptr) {
      TreeView1->addTopLevelItem(node);
    } else {
      parent->addChild(node);
    }
  }
}

void TmainForm::createTree(QTreeWidgetItem* parent, int32_t father_id) {
  addNode(parent, father_id);
  const int count = parent == nullptr ? TreeView1->topLevelItemCount() : parent->childCount();
  for (int index = 0; index < count; ++index) {
    QTreeWidgetItem* node = parent == nullptr ? TreeView1->topLevelItem(index) : parent->child(index);
    node->setData(0, kLoadedRole, 1);
    addNode(node, node->data(0, kIdRole).toInt());
  }
}

void TmainForm::scanNodes(QTreeWidgetItem* node) {
  for (int index = 0; index < node->childCount(); ++index) {
    QTreeWidgetItem* child = node->child(index);
    if (child->data(0, kLoadedRole).toInt() == 1) continue;
    child->setData(0, kLoadedRole, 1);
    addNode(child, child->data(0, kIdRole).toInt());
  }
}

void TmainForm::TreeView1Click() {
  QTreeWidgetItem* selected = TreeView1->currentItem();
  if (click_enabled_ == 1 && selected != nullptr) {
    selected_group_id_ = selected->data(0, kIdRole).toInt();
    try {
      // The window opens when the first answer's summary is not empty; a
      // group without answers reads as an empty summary.
      const TFirstAnswer answer = book_.FirstAnswerOf(selected_group_id_);
      if (!answer.summary.empty() && answer_form_ != nullptr) answer_form_->ShowAnswer();
    } catch (const std::exception& error) {
      ShowError(QString::fromLocal8Bit(error.what()));
    }
  }
  click_enabled_ = 1;
}

// An expand or collapse clears the click flag so that the click which made
// it opens no answer. The tree sends no click for a press on an expander,
// and none follows a keyboard expand: the flag comes back once the mouse
// interaction (or the key press) is over, so the next real click counts.
void TmainForm::TreeView1Expanding() {
  click_enabled_ = 0;
  if (!tree_mouse_down_) QTimer::singleShot(0, this, [this] { click_enabled_ = 1; });
}

bool TmainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == TreeView1->viewport() && event->type() == QEvent::MouseButtonPress) {
    tree_mouse_down_ = true;
  } else if (watched == TreeView1->viewport() && event->type() == QEvent::MouseButtonRelease) {
    tree_mouse_down_ = false;
    QTimer::singleShot(0, this, [this] { click_enabled_ = 1; });
  } else if (watched == TreeView1 && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
      TreeView1Click();
      return true;
    }
  } else if (watched == whatTxt && event->type() == QEvent::MouseButtonPress) {
    whatTxt->clear();
  }
  return QWidget::eventFilter(watched, event);
}

// ----- Search -----

void TmainForm::SetResultMode(bool results) {
  TreeView1->setVisible(!results);
  for (QWidget* control : {static_cast<QWidget*>(nextBtn), static_cast<QWidget*>(prevBtn),
                           static_cast<QWidget*>(returnBtn), static_cast<QWidget*>(searchPageCmb)})
    control->setVisible(results);
}

void TmainForm::searchImgClick() {
  const std::string box = whatTxt->text().toStdString();
  if (IsBlankSearchText(box)) return;
  TSearchTerm term = SearchTermFromBox(box);
  if (!term.ok) {
    ShowError(QString::fromStdString(term.message));
    return;
  }
  SetResultMode(true);
  page_ = 1;
  term_ = std::move(term.term);
  // The previous term's page and page list go at once: what is shown always
  // belongs to the box. The worker counts the hits (HitsCounted) and builds
  // the first page.
  hits_ = -1;
  page_count_ = 1;
  page_html_.clear();
  WebBrowser1->displayContent(page_html_);
  searchPageCmb->clear();
  pending_moves_.clear();
  counting_ = true;
  doSearch();
}

void TmainForm::HitsCounted(quint64 serial, qint32 hits) {
  if (serial != request_serial_) return;
  counting_ = false;
  hits_ = hits;
  page_count_ = vorlek::PageCount(hits_);
  searchPageCmb->clear();
  for (int32_t page = 1; page <= page_count_; ++page) searchPageCmb->addItem(QString::number(page));
  searchPageCmb->setCurrentIndex(page_ - 1);
  // The worker goes on with the page the search asked for; clicks made
  // during the count ask for another one only when they moved away from it.
  if (pending_moves_.empty()) return;
  const int32_t counted_page = page_;
  for (const TPageMove& move : pending_moves_) MovePage(move);
  pending_moves_.clear();
  if (page_ != counted_page) doSearch();
}

void TmainForm::doSearch() {
  TSearchRequest request;
  request.serial = ++request_serial_;
  request.term = term_;
  request.hits = hits_;
  request.page = page_;
  request.page_count = page_count_;
  SetWaiting(true);
  worker_->Submit(std::move(request));
}

void TmainForm::SetWaiting(bool waiting) {
  waiting_ = waiting;
  if (waiting) {
    if (!busy_timer_.isActive() && !busy_label_->isVisible()) busy_timer_.start();
    return;
  }
  busy_timer_.stop();
  busy_label_->hide();
  unsetCursor();
}

void TmainForm::PageReady(quint64 serial, const QString& html) {
  // A page of an older request that finished while a newer one waited.
  if (serial != request_serial_) return;
  SetWaiting(false);
  shown_serial_ = serial;
  page_html_ = html;
  WebBrowser1->displayContent(page_html_);
}

void TmainForm::MovePage(TPageMove move) {
  switch (move.kind) {
    case TPageMove::TKind::kNext:
      if (page_ < page_count_) ++page_;
      break;
    case TPageMove::TKind::kPrior:
      if (page_ > 1) --page_;
      break;
    case TPageMove::TKind::kChosen:
      page_ = std::clamp(move.page, 1, page_count_);
      break;
  }
  if (searchPageCmb->currentIndex() != page_ - 1) searchPageCmb->setCurrentIndex(page_ - 1);
}

// Next on the last page and Previous on the first still rebuild the page.
void TmainForm::PageClick(TPageMove move) {
  if (counting_) {
    pending_moves_.push_back(move);
    return;
  }
  MovePage(move);
  doSearch();
}

void TmainForm::nextBtnClick() { PageClick({TPageMove::TKind::kNext}); }

void TmainForm::prevBtnClick() { PageClick({TPageMove::TKind::kPrior}); }

void TmainForm::searchPageCmbClick(int index) { PageClick({TPageMove::TKind::kChosen, index + 1}); }

void TmainForm::returnBtnClick() { SetResultMode(false); }

// ----- Window buttons -----

void TmainForm::minimize_btnClick() {
  for (QWidget* window : QApplication::topLevelWidgets())
    if (window->isVisible()) window->showMinimized();
}

void TmainForm::close_btnClick() { QApplication::quit(); }

void TmainForm::restore_btnClick() {
  if (zero_form_->y() == 0) {
    zero_form_->move(zero_form_->x(), 5000);
    zero_form_->SetTransparency(false);
  } else {
    zero_form_->move(zero_form_->x(), 0);
    zero_form_->SetTransparency(true);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    move((screen.width() - width()) / 2, (screen.height() - height()) / 2);
  }
}

}  // namespace vorlek
