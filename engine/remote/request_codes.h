#pragma once
// The remote protocol's numbers: request codes, callback kinds, the versions
// that gate older peers, and what the client's retry rule and the server's
// nesting rule need to know of each request. Client and server both take
// them from here; the names of the codes are the engine's request-name table
// (RequestCodeToName).
#include <cstdint>
#include <string_view>

namespace vorlek {

// ---------------------------------------------------------------------------
// Versions: 8-byte fixed point with four decimals (4.22 travels as 42200)
// ---------------------------------------------------------------------------

inline constexpr int64_t kRemoteVersion = 42300;
// Only peers whose version truncates to this major number are served.
inline constexpr int64_t kRemoteMajorVersion = 4;
// The 8-character tag of both listeners' handshake replies; clients read it
// and ignore it.
inline constexpr std::string_view kHandshakeTag = "VORLEK42";
inline constexpr int64_t kVersionScale = 10000;
// A 4-byte statement value in the prepare reply.
inline constexpr int64_t kVersionPrepareStatementValue = 40300;
// Expressions in the current class codes.
inline constexpr int64_t kVersionExpressionClassCodes = 40500;
// Table lists of transactions (request 110).
inline constexpr int64_t kVersionTransactionTables = 40600;
// Error replies carry line and column.
inline constexpr int64_t kVersionErrorLineColumn = 40900;
// Compression thresholds, execution-plan flag, callback-filter settings.
inline constexpr int64_t kVersionCompressionThresholds = 41100;
// Table description text in cursor replies.
inline constexpr int64_t kVersionTableDescription = 41600;
// The open flag of REQUEST_OPENDATADIR.
inline constexpr int64_t kVersionOpenFlag = 41700;
// One more byte in callback kind 8.
inline constexpr int64_t kVersionRecordErrorRetry = 41900;
// The index a live result reads in, ahead of its state in an execution's
// reply; from then on the result's bookmarks are that index's keys.
inline constexpr int64_t kVersionLiveResultIndex = 42300;

// ---------------------------------------------------------------------------
// Request codes
// ---------------------------------------------------------------------------

inline constexpr uint16_t REQUEST_CONNECTPARAMS = 0;
inline constexpr uint16_t REQUEST_PING = 1;
inline constexpr uint16_t REQUEST_RECONNECT = 10;
inline constexpr uint16_t REQUEST_LOGIN = 20;
inline constexpr uint16_t REQUEST_LOGOUT = 30;
inline constexpr uint16_t REQUEST_SESSIONPARAMS = 40;
inline constexpr uint16_t REQUEST_DELALLMEMTABLES = 41;
inline constexpr uint16_t REQUEST_GETTABLENAMES = 50;
inline constexpr uint16_t REQUEST_OPENDATADIR = 60;
inline constexpr uint16_t REQUEST_CLOSEDATADIR = 70;
inline constexpr uint16_t REQUEST_ADDPASSWORD = 80;
inline constexpr uint16_t REQUEST_DELPASSWORD = 90;
inline constexpr uint16_t REQUEST_DELALLPASSWORDS = 100;
inline constexpr uint16_t REQUEST_STARTTRANS = 110;
inline constexpr uint16_t REQUEST_COMMITTRANS = 120;
inline constexpr uint16_t REQUEST_ROLLBACKTRANS = 130;
inline constexpr uint16_t REQUEST_BACKUP = 131;
inline constexpr uint16_t REQUEST_BACKUPINFO = 132;
inline constexpr uint16_t REQUEST_RESTORE = 133;
inline constexpr uint16_t REQUEST_CREATECURSOR = 140;
inline constexpr uint16_t REQUEST_OPENCURSOR = 150;
inline constexpr uint16_t REQUEST_CLOSECURSOR = 160;
inline constexpr uint16_t REQUEST_FREECURSOR = 170;
inline constexpr uint16_t REQUEST_SETINDEXNAME = 180;
inline constexpr uint16_t REQUEST_SETTOBEGIN = 190;
inline constexpr uint16_t REQUEST_SETTOEND = 200;
inline constexpr uint16_t REQUEST_SETTORECNO = 210;
inline constexpr uint16_t REQUEST_SETTOCURSOR = 220;
inline constexpr uint16_t REQUEST_GETCURRECORD = 230;
inline constexpr uint16_t REQUEST_CLONECURRECORD = 240;
inline constexpr uint16_t REQUEST_GETNEXTRECORD = 250;
inline constexpr uint16_t REQUEST_GETPRIORRECORD = 260;
inline constexpr uint16_t REQUEST_APPENDRECORD = 270;
inline constexpr uint16_t REQUEST_MODIFYRECORD = 280;
inline constexpr uint16_t REQUEST_DELETERECORD = 290;
inline constexpr uint16_t REQUEST_CANCELRECORD = 300;
inline constexpr uint16_t REQUEST_FLUSHBUFFERS = 310;
inline constexpr uint16_t REQUEST_FLUSHOSBUFFERS = 320;
inline constexpr uint16_t REQUEST_REFRESH = 330;
inline constexpr uint16_t REQUEST_SETTOBOOKMARK = 340;
inline constexpr uint16_t REQUEST_FIND = 350;
inline constexpr uint16_t REQUEST_LOCATE = 360;
inline constexpr uint16_t REQUEST_SETRANGE = 370;
inline constexpr uint16_t REQUEST_RESETRANGE = 380;
inline constexpr uint16_t REQUEST_LOCKTABLE = 390;
inline constexpr uint16_t REQUEST_UNLOCKTABLE = 400;
inline constexpr uint16_t REQUEST_UNLOCKRECORD = 410;
inline constexpr uint16_t REQUEST_LOCKSEMAPHORE = 420;
inline constexpr uint16_t REQUEST_UNLOCKSEMAPHORE = 430;
inline constexpr uint16_t REQUEST_GETDATAHEADER = 440;
inline constexpr uint16_t REQUEST_TABLEEXISTS = 450;
inline constexpr uint16_t REQUEST_TABLESIZE = 451;
inline constexpr uint16_t REQUEST_CREATETABLE = 470;
inline constexpr uint16_t REQUEST_ALTERTABLE = 480;
inline constexpr uint16_t REQUEST_REPAIRTABLE = 490;
inline constexpr uint16_t REQUEST_UPGRADETABLE = 500;
inline constexpr uint16_t REQUEST_EMPTYTABLE = 510;
inline constexpr uint16_t REQUEST_DELETETABLE = 520;
inline constexpr uint16_t REQUEST_RENAMETABLE = 530;
inline constexpr uint16_t REQUEST_OPTIMIZETABLE = 540;
inline constexpr uint16_t REQUEST_COPYTABLE = 550;
inline constexpr uint16_t REQUEST_IMPORTTABLE = 560;
inline constexpr uint16_t REQUEST_EXPORTTABLE = 570;
inline constexpr uint16_t REQUEST_LOADFROMSTREAM = 580;
inline constexpr uint16_t REQUEST_SAVETOSTREAM = 590;
inline constexpr uint16_t REQUEST_ADDPRIMARYINDEX = 600;
inline constexpr uint16_t REQUEST_ADDSECONDARYINDEX = 610;
inline constexpr uint16_t REQUEST_DELETEINDEX = 620;
inline constexpr uint16_t REQUEST_DELETEALLINDEXES = 630;
inline constexpr uint16_t REQUEST_OPENBLOB = 640;
inline constexpr uint16_t REQUEST_FREEBLOB = 650;
inline constexpr uint16_t REQUEST_FREEALLBLOBS = 660;
inline constexpr uint16_t REQUEST_GETBLOB = 670;
inline constexpr uint16_t REQUEST_PUTBLOB = 680;
inline constexpr uint16_t REQUEST_TRUNCATEBLOB = 690;
inline constexpr uint16_t REQUEST_GETBLOBSIZE = 700;
inline constexpr uint16_t REQUEST_TEXTINDEXPARAMS = 710;
inline constexpr uint16_t REQUEST_ADDEXPRFILTER = 720;
inline constexpr uint16_t REQUEST_ADDCALLBACKFILTER = 730;
inline constexpr uint16_t REQUEST_DROPFILTER = 740;
inline constexpr uint16_t REQUEST_ACTIVATEFILTER = 750;
inline constexpr uint16_t REQUEST_DEACTIVATEFILTER = 760;
inline constexpr uint16_t REQUEST_GETFILTEROPTIMIZELEVEL = 770;  // no handler anywhere
inline constexpr uint16_t REQUEST_CALLBACKRESPONSE = 780;
inline constexpr uint16_t REQUEST_CREATESTMT = 790;
inline constexpr uint16_t REQUEST_PREPARESTMT = 800;
inline constexpr uint16_t REQUEST_EXECUTESTMT = 810;
inline constexpr uint16_t REQUEST_FREESTMT = 820;
inline constexpr uint16_t REQUEST_SAVERESULT = 830;
// Changes the logged-in user's own password; the request has no name.
inline constexpr uint16_t REQUEST_CHANGEOWNPASSWORD = 840;
inline constexpr uint16_t REQUEST_GETUSERNAMES = 850;
inline constexpr uint16_t REQUEST_ADDUSER = 860;
inline constexpr uint16_t REQUEST_MODIFYUSER = 870;
inline constexpr uint16_t REQUEST_DELETEUSER = 880;
inline constexpr uint16_t REQUEST_GETUSER = 890;
inline constexpr uint16_t REQUEST_GETDBNAMES = 900;
inline constexpr uint16_t REQUEST_GETPROCNAMES = 901;
inline constexpr uint16_t REQUEST_ADDDB = 910;
inline constexpr uint16_t REQUEST_ADDPROC = 911;
inline constexpr uint16_t REQUEST_MODIFYDB = 920;
inline constexpr uint16_t REQUEST_MODIFYPROC = 921;
inline constexpr uint16_t REQUEST_DELETEDB = 930;
inline constexpr uint16_t REQUEST_DELETEPROC = 931;
inline constexpr uint16_t REQUEST_GETDB = 940;
inline constexpr uint16_t REQUEST_GETPROC = 941;
inline constexpr uint16_t REQUEST_GETDBUSERNAMES = 950;
inline constexpr uint16_t REQUEST_GETPROCUSERNAMES = 951;
inline constexpr uint16_t REQUEST_ADDDBUSER = 960;
inline constexpr uint16_t REQUEST_ADDPROCUSER = 961;
inline constexpr uint16_t REQUEST_MODIFYDBUSER = 970;
inline constexpr uint16_t REQUEST_MODIFYPROCUSER = 971;
inline constexpr uint16_t REQUEST_DELETEDBUSER = 980;
inline constexpr uint16_t REQUEST_DELETEPROCUSER = 981;
inline constexpr uint16_t REQUEST_GETDBUSER = 990;
inline constexpr uint16_t REQUEST_GETPROCUSER = 991;
inline constexpr uint16_t REQUEST_GETEVENTNAMES = 1000;
inline constexpr uint16_t REQUEST_ADDEVENT = 1010;
inline constexpr uint16_t REQUEST_MODIFYEVENT = 1020;
inline constexpr uint16_t REQUEST_DELETEEVENT = 1030;
inline constexpr uint16_t REQUEST_GETEVENT = 1040;
inline constexpr uint16_t REQUEST_MODIFYCONFIG = 1050;
inline constexpr uint16_t REQUEST_GETCONFIG = 1060;
inline constexpr uint16_t REQUEST_GETLOGCOUNT = 1070;
inline constexpr uint16_t REQUEST_GETLOGRECORD = 1080;
inline constexpr uint16_t REQUEST_GETSERVERNAME = 1090;
inline constexpr uint16_t REQUEST_GETSERVERDESC = 1100;
inline constexpr uint16_t REQUEST_STARTSERVER = 1110;
inline constexpr uint16_t REQUEST_STOPSERVER = 1120;
inline constexpr uint16_t REQUEST_GETUPTIME = 1130;
inline constexpr uint16_t REQUEST_GETMEMORYUSAGE = 1140;
inline constexpr uint16_t REQUEST_GETMAINPORT = 1150;
inline constexpr uint16_t REQUEST_GETADMINPORT = 1160;
inline constexpr uint16_t REQUEST_GETMAINADDRESS = 1170;
inline constexpr uint16_t REQUEST_GETMAINTHREADCACHESIZE = 1171;
inline constexpr uint16_t REQUEST_GETADMINADDRESS = 1180;
inline constexpr uint16_t REQUEST_GETADMINTHREADCACHESIZE = 1181;
inline constexpr uint16_t REQUEST_GETSESSIONS = 1190;
inline constexpr uint16_t REQUEST_GETCONNECTEDSESSIONS = 1200;
inline constexpr uint16_t REQUEST_GETSESSIONINFO = 1210;
inline constexpr uint16_t REQUEST_DISCONNECTSESSION = 1220;
inline constexpr uint16_t REQUEST_REMOVESESSION = 1230;
inline constexpr uint16_t REQUEST_GETDATETIME = 1240;
inline constexpr uint16_t REQUEST_GETUTCDATETIME = 1250;
inline constexpr uint16_t REQUEST_PROCEDURE = 1251;
inline constexpr uint16_t REQUEST_READNEXTRECORDBLOCK = 1270;
inline constexpr uint16_t REQUEST_READPRIORRECORDBLOCK = 1280;
inline constexpr uint16_t REQUEST_READFIRSTRECORDBLOCK = 1290;
inline constexpr uint16_t REQUEST_READLASTRECORDBLOCK = 1300;
inline constexpr uint16_t REQUEST_READABSOLUTERECORDBLOCK = 1310;
inline constexpr uint16_t REQUEST_READBOOKMARKRECORDBLOCK = 1320;
inline constexpr uint16_t REQUEST_REFRESHRECORDBLOCK = 1330;
inline constexpr uint16_t REQUEST_ADDRECORDBLOCK = 1340;
inline constexpr uint16_t REQUEST_UPDATERECORDBLOCK = 1350;
inline constexpr uint16_t REQUEST_DELETERECORDBLOCK = 1360;

// ---------------------------------------------------------------------------
// Callback kinds: the first parameter (2 bytes) of a reply with result 11284
// ---------------------------------------------------------------------------

enum class TCallbackKind : uint16_t {
  Password = 0,         // a table needs a password; answer: 1 retry, 0 give up
  Filter = 1,           // a callback filter's candidate; answer: accept byte
  Progress = 2,         // percent done; no answer
  QueryProgress = 3,    // percent and abort flag; answer: abort flag
  SteppedProgress = 4,  // step text and percent; no answer
  Log = 5,              // a log line; no answer
  DataLoss = 6,         // cause, context, two flags; answer: both flags
  ProcedureProgress = 7,  // status, percent, continue flag; answer: continue
  RecordError = 8,      // a stream record failed; answer: continue byte
};
inline constexpr uint16_t kMaxCallbackKind = 8;

// Whether the server waits for a REQUEST_CALLBACKRESPONSE after sending the
// kind.
bool CallbackKindWaits(TCallbackKind kind);

// ---------------------------------------------------------------------------
// What the retry and nesting rules need to know of a request
// ---------------------------------------------------------------------------

// A request that changes nothing on the server (reads, positioning of the
// caller's own cursor, look-ups). After a lost connection the client repeats
// only these, or requests that were not wholly sent: a changing request whose
// reply was lost may or may not have run.
bool IsRepeatableRequest(uint16_t code);

// Requests that free or close a handle or the session. While the server waits
// for a callback answer the outer request still uses those objects, so these
// are refused in a nested request.
bool IsReleasingRequest(uint16_t code);

}  // namespace vorlek
