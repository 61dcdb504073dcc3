#pragma once
// Engine error codes, the error context, the engine's exception and the
// reporter that raises it. Every failure above the operating-system layer is
// reported through TErrorReporter::RaiseError; navigation outcomes (8705,
// 8706, 8708, 8709) are returned as plain status values instead.
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlek {

using TErrorCode = uint16_t;  // 0 means no error

inline constexpr TErrorCode VORLEK_NONE = 0;
inline constexpr TErrorCode VORLEK_BOF = 8705;
inline constexpr TErrorCode VORLEK_EOF = 8706;
inline constexpr TErrorCode VORLEK_KEYORRECDELETED = 8708;
inline constexpr TErrorCode VORLEK_NOCURRREC = 8709;
inline constexpr TErrorCode VORLEK_RECNOTFOUND = 8710;
inline constexpr TErrorCode VORLEK_ENDOFBLOB = 8711;
inline constexpr TErrorCode VORLEK_HEADERCORRUPT = 8961;
inline constexpr TErrorCode VORLEK_FILECORRUPT = 8962;
inline constexpr TErrorCode VORLEK_MEMOCORRUPT = 8963;
inline constexpr TErrorCode VORLEK_INDEXCORRUPT = 8965;
inline constexpr TErrorCode VORLEK_READERR = 9217;
inline constexpr TErrorCode VORLEK_WRITEERR = 9218;
inline constexpr TErrorCode VORLEK_RECTOOBIG = 9477;
inline constexpr TErrorCode VORLEK_TABLEFULL = 9479;
inline constexpr TErrorCode VORLEK_DATABASEFULL = 9480;
inline constexpr TErrorCode VORLEK_INTERNALLIMIT = 9482;
inline constexpr TErrorCode VORLEK_INDEXLIMIT = 9487;
inline constexpr TErrorCode VORLEK_FLDLIMIT = 9492;
inline constexpr TErrorCode VORLEK_OPENBLOBLIMIT = 9494;
inline constexpr TErrorCode VORLEK_BLOBLIMIT = 9498;
inline constexpr TErrorCode VORLEK_KEYVIOL = 9729;
inline constexpr TErrorCode VORLEK_MINVALERR = 9730;
inline constexpr TErrorCode VORLEK_MAXVALERR = 9731;
inline constexpr TErrorCode VORLEK_REQDERR = 9732;
inline constexpr TErrorCode VORLEK_OUTOFRANGE = 9985;
inline constexpr TErrorCode VORLEK_PRIMARYKEYREDEFINE = 9993;
inline constexpr TErrorCode VORLEK_INVALIDBLOBOFFSET = 9998;
inline constexpr TErrorCode VORLEK_INVALIDFLDTYPE = 10000;
inline constexpr TErrorCode VORLEK_INVALIDVCHKSTRUCT = 10006;
inline constexpr TErrorCode VORLEK_INDEXNAMEREQUIRED = 10010;
inline constexpr TErrorCode VORLEK_INVALIDPASSWORD = 10015;
inline constexpr TErrorCode VORLEK_INVALIDINDEXNAME = 10022;
inline constexpr TErrorCode VORLEK_INVALIDIDXDESC = 10023;
inline constexpr TErrorCode VORLEK_INVALIDKEY = 10026;
inline constexpr TErrorCode VORLEK_INDEXEXISTS = 10027;
inline constexpr TErrorCode VORLEK_INVALIDBLOBLEN = 10029;
inline constexpr TErrorCode VORLEK_INVALIDBLOBHANDLE = 10030;
inline constexpr TErrorCode VORLEK_TABLEOPEN = 10031;
inline constexpr TErrorCode VORLEK_INVALIDFIELDNAME = 10038;
inline constexpr TErrorCode VORLEK_NOSUCHFILTER = 10050;
inline constexpr TErrorCode VORLEK_INVALIDFILTER = 10051;
inline constexpr TErrorCode VORLEK_LOCKREADLOCK = 10221;
inline constexpr TErrorCode VORLEK_LOCKREADUNLOCK = 10222;
inline constexpr TErrorCode VORLEK_LOCKWRITELOCK = 10223;
inline constexpr TErrorCode VORLEK_LOCKWRITEUNLOCK = 10224;
inline constexpr TErrorCode VORLEK_READLOCK = 10225;
inline constexpr TErrorCode VORLEK_READUNLOCK = 10226;
inline constexpr TErrorCode VORLEK_WRITELOCK = 10227;
inline constexpr TErrorCode VORLEK_WRITEUNLOCK = 10228;
inline constexpr TErrorCode VORLEK_TRANSLOCK = 10229;
inline constexpr TErrorCode VORLEK_TRANSUNLOCK = 10230;
inline constexpr TErrorCode VORLEK_LOCKED = 10241;
inline constexpr TErrorCode VORLEK_UNLOCKFAILED = 10242;
inline constexpr TErrorCode VORLEK_NEEDEXCLACCESS = 10253;
inline constexpr TErrorCode VORLEK_RECLOCKFAILED = 10258;
inline constexpr TErrorCode VORLEK_NOTSUFFTABLERIGHTS = 10498;
inline constexpr TErrorCode VORLEK_NOTABLOB = 10753;
inline constexpr TErrorCode VORLEK_OSENOENT = 11010;
inline constexpr TErrorCode VORLEK_OSEMFILE = 11012;
inline constexpr TErrorCode VORLEK_OSEACCES = 11013;
inline constexpr TErrorCode VORLEK_OSEBADF = 11014;
inline constexpr TErrorCode VORLEK_OSENOMEM = 11016;
inline constexpr TErrorCode VORLEK_OSENODEV = 11023;
inline constexpr TErrorCode VORLEK_OSENOTSAM = 11025;
inline constexpr TErrorCode VORLEK_OSUNKNOWN = 11047;
inline constexpr TErrorCode VORLEK_REMOTECOMMLOST = 11276;
inline constexpr TErrorCode VORLEK_REMOTEENCRYPTREQ = 11277;
inline constexpr TErrorCode VORLEK_REMOTEUNKNOWN = 11279;
inline constexpr TErrorCode VORLEK_REMOTECONNECT = 11280;
inline constexpr TErrorCode VORLEK_REMOTENOLOGIN = 11281;
inline constexpr TErrorCode VORLEK_REMOTEMAXCONNECT = 11282;
inline constexpr TErrorCode VORLEK_REMOTEADDRESSBLOCK = 11283;
inline constexpr TErrorCode VORLEK_REMOTECALLBACK = 11284;
inline constexpr TErrorCode VORLEK_REMOTECALLBACKERR = 11285;
inline constexpr TErrorCode VORLEK_REMOTEVERSION = 11286;
inline constexpr TErrorCode VORLEK_REMOTEINVLOGIN = 11287;
inline constexpr TErrorCode VORLEK_REMOTENOTAUTH = 11288;
inline constexpr TErrorCode VORLEK_REMOTENOTADMIN = 11289;
inline constexpr TErrorCode VORLEK_REMOTEINVUSER = 11290;
inline constexpr TErrorCode VORLEK_REMOTENOUSER = 11291;
inline constexpr TErrorCode VORLEK_REMOTEDUPUSER = 11292;
inline constexpr TErrorCode VORLEK_REMOTEINVDB = 11293;
inline constexpr TErrorCode VORLEK_REMOTENODB = 11294;
inline constexpr TErrorCode VORLEK_REMOTEDUPDB = 11295;
inline constexpr TErrorCode VORLEK_REMOTEINVDBUSER = 11296;
inline constexpr TErrorCode VORLEK_REMOTENODBUSER = 11297;
inline constexpr TErrorCode VORLEK_REMOTEDUPDBUSER = 11298;
inline constexpr TErrorCode VORLEK_REMOTEINVPROC = 11299;
inline constexpr TErrorCode VORLEK_REMOTENOPROC = 11300;
inline constexpr TErrorCode VORLEK_REMOTEDUPPROC = 11301;
inline constexpr TErrorCode VORLEK_REMOTEINVPROCUSER = 11302;
inline constexpr TErrorCode VORLEK_REMOTENOPROCUSER = 11303;
inline constexpr TErrorCode VORLEK_REMOTEDUPPROCUSER = 11304;
inline constexpr TErrorCode VORLEK_REMOTEINVEVENT = 11305;
inline constexpr TErrorCode VORLEK_REMOTENOEVENT = 11306;
inline constexpr TErrorCode VORLEK_REMOTEDUPEVENT = 11307;
inline constexpr TErrorCode VORLEK_REMOTEINVREQUEST = 11308;
inline constexpr TErrorCode VORLEK_IMPORTERROR = 11309;
inline constexpr TErrorCode VORLEK_EXPORTERROR = 11310;
inline constexpr TErrorCode VORLEK_LOADSTREAMERROR = 11312;
inline constexpr TErrorCode VORLEK_SAVESTREAMERROR = 11313;
inline constexpr TErrorCode VORLEK_TRIGGERERROR = 11314;
inline constexpr TErrorCode VORLEK_SQLPARSE = 11949;
inline constexpr TErrorCode VORLEK_SQLEXEC = 11950;
inline constexpr TErrorCode VORLEK_OLDVERSION = 12035;
inline constexpr TErrorCode VORLEK_BADSIGNATURE = 12036;
inline constexpr TErrorCode VORLEK_SEARCHCOLREQD = 12292;
inline constexpr TErrorCode VORLEK_TABLEEXISTS = 13060;
inline constexpr TErrorCode VORLEK_COMPRESS = 15001;
inline constexpr TErrorCode VORLEK_UNCOMPRESS = 15002;
inline constexpr TErrorCode VORLEK_CANNOTLOADLDDRV = 15878;

// Every context text is a short string: longer texts are cut, never refused.
inline constexpr size_t kMaxShortStringLength = 255;

// Where an error happened. Filled afresh by every raise.
struct TEngineErrorContext {
  TErrorCode code = 0;
  uint32_t os_error = 0;    // the engine code saved from the last OS error
  int32_t extra_value = 0;  // a second value held ready for the next error
  std::string server;
  std::string user;
  std::string database;
  std::string table;
  std::string field;
  std::string index;
  std::string message;
  std::string procedure;
  std::string event;
  uint32_t line = 0;
  uint32_t column = 0;
};

// The names passed to RaiseError, in the order of the context, so that a call
// reads RaiseError(VORLEK_KEYVIOL, {.table = "customer", .index = "ByName"}).
struct TErrorNames {
  std::string_view server{};
  std::string_view user{};
  std::string_view database{};
  std::string_view table{};
  std::string_view field{};
  std::string_view index{};
  std::string_view message{};
  std::string_view procedure{};
  std::string_view event{};
  uint32_t line = 0;
  uint32_t column = 0;
};

// Base of the database errors of the component layer.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exception every engine error reaches a program as. It carries a copy of
// the error context of its own raise and the text
// "VORLEK Engine Error # <code> <message>".
class EVORLEKEngineError : public EDatabaseError {
 public:
  explicit EVORLEKEngineError(const TEngineErrorContext& context);

  TErrorCode ErrorCode() const { return context_.code; }
  const TEngineErrorContext& Context() const { return context_; }
  // The code's message without the banner.
  const std::string& EngineMessage() const { return engine_message_; }

 private:
  EVORLEKEngineError(const TEngineErrorContext& context, std::string message);

  TEngineErrorContext context_;
  std::string engine_message_;
};

// The silent abort: an operation stopped on purpose (an error handler asked
// for it). It carries no error; callers pass it on and report nothing.
class EEngineAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

// The message of code filled from context, at most 255 characters.
std::string BuildErrorMessage(const TEngineErrorContext& context);

// Constructs the engine exception from the context and throws it.
[[noreturn]] void RaiseVorlekEngineError(const TEngineErrorContext& context);

// The symbolic name of code ("VORLEK_KEYVIOL"), or "" when it has none.
std::string ErrorCodeToName(TErrorCode code);
// The name of a remote request code ("REQUEST_PING"), or "" when unknown.
std::string RequestCodeToName(uint16_t code);
// Maps the thread's last OS error to an engine code.
TErrorCode OSErrorToEngineError();
// The code of an engine exception; 11047 for any other exception.
TErrorCode EngineErrorCodeOf(const std::exception& error);

// The error half of the engine object: the error context, the error lock, the
// saved OS error and the extra value. Any thread may raise; the lock makes
// clear, fill and build one unit so an exception carries its own texts.
class TErrorReporter {
 public:
  [[noreturn]] void RaiseError(TErrorCode code, const TErrorNames& names = {});
  // Maps the last OS error, keeps it for the next raise and returns it.
  TErrorCode SaveOSError();
  void SetExtraValue(int32_t value);
  // The message of code as the current context would fill it.
  std::string BuildErrorMessage(TErrorCode code);
  TEngineErrorContext ErrorContext();

 private:
  std::recursive_mutex error_lock_;
  TEngineErrorContext context_;
  uint32_t saved_os_error_ = 0;
  int32_t extra_value_ = 0;
};

// The reporter of the process's engine.
TErrorReporter& EngineErrors();

}  // namespace vorlek
