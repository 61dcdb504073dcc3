#pragma once
// TzeroForm: the backdrop. A white, borderless, screen-sized window behind
// everything, with a credit line at its foot. The first time it is shown it
// shows the main window over itself, once.
#include <QLabel>
#include <QWidget>

namespace vorlek {

class TmainForm;

class TzeroForm : public QWidget {
  Q_OBJECT
 public:
  TzeroForm();
  void SetMainForm(TmainForm* main_form) { main_form_ = main_form; }
  // The transparency the main window's restore button switches off and on.
  void SetTransparency(bool active);
  bool Transparency() const { return transparency_; }
  bool MainFormShown() const { return main_form_shown_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void FormActivate();

  TmainForm* main_form_ = nullptr;
  QLabel* credit_;
  bool transparency_ = false;
  bool main_form_shown_ = false;
};

}  // namespace vorlek
