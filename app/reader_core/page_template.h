#pragma once
// The page templates of the two windows. Each window writes its template to
// a page file once, loads it in its web view, and from then on only replaces
// the content of the element with id "pageContent". The style sheet carries
// the classes the pages use: pageHeader, Question, Answer and hilight.
#include <string>
#include <string_view>

namespace vorlek {

inline constexpr std::string_view kPageContentId = "pageContent";

// The main window's page: header and footer lines, each ended by CR LF.
std::string MainPageText();

// The answer window's page, its background picture "back.jpg" taken from
// data_path_url: every "::dataPath::" replaced by it. The value stands inside
// url('…') in the style sheet, so it must be an escaped URL (DirectoryFileUrl).
std::string AnswerPageText(std::string_view data_path_url);

// The file URL of a directory, ending in "/": every byte but the unreserved
// ASCII characters and "/" percent-encoded, so blanks, quotes, parentheses
// and non-ASCII letters of the path (UTF-8 on disk) neither end the CSS
// url('…') nor change what it names.
std::string DirectoryFileUrl(std::string_view directory);

}  // namespace vorlek
