/*
 * Turns engine error codes into message texts, names and exceptions, and keeps the context of the
 * most recently raised error. kErrors ties each code to its name, the id of its message pattern
 * and the ordered context fields that fill the pattern's placeholders. FindError looks codes up by
 * binary search. BuildErrorMessage loads the pattern, FormatMessage fills it, and CutShort
 * truncates the result. EVORLEKEngineError stores that text along with a banner that also shows
 * the code. TErrorReporter is shared through EngineErrors and guards its state with a mutex. It
 * holds a pending OS-derived code and an extra value, merges them with the caller's names in
 * RaiseError, clears them, and throws.
 */
#include "engine/lib/engine_error.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iterator>

#include "engine/lib/last_error.h"
#include "engine/lib/message_texts.h"

namespace vorlek {

namespace {

// The context field that fills one placeholder of a message: texts fill "%s",
// numbers fill "%u".
enum Fill : uint8_t {
  // Each entry lists its fills in the order its message pattern's placeholders appear, so
  // reordering a list changes which name lands in which slot.
  kServer, kUser, kDatabase, kTable, kField, kIndex, kMessage, kProcedure, kEvent,
  kOSError, kLine, kColumn,
};

// Holds up to four fills, of which only the first count are used, so a table entry can be written
// as a short braced list.
struct Fills {
  std::array<Fill, 4> list{};
  uint8_t count = 0;
  // The constructor is constexpr so that kErrors, with every Fills inside it, is built at compile
  // time.
  constexpr Fills(std::initializer_list<Fill> fills) {
    for (Fill f : fills) list[count++] = f;
  }
};

// One row of the error table. The message field is a text id passed to LoadText, not the text
// itself.
struct ErrorEntry {
  TErrorCode code;
  std::string_view name;
  bool in_name_table;  // the remote procedure and event checks have no name entry
  TStringId message;
  Fills fills;
};

// Sorted by code.
constexpr ErrorEntry kErrors[] = {
    {VORLEK_NONE, "VORLEK_NONE", true, 65073, {}},
    {VORLEK_BOF, "VORLEK_BOF", true, 65074, {kTable}},
    {VORLEK_EOF, "VORLEK_EOF", true, 65088, {kTable}},
    {VORLEK_KEYORRECDELETED, "VORLEK_KEYORRECDELETED", true, 65089, {kTable}},
    {VORLEK_NOCURRREC, "VORLEK_NOCURRREC", true, 65090, {kTable}},
    {VORLEK_RECNOTFOUND, "VORLEK_RECNOTFOUND", true, 65091, {kTable}},
    {VORLEK_ENDOFBLOB, "VORLEK_ENDOFBLOB", true, 65092, {kTable}},
    {VORLEK_HEADERCORRUPT, "VORLEK_HEADERCORRUPT", true, 65093, {kTable}},
    {VORLEK_FILECORRUPT, "VORLEK_FILECORRUPT", true, 65094, {kTable}},
    {VORLEK_MEMOCORRUPT, "VORLEK_MEMOCORRUPT", true, 65095, {kTable}},
    {VORLEK_INDEXCORRUPT, "VORLEK_INDEXCORRUPT", true, 65096, {kTable}},
    {VORLEK_READERR, "VORLEK_READERR", true, 65097, {kTable}},
    {VORLEK_WRITEERR, "VORLEK_WRITEERR", true, 65098, {kTable}},
    {VORLEK_RECTOOBIG, "VORLEK_RECTOOBIG", true, 65099, {kTable}},
    {VORLEK_TABLEFULL, "VORLEK_TABLEFULL", true, 65100, {kTable}},
    {VORLEK_DATABASEFULL, "VORLEK_DATABASEFULL", true, 65101, {kDatabase}},
    {VORLEK_INTERNALLIMIT, "VORLEK_INTERNALLIMIT", true, 65102, {kTable}},
    {VORLEK_INDEXLIMIT, "VORLEK_INDEXLIMIT", true, 65103, {kTable}},
    {VORLEK_FLDLIMIT, "VORLEK_FLDLIMIT", true, 65104, {kTable}},
    {VORLEK_OPENBLOBLIMIT, "VORLEK_OPENBLOBLIMIT", true, 65105, {kTable}},
    {VORLEK_BLOBLIMIT, "VORLEK_BLOBLIMIT", true, 65106, {kTable}},
    {VORLEK_KEYVIOL, "VORLEK_KEYVIOL", true, 65107, {kIndex, kTable}},
    {VORLEK_MINVALERR, "VORLEK_MINVALERR", true, 65108, {kField, kTable}},
    {VORLEK_MAXVALERR, "VORLEK_MAXVALERR", true, 65109, {kField, kTable}},
    {VORLEK_REQDERR, "VORLEK_REQDERR", true, 65110, {kField, kTable}},
    {VORLEK_OUTOFRANGE, "VORLEK_OUTOFRANGE", true, 65111, {kField, kTable}},
    {VORLEK_PRIMARYKEYREDEFINE, "VORLEK_PRIMARYKEYREDEFINE", true, 65112, {kTable}},
    {VORLEK_INVALIDBLOBOFFSET, "VORLEK_INVALIDBLOBOFFSET", true, 65113, {kTable}},
    {VORLEK_INVALIDFLDTYPE, "VORLEK_INVALIDFLDTYPE", true, 65114, {kField, kTable}},
    {VORLEK_INVALIDVCHKSTRUCT, "VORLEK_INVALIDVCHKSTRUCT", true, 65115, {kField, kTable}},
    {VORLEK_INDEXNAMEREQUIRED, "VORLEK_INDEXNAMEREQUIRED", true, 65116, {kTable}},
    {VORLEK_INVALIDPASSWORD, "VORLEK_INVALIDPASSWORD", true, 65117, {kTable}},
    {VORLEK_INVALIDINDEXNAME, "VORLEK_INVALIDINDEXNAME", true, 65118, {kIndex, kTable}},
    {VORLEK_INVALIDIDXDESC, "VORLEK_INVALIDIDXDESC", true, 65119, {kField, kIndex, kTable}},
    {VORLEK_INVALIDKEY, "VORLEK_INVALIDKEY", true, 65120, {kIndex, kTable}},
    {VORLEK_INDEXEXISTS, "VORLEK_INDEXEXISTS", true, 65121, {kIndex, kTable}},
    {VORLEK_INVALIDBLOBLEN, "VORLEK_INVALIDBLOBLEN", true, 65122, {kTable}},
    {VORLEK_INVALIDBLOBHANDLE, "VORLEK_INVALIDBLOBHANDLE", true, 65123, {kTable}},
    {VORLEK_TABLEOPEN, "VORLEK_TABLEOPEN", true, 65124, {kTable}},
    {VORLEK_INVALIDFIELDNAME, "VORLEK_INVALIDFIELDNAME", true, 65125, {kField, kTable}},
    {VORLEK_NOSUCHFILTER, "VORLEK_NOSUCHFILTER", true, 65126, {kTable}},
    {VORLEK_INVALIDFILTER, "VORLEK_INVALIDFILTER", true, 65127, {kTable, kMessage, kLine, kColumn}},
    {VORLEK_LOCKREADLOCK, "VORLEK_LOCKREADLOCK", true, 65128, {kDatabase}},
    {VORLEK_LOCKREADUNLOCK, "VORLEK_LOCKREADUNLOCK", true, 65129, {kDatabase}},
    {VORLEK_LOCKWRITELOCK, "VORLEK_LOCKWRITELOCK", true, 65130, {kDatabase}},
    {VORLEK_LOCKWRITEUNLOCK, "VORLEK_LOCKWRITEUNLOCK", true, 65131, {kDatabase}},
    {VORLEK_READLOCK, "VORLEK_READLOCK", true, 65132, {kTable}},
    {VORLEK_READUNLOCK, "VORLEK_READUNLOCK", true, 65133, {kTable}},
    {VORLEK_WRITELOCK, "VORLEK_WRITELOCK", true, 65134, {kTable}},
    {VORLEK_WRITEUNLOCK, "VORLEK_WRITEUNLOCK", true, 65135, {kTable}},
    {VORLEK_TRANSLOCK, "VORLEK_TRANSLOCK", true, 65136, {kDatabase}},
    {VORLEK_TRANSUNLOCK, "VORLEK_TRANSUNLOCK", true, 65137, {kDatabase}},
    {VORLEK_LOCKED, "VORLEK_LOCKED", true, 65138, {kTable}},
    {VORLEK_UNLOCKFAILED, "VORLEK_UNLOCKFAILED", true, 65139, {kTable}},
    {VORLEK_NEEDEXCLACCESS, "VORLEK_NEEDEXCLACCESS", true, 65140, {kTable}},
    {VORLEK_RECLOCKFAILED, "VORLEK_RECLOCKFAILED", true, 65141, {kTable}},
    {VORLEK_NOTSUFFTABLERIGHTS, "VORLEK_NOTSUFFTABLERIGHTS", true, 65142, {kTable}},
    {VORLEK_NOTABLOB, "VORLEK_NOTABLOB", true, 65143, {kField, kTable}},
    {VORLEK_OSENOENT, "VORLEK_OSENOENT", true, 65144, {kTable}},
    {VORLEK_OSEMFILE, "VORLEK_OSEMFILE", true, 65145, {kTable}},
    {VORLEK_OSEACCES, "VORLEK_OSEACCES", true, 65146, {kTable}},
    {VORLEK_OSEBADF, "VORLEK_OSEBADF", true, 65147, {kTable}},
    {VORLEK_OSENOMEM, "VORLEK_OSENOMEM", true, 65148, {}},
    {VORLEK_OSENODEV, "VORLEK_OSENODEV", true, 65149, {kTable}},
    {VORLEK_OSENOTSAM, "VORLEK_OSENOTSAM", true, 65150, {kTable}},
    {VORLEK_OSUNKNOWN, "VORLEK_OSUNKNOWN", true, 65151, {kOSError, kTable}},
    {VORLEK_REMOTECOMMLOST, "VORLEK_REMOTECOMMLOST", true, 65152, {kServer}},
    {VORLEK_REMOTEENCRYPTREQ, "VORLEK_REMOTEENCRYPTREQ", true, 65153, {kServer}},
    {VORLEK_REMOTEUNKNOWN, "VORLEK_REMOTEUNKNOWN", true, 65154, {kMessage, kServer}},
    {VORLEK_REMOTECONNECT, "VORLEK_REMOTECONNECT", true, 65155, {kServer}},
    {VORLEK_REMOTENOLOGIN, "VORLEK_REMOTENOLOGIN", true, 65156, {kServer}},
    {VORLEK_REMOTEMAXCONNECT, "VORLEK_REMOTEMAXCONNECT", true, 65157, {kServer}},
    {VORLEK_REMOTEADDRESSBLOCK, "VORLEK_REMOTEADDRESSBLOCK", true, 65158, {kServer}},
    {VORLEK_REMOTECALLBACK, "VORLEK_REMOTECALLBACK", true, 65073, {}},
    {VORLEK_REMOTECALLBACKERR, "VORLEK_REMOTECALLBACKERR", true, 65159, {kServer}},
    {VORLEK_REMOTEVERSION, "VORLEK_REMOTEVERSION", true, 65160, {kServer}},
    {VORLEK_REMOTEINVLOGIN, "VORLEK_REMOTEINVLOGIN", true, 65161, {kServer}},
    {VORLEK_REMOTENOTAUTH, "VORLEK_REMOTENOTAUTH", true, 65162, {kUser, kDatabase, kServer}},
    {VORLEK_REMOTENOTADMIN, "VORLEK_REMOTENOTADMIN", true, 65163, {kUser, kServer}},
    {VORLEK_REMOTEINVUSER, "VORLEK_REMOTEINVUSER", true, 65164, {}},
    {VORLEK_REMOTENOUSER, "VORLEK_REMOTENOUSER", true, 65165, {kUser, kServer}},
    {VORLEK_REMOTEDUPUSER, "VORLEK_REMOTEDUPUSER", true, 65166, {kUser, kServer}},
    {VORLEK_REMOTEINVDB, "VORLEK_REMOTEINVDB", true, 65167, {}},
    {VORLEK_REMOTENODB, "VORLEK_REMOTENODB", true, 65168, {kDatabase, kServer}},
    {VORLEK_REMOTEDUPDB, "VORLEK_REMOTEDUPDB", true, 65169, {kDatabase, kServer}},
    {VORLEK_REMOTEINVDBUSER, "VORLEK_REMOTEINVDBUSER", true, 65170, {}},
    {VORLEK_REMOTENODBUSER, "VORLEK_REMOTENODBUSER", true, 65171, {kUser, kDatabase, kServer}},
    {VORLEK_REMOTEDUPDBUSER, "VORLEK_REMOTEDUPDBUSER", true, 65172, {kUser, kDatabase, kServer}},
    {VORLEK_REMOTEINVPROC, "VORLEK_REMOTEINVPROC", false, 65173, {}},
    {VORLEK_REMOTENOPROC, "VORLEK_REMOTENOPROC", false, 65174, {kProcedure, kServer}},
    {VORLEK_REMOTEDUPPROC, "VORLEK_REMOTEDUPPROC", false, 65175, {kProcedure, kServer}},
    {VORLEK_REMOTEINVPROCUSER, "VORLEK_REMOTEINVPROCUSER", false, 65176, {}},
    {VORLEK_REMOTENOPROCUSER, "VORLEK_REMOTENOPROCUSER", false, 65177, {kUser, kProcedure, kServer}},
    {VORLEK_REMOTEDUPPROCUSER, "VORLEK_REMOTEDUPPROCUSER", false, 65178, {kUser, kProcedure, kServer}},
    {VORLEK_REMOTEINVEVENT, "VORLEK_REMOTEINVEVENT", false, 65179, {}},
    {VORLEK_REMOTENOEVENT, "VORLEK_REMOTENOEVENT", false, 65180, {kEvent, kServer}},
    {VORLEK_REMOTEDUPEVENT, "VORLEK_REMOTEDUPEVENT", false, 65181, {kEvent, kServer}},
    {VORLEK_REMOTEINVREQUEST, "VORLEK_REMOTEINVREQUEST", true, 65182, {kServer}},
    {VORLEK_IMPORTERROR, "VORLEK_IMPORTERROR", true, 65183, {kTable, kMessage}},
    {VORLEK_EXPORTERROR, "VORLEK_EXPORTERROR", true, 65188, {kTable, kMessage}},
    {VORLEK_LOADSTREAMERROR, "VORLEK_LOADSTREAMERROR", true, 65189, {kTable, kMessage}},
    {VORLEK_SAVESTREAMERROR, "VORLEK_SAVESTREAMERROR", true, 65190, {kTable, kMessage}},
    {VORLEK_TRIGGERERROR, "VORLEK_TRIGGERERROR", true, 65191, {kTable, kMessage}},
    {VORLEK_SQLPARSE, "VORLEK_SQLPARSE", true, 65192, {kMessage, kLine, kColumn}},
    {VORLEK_SQLEXEC, "VORLEK_SQLEXEC", true, 65193, {kMessage}},
    {VORLEK_OLDVERSION, "VORLEK_OLDVERSION", true, 65194, {kTable}},
    {VORLEK_BADSIGNATURE, "VORLEK_BADSIGNATURE", true, 65195, {kTable}},
    {VORLEK_SEARCHCOLREQD, "VORLEK_SEARCHCOLREQD", true, 65196, {kField, kIndex, kTable}},
    {VORLEK_TABLEEXISTS, "VORLEK_TABLEEXISTS", true, 65197, {kTable}},
    {VORLEK_COMPRESS, "VORLEK_COMPRESS", true, 65198, {}},
    {VORLEK_UNCOMPRESS, "VORLEK_UNCOMPRESS", true, 65199, {}},
    {VORLEK_CANNOTLOADLDDRV, "VORLEK_CANNOTLOADLDDRV", true, 65184, {kTable}},
};

// lower_bound works only because kErrors is sorted by code; an entry added out of order could make
// other codes unfindable. A code with no entry returns nullptr.
const ErrorEntry* FindError(TErrorCode code) {
  const auto* end = std::end(kErrors);
  const auto* it = std::lower_bound(std::begin(kErrors), end, code,
                                    [](const ErrorEntry& e, TErrorCode c) { return e.code < c; });
  return it != end && it->code == code ? it : nullptr;
}

// Pairs a request code with its name for RequestCodeToName. Like kErrors, the table must stay
// sorted by code for the binary search.
struct RequestName {
  uint16_t code;
  std::string_view name;
};

// Sorted by code.
constexpr RequestName kRequestNames[] = {
    {0, "REQUEST_CONNECTPARAMS"},
    {1, "REQUEST_PING"},
    {10, "REQUEST_RECONNECT"},
    {20, "REQUEST_LOGIN"},
    {30, "REQUEST_LOGOUT"},
    {40, "REQUEST_SESSIONPARAMS"},
    {41, "REQUEST_DELALLMEMTABLES"},
    {50, "REQUEST_GETTABLENAMES"},
    {60, "REQUEST_OPENDATADIR"},
    {70, "REQUEST_CLOSEDATADIR"},
    {80, "REQUEST_ADDPASSWORD"},
    {90, "REQUEST_DELPASSWORD"},
    {100, "REQUEST_DELALLPASSWORDS"},
    {110, "REQUEST_STARTTRANS"},
    {120, "REQUEST_COMMITTRANS"},
    {130, "REQUEST_ROLLBACKTRANS"},
    {131, "REQUEST_BACKUP"},
    {132, "REQUEST_BACKUPINFO"},
    {133, "REQUEST_RESTORE"},
    {140, "REQUEST_CREATECURSOR"},
    {150, "REQUEST_OPENCURSOR"},
    {160, "REQUEST_CLOSECURSOR"},
    {170, "REQUEST_FREECURSOR"},
    {180, "REQUEST_SETINDEXNAME"},
    {190, "REQUEST_SETTOBEGIN"},
    {200, "REQUEST_SETTOEND"},
    {210, "REQUEST_SETTORECNO"},
    {220, "REQUEST_SETTOCURSOR"},
    {230, "REQUEST_GETCURRECORD"},
    {240, "REQUEST_CLONECURRECORD"},
    {250, "REQUEST_GETNEXTRECORD"},
    {260, "REQUEST_GETPRIORRECORD"},
    {270, "REQUEST_APPENDRECORD"},
    {280, "REQUEST_MODIFYRECORD"},
    {290, "REQUEST_DELETERECORD"},
    {300, "REQUEST_CANCELRECORD"},
    {310, "REQUEST_FLUSHBUFFERS"},
    {320, "REQUEST_FLUSHOSBUFFERS"},
    {330, "REQUEST_REFRESH"},
    {340, "REQUEST_SETTOBOOKMARK"},
    {350, "REQUEST_FIND"},
    {360, "REQUEST_LOCATE"},
    {370, "REQUEST_SETRANGE"},
    {380, "REQUEST_RESETRANGE"},
    {390, "REQUEST_LOCKTABLE"},
    {400, "REQUEST_UNLOCKTABLE"},
    {410, "REQUEST_UNLOCKRECORD"},
    {420, "REQUEST_LOCKSEMAPHORE"},
    {430, "REQUEST_UNLOCKSEMAPHORE"},
    {440, "REQUEST_GETDATAHEADER"},
    {450, "REQUEST_TABLEEXISTS"},
    {451, "REQUEST_TABLESIZE"},
    {470, "REQUEST_CREATETABLE"},
    {480, "REQUEST_ALTERTABLE"},
    {490, "REQUEST_REPAIRTABLE"},
    {500, "REQUEST_UPGRADETABLE"},
    {510, "REQUEST_EMPTYTABLE"},
    {520, "REQUEST_DELETETABLE"},
    {530, "REQUEST_RENAMETABLE"},
    {540, "REQUEST_OPTIMIZETABLE"},
    {550, "REQUEST_COPYTABLE"},
    {560, "REQUEST_IMPORTTABLE"},
    {570, "REQUEST_EXPORTTABLE"},
    {580, "REQUEST_LOADFROMSTREAM"},
    {590, "REQUEST_SAVETOSTREAM"},
    {600, "REQUEST_ADDPRIMARYINDEX"},
    {610, "REQUEST_ADDSECONDARYINDEX"},
    {620, "REQUEST_DELETEINDEX"},
    {630, "REQUEST_DELETEALLINDEXES"},
    {640, "REQUEST_OPENBLOB"},
    {650, "REQUEST_FREEBLOB"},
    {660, "REQUEST_FREEALLBLOBS"},
    {670, "REQUEST_GETBLOB"},
    {680, "REQUEST_PUTBLOB"},
    {690, "REQUEST_TRUNCATEBLOB"},
    {700, "REQUEST_GETBLOBSIZE"},
    {710, "REQUEST_TEXTINDEXPARAMS"},
    {720, "REQUEST_ADDEXPRFILTER"},
    {730, "REQUEST_ADDCALLBACKFILTER"},
    {740, "REQUEST_DROPFILTER"},
    {750, "REQUEST_ACTIVATEFILTER"},
    {760, "REQUEST_DEACTIVATEFILTER"},
    {770, "REQUEST_GETFILTEROPTIMIZELEVEL"},
    {780, "REQUEST_CALLBACKRESPONSE"},
    {790, "REQUEST_CREATESTMT"},
    {800, "REQUEST_PREPARESTMT"},
    {810, "REQUEST_EXECUTESTMT"},
    {820, "REQUEST_FREESTMT"},
    {830, "REQUEST_SAVERESULT"},
    {850, "REQUEST_GETUSERNAMES"},
    {860, "REQUEST_ADDUSER"},
    {870, "REQUEST_MODIFYUSER"},
    {880, "REQUEST_DELETEUSER"},
    {890, "REQUEST_GETUSER"},
    {900, "REQUEST_GETDBNAMES"},
    {901, "REQUEST_GETPROCNAMES"},
    {910, "REQUEST_ADDDB"},
    {911, "REQUEST_ADDPROC"},
    {920, "REQUEST_MODIFYDB"},
    {921, "REQUEST_MODIFYPROC"},
    {930, "REQUEST_DELETEDB"},
    {931, "REQUEST_DELETEPROC"},
    {940, "REQUEST_GETDB"},
    {941, "REQUEST_GETPROC"},
    {950, "REQUEST_GETDBUSERNAMES"},
    {951, "REQUEST_GETPROCUSERNAMES"},
    {960, "REQUEST_ADDDBUSER"},
    {961, "REQUEST_ADDPROCUSER"},
    {970, "REQUEST_MODIFYDBUSER"},
    {971, "REQUEST_MODIFYPROCUSER"},
    {980, "REQUEST_DELETEDBUSER"},
    {981, "REQUEST_DELETEPROCUSER"},
    {990, "REQUEST_GETDBUSER"},
    {991, "REQUEST_GETPROCUSER"},
    {1000, "REQUEST_GETEVENTNAMES"},
    {1010, "REQUEST_ADDEVENT"},
    {1020, "REQUEST_MODIFYEVENT"},
    {1030, "REQUEST_DELETEEVENT"},
    {1040, "REQUEST_GETEVENT"},
    {1050, "REQUEST_MODIFYCONFIG"},
    {1060, "REQUEST_GETCONFIG"},
    {1070, "REQUEST_GETLOGCOUNT"},
    {1080, "REQUEST_GETLOGRECORD"},
    {1090, "REQUEST_GETSERVERNAME"},
    {1100, "REQUEST_GETSERVERDESC"},
    {1110, "REQUEST_STARTSERVER"},
    {1120, "REQUEST_STOPSERVER"},
    {1130, "REQUEST_GETUPTIME"},
    {1140, "REQUEST_GETMEMORYUSAGE"},
    {1150, "REQUEST_GETMAINPORT"},
    {1160, "REQUEST_GETADMINPORT"},
    {1170, "REQUEST_GETMAINADDRESS"},
    {1171, "REQUEST_GETMAINTHREADCACHESIZE"},
    {1180, "REQUEST_GETADMINADDRESS"},
    {1181, "REQUEST_GETADMINTHREADCACHESIZE"},
    {1190, "REQUEST_GETSESSIONS"},
    {1200, "REQUEST_GETCONNECTEDSESSIONS"},
    {1210, "REQUEST_GETSESSIONINFO"},
    {1220, "REQUEST_DISCONNECTSESSION"},
    {1230, "REQUEST_REMOVESESSION"},
    {1240, "REQUEST_GETDATETIME"},
    {1250, "REQUEST_GETUTCDATETIME"},
    {1251, "REQUEST_PROCEDURE"},
    {1270, "REQUEST_READNEXTRECORDBLOCK"},
    {1280, "REQUEST_READPRIORRECORDBLOCK"},
    {1290, "REQUEST_READFIRSTRECORDBLOCK"},
    {1300, "REQUEST_READLASTRECORDBLOCK"},
    {1310, "REQUEST_READABSOLUTERECORDBLOCK"},
    {1320, "REQUEST_READBOOKMARKRECORDBLOCK"},
    {1330, "REQUEST_REFRESHRECORDBLOCK"},
    {1340, "REQUEST_ADDRECORDBLOCK"},
    {1350, "REQUEST_UPDATERECORDBLOCK"},
    {1360, "REQUEST_DELETERECORDBLOCK"},
};

// Keeps at most kMaxShortStringLength bytes. It is applied to each name stored in a context and to
// each finished message.
std::string CutShort(std::string_view text) {
  return std::string(text.substr(0, kMaxShortStringLength));
}

// Returns the context's text for a text fill and an empty string for a numeric fill, so a
// mismatched "%s" prints nothing.
std::string_view FillText(const TEngineErrorContext& c, Fill fill) {
  switch (fill) {
    case kServer: return c.server;
    case kUser: return c.user;
    case kDatabase: return c.database;
    case kTable: return c.table;
    case kField: return c.field;
    case kIndex: return c.index;
    case kMessage: return c.message;
    case kProcedure: return c.procedure;
    case kEvent: return c.event;
    default: return {};
  }
}

// Returns the context's number for a numeric fill and 0 for a text fill.
uint32_t FillNumber(const TEngineErrorContext& c, Fill fill) {
  switch (fill) {
    case kOSError: return c.os_error;
    case kLine: return c.line;
    case kColumn: return c.column;
    default: return 0;
  }
}

// Fills "%s" and "%u" in order; placeholders beyond the fills stay empty and
// surplus fills are ignored.
std::string FormatMessage(std::string_view pattern, const TEngineErrorContext& context,
                          const Fills& fills) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char ch = pattern[i];
    // A '%' that ends the pattern has no specifier after it and is copied as is.
    if (ch != '%' || i + 1 == pattern.size()) {
      out += ch;
      continue;
    }
    char kind = pattern[++i];
    // "%%" writes a single percent sign and uses up no fill.
    if (kind == '%') {
      out += '%';
      continue;
    }
    // Every specifier other than "%%" takes the next fill, even one that is copied as literal text
    // below. With fills {kField, kTable}, the pattern "%s in %s" gives the field name, " in ",
    // then the table name.
    bool have = next < fills.count;
    Fill fill = have ? fills.list[next++] : kServer;
    if (kind == 's') {
      if (have) out += FillText(context, fill);
    } else if (kind == 'u') {
      // A "%u" beyond the fill list prints 0, whereas a "%s" beyond it prints nothing.
      out += std::to_string(have ? FillNumber(context, fill) : 0);
    } else {
      // Any other specifier is written back unchanged, but the fill it took is not given back.
      out += '%';
      out += kind;
    }
  }
  return out;
}

}  // namespace

