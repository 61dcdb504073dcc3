#pragma once
// Text written for the book by people (UTF-8, typed on Persian keyboards)
// as the book stores it: code page 1256.
#include <string>
#include <string_view>

#include "engine/lib/code_page_text.h"

namespace vorlek {

// Farsi yeh, which code page 1256 has no byte for, becomes Arabic yeh; every
// other character keeps its own byte (keheh stays keheh). A character without
// a byte fails the encoding.
TCodePageEncoding BookTextFromUtf8(std::string_view utf8);

// Book text (code page 1256) as UTF-8 for the windows.
std::string BookTextToUtf8(std::string_view bytes);

}  // namespace vorlek
