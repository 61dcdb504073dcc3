#include "app/reader/page_files.h"

#include <QDir>
#include <QFile>

namespace vorlek {

// QTemporaryDir makes its folder with mode 0700 and removes it with its
// content when it goes.
TPageFiles::TPageFiles() : folder_(QDir::tempPath() + "/vorlek-reader-XXXXXX") {}

bool TPageFiles::SaveToFile(const QString& file_name, const std::string& text) {
  QFile file(file_name);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const auto size = static_cast<qint64>(text.size());
  return file.write(text.data(), size) == size && file.flush();
}

}  // namespace vorlek
