#pragma once
// Where the reader finds its book: the folder "Data/" beside the program.
#include <QString>

namespace vorlek {

// The program's folder with a trailing "/", from the program file's path.
QString ProgramDirectory();
// ProgramDirectory() + "Data/": the book's database directory.
QString DataPath();
// The data path for a given program folder (with or without its trailing "/").
QString DataPathFor(const QString& program_directory);

}  // namespace vorlek
