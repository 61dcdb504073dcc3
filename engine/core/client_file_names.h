#pragma once
// Files named by a client of the server (the file of EXPORT and IMPORT, the
// server's file requests): the name comes from the network, so it may only
// name a plain file inside the database's own folder, never one of the
// engine's table files or its lock file.
#include <string>
#include <string_view>

#include "engine/lib/engine_error.h"

namespace vorlek {

// The full path of file_name inside folder (a directory path ending in a
// separator or not). Refused, raised as code (VORLEK_EXPORTERROR or
// VORLEK_IMPORTERROR) naming table: an empty name; a name with a separator
// (which also covers absolute paths), a drive colon or a control character;
// "." and ".."; a name ending in one of the engine's twelve table-file
// extensions, or the lock file's name (compared without case); an existing
// entry that is a symbolic link (it may lead out of the folder).
std::string ClientFilePath(std::string_view folder, std::string_view file_name, TErrorCode code,
                           std::string_view table);

}  // namespace vorlek
