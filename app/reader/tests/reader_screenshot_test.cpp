// The reader in a real X server, drawn in software: what the screen shows.
#include <QAbstractItemView>
#include <QComboBox>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTreeWidget>
#include <QWindow>
#include <map>

#include "app/reader/tests/reader_test_support.h"

namespace vorlek::reader_test {
namespace {

const QString kPrayer = QString::fromUtf8("\u0646\u0645\u0627\u0632");  // four pages of results

// The part of the screen a widget covers.
QImage ScreenOf(QWidget& widget, QRect area) {
  const QPoint origin = widget.mapToGlobal(area.topLeft());
  return QGuiApplication::primaryScreen()
      ->grabWindow(0, origin.x(), origin.y(), area.width(), area.height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

bool NearColour(QColor pixel, QColor colour, int tolerance) {
  return std::abs(pixel.red() - colour.red()) <= tolerance && std::abs(pixel.green() - colour.green()) <= tolerance &&
         std::abs(pixel.blue() - colour.blue()) <= tolerance;
}

// How many pixels of the image have the colour, give or take a little for
// the drawing's rounding.
int PixelsNear(const QImage& image, QColor colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) count += NearColour(image.pixelColor(x, y), colour, 3) ? 1 : 0;
  return count;
}

int PixelsOfColour(QWidget& widget, QColor colour) { return PixelsNear(ScreenOf(widget, widget.rect()), colour); }

bool IsInk(QColor pixel) { return qGray(pixel.rgb()) < 128; }

// The columns that hold ink (dark text pixels), as [first, last]; {-1, -1}
// when none does.
std::pair<int, int> InkColumns(const QImage& image) {
  int first = -1;
  int last = -1;
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      if (!IsInk(image.pixelColor(x, y))) continue;
      if (first < 0) first = x;
      last = x;
      break;
    }
  }
  return {first, last};
}

int InkPixels(const QImage& image) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) count += IsInk(image.pixelColor(x, y)) ? 1 : 0;
  return count;
}

// The ink of text drawn right-to-left in the font on white.
int InkOfText(const QString& text, QFont font, QSize size) {
  QImage image(size, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setLayoutDirection(Qt::RightToLeft);
  painter.setFont(font);
  painter.setPen(Qt::black);
  painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter, text);
  painter.end();
  return InkPixels(image);
}

// The search box reads from the right with its text at the right edge, in
// the regular (not the form's bold) weight; the page list is 56 pixels wide
// on the screen.
TEST_F(ReaderWindows, TheSearchBoxAndThePageListAsTheScreenShowsThem) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main()));
  QLineEdit& box = *Main().whatTxt;
  Main().TreeView1->setFocus();  // no text cursor in the box
  QTest::qWait(300);
  EXPECT_EQ(box.layoutDirection(), Qt::RightToLeft);
  EXPECT_EQ(box.font().weight(), QFont::Normal);
  EXPECT_FALSE(QFontInfo(box.font()).bold()) << QFontInfo(box.font()).family().toStdString();

  const QRect inside = box.contentsRect();
  const QImage text = ScreenOf(box, inside);
  const auto [first, last] = InkColumns(text);
  ASSERT_GE(first, 0) << "no text in the box";
  EXPECT_GE(last, inside.width() - 10) << "the text ends at the right edge, at " << last << " of " << inside.width();
  EXPECT_GT(first, inside.width() / 3) << "the text starts in the right part, from " << first << " of " << inside.width();
  // The drawn strokes have the weight of the regular font, not the bold.
  const int shown = InkPixels(text);
  QFont regular = box.font();
  regular.setBold(false);
  QFont bold = box.font();
  bold.setBold(true);
  const int regular_ink = InkOfText(box.text(), regular, inside.size());
  const int bold_ink = InkOfText(box.text(), bold, inside.size());
  ASSERT_LT(regular_ink, bold_ink);
  EXPECT_LT(std::abs(shown - regular_ink), std::abs(shown - bold_ink))
      << shown << " ink pixels shown, " << regular_ink << " regular, " << bold_ink << " bold";

  Search(kPrayer);
  QComboBox& pages = *Main().searchPageCmb;
  ASSERT_TRUE(QTest::qWaitFor([&] { return pages.isVisible() && pages.count() > 0; }, 5000));
  QTest::qWait(300);
  EXPECT_EQ(pages.width(), 56);
  // The frame's colour across the middle row, a little wider than the list:
  // its outermost columns are the list's two edges.
  const QImage row = ScreenOf(Main(), QRect(pages.x() - 10, pages.y() + pages.height() / 2, pages.width() + 20, 1));
  int left_edge = -1;
  int right_edge = -1;
  for (int x = 0; x < row.width(); ++x) {
    const QColor pixel = row.pixelColor(x, 0);
    if (std::abs(pixel.red() - 0x7f) <= 3 && std::abs(pixel.green() - 0x9d) <= 3 && std::abs(pixel.blue() - 0xb9) <= 3) {
      if (left_edge < 0) left_edge = x;
      right_edge = x;
    }
  }
  ASSERT_GE(left_edge, 0) << "no frame on the screen";
  EXPECT_EQ(right_edge - left_edge + 1, 56) << "the page list's width on the screen";
}

