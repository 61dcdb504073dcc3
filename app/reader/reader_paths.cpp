/*
 * Builds folder paths with exactly one slash before "Data/": "/opt/r" and "/opt/r/" both give
 * "/opt/r/Data/".
 */
#include "app/reader/reader_paths.h"

#include <QCoreApplication>

namespace vorlek {

QString ProgramDirectory() {
  QString directory = QCoreApplication::applicationDirPath();
  if (!directory.endsWith('/')) directory += '/';
  return directory;
}

QString DataPathFor(const QString& program_directory) {
  QString directory = program_directory;
  if (!directory.endsWith('/')) directory += '/';
  return directory + "Data/";
}

QString DataPath() { return DataPathFor(ProgramDirectory()); }

}  // namespace vorlek