// An unknown code gives the generic unknown-error text, loaded directly and not truncated.
std::string BuildErrorMessage(const TEngineErrorContext& context) {
  const ErrorEntry* entry = FindError(context.code);
  if (entry == nullptr) return std::string(LoadText(SUnknownError));
  return CutShort(FormatMessage(LoadText(entry->message), context, entry->fills));
}

namespace {

// Replaces each "%u" in the banner pattern with the decimal code and each "%s" with the message,
// in whatever order they appear; every other character is copied.
std::string BannerText(TErrorCode code, const std::string& message) {
  std::string banner(LoadText(SEngineErrorBanner));  // "VORLEK Engine Error # %u %s"
  std::string out;
  for (size_t i = 0; i < banner.size(); ++i) {
    if (banner[i] == '%' && i + 1 < banner.size() && banner[i + 1] == 'u') {
      out += std::to_string(code);
      ++i;
    } else if (banner[i] == '%' && i + 1 < banner.size() && banner[i + 1] == 's') {
      out += message;
      ++i;
    } else {
      out += banner[i];
    }
  }
  return out;
}

}  // namespace

// Delegates to the second constructor with the message built from the context's code and names.
EVORLEKEngineError::EVORLEKEngineError(const TEngineErrorContext& context)
    : EVORLEKEngineError(context, BuildErrorMessage(context)) {}

