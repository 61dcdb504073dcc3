// The reader in a real X server, drawn in software: what the screen shows.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include "app/reader/tests/reader_test_support.h"

namespace vorlek::reader_test {
namespace {

// How many pixels of the widget's area on the screen have the colour, give
// or take a little for the drawing's rounding.
int PixelsOfColour(QWidget& widget, QColor colour) {
  const QPoint origin = widget.mapToGlobal(QPoint(0, 0));
  const QImage shot = QGuiApplication::primaryScreen()
                          ->grabWindow(0, origin.x(), origin.y(), widget.width(), widget.height())
                          .toImage()
                          .convertToFormat(QImage::Format_RGB32);
  int count = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const QColor pixel = shot.pixelColor(x, y);
      if (std::abs(pixel.red() - colour.red()) <= 3 && std::abs(pixel.green() - colour.green()) <= 3 &&
          std::abs(pixel.blue() - colour.blue()) <= 3)
        ++count;
    }
  }
  return count;
}

TEST_F(ReaderWindows, TheScreenShowsTheTreeAndAHighlightedResultPage) {
  QTest::qWait(500);
  QWidget& tree = *Main().TreeView1;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return PixelsOfColour(tree, QColor(5, 90, 102)) > 50; }, 5000))
      << PixelsOfColour(tree, QColor(5, 90, 102)) << " pixels of the tree's text colour";

  Search(QString::fromUtf8("\u0646\u0645\u0627\u0632"));
  QWidget& view = *Main().WebBrowser1;
  EXPECT_TRUE(QTest::qWaitFor([&] { return PixelsOfColour(view, QColor(0xff, 0xcc, 0x99)) > 50; }, 15000))
      << PixelsOfColour(view, QColor(0xff, 0xcc, 0x99)) << " pixels of the highlight colour";
  EXPECT_GT(PixelsOfColour(view, QColor(0xe0, 0xe0, 0xe0)), 500) << "the header's colour";
  // VORLEK_SCREENSHOT=file keeps a picture of the window for a person to look at.
  if (const char* file = std::getenv("VORLEK_SCREENSHOT"); file != nullptr)
    QGuiApplication::primaryScreen()->grabWindow(0, Main().x(), Main().y(), Main().width(), Main().height()).save(file);
  const QString text = RunScript(*Main().WebBrowser1, "document.body.innerText").toString();
  EXPECT_TRUE(text.contains(QString::fromUtf8("\u0646\u062A\u0627\u064A\u062C \u062C\u0633\u062A\u062C\u0648\u064A "
                                              "\u0639\u0628\u0627\u0631\u062A")));
  EXPECT_TRUE(text.contains(QString::fromUtf8("\u0645\u0648\u0631\u062F \u064A\u0627\u0641\u062A \u0634\u062F")));
}

}  // namespace
}  // namespace vorlek::reader_test

int main(int argc, char** argv) { return vorlek::reader_test::RunWindowTests(argc, argv, "xcb"); }
