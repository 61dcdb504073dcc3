/*
 * Builds the backdrop: a frameless white window the size of the primary screen, slightly
 * translucent, with a grey credit line at its foot. On its first show, if a main form has been
 * set, it queues FormActivate to show that form modally.
 */
#include "app/reader/zero_form.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include "app/reader/main_form.h"

namespace vorlek {

TzeroForm::TzeroForm() : credit_(new QLabel(this)) {
  setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
  setObjectName("zeroForm");
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  setGeometry(screen);
  SetTransparency(true);
  setAutoFillBackground(true);
  QPalette colours = palette();
  colours.setColor(QPalette::Window, QColor(255, 255, 255));
  setPalette(colours);
  credit_->setObjectName("creditLabel");
  credit_->setText("VORLEK \u2014 a reader for a book of questions and answers");
  credit_->setAlignment(Qt::AlignCenter);
  credit_->setCursor(Qt::PointingHandCursor);
  credit_->setFont(QFont("Tahoma", 9));
  // Hot tracking: the line darkens under the mouse.
  credit_->setStyleSheet("QLabel { color: grey; background: transparent; } QLabel:hover { color: #055a66; }");
}

void TzeroForm::SetTransparency(bool active) {
  transparency_ = active;
  // Opacity is 0.92 when active and fully opaque otherwise.
  setWindowOpacity(active ? 0.92 : 1.0);
}

void TzeroForm::resizeEvent(QResizeEvent* event) {
  // A 20-pixel strip 24 pixels up from the bottom, across the full width: on a 1080-high window it
  // sits at y 1056.
  credit_->setGeometry(0, height() - 24, width(), 20);
  QWidget::resizeEvent(event);
}

void TzeroForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Once only: a later activation (after a minimise, say) must not show it again.
  if (!main_form_shown_ && main_form_ != nullptr) {
    main_form_shown_ = true;
    // Queued on a zero-delay timer, so ShowModal runs from the event loop after this event
    // returns.
    QTimer::singleShot(0, this, &TzeroForm::FormActivate);
  }
}

void TzeroForm::FormActivate() { main_form_->ShowModal(); }

}  // namespace vorlek
