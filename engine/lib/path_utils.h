#pragma once
// File and directory names.
//
// Names arrive with either "\" or "/" between their parts (databases and
// configuration files written elsewhere use "\"); every routine here accepts
// both, and the engine works with "/" inside: NormalizePathDelimiters turns a
// name into that form, and every separator these routines add is "/".
// A directory path is a text that contains a separator; anything else is a
// plain name (a database name, a table name).
//
// File names compare case-insensitively (CompareNames), extensions included.
// An extension is the part of the last name from its last "." on, the dot
// included: ".dat".
#include <string>
#include <string_view>

namespace vorlek {

inline constexpr char kPathDelimiter = '/';  // the separator the engine writes
// The one-character texts that split paths and file names.
inline constexpr std::string_view kBackslashText = "\\";
inline constexpr std::string_view kSlashText = "/";
inline constexpr std::string_view kDriveDelimiterText = ":";
inline constexpr std::string_view kExtensionDelimiterText = ".";
// The name of the in-memory database.
inline constexpr std::string_view kMemoryDirectoryName = "Memory";

bool IsPathDelimiter(char c);  // "\" or "/"

// Every "\" replaced by "/".
std::string NormalizePathDelimiters(std::string_view path);

// The last part of the path (after its last separator) / everything up to and
// including the last separator (empty for a plain name).
std::string ExtractFileName(std::string_view path);
std::string ExtractFilePath(std::string_view path);
// The extension of the last part, "." included; empty when it has none.
std::string ExtractFileExtension(std::string_view path);
// directory + "/" + name, with exactly one separator between them; a name
// alone when the directory is empty.
std::string JoinPath(std::string_view directory, std::string_view name);

// The name without its extension when that extension equals the given one,
// or when the given one is empty; otherwise the name unchanged.
std::string RemoveFileExtension(std::string_view name, std::string_view extension);
// The trimmed name with its extension replaced by new_extension when it equals
// old_extension, else with new_extension appended.
std::string ChangeFileExtension(std::string_view name, std::string_view old_extension,
                                std::string_view new_extension);
// The last part of the name without the given extension (any extension when
// the given one is empty).
std::string ExtractFileBaseName(std::string_view name, std::string_view extension);

// The trimmed directory ending in one separator: "/" is added unless one is
// already there.
std::string IncludeTrailingBackslash(std::string_view directory);
// The trimmed directory without its one trailing separator, when it has one.
std::string ExcludeTrailingBackslash(std::string_view directory);
// The trimmed path without its first leading separator / without all of them.
std::string RemoveLeadingBackslash(std::string_view path);
std::string RemoveLeadingBackslashes(std::string_view path);
// The trimmed path without any leading or trailing separator.
std::string TrimBackslashes(std::string_view path);
// The path without any trailing separator.
std::string StripTrailingBackslashes(std::string_view path);

// True when the text names a directory rather than a database: it holds a separator.
bool IsDirectoryPath(std::string_view text);
// True when the text, without blanks and separators around it, is "Memory"
// in any letter case: the in-memory database.
bool IsMemoryDirectory(std::string_view text);

}  // namespace vorlek
