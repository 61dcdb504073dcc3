// What the client's retry rule and the server's nesting rule know of each
// request code.
#include "engine/remote/request_codes.h"

#include <algorithm>
#include <array>

namespace vorlek {
namespace {

// Requests that leave the server's state as it was, apart from setting the
// caller's own cursor to an absolute place, which a repeat sets again. Steps
// relative to the position (next, prior, their blocks) are not among them:
// a repeat would step twice.
constexpr std::array kRepeatableRequests = std::to_array<uint16_t>({
    REQUEST_PING,
    REQUEST_GETTABLENAMES,
    REQUEST_SETTOBEGIN,
    REQUEST_SETTOEND,
    REQUEST_SETTORECNO,
    REQUEST_SETTOCURSOR,
    REQUEST_GETCURRECORD,
    REQUEST_CLONECURRECORD,
    REQUEST_REFRESH,
    REQUEST_SETTOBOOKMARK,
    REQUEST_FIND,
    REQUEST_LOCATE,
    REQUEST_GETDATAHEADER,
    REQUEST_TABLEEXISTS,
    REQUEST_TABLESIZE,
    REQUEST_GETBLOB,
    REQUEST_GETBLOBSIZE,
    REQUEST_GETDBNAMES,
    REQUEST_GETPROCNAMES,
    REQUEST_GETDBUSER,
    REQUEST_GETSERVERNAME,
    REQUEST_GETSERVERDESC,
    REQUEST_GETDATETIME,
    REQUEST_GETUTCDATETIME,
    REQUEST_READFIRSTRECORDBLOCK,
    REQUEST_READLASTRECORDBLOCK,
    REQUEST_READABSOLUTERECORDBLOCK,
    REQUEST_READBOOKMARKRECORDBLOCK,
    REQUEST_REFRESHRECORDBLOCK,
    REQUEST_BACKUPINFO,
});

constexpr std::array kReleasingRequests = std::to_array<uint16_t>({
    REQUEST_LOGOUT,
    REQUEST_CLOSEDATADIR,
    REQUEST_CLOSECURSOR,
    REQUEST_FREECURSOR,
    REQUEST_DROPFILTER,
    REQUEST_FREESTMT,
});

template <size_t N>
bool Contains(const std::array<uint16_t, N>& codes, uint16_t code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

bool CallbackKindWaits(TCallbackKind kind) {
  switch (kind) {
    case TCallbackKind::Progress:
    case TCallbackKind::SteppedProgress:
    case TCallbackKind::Log:
      return false;
    default:
      return true;
  }
}

bool IsRepeatableRequest(uint16_t code) { return Contains(kRepeatableRequests, code); }

bool IsReleasingRequest(uint16_t code) { return Contains(kReleasingRequests, code); }

}  // namespace vorlek
