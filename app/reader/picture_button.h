#pragma once
// TPictureButton: a picture that acts as a button (hand cursor, hint, click),
// optionally showing a second picture while the mouse is over it. The
// pictures of the windows are drawn here, in code: any pictures of the
// right sizes serve, so the program carries no binary images.
#include <QLabel>
#include <QPixmap>

namespace vorlek {

enum class TPicture { kBackground, kAnswerBackground, kClose, kRestore, kMinimize, kSearch, kReturn, kNext, kPrevious,
                      kLink, kLinkHover };

QPixmap DrawPicture(TPicture picture, QSize size);

class TPictureButton : public QLabel {
  Q_OBJECT
 public:
  TPictureButton(QWidget* parent, TPicture picture, QRect geometry, const QString& hint);
  void SetHoverPicture(TPicture picture);

 signals:
  void clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPixmap picture_;
  QPixmap hover_;
};

}  // namespace vorlek