// The colour most pixels of the image have: the background of what it shows.
QColor CommonColour(const QImage& image) {
  std::map<QRgb, int> counts;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
  QRgb common = 0;
  int most = -1;
  for (const auto& [colour, count] : counts) {
    if (count <= most) continue;
    most = count;
    common = colour;
  }
  return QColor(common);
}

// Pixels well apart from the colour: the strokes of text drawn on it.
int PixelsApartFrom(const QImage& image, QColor colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) count += NearColour(image.pixelColor(x, y), colour, 60) ? 0 : 1;
  return count;
}

// The open page list marks its current entry in the selection colours, and
// the entry's number stays readable on them, also after Down moves it.
TEST_F(ReaderWindows, TheCurrentEntryOfTheOpenPageListReads) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main()));
  Search(kPrayer);
  QComboBox& pages = *Main().searchPageCmb;
  ASSERT_EQ(pages.count(), 4);
  QTest::mouseClick(Main().nextBtn, Qt::LeftButton);
  WaitForLatestPage();
  pages.showPopup();
  QAbstractItemView& list = *pages.view();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(list.window()));
  QTest::qWait(300);
  // The inside of an entry's row as the list's window shows it, without the
  // frame lines a style may draw around the current entry.
  const auto entry_area = [&](const QModelIndex& index) {
    return list.visualRect(index).intersected(list.viewport()->rect()).adjusted(4, 4, -4, -4);
  };
  const QImage first = ScreenOf(*list.viewport(), entry_area(list.model()->index(0, 0)));
  const QColor plain = CommonColour(first);
  ASSERT_GT(PixelsApartFrom(first, plain), 10) << "entry 1 shows no number";
  for (const int current : {1, 2}) {
    ASSERT_EQ(list.currentIndex().row(), current);
    const QImage entry = ScreenOf(*list.viewport(), entry_area(list.currentIndex()));
    const QColor marked = CommonColour(entry);
    EXPECT_FALSE(NearColour(marked, plain, 30)) << "entry " << current + 1 << " is not marked as current";
    EXPECT_TRUE(NearColour(marked, list.palette().color(QPalette::Highlight), 3))
        << "entry " << current + 1 << " is marked in " << marked.name().toStdString();
    EXPECT_GT(PixelsApartFrom(entry, marked), 10) << "entry " << current + 1 << " cannot be read";
    QTest::keyClick(&list, Qt::Key_Down);
    QTest::qWait(300);
  }
  pages.hidePopup();
}

// Moving the selection away from an expanded node by the keyboard leaves no
// selection colour behind in the node's expander cell.
TEST_F(ReaderWindows, TheExpanderCellLosesTheSelectionColourWithTheSelection) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main()));
  QTreeWidget& tree = *Main().TreeView1;
  ClickItem(tree.topLevelItem(0));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Answer().isVisible(); }, 5000));
  QTest::keyClick(&tree, Qt::Key_Escape);
  QTest::keyClick(&tree, Qt::Key_Plus, Qt::KeypadModifier);
  QTest::keyClick(&tree, Qt::Key_Down);
  QTreeWidgetItem* ablution = tree.currentItem();
  ASSERT_EQ(ablution, tree.topLevelItem(0)->child(0));
  QTest::keyClick(&tree, Qt::Key_Plus, Qt::KeypadModifier);
  ASSERT_TRUE(ablution->isExpanded());
  ASSERT_TRUE(QTest::qWaitFor([&] { return Main().ClickEnabled(); }, 1000));
  QTest::keyClick(&tree, Qt::Key_Enter);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Answer().isVisible(); }, 5000));
  QTest::keyClick(&tree, Qt::Key_Escape);
  QTest::qWait(300);
  for (int step = 0; step < 5; ++step) QTest::keyClick(&tree, Qt::Key_Down);
  QTest::qWait(300);
  ASSERT_NE(tree.currentItem(), ablution);

  const QColor selection = tree.palette().color(QPalette::Highlight);
  // The new current row shows the colour, so the check below can see it.
  const QRect current = tree.visualItemRect(tree.currentItem());
  EXPECT_GT(PixelsNear(ScreenOf(*tree.viewport(), current), selection), 50) << "no selection colour on the screen";
  // Right-to-left: the expander cell stands in the indentation right of the text.
  const QRect row = tree.visualItemRect(ablution);
  const QRect expander(row.right() + 1, row.top(), tree.indentation(), row.height());
  EXPECT_EQ(PixelsNear(ScreenOf(*tree.viewport(), expander), selection), 0) << "the expander cell is still selected";
  EXPECT_EQ(PixelsNear(ScreenOf(*tree.viewport(), row), selection), 0) << "the row is still selected";
}

TEST_F(ReaderWindows, TheScreenShowsTheTreeAndAHighlightedResultPage) {
  QTest::qWait(500);
  QWidget& tree = *Main().TreeView1;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Main()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return PixelsOfColour(tree, QColor(5, 90, 102)) > 50; }, 5000))
      << PixelsOfColour(tree, QColor(5, 90, 102)) << " pixels of the tree's text colour";

  Search(kPrayer);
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
