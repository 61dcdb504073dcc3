/*
 * Splits and joins file paths as text only, treating "\" and "/" alike as separators.
 * LastPartStart and ExtensionStart find the cut points that the extract, extension and separator
 * routines slice at. Extensions match through CompareNames. The public routines return fresh
 * strings and trim blanks with TrimBlanks only where they call it. The helpers here return views
 * into their input.
 */
#include "engine/lib/path_utils.h"

#include "engine/lib/locale_services.h"
#include "engine/lib/text_utils.h"

namespace vorlek {

namespace {

// Index just past the last separator: where the last part of the path starts.
size_t LastPartStart(std::string_view path) {
  // Scans from the end: "a/b.dat" gives 2 and a plain name gives 0, so ExtractFilePath returns ""
  // and ExtractFileName the whole name.
  for (size_t i = path.size(); i > 0; --i) {
    if (IsPathDelimiter(path[i - 1])) return i;
  }
  return 0;
}

// Index of the last part's extension dot, or npos.
size_t ExtensionStart(std::string_view path) {
  const size_t dot = path.rfind('.');
  // A dot before the last part belongs to a directory: in "dir.v2/file" the dot at 3 lies before
  // the start at 7, so there is no extension.
  if (dot == std::string_view::npos || dot < LastPartStart(path)) return std::string_view::npos;
  return dot;
}

std::string_view WithoutLeadingDelimiters(std::string_view path) {
  size_t from = 0;
  while (from < path.size() && IsPathDelimiter(path[from])) ++from;
  return path.substr(from);
}

std::string_view WithoutTrailingDelimiters(std::string_view path) {
  size_t length = path.size();
  while (length > 0 && IsPathDelimiter(path[length - 1])) --length;
  return path.substr(0, length);
}

bool SameName(std::string_view a, std::string_view b) { return CompareNames(a, b) == 0; }

}  // namespace

bool IsPathDelimiter(char c) { return c == '\\' || c == '/'; }

std::string NormalizePathDelimiters(std::string_view path) {
  std::string result(path);
  for (char& c : result) {
    if (c == '\\') c = kPathDelimiter;
  }
  return result;
}

std::string ExtractFileName(std::string_view path) {
  return std::string(path.substr(LastPartStart(path)));
}

std::string ExtractFilePath(std::string_view path) {
  return std::string(path.substr(0, LastPartStart(path)));
}

std::string ExtractFileExtension(std::string_view path) {
  const size_t dot = ExtensionStart(path);
  return dot == std::string_view::npos ? std::string() : std::string(path.substr(dot));
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  // With no directory the name comes back untouched, leading separators included.
  if (directory.empty()) return std::string(name);
  // Leading separators of the name are dropped so that "a/" and "/b" join as "a/b" with one
  // separator.
  const std::string_view rest = WithoutLeadingDelimiters(name);
  // Sized once: the leftover checks of every table open join a path or two.
  std::string result;
  result.reserve(directory.size() + 1 + rest.size());
  result.append(directory);
  // The directory is not empty here, so back() is valid.
  if (!IsPathDelimiter(result.back())) result.push_back(kPathDelimiter);
  result.append(rest);
  return result;
}

std::string RemoveFileExtension(std::string_view name, std::string_view extension) {
  const size_t dot = ExtensionStart(name);
  if (dot == std::string_view::npos) return std::string(name);
  // A given extension must match the name's own, or nothing is removed; an empty one removes
  // whatever extension there is.
  if (!extension.empty() && !SameName(name.substr(dot), extension)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string ChangeFileExtension(std::string_view name, std::string_view old_extension,
                                std::string_view new_extension) {
  const std::string_view trimmed = TrimBlanks(name);
  const size_t dot = ExtensionStart(trimmed);
  std::string result(trimmed);
  // On a mismatch the new extension is appended: "t.idx" with old ".dat" and new ".dat" gives
  // "t.idx.dat", and a name with no extension just gains it.
  if (dot != std::string_view::npos && SameName(trimmed.substr(dot), old_extension)) {
    result.resize(dot);
  }
  result.append(new_extension);
  return result;
}

std::string ExtractFileBaseName(std::string_view name, std::string_view extension) {
  return RemoveFileExtension(ExtractFileName(name), extension);
}

std::string IncludeTrailingBackslash(std::string_view directory) {
  std::string result(TrimBlanks(directory));
  if (result.empty() || !IsPathDelimiter(result.back())) result.push_back(kPathDelimiter);
  return result;
}

std::string ExcludeTrailingBackslash(std::string_view directory) {
  std::string result(TrimBlanks(directory));
  // Only one separator goes, so "a//" gives "a/".
  if (!result.empty() && IsPathDelimiter(result.back())) result.pop_back();
  return result;
}

std::string RemoveLeadingBackslash(std::string_view path) {
  const std::string_view trimmed = TrimBlanks(path);
  // Only the first separator goes: "//a" gives "/a".
  if (!trimmed.empty() && IsPathDelimiter(trimmed.front())) return std::string(trimmed.substr(1));
  return std::string(trimmed);
}

std::string RemoveLeadingBackslashes(std::string_view path) {
  return std::string(WithoutLeadingDelimiters(TrimBlanks(path)));
}

std::string TrimBackslashes(std::string_view path) {
  return std::string(WithoutTrailingDelimiters(WithoutLeadingDelimiters(TrimBlanks(path))));
}

std::string StripTrailingBackslashes(std::string_view path) {
  // Blanks are kept here, unlike in TrimBackslashes.
  return std::string(WithoutTrailingDelimiters(path));
}

// A separator anywhere counts, so "/" and "a/" are directory paths.
bool IsDirectoryPath(std::string_view text) {
  for (char c : text) {
    if (IsPathDelimiter(c)) return true;
  }
  return false;
}

bool IsMemoryDirectory(std::string_view text) {
  // Asked at every table open: the trimmed name is compared in place.
  return SameName(WithoutTrailingDelimiters(WithoutLeadingDelimiters(TrimBlanks(text))), kMemoryDirectoryName);
}

}  // namespace vorlek
