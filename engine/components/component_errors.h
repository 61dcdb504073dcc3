#pragma once
// The fixed messages of the components. They are database errors of the
// component layer, not engine errors: they carry no engine code, only the
// text, which programs compare and show as it is.
#include <string>
#include <string_view>

#include "engine/lib/engine_error.h"
#include "engine/lib/message_texts.h"

namespace vorlek {

// Texts of the dataset layer that the engine's message table does not hold.
inline constexpr std::string_view kFieldNotFoundText = "Field '%s' not found";
inline constexpr std::string_view kRecordChangedText = "Record not found or changed by another user";
inline constexpr std::string_view kNotBrowsingText = "Dataset not in browse mode";
inline constexpr std::string_view kDataSetClosedText = "Cannot perform this operation on a closed dataset";
inline constexpr std::string_view kDataSetOpenText = "Cannot perform this operation on an open dataset";
inline constexpr std::string_view kDataSetReadOnlyText = "Cannot modify a read-only dataset";
inline constexpr std::string_view kDataSetEmptyText = "Cannot perform this operation on an empty dataset";
inline constexpr std::string_view kNegativeSeekText = "Cannot seek before the beginning of a BLOB";
inline constexpr std::string_view kRemoteIndexUnknownText =
    "Key searches and ranges of this remote result need the index it reads in, which the server does not report";
inline constexpr std::string_view kDataSetDeletedInHandlerText =
    "A dataset was deleted inside its own handler: close it there and delete it after the operation";
inline constexpr std::string_view kEngineNotAcquiredText = "The engine component was released more often than acquired";

// The text with its first "%s" replaced by arg.
std::string FormatMessageText(std::string_view text, std::string_view arg = {});

[[noreturn]] void RaiseComponentError(TStringId id, std::string_view arg = {});
[[noreturn]] void RaiseComponentError(std::string_view text, std::string_view arg = {});

}  // namespace vorlek
