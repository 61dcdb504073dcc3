#pragma once
// What the reader's window tests share: the environment the web engine needs
// (set before the application object exists), the application object, a
// reader opened on the sample book, and waits for the asynchronous page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QString>
#include <QTest>
#include <QTreeWidget>
#include <QVariant>
#include <QWebEnginePage>
#include <cstdlib>
#include <memory>

#include "app/reader/answer_form.h"
#include "app/reader/main_form.h"
#include "app/reader/page_view.h"
#include "app/reader/reader_app.h"
#include "app/reader/zero_form.h"

namespace vorlek::reader_test {

// platform: "offscreen" for the unit tests, "xcb" under a real X server.
inline int RunWindowTests(int argc, char** argv, const char* platform) {
  setenv("QT_QPA_PLATFORM", platform, 0);
  // The web engine's sandbox cannot run as root.
  if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-gpu-compositing", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName("VORLEK Reader");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// Runs a script in the view's page and waits for its result.
inline QVariant RunScript(TPageView& view, const QString& script) {
  QVariant result;
  bool done = false;
  view.page()->runJavaScript(script, [&](const QVariant& value) {
    result = value;
    done = true;
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 10000)) << script.toStdString();
  return result;
}

// The inner HTML of the page's "pageContent" element once the page has loaded.
inline QString PageContent(TPageView& view) {
  EXPECT_TRUE(QTest::qWaitFor([&] { return view.IsLoaded(); }, 20000));
  return RunScript(view, "document.getElementById('pageContent').innerHTML").toString();
}

// A reader on a program folder (the sample book's by default), shown.
class ReaderWindows : public ::testing::Test {
 protected:
  void Open(const QString& program_directory = VORLEK_READER_DIR) {
    reader_ = std::make_unique<TReaderApp>(program_directory);
    reader_->Show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Main().isVisible(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Main().WebBrowser1->IsLoaded(); }, 20000));
  }
  void SetUp() override { Open(); }

  TmainForm& Main() { return reader_->mainForm(); }
  TanswerForm& Answer() { return reader_->answerForm(); }

  // The tree item of a group id, searched in what the tree holds.
  QTreeWidgetItem* Item(int32_t id) {
    QTreeWidget& tree = *Main().TreeView1;
    for (QTreeWidgetItemIterator it(&tree); *it != nullptr; ++it)
      if ((*it)->data(0, Qt::UserRole).toInt() == id) return *it;
    return nullptr;
  }

  // A real left click in the middle of an item's text.
  void ClickItem(QTreeWidgetItem* item) {
    QTreeWidget& tree = *Main().TreeView1;
    for (QTreeWidgetItem* parent = item->parent(); parent != nullptr; parent = parent->parent()) tree.expandItem(parent);
    tree.scrollToItem(item);
    EXPECT_TRUE(QTest::qWaitFor([&] { return Main().ClickEnabled(); }, 1000));
    QTest::mouseClick(tree.viewport(), Qt::LeftButton, {}, tree.visualItemRect(item).center());
    QTest::qWait(20);
  }

  // Types a search and waits for its first page.
  void Search(const QString& text) {
    Main().whatTxt->setText(text);
    const quint64 before = Main().RequestSerial();
    QTest::mouseClick(Main().searchImg, Qt::LeftButton);
    ASSERT_GT(Main().RequestSerial(), before);
    WaitForLatestPage();
  }

  void WaitForLatestPage() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return Main().ShownSerial() == Main().RequestSerial(); }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Main().WebBrowser1->ShownContent() == Main().PageHtml(); }, 20000));
  }

  std::unique_ptr<TReaderApp> reader_;
};

}  // namespace vorlek::reader_test
