// The reader's windows on the sample book, with the offscreen window system.
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMessageBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <chrono>
#include <filesystem>

#include "app/reader/page_files.h"
#include "app/reader/search_worker.h"
#include "app/reader_core/book_text.h"
#include "app/reader_core/book_writer.h"
#include "app/reader/tests/reader_test_support.h"

namespace vorlek::reader_test {
namespace {

const QString kPrayer = QString::fromUtf8("\u0646\u0645\u0627\u0632");  // in 38 answers: four pages
const QString kHitsWord = QString::fromUtf8("\u0645\u0648\u0631\u062F \u064A\u0627\u0641\u062A \u0634\u062F");

int ItemId(QTreeWidgetItem* item) { return item->data(0, Qt::UserRole).toInt(); }

TEST_F(ReaderWindows, TheTreeStartsWithTwoLevels) {
  QTreeWidget& tree = *Main().TreeView1;
  ASSERT_EQ(tree.topLevelItemCount(), 5);
  EXPECT_EQ(tree.topLevelItem(0)->text(0), QString::fromUtf8("\u0637\u0647\u0627\u0631\u062A"));
  for (int index = 0; index < tree.topLevelItemCount(); ++index) {
    QTreeWidgetItem* top = tree.topLevelItem(index);
    for (int child = 0; child < top->childCount(); ++child)
      EXPECT_EQ(top->child(child)->childCount(), 0) << "third level before any expand";
  }
  EXPECT_EQ(tree.topLevelItem(0)->childCount(), 3);
  EXPECT_EQ(tree.topLevelItem(4)->childCount(), 0);
  // "(" reads as " / " and ")" goes.
  Main().TreeView1->expandItem(Item(2));
  ASSERT_NE(Item(221), nullptr);
  EXPECT_EQ(Item(221)->text(0), QString::fromUtf8("\u0633\u0641\u0631 \u0634\u063A\u0644\u064A  / \u0631\u0627\u0646\u0646\u062F\u0647"));
  EXPECT_FALSE(tree.isHidden());
}

// A click on the expander of a group that has an answer adds the
// grandchildren, and opens nothing; the next click on a topic does.
TEST_F(ReaderWindows, ClickOnTheExpanderAddsGrandchildrenAndOpensNothing) {
  QTreeWidget& tree = *Main().TreeView1;
  QTreeWidgetItem* purity = tree.topLevelItem(0);  // group 1 has an answer of its own
  ASSERT_EQ(ItemId(purity), 1);
  const QRect rect = tree.visualItemRect(purity);
  // Right-to-left: the expander stands in the indentation right of the text.
  const QPoint expander(rect.right() + tree.indentation() / 2, rect.center().y());
  QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, expander);
  QTest::qWait(50);
  ASSERT_TRUE(purity->isExpanded());
  EXPECT_EQ(purity->child(0)->childCount(), 3);  // the grandchildren of group 1
  EXPECT_FALSE(Answer().isVisible());
  EXPECT_TRUE(Main().ClickEnabled());
  ClickItem(purity);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Answer().isVisible(); }, 5000));
  EXPECT_EQ(Main().SelectedGroupId(), 1);
}

TEST_F(ReaderWindows, AnEmptyFirstAnswerOpensNothingAndTwoAnswersKeepThePage) {
  QTreeWidgetItem* tayammum = Item(13);
  ASSERT_NE(tayammum, nullptr);
  ClickItem(tayammum);
  EXPECT_EQ(Main().SelectedGroupId(), 13);
  EXPECT_FALSE(Answer().isVisible());

  Main().TreeView1->expandItem(Item(2));
  Main().TreeView1->expandItem(Item(21));
  QTest::qWait(20);
  QTreeWidgetItem* morning = Item(211);
  ASSERT_NE(morning, nullptr);
  ClickItem(morning);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Answer().isVisible(); }, 5000));
  EXPECT_EQ(Answer().pos(), Main().pos() + QPoint(50, 215));
  const QString morning_answer = QString::fromUtf8("\u0646\u0645\u0627\u0632 \u0635\u0628\u062D \u062F\u0648");
  ASSERT_TRUE(QTest::qWaitFor([&] { return PageContent(*Answer().WebBrowser1).startsWith(morning_answer); }, 20000));

  // Group 212 has two answers: the window is shown again, its page unchanged.
  ClickItem(Item(212));
  EXPECT_EQ(Main().SelectedGroupId(), 212);
  QTest::qWait(200);
  EXPECT_TRUE(PageContent(*Answer().WebBrowser1).startsWith(morning_answer));

  // Re-activation after another topic shows that topic's answer.
  ClickItem(Item(213));
  const QString evening = QString::fromUtf8("\u0646\u0645\u0627\u0632 \u0645\u063A\u0631\u0628");
  EXPECT_TRUE(QTest::qWaitFor([&] { return PageContent(*Answer().WebBrowser1).startsWith(evening); }, 20000));
}

