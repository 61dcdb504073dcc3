#pragma once
// The caption of a group in the topic tree.
#include <string>
#include <string_view>

namespace vorlek {

// The group's name with every ")" removed and every "(" read as " / ":
// "Prayer (travel)" is shown as "Prayer / travel".
std::string TreeCaption(std::string_view name);

}  // namespace vorlek
