// The reader program: one window system application, no arguments, that
// opens the book in the folder "Data/" beside the program.
#include <QApplication>
#include <QMessageBox>
#include <exception>

#include "app/reader/quit_signals.h"
#include "app/reader/reader_app.h"
#include "app/reader/reader_paths.h"
#include "app/reader/web_sandbox.h"

int main(int argc, char** argv) {
  vorlek::PrepareWebSandbox();
  // The web views share their GL contexts with the window system's.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  QApplication::setApplicationName("VORLEK Reader");
  // A signal to end closes the windows, so the page folder goes too.
  vorlek::InstallQuitSignals(&application);
  int result = 1;
  try {
    vorlek::TReaderApp reader(vorlek::ProgramDirectory());
    reader.Show();
    result = QApplication::exec();
  } catch (const std::exception& error) {
    QMessageBox::critical(nullptr, QApplication::applicationName(), QString::fromLocal8Bit(error.what()));
  }
  return result;
}