// An expand by the keyboard or by the program has no click to swallow.
TEST_F(ReaderWindows, AnExpandWithoutTheMouseLosesNoClick) {
  Main().TreeView1->expandItem(Main().TreeView1->topLevelItem(1));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Main().ClickEnabled(); }, 1000));
  ClickItem(Main().TreeView1->topLevelItem(1));
  EXPECT_TRUE(Answer().isVisible());
}

TEST_F(ReaderWindows, EnterOnTheTreeOpensTheAnswer) {
  Main().TreeView1->setCurrentItem(Main().TreeView1->topLevelItem(0));
  QTest::keyClick(Main().TreeView1, Qt::Key_Return);
  EXPECT_TRUE(Answer().isVisible());
}

TEST_F(ReaderWindows, ASearchWithNoHits) {
  Search("zzqq");
  EXPECT_FALSE(Main().TreeView1->isVisible());
  EXPECT_TRUE(Main().nextBtn->isVisible());
  EXPECT_EQ(Main().Hits(), 0);
  EXPECT_EQ(Main().searchPageCmb->count(), 1);
  const QString html = Main().PageHtml();
  EXPECT_TRUE(html.contains(">0 " + kHitsWord + "<"));
  EXPECT_TRUE(html.contains(QString::fromUtf8("\u0635\u0641\u062D\u0647 1 \u0627\u0632 1<")));
  EXPECT_TRUE(html.endsWith("<table width=\"100%\" border=\"0\"></table>"));
  const QString shown = PageContent(*Main().WebBrowser1);
  EXPECT_TRUE(shown.contains(kHitsWord));
  EXPECT_FALSE(shown.contains("class=\"Question\""));
  QTest::mouseClick(Main().returnBtn, Qt::LeftButton);
  EXPECT_TRUE(Main().TreeView1->isVisible());
  EXPECT_FALSE(Main().nextBtn->isVisible());
}

// The search box and the page list have their own plain fonts (not the
// form's bold), the box puts its text at the right, four-digit pages fit the
// list, the tree highlights the item under the mouse, and a Persian message
// reads from the right.
TEST_F(ReaderWindows, SearchBoxPageListTreeAndMessagesLook) {
  QLineEdit& box = *Main().whatTxt;
  EXPECT_FALSE(box.font().bold());
  EXPECT_EQ(box.font().family(), "Tahoma");
  EXPECT_EQ(box.alignment() & (Qt::AlignRight | Qt::AlignAbsolute), Qt::AlignRight | Qt::AlignAbsolute);
  EXPECT_LE(box.fontMetrics().height(), box.contentsRect().height()) << "the text fits the box";

  QComboBox& pages = *Main().searchPageCmb;
  EXPECT_FALSE(pages.font().bold());
  pages.addItem("3334");
  pages.setCurrentIndex(pages.count() - 1);
  QStyleOptionComboBox option;
  option.initFrom(&pages);
  option.editable = false;
  option.currentText = "3334";
  const QRect field = pages.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &pages);
  EXPECT_GE(field.width(), pages.fontMetrics().horizontalAdvance("3334")) << "four digits fit";
  pages.clear();

  EXPECT_TRUE(Main().TreeView1->viewport()->testAttribute(Qt::WA_Hover));
  EXPECT_TRUE(Main().TreeView1->hasMouseTracking());

  Main().whatTxt->setText(QString::fromUtf8("\u4E2D"));
  QTest::mouseClick(Main().searchImg, Qt::LeftButton);
  QMessageBox* message = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (message = Main().findChild<QMessageBox*>()) != nullptr; }, 5000));
  EXPECT_EQ(message->layoutDirection(), Qt::RightToLeft);
  message->close();
}

TEST_F(ReaderWindows, BlankTermsAndUnstorableCharactersStartNoSearch) {
  Main().whatTxt->setText("   ");
  QTest::mouseClick(Main().searchImg, Qt::LeftButton);
  EXPECT_EQ(Main().RequestSerial(), 0u);
  EXPECT_TRUE(Main().TreeView1->isVisible());
  Main().whatTxt->setText(QString::fromUtf8("\u4E2D"));
  QTest::mouseClick(Main().searchImg, Qt::LeftButton);
  EXPECT_EQ(Main().RequestSerial(), 0u);
  EXPECT_TRUE(Main().TreeView1->isVisible());
}

