/*
 * Draws the windows' pictures into transparent pixmaps of the requested size with a teal pen, and
 * turns them into labels that act as buttons. A button draws its normal picture once, for the size
 * of its geometry, at construction. SetHoverPicture draws a second picture at the button's current
 * size. That picture is shown when the mouse enters, and the normal one comes back when it leaves.
 * A click is signalled only when the left button is released inside the label.
 */
#include "app/reader/picture_button.h"

#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace vorlek {
namespace {

const QColor kTeal(5, 90, 102);

// Draws a chevron whose tip sits 30% of the width in from the side it points to, with its arms
// ending 30% in from the other side and 3 pixels inside the top and bottom; for a 20-wide box
// pointing left, the tip is at x=6 and the arms at x=14.
void DrawArrow(QPainter& painter, QRectF box, bool pointing_left) {
  QPainterPath path;
  const qreal middle = box.center().y();
  if (pointing_left) {
    path.moveTo(box.right() - box.width() * 0.3, box.top() + 3);
    path.lineTo(box.left() + box.width() * 0.3, middle);
    path.lineTo(box.right() - box.width() * 0.3, box.bottom() - 3);
  } else {
    path.moveTo(box.left() + box.width() * 0.3, box.top() + 3);
    path.lineTo(box.right() - box.width() * 0.3, middle);
    path.lineTo(box.left() + box.width() * 0.3, box.bottom() - 3);
  }
  painter.drawPath(path);
}

}  // namespace

QPixmap DrawPicture(TPicture picture, QSize size) {
  QPixmap pixmap(size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The half-pixel offset and one-pixel shrink centre the strokes on pixels; a 24x24 size gives a
  // box from 0.5 to 23.5.
  const QRectF box(0.5, 0.5, size.width() - 1.0, size.height() - 1.0);
  painter.setPen(QPen(kTeal, 2));
  switch (picture) {
    case TPicture::kBackground:
    case TPicture::kAnswerBackground: {
      QLinearGradient shade(0, 0, 0, size.height());
      shade.setColorAt(0, QColor(216, 236, 234));
      shade.setColorAt(1, QColor(246, 250, 248));
      painter.fillRect(pixmap.rect(), shade);
      // The main window's backdrop gets a 120-pixel band and the answer window's a 28-pixel one,
      // in semi-transparent teal over the gradient.
      const int band = picture == TPicture::kBackground ? 120 : 28;
      painter.fillRect(QRect(0, 0, size.width(), band), QColor(5, 90, 102, 200));
      painter.setPen(QPen(kTeal, 3));
      painter.drawRect(box.adjusted(1, 1, -1, -1));
      break;
    }
    case TPicture::kClose:
      painter.drawEllipse(box.adjusted(1, 1, -1, -1));
      // The cross runs between points 7 pixels in from each corner, inside the circle.
      painter.drawLine(QPointF(7, 7), QPointF(size.width() - 7, size.height() - 7));
      painter.drawLine(QPointF(size.width() - 7, 7), QPointF(7, size.height() - 7));
      break;
    case TPicture::kRestore:
      painter.drawEllipse(box.adjusted(1, 1, -1, -1));
      painter.drawRect(QRectF(7, 7, size.width() - 14, size.height() - 14));
      break;
    case TPicture::kMinimize:
      painter.drawEllipse(box.adjusted(1, 1, -1, -1));
      // The bar lies 8 pixels above the bottom edge.
      painter.drawLine(QPointF(7, size.height() - 8), QPointF(size.width() - 7, size.height() - 8));
      break;
    case TPicture::kSearch:
      // The lens fills the top-left 60% of the picture from an offset of 2, and the handle runs
      // from its lower-right corner to the last pixel.
      painter.drawEllipse(QRectF(2, 2, size.width() * 0.6, size.height() * 0.6));
      painter.drawLine(QPointF(size.width() * 0.6, size.height() * 0.6), QPointF(size.width() - 1, size.height() - 1));
      break;
    case TPicture::kReturn:
    case TPicture::kNext:
      // Return and Next share the left-pointing arrow.
      DrawArrow(painter, box, true);  // right-to-left: forward points left
      break;
    case TPicture::kPrevious:
      DrawArrow(painter, box, false);
      break;
    case TPicture::kLink:
    case TPicture::kLinkHover:
      painter.fillRect(pixmap.rect(), picture == TPicture::kLink ? QColor(5, 90, 102) : QColor(1, 97, 35));
      painter.setPen(Qt::white);
      painter.drawText(pixmap.rect(), Qt::AlignCenter, "VORLEK");
      break;
  }
  return pixmap;
}

TPictureButton::TPictureButton(QWidget* parent, TPicture picture, QRect geometry, const QString& hint)
    : QLabel(parent), picture_(DrawPicture(picture, geometry.size())) {
  setGeometry(geometry);
  setPixmap(picture_);
  setToolTip(hint);
  setCursor(Qt::PointingHandCursor);
}

void TPictureButton::SetHoverPicture(TPicture picture) { hover_ = DrawPicture(picture, size()); }

void TPictureButton::mouseReleaseEvent(QMouseEvent* event) {
  // A release outside the label, after dragging off it, gives no click.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
  QLabel::mouseReleaseEvent(event);
}

void TPictureButton::enterEvent(QEnterEvent* event) {
  // Without a hover picture, the normal one stays.
  if (!hover_.isNull()) setPixmap(hover_);
  QLabel::enterEvent(event);
}

void TPictureButton::leaveEvent(QEvent* event) {
  setPixmap(picture_);
  QLabel::leaveEvent(event);
}

}  // namespace vorlek
