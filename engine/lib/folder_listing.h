#pragma once
// Folder listings shared by the steps of one table open.
//
// While a scope lives on a thread, the folder listings that thread's
// missing-name checks take (a name looked up in another letter case, in
// engine/lib/os_services.h) and ListFolderNames are read once per folder and
// shared by every step, and so is the look at a path that the existence
// check, the read-only state and the open of a file take in turn (a name that
// no entry of the listing matches in any case is missing without a look of
// its own); a create,
// delete or rename through the file calls of os_services.h drops them, and so
// does ForgetFolderListings. Scopes nest; the outermost one ends the sharing.
// Meant for the steps of one table open only: a listing kept any longer would
// hide a file another process made since, such as the journal of a writer
// that died.
//
// Beyond a scope, a thread keeps a folder's listing only together with the
// folder's modification time, and uses it again only while that time is
// unchanged: any entry made, removed or renamed moves it. A listing is kept
// only when it began well after the folder's last change, so that no later
// change can fall within the same tick of the file system's clock.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlek {

class TFolderListingScope {
 public:
  TFolderListingScope();
  ~TFolderListingScope();
  TFolderListingScope(const TFolderListingScope&) = delete;
  TFolderListingScope& operator=(const TFolderListingScope&) = delete;
};

// Fills names with the entry names of folder (without "." and ".."),
// directories included, in no particular order; with keep, only the names it
// accepts (the others are never copied). False (last error set, names empty)
// when the folder cannot be read.
bool ListFolderNames(std::string_view folder, std::vector<std::string>& names,
                     bool (*keep)(std::string_view) = nullptr);
// True when the live scope of this thread lists the folder of each path and
// no entry there equals the path's name, letter case aside: as FileExists
// without a file of this process's lists would tell of each path, asked once
// for all of them. False without a scope, for a folder that cannot be read,
// or for a path that is not a plain name ("\\", wildcards, too long), which the
// caller then looks at as usual.
bool ListedAsMissingAll(std::initializer_list<std::string_view> paths);
// True while a scope lives on this thread: a listing may then be as old as
// the scope.
bool FolderListingScopeLive();
// True while the live scope of this thread holds a listing of folder: an
// earlier step of the operation read it, or found the listing kept from
// before still true by a look at the folder.
bool FolderListedInScope(std::string_view folder);
// Drops what the live scope of this thread listed, after a change made to a
// folder other than through the file calls of os_services.h.
void ForgetFolderListings();

}  // namespace vorlek