TEST_F(ReaderWindows, NextOnTheLastPageAndPreviousOnTheFirstRebuildTheSamePage) {
  Search(kPrayer);
  ASSERT_EQ(Main().PageCount(), 4);
  const QString first = Main().PageHtml();
  EXPECT_TRUE(first.contains("<font class=\"hilight\">" + kPrayer + "</font>"));
  QTest::mouseClick(Main().prevBtn, Qt::LeftButton);
  WaitForLatestPage();
  EXPECT_EQ(Main().Page(), 1);
  EXPECT_EQ(Main().PageHtml(), first);

  Main().searchPageCmb->setCurrentIndex(3);
  emit Main().searchPageCmb->activated(3);
  WaitForLatestPage();
  const QString last = Main().PageHtml();
  EXPECT_TRUE(last.contains(QString::fromUtf8("\u0635\u0641\u062D\u0647 4 \u0627\u0632 4<")));
  EXPECT_TRUE(last.contains("<td class=\"Question\">31 - "));
  QTest::mouseClick(Main().nextBtn, Qt::LeftButton);
  WaitForLatestPage();
  EXPECT_EQ(Main().Page(), 4);
  EXPECT_EQ(Main().PageHtml(), last);
}

TEST_F(ReaderWindows, ThreeFastNextClicksEndOnPageFour) {
  Search(kPrayer);
  for (int click = 0; click < 3; ++click) QTest::mouseClick(Main().nextBtn, Qt::LeftButton);
  WaitForLatestPage();
  EXPECT_EQ(Main().Page(), 4);
  EXPECT_EQ(Main().searchPageCmb->currentText(), "4");
  EXPECT_TRUE(Main().PageHtml().contains(QString::fromUtf8("\u0635\u0641\u062D\u0647 4 \u0627\u0632 4<")));
  EXPECT_TRUE(PageContent(*Main().WebBrowser1).contains("31 - "));
}

TEST_F(ReaderWindows, EscapeFromAnyWindowClosesTheAnswerWindow) {
  ClickItem(Main().TreeView1->topLevelItem(0));
  ASSERT_TRUE(Answer().isVisible());
  QTest::keyClick(Main().TreeView1, Qt::Key_Escape);
  EXPECT_FALSE(Answer().isVisible());
  ClickItem(Main().TreeView1->topLevelItem(0));
  ASSERT_TRUE(Answer().isVisible());
  QTest::keyClick(Answer().WebBrowser1->focusProxy(), Qt::Key_Escape);
  EXPECT_FALSE(Answer().isVisible());
}

TEST_F(ReaderWindows, CopyPutsTheSelectionOnTheClipboard) {
  Search(kPrayer);
  QApplication::clipboard()->clear();
  RunScript(*Main().WebBrowser1, "window.getSelection().selectAllChildren(document.getElementById('pageContent'))");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Main().WebBrowser1->page()->hasSelection(); }, 10000));
  // The right button on the page opens the window's own menu.
  QWidget* page_widget = Main().WebBrowser1->focusProxy();
  ASSERT_NE(page_widget, nullptr);
  QTest::mouseClick(page_widget, Qt::RightButton, {}, QPoint(100, 100));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Main().WebBrowser1->PopupMenu().isVisible(); }, 5000));
  Main().WebBrowser1->PopupMenu().actions().front()->trigger();
  Main().WebBrowser1->PopupMenu().hide();
  const QString copied = QApplication::clipboard()->text();
  EXPECT_TRUE(copied.contains(kHitsWord)) << copied.left(200).toStdString();
  EXPECT_TRUE(copied.contains(kPrayer));
}

