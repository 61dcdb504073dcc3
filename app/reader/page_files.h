#pragma once
// TPageFiles: the two page files the windows load, "temp.html" (main window)
// and "temp.htm" (answer window). They live in a private folder of this run
// (mode 0700 under the user's temporary directory), so no other user can
// read or replace them, and the folder goes with everything in it when the
// program ends.
#include <QString>
#include <QTemporaryDir>
#include <string>

namespace vorlek {

class TPageFiles {
 public:
  TPageFiles();
  TPageFiles(const TPageFiles&) = delete;
  TPageFiles& operator=(const TPageFiles&) = delete;

  bool IsValid() const { return folder_.isValid(); }
  QString Folder() const { return folder_.path(); }
  QString MainPageFile() const { return folder_.filePath("temp.html"); }
  QString AnswerPageFile() const { return folder_.filePath("temp.htm"); }

  // Creates or truncates the file and writes the bytes of text; false when
  // it cannot be written.
  static bool SaveToFile(const QString& file_name, const std::string& text);

 private:
  QTemporaryDir folder_;
};

}  // namespace vorlek