// The base exception gets the banner text, while the bare engine message and a copy of the context
// are kept for callers that read them separately.
EVORLEKEngineError::EVORLEKEngineError(const TEngineErrorContext& context, std::string message)
    : EDatabaseError(BannerText(context.code, message)),
      context_(context),
      engine_message_(std::move(message)) {}

// A plain function that always throws, so callers can raise an engine error without building the
// exception themselves.
void RaiseVorlekEngineError(const TEngineErrorContext& context) {
  throw EVORLEKEngineError(context);
}

// Returns an empty string both for an unknown code and for entries marked as having no name entry,
// which are the remote procedure and event checks.
std::string ErrorCodeToName(TErrorCode code) {
  const ErrorEntry* entry = FindError(code);
  return entry != nullptr && entry->in_name_table ? std::string(entry->name) : std::string();
}

// Returns an empty string for a request code that is not in kRequestNames.
std::string RequestCodeToName(uint16_t code) {
  const auto* end = std::end(kRequestNames);
  const auto* it = std::lower_bound(std::begin(kRequestNames), end, code,
                                    [](const RequestName& r, uint16_t c) { return r.code < c; });
  return it != end && it->code == code ? std::string(it->name) : std::string();
}

// Folds several last-error values into one engine code each. For example, a missing file and a
// missing path both give VORLEK_OSENOENT, and an already-existing name counts as access denied.
// Anything unlisted gives VORLEK_OSUNKNOWN.
TErrorCode OSErrorToEngineError() {
  switch (GetLastOSError()) {
    case kOSErrorFileNotFound:
    case kOSErrorPathNotFound: return VORLEK_OSENOENT;
    case kOSErrorTooManyOpenFiles: return VORLEK_OSEMFILE;
    case kOSErrorAccessDenied:
    case kOSErrorSharingViolation:
    case kOSErrorNetworkAccessDenied:
    case kOSErrorAlreadyExists: return VORLEK_OSEACCES;
    case kOSErrorInvalidHandle: return VORLEK_OSEBADF;
    case kOSErrorNotEnoughMemory:
    case kOSErrorOutOfMemory: return VORLEK_OSENOMEM;
    case kOSErrorInvalidDrive: return VORLEK_OSENODEV;
    case kOSErrorNotSameDevice: return VORLEK_OSENOTSAM;
    default: return VORLEK_OSUNKNOWN;
  }
}