TEST_F(ReaderWindows, PageFilesLiveInAPrivateFolderRemovedAtTheEnd) {
  const QString folder = reader_->PageFiles().Folder();
  const QFileInfo info(folder);
  EXPECT_TRUE(info.isDir());
  EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                   QFile::WriteOther | QFile::ExeOther),
            QFile::Permissions());
  EXPECT_TRUE(QFile::exists(reader_->PageFiles().MainPageFile()));
  EXPECT_TRUE(QFile::exists(reader_->PageFiles().AnswerPageFile()));
  reader_.reset();
  EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(ReaderWindows, TheBackdropShowsTheMainWindowOnceAndRestoreMovesIt) {
  TzeroForm& zero = reader_->zeroForm();
  EXPECT_TRUE(zero.MainFormShown());
  Main().hide();
  zero.hide();
  zero.show();
  QTest::qWait(50);
  EXPECT_FALSE(Main().isVisible());
  Main().show();
  const int top = zero.y();
  ASSERT_EQ(top, 0);
  QTest::mouseClick(Main().restore_btn, Qt::LeftButton);
  EXPECT_EQ(zero.y(), 5000);
  EXPECT_FALSE(zero.Transparency());
  QTest::mouseClick(Main().restore_btn, Qt::LeftButton);
  EXPECT_EQ(zero.y(), 0);
  EXPECT_TRUE(zero.Transparency());
}

// A program folder with blanks, a quote and Persian letters still finds its
// book, and its answer page reaches back.jpg through an escaped file URL.
class ReaderInAStrangeFolder : public ReaderWindows {
 protected:
  void SetUp() override {
    ASSERT_TRUE(parent_.isValid());
    program_ = parent_.filePath(QString::fromUtf8("my reader's \u06A9\u062A\u0627\u0628 (copy)"));
    namespace fs = std::filesystem;
    fs::create_directories(program_.toStdString());
    fs::copy(VORLEK_READER_DIR "/Data", (program_ + "/Data").toStdString(), fs::copy_options::recursive);
    Open(program_);
  }
  QTemporaryDir parent_;
  QString program_;
};

TEST_F(ReaderInAStrangeFolder, FindsItsBook) {
  EXPECT_EQ(reader_->DataPath(), program_ + "/Data/");
  EXPECT_EQ(Main().TreeView1->topLevelItemCount(), 5);
  QFile page(reader_->PageFiles().AnswerPageFile());
  ASSERT_TRUE(page.open(QIODevice::ReadOnly));
  const QByteArray text = page.readAll();
  EXPECT_TRUE(text.contains("my%20reader%27s%20%DA%A9%D8%AA%D8%A7%D8%A8%20%28copy%29/Data/back.jpg"));
  ClickItem(Main().TreeView1->topLevelItem(0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Answer().isVisible(); }, 5000));
  ASSERT_FALSE(PageContent(*Answer().WebBrowser1).isEmpty());
  // The background picture loaded from the escaped URL.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return RunScript(*Answer().WebBrowser1,
                         "(function(){var i=new Image();i.src=getComputedStyle(document.body).backgroundImage"
                         ".slice(5,-2);window.__w=0;i.onload=function(){window.__w=i.naturalWidth;};return i.src;})()")
                   .toString()
                   .endsWith("back.jpg") &&
               QTest::qWaitFor([&] { return RunScript(*Answer().WebBrowser1, "window.__w").toInt() > 0; }, 3000);
      },
      15000));
}

// A program folder with a book of 100 000 answers, all holding the common
// word, 800 of them the rare one too. The last page of the common word walks
// them all; each progress step of its statements waits a little, so that the
// page is still being built when the test acts on it.
class ReaderOnABigBook : public ReaderWindows {
 protected:
  static constexpr int kAnswers = 100000;
  static constexpr int kBaseAnswers = 125;  // doubled to 64 000, then 36 000 more
  static constexpr int kRareEvery = 25;     // 5 of the base, 800 in all

  static void SetUpTestSuite() {
    folder_ = new QTemporaryDir();
    ASSERT_TRUE(folder_->isValid());
    namespace fs = std::filesystem;
    const std::string data = (folder_->path() + "/Data/").toStdString();
    fs::create_directories(data);
    fs::copy_file(VORLEK_READER_DIR "/Data/back.jpg", data + "back.jpg");
    TBookWriter writer(data);
    writer.AddGroup(1, 0, Cp1256(QString::fromUtf8("\u0637\u0647\u0627\u0631\u062A").toStdString()), 1);
    const std::string common = Cp1256(kPrayer.toStdString());
    const std::string rare = Cp1256(kRare.toStdString());
    for (int id = 1; id <= kBaseAnswers; ++id) {
      std::string summary = common + " " + std::to_string(id);
      if (id % kRareEvery == 0) summary += " " + rare;
      writer.AddAnswer(id, 1, summary);
    }
    // Copies of what is there, under new ids, in a few statements.
    int count = kBaseAnswers;
    for (; count * 2 <= kAnswers; count *= 2)
      writer.Run("INSERT INTO arabicmasael (id, groupId, summary) SELECT id + " + std::to_string(count) +
                 ", groupId, summary FROM arabicmasael");
    writer.Run("INSERT INTO arabicmasael (id, groupId, summary) SELECT id + " + std::to_string(count) +
               ", groupId, summary FROM arabicmasael WHERE id <= " + std::to_string(kAnswers - count));
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    TSearchWorker::SetProgressPauseForTests(std::chrono::milliseconds(20));
    Open(folder_->path());
  }
  void TearDown() override {
    ReaderWindows::TearDown();
    TSearchWorker::SetProgressPauseForTests(std::chrono::milliseconds(0));
  }

