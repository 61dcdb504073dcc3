// Connection log entries as server log records.
#include "engine/remote/server_connection_log.h"

#include <array>

namespace vorlek {
namespace {

// Pairs one exact connection log text with the category and event type it is always logged under.
struct TKnownText {
  std::string_view text;
  TLogTextClass text_class;
};

constexpr TLogTextClass kInformation(TLogEventType type) { return {TLogCategory::Information, type}; }
constexpr TLogTextClass kWarning(TLogEventType type) { return {TLogCategory::Warning, type}; }

// Texts that differ only by an "Admin" or "Re-" prefix share an event type, so only the message
// text tells them apart in the log. The entries built from named constants match whatever text
// those constants hold, and a text not listed here falls through to the fallback in
// ClassifyConnectionLogText.
constexpr std::array kKnownTexts = {
    TKnownText{"Connection accepted", kInformation(TLogEventType::ConnectionAccepted)},
    TKnownText{"Admin connection accepted", kInformation(TLogEventType::ConnectionAccepted)},
    TKnownText{"Re-connection accepted", kInformation(TLogEventType::ReconnectionAccepted)},
    TKnownText{"Admin re-connection accepted", kInformation(TLogEventType::ReconnectionAccepted)},
    TKnownText{"Connection closed", kInformation(TLogEventType::ConnectionClosed)},
    TKnownText{"Admin connection closed", kInformation(TLogEventType::ConnectionClosed)},
    TKnownText{"Login", kInformation(TLogEventType::Login)},
    TKnownText{"Admin login", kInformation(TLogEventType::Login)},
    TKnownText{"Logout", kInformation(TLogEventType::Logout)},
    TKnownText{"Re-connection rejected, session not found", kWarning(TLogEventType::SessionNotFound)},
    TKnownText{"Admin re-connection rejected, session not found", kWarning(TLogEventType::SessionNotFound)},
    TKnownText{"Connection rejected, address is blocked", kWarning(TLogEventType::AddressBlocked)},
    TKnownText{"Re-connection rejected, address is blocked", kWarning(TLogEventType::AddressBlocked)},
    TKnownText{"Admin connection rejected, address is blocked", kWarning(TLogEventType::AddressBlocked)},
    TKnownText{"Admin re-connection rejected, address is blocked", kWarning(TLogEventType::AddressBlocked)},
    TKnownText{"Connection rejected, incorrect client version", kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{"Connection rejected, max connections reached", kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{"Connection rejected, encrypted connection required", kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{"Re-connection rejected, max connections reached", kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{"Re-connection rejected, encrypted connection required",
               kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{"Admin connection rejected, encrypted connection required",
               kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{"Admin re-connection rejected, encrypted connection required",
               kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{"Connection rejected, max user connections reached", kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{kUnfinishedHandshakesRefusal, kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{kAdminUnfinishedHandshakesRefusal, kWarning(TLogEventType::ConnectionRejected)},
    TKnownText{kReplyNotTakenClosure, kWarning(TLogEventType::ConnectionClosed)},
    TKnownText{"Invalid login", kWarning(TLogEventType::InvalidLogin)},
    TKnownText{"Invalid admin login", kWarning(TLogEventType::InvalidLogin)},
    TKnownText{"Login denied", kWarning(TLogEventType::LoginDenied)},
};

}  // namespace

TLogTextClass ClassifyConnectionLogText(std::string_view text, TLogEntryKind kind) {
  // This is a linear scan with an exact, case-sensitive comparison; the first equal entry decides.
  for (const TKnownText& known : kKnownTexts)
    if (known.text == text) return known.text_class;
  // The thread's kind is cast straight to a category, so the two enums' values have to line up;
  // texts such as "Engine error [...]" always end up here.
  return {static_cast<TLogCategory>(kind), TLogEventType::EngineError};
}

void TServerConnectionLog::Write(TLogEntryKind kind, std::string_view text, const TConnectionDetails& details) {
  // A listed text is classed by its text alone, so a "Login" that a thread wrote with a warning
  // kind is still logged as information.
  const TLogTextClass text_class = ClassifyConnectionLogText(text, kind);
  // The thread number is narrowed to uint32_t. TServerLog::Log trims the user name and address to
  // the room a record has.
  log_.Log(text_class.category, text_class.event_type, text,
           {.session_id = details.session,
            .thread_id = static_cast<uint32_t>(details.thread),
            .request_code = details.request_code,
            .user_name = details.user,
            .encrypted = details.encrypted,
            .client_address = details.address,
            .client_version = details.client_version});
}

}  // namespace vorlek