// An exception that is not an engine error reports VORLEK_OSUNKNOWN, so callers always get some
// code.
TErrorCode EngineErrorCodeOf(const std::exception& error) {
  if (const auto* engine_error = dynamic_cast<const EVORLEKEngineError*>(&error))
    return engine_error->ErrorCode();
  return VORLEK_OSUNKNOWN;
}

void TErrorReporter::RaiseError(TErrorCode code, const TErrorNames& names) {
  // The guard is released as the exception leaves, so the lock is never left held.
  std::lock_guard guard(error_lock_);
  // Starting from an empty context means no name from an earlier error carries over into this one.
  context_ = TEngineErrorContext{};
  context_.code = code;
  // The value stored by SaveOSError and the extra value are copied in under the same lock that
  // wrote them.
  context_.os_error = saved_os_error_;
  context_.extra_value = extra_value_;
  // Each name is truncated to the short-string length before it is stored, so stored context
  // fields are never longer than that.
  context_.server = CutShort(names.server);
  context_.user = CutShort(names.user);
  context_.database = CutShort(names.database);
  context_.table = CutShort(names.table);
  context_.field = CutShort(names.field);
  context_.index = CutShort(names.index);
  context_.message = CutShort(names.message);
  context_.procedure = CutShort(names.procedure);
  context_.event = CutShort(names.event);
  context_.line = names.line;
  context_.column = names.column;
  // Both pending values are cleared before the throw, so they describe only this one error.
  saved_os_error_ = 0;
  extra_value_ = 0;
  RaiseVorlekEngineError(context_);
}