  static std::string Cp1256(const std::string& utf8) {
    TCodePageEncoding encoded = BookTextFromUtf8(utf8);
    EXPECT_TRUE(encoded.ok);
    return encoded.bytes;
  }

  // Asks for the last page of the common word and waits until the window
  // says it is busy with it.
  void RequestTheLastPageOfTheCommonWord() {
    Search(kPrayer);
    ASSERT_EQ(Main().Hits(), kAnswers);
    ASSERT_FALSE(Main().ShowsBusy());
    Main().searchPageCmbClick(Main().PageCount() - 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Main().ShowsBusy(); }, 10000));
    ASSERT_TRUE(Main().Waiting());
  }

  static inline const QString kRare = QString::fromUtf8("\u0632\u06A9\u0627\u062A");
  static inline QTemporaryDir* folder_ = nullptr;
};

// A new search while a page is still being built: the window's thread
// never waits for the engine, the old term's page and page list go at once,
// and the window says it is busy until the new term's page comes.
TEST_F(ReaderOnABigBook, ANewSearchDropsTheOldPageAtOnce) {
  RequestTheLastPageOfTheCommonWord();
  const quint64 before = Main().RequestSerial();
  Main().whatTxt->setText(kRare);
  QTest::mouseClick(Main().searchImg, Qt::LeftButton);
  EXPECT_EQ(Main().RequestSerial(), before + 1);
  EXPECT_TRUE(Main().PageHtml().isEmpty());
  EXPECT_EQ(Main().searchPageCmb->count(), 0);
  EXPECT_EQ(Main().Page(), 1);
  EXPECT_TRUE(Main().Waiting());
  EXPECT_TRUE(QTest::qWaitFor([&] { return Main().ShowsBusy(); }, 5000));
}

// Closing while a page is built stops the engine's work: the windows, the
// worker and the page folder go without waiting for the page.
TEST_F(ReaderOnABigBook, ClosingWhileAPageIsBuiltStopsTheWork) {
  RequestTheLastPageOfTheCommonWord();
  const QString page_folder = reader_->PageFiles().Folder();
  Main().close_btnClick();
  reader_.reset();
  EXPECT_FALSE(QFileInfo::exists(page_folder));
}

// Clicks on the page list, Next and Previous made while a new term's hits
// are counted wait for that count instead of starting it over: it runs once,
// and the page the clicks lead to follows it, as if they had come after it.
TEST_F(ReaderOnABigBook, PageClicksDuringTheCountWaitForIt) {
  const uint64_t counts = TSearchWorker::CountsStarted();
  Main().whatTxt->setText(kPrayer);
  QTest::mouseClick(Main().searchImg, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return TSearchWorker::CountsStarted() == counts + 1; }, 5000));
  Main().searchPageCmbClick(0);
  for (int click = 0; click < 4; ++click) QTest::mouseClick(Main().nextBtn, Qt::LeftButton);
  QTest::mouseClick(Main().prevBtn, Qt::LeftButton);
  ASSERT_LT(Main().Hits(), 0) << "the count ended before the clicks";
  QTest::qWait(100);
  EXPECT_EQ(TSearchWorker::CountsStarted(), counts + 1) << "a click started the count over";
  WaitForLatestPage();
  EXPECT_EQ(TSearchWorker::CountsStarted(), counts + 1);
  EXPECT_EQ(Main().Hits(), kAnswers);
  EXPECT_EQ(Main().Page(), 4);
  EXPECT_EQ(Main().searchPageCmb->currentText(), "4");
  EXPECT_TRUE(Main().PageHtml().contains(QString::fromUtf8("\u0635\u0641\u062D\u0647 4 \u0627\u0632 10000<")));
  EXPECT_TRUE(Main().PageHtml().contains("<td class=\"Question\">31 - "));
}

}  // namespace
}  // namespace vorlek::reader_test

int main(int argc, char** argv) { return vorlek::reader_test::RunWindowTests(argc, argv, "offscreen"); }