// Stores the engine code mapped from the thread's last OS error, not the raw OS value. The next
// RaiseError copies it into the context's os_error field and then clears it.
TErrorCode TErrorReporter::SaveOSError() {
  std::lock_guard guard(error_lock_);
  TErrorCode code = OSErrorToEngineError();
  saved_os_error_ = code;
  return code;
}

// The value stays pending until the next RaiseError, which copies it into extra_value and resets
// it to 0.
void TErrorReporter::SetExtraValue(int32_t value) {
  std::lock_guard guard(error_lock_);
  extra_value_ = value;
}

// Formats a message for any code using the names of the most recently raised error. The context is
// copied under the lock so that a concurrent RaiseError cannot change it midway.
std::string TErrorReporter::BuildErrorMessage(TErrorCode code) {
  std::lock_guard guard(error_lock_);
  TEngineErrorContext context = context_;
  context.code = code;
  return vorlek::BuildErrorMessage(context);
}

// Returns a copy of the context, so the caller keeps a consistent snapshot after the lock is
// released.
TEngineErrorContext TErrorReporter::ErrorContext() {
  std::lock_guard guard(error_lock_);
  return context_;
}

// The reporter is a function-local static, built on the first call; C++ makes that initialization
// thread-safe, and every caller shares the one instance.
TErrorReporter& EngineErrors() {
  static TErrorReporter reporter;
  return reporter;
}

}  // namespace vorlek
