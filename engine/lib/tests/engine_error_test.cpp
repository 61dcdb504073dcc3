/*
 * Tests the engine's error exceptions: each code with its context (table, field, index, database,
 * server, user, procedure, event, message, line and column) formats a fixed message text and a
 * code name. EngineErrors() is a shared object: SaveOSError turns the last operating-system error
 * into an engine code, and RaiseError throws an EVORLEKEngineError whose what() is the banner
 * "VORLEK Engine Error # code" followed by the message. A table lists every code with its expected
 * name and message. Separate tests cover clearing between raises, OS error mapping, cutting names
 * to 255 characters, request names, threads raising at the same time, and the message-text lookup.
 */
#include "engine/lib/engine_error.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/lib/last_error.h"
#include "engine/lib/message_texts.h"

namespace vorlek {
namespace {

// Raises code with a distinct text in every context field and returns the exception.
EVORLEKEngineError RaiseWithFullContext(TErrorCode code) {
  // The saved error must be in place before RaiseError, because the 11047 message takes its number
  // from it.
  SetLastOSError(123456);  // unmapped: SaveOSError keeps 11047
  EngineErrors().SaveOSError();
  try {
    // Each context field gets a distinct tag, so every placeholder in the expected messages shows
    // which field filled it.
    EngineErrors().RaiseError(code, {.server = "S5", .user = "U6", .database = "D4", .table = "T1",
                                     .field = "F2", .index = "I3", .message = "M7",
                                     .procedure = "P8", .event = "E9", .line = 3, .column = 14});
  } catch (const EVORLEKEngineError& e) {
    return e;
  }
  // Reaching this point means no exception was thrown; returning an exception with an empty
  // context lets the loop go on checking the other codes.
  ADD_FAILURE() << "RaiseError returned";
  return EVORLEKEngineError(TEngineErrorContext{});
}

struct ErrorCase {
  TErrorCode code;
  const char* name;
  const char* message;
};

// Every code of the engine with its name and its message filled from the context above.
const ErrorCase kErrorCases[] = {
    {0, "VORLEK_NONE", "An unknown error occurred"},
    {8705, "VORLEK_BOF", "Beginning of table 'T1' unexpectedly encountered"},
    {8706, "VORLEK_EOF", "End of table 'T1' unexpectedly encountered"},
    {8708, "VORLEK_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table 'T1'"},
    {8709, "VORLEK_NOCURRREC", "No current record in the table 'T1'"},
    {8710, "VORLEK_RECNOTFOUND", "Record not found in the table 'T1'"},
    {8711, "VORLEK_ENDOFBLOB", "End of BLOB field in the table 'T1' reached prematurely"},
    {8961, "VORLEK_HEADERCORRUPT", "Header information corrupt in the table 'T1'"},
    {8962, "VORLEK_FILECORRUPT", "Data record buffers corrupt in the table 'T1'"},
    {8963, "VORLEK_MEMOCORRUPT", "BLOB block buffers corrupt in the table 'T1'"},
    {8965, "VORLEK_INDEXCORRUPT", "Index page buffers corrupt in the table 'T1'"},
    {9217, "VORLEK_READERR", "Error reading from the table or backup file 'T1'"},
    {9218, "VORLEK_WRITEERR", "Error writing to the table or backup file 'T1'"},
    {9477, "VORLEK_RECTOOBIG", "Maximum record size exceeded in the table 'T1'"},
    {9479, "VORLEK_TABLEFULL", "The table 'T1' is full and cannot contain any more data"},
    {9480, "VORLEK_DATABASEFULL", "The database 'D4' is full and cannot contain any more tables"},
    {9482, "VORLEK_INTERNALLIMIT", "Too many filters defined for the table 'T1'"},
    {9487, "VORLEK_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table 'T1'"},
    {9492, "VORLEK_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table 'T1'"},
    {9494, "VORLEK_OPENBLOBLIMIT", "Too many BLOBs opened in the table 'T1'"},
    {9498, "VORLEK_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table 'T1'"},
    {9729, "VORLEK_KEYVIOL", "Duplicate key found in the index 'I3' of the table 'T1'"},
    {9730, "VORLEK_MINVALERR", "The value for the field 'F2' in the table 'T1' is below the minimum allowable value"},
    {9731, "VORLEK_MAXVALERR", "The value for the field 'F2' in the table 'T1' is above the maximum allowable value"},
    {9732, "VORLEK_REQDERR", "A value must be provided for the field 'F2' in the table 'T1'"},
    {9985, "VORLEK_OUTOFRANGE", "Invalid field number or name 'F2' specified for the table 'T1'"},
    {9993, "VORLEK_PRIMARYKEYREDEFINE", "A primary index is already defined for the table 'T1' and cannot be added again"},
    {9998, "VORLEK_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table 'T1' specified"},
    {10000, "VORLEK_INVALIDFLDTYPE", "Invalid field definition specified for the field 'F2' in the table 'T1'"},
    {10006, "VORLEK_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field 'F2' in the table 'T1'"},
    {10010, "VORLEK_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table 'T1'"},
    {10015, "VORLEK_INVALIDPASSWORD", "Password provided for the table 'T1' is invalid"},
    {10022, "VORLEK_INVALIDINDEXNAME", "Invalid secondary index name 'I3' specified for the table 'T1'"},
    {10023, "VORLEK_INVALIDIDXDESC", "Invalid field number 'F2' specified in the index 'I3' for the table 'T1'"},
    {10026, "VORLEK_INVALIDKEY", "Invalid key size specified in the index 'I3' for the table 'T1'"},
    {10027, "VORLEK_INDEXEXISTS", "The secondary index 'I3' already exists for the table 'T1'"},
    {10029, "VORLEK_INVALIDBLOBLEN", "Invalid BLOB length in the table 'T1'"},
    {10030, "VORLEK_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table 'T1' specified"},
    {10031, "VORLEK_TABLEOPEN", "The table 'T1' is already in use"},
    {10038, "VORLEK_INVALIDFIELDNAME", "Invalid or duplicate field name 'F2' specified for the table 'T1'"},
    {10050, "VORLEK_NOSUCHFILTER", "Invalid filter handle specified for the table 'T1'"},
    {10051, "VORLEK_INVALIDFILTER", "Filter error for the table 'T1' - M7 at line 3, column 14"},
    {10221, "VORLEK_LOCKREADLOCK", "Cannot read lock the lock file for the database 'D4'"},
    {10222, "VORLEK_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database 'D4'"},
    {10223, "VORLEK_LOCKWRITELOCK", "Cannot write lock the lock file for the database 'D4'"},
    {10224, "VORLEK_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database 'D4'"},
    {10225, "VORLEK_READLOCK", "Cannot read lock the table 'T1'"},
    {10226, "VORLEK_READUNLOCK", "Cannot read unlock the table 'T1'"},
    {10227, "VORLEK_WRITELOCK", "Cannot write lock the table 'T1'"},
    {10228, "VORLEK_WRITEUNLOCK", "Cannot write unlock the table 'T1'"},
    {10229, "VORLEK_TRANSLOCK", "Transaction cannot lock the database 'D4'"},
    {10230, "VORLEK_TRANSUNLOCK", "Transaction cannot unlock the database 'D4'"},
    {10241, "VORLEK_LOCKED", "Cannot lock the table 'T1'"},
    {10242, "VORLEK_UNLOCKFAILED", "Cannot unlock the table or record in the table 'T1'"},
    {10253, "VORLEK_NEEDEXCLACCESS", "The table 'T1' must be opened exclusively"},
    {10258, "VORLEK_RECLOCKFAILED", "Cannot lock record in the table 'T1'"},
    {10498, "VORLEK_NOTSUFFTABLERIGHTS", "Insufficient rights to the table 'T1', a password is required"},
    {10753, "VORLEK_NOTABLOB", "Invalid BLOB field 'F2' specified for the table 'T1'"},
    {11010, "VORLEK_OSENOENT", "Table or backup file 'T1' does not exist"},
    {11012, "VORLEK_OSEMFILE", "Too many operating system files open while attempting to open the table 'T1'"},
    {11013, "VORLEK_OSEACCES", "Access denied to table or backup file 'T1'"},
    {11014, "VORLEK_OSEBADF", "Invalid operating system file handle for the table 'T1'"},
    {11016, "VORLEK_OSENOMEM", "There is insufficient operating system memory available for the current operation"},
    {11023, "VORLEK_OSENODEV", "Access denied to logical operating system device for the table 'T1'"},
    {11025, "VORLEK_OSENOTSAM", "The table or backup file 'T1' has been moved"},
    {11047, "VORLEK_OSUNKNOWN", "An unknown operating system error 11047 occurred with the table or backup file 'T1'"},
    {11276, "VORLEK_REMOTECOMMLOST", "The connection to the database server at 'S5' has been lost"},
    {11277, "VORLEK_REMOTEENCRYPTREQ", "The database server at 'S5' requires an encrypted connection"},
    {11279, "VORLEK_REMOTEUNKNOWN", "An unknown error ('M7') occurred with the connection to the database server at 'S5', please check the server log"},
    {11280, "VORLEK_REMOTECONNECT", "A connection to the database server at 'S5' cannot be established"},
    {11281, "VORLEK_REMOTENOLOGIN", "A connection to the database server at 'S5' cannot be established, the server is not accepting new logins"},
    {11282, "VORLEK_REMOTEMAXCONNECT", "A connection to the database server at 'S5' cannot be established, the maximum number of server or user connections has been reached"},
    {11283, "VORLEK_REMOTEADDRESSBLOCK", "A connection to the database server at 'S5' cannot be established, the client address is blocked"},
    {11284, "VORLEK_REMOTECALLBACK", "An unknown error occurred"},
    {11285, "VORLEK_REMOTECALLBACKERR", "A server callback error occurred for the database server at 'S5'"},
    {11286, "VORLEK_REMOTEVERSION", "A call to the database server at 'S5' failed, the client engine version does not match the server"},
    {11287, "VORLEK_REMOTEINVLOGIN", "A connection to the database server at 'S5' cannot be established, the login information provided is invalid"},
    {11288, "VORLEK_REMOTENOTAUTH", "The user 'U6' is not authorized to perform this operation with the database 'D4' on the database server at 'S5'"},
    {11289, "VORLEK_REMOTENOTADMIN", "The user 'U6' is not authorized to perform administration functions on the database server at 'S5'"},
    {11290, "VORLEK_REMOTEINVUSER", "The user name is either invalid or blank"},
    {11291, "VORLEK_REMOTENOUSER", "The user 'U6' does not exist on the database server at 'S5'"},
    {11292, "VORLEK_REMOTEDUPUSER", "The user 'U6' already exists on the database server at 'S5'"},
    {11293, "VORLEK_REMOTEINVDB", "The database name or directory is either invalid or blank"},
    {11294, "VORLEK_REMOTENODB", "The database 'D4' does not exist on the database server at 'S5'"},
    {11295, "VORLEK_REMOTEDUPDB", "The database 'D4' already exists on the database server at 'S5'"},
    {11296, "VORLEK_REMOTEINVDBUSER", "The database user name is either invalid or blank"},
    {11297, "VORLEK_REMOTENODBUSER", "The database user 'U6' does not exist for the database 'D4' on the database server at 'S5'"},
    {11298, "VORLEK_REMOTEDUPDBUSER", "The database user 'U6' already exists for the database 'D4' on the database server at 'S5'"},
    {11299, "", "The procedure name is either invalid or blank"},
    {11300, "", "The procedure 'P8' does not exist on the database server at 'S5'"},
    {11301, "", "The procedure 'P8' already exists on the database server at 'S5'"},
    {11302, "", "The procedure user name is either invalid or blank"},
    {11303, "", "The procedure user 'U6' does not exist for the database 'P8' on the database server at 'S5'"},
    {11304, "", "The procedure user 'U6' already exists for the database 'P8' on the database server at 'S5'"},
    {11305, "", "The event name is either invalid or blank"},
    {11306, "", "The event 'E9' does not exist on the database server at 'S5'"},
    {11307, "", "The event 'E9' already exists on the database server at 'S5'"},
    {11308, "VORLEK_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at 'S5'"},
    {11309, "VORLEK_IMPORTERROR", "An error occurred during the import into the table 'T1' - M7"},
    {11310, "VORLEK_EXPORTERROR", "An error occurred during the export from the table 'T1' - M7"},
    {11312, "VORLEK_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table 'T1' - M7"},
    {11313, "VORLEK_SAVESTREAMERROR", "An error occurred during the saving of the table 'T1' to a stream - M7"},
    {11314, "VORLEK_TRIGGERERROR", "An error occurred during a trigger on the table 'T1' - M7"},
    {11949, "VORLEK_SQLPARSE", "SQL parsing error - M7 at line 3, column 14"},
    {11950, "VORLEK_SQLEXEC", "SQL execution error - M7"},
    {12035, "VORLEK_OLDVERSION", "The table 'T1' is not the correct version"},
    {12036, "VORLEK_BADSIGNATURE", "The table or backup file 'T1' is not valid"},
    {12292, "VORLEK_SEARCHCOLREQD", "Invalid field 'F2' specified for the index 'I3' in the table 'T1'"},
    {13060, "VORLEK_TABLEEXISTS", "The table 'T1' already exists"},
    {15001, "VORLEK_COMPRESS", "Error compressing data"},
    {15002, "VORLEK_UNCOMPRESS", "Error uncompressing data"},
    {15878, "VORLEK_CANNOTLOADLDDRV", "The locale support for the table 'T1' is not available or installed"},
};

TEST(EngineError, EveryCodeFormatsItsExactTextAndName) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.code);
    EVORLEKEngineError e = RaiseWithFullContext(c.code);
    EXPECT_EQ(e.ErrorCode(), c.code);
    EXPECT_EQ(e.EngineMessage(), c.message);
    EXPECT_EQ(std::string(e.what()),
              "VORLEK Engine Error # " + std::to_string(c.code) + " " + c.message);
    EXPECT_EQ(ErrorCodeToName(c.code), c.name);
  }
}

TEST(EngineError, DuplicateKeyMessageNamesIndexThenTable) {
  try {
    EngineErrors().RaiseError(VORLEK_KEYVIOL, {.table = "customer", .index = "ByName"});
    FAIL() << "RaiseError returned";
  } catch (const EVORLEKEngineError& e) {
    EXPECT_STREQ(e.what(),
                 "VORLEK Engine Error # 9729 Duplicate key found in the index 'ByName' of the "
                 "table 'customer'");
    EXPECT_EQ(e.Context().table, "customer");
    EXPECT_EQ(e.Context().index, "ByName");
    // EngineErrorCodeOf reads the code from the caught exception itself.
    EXPECT_EQ(EngineErrorCodeOf(e), 9729);
  }
}

TEST(EngineError, UnknownCodesAndCodesWithoutMessage) {
  // Code 0, 11284 and codes missing from the table all give the same fallback text.
  for (TErrorCode code : {0, 11284, 1, 12345, 65535}) {
    TEngineErrorContext context;
    context.code = code;
    EXPECT_EQ(BuildErrorMessage(context), "An unknown error occurred") << code;
  }
  // 11300 has a message but no name, so looking up its name returns empty.
  EXPECT_EQ(ErrorCodeToName(11300), "");
  EXPECT_EQ(ErrorCodeToName(12345), "");
  EXPECT_EQ(ErrorCodeToName(9729), "VORLEK_KEYVIOL");
  EXPECT_EQ(ErrorCodeToName(0), "VORLEK_NONE");
  EXPECT_EQ(ErrorCodeToName(11284), "VORLEK_REMOTECALLBACK");
}

TEST(EngineError, SavedOSErrorFillsTheNumberOnceThenClears) {
  SetLastOSError(99999);
  // An OS error without a mapping is saved as the unknown OS code.
  EXPECT_EQ(EngineErrors().SaveOSError(), VORLEK_OSUNKNOWN);
  try {
    EngineErrors().RaiseError(VORLEK_OSUNKNOWN, {.table = "x.dat"});
  } catch (const EVORLEKEngineError& e) {
    // The message shows the number 11047, not the OS value 99999.
    EXPECT_EQ(e.EngineMessage(),
              "An unknown operating system error 11047 occurred with the table or backup file "
              "'x.dat'");
  }
  try {
    EngineErrors().RaiseError(VORLEK_OSUNKNOWN, {.table = "x.dat"});
  } catch (const EVORLEKEngineError& e) {
    // The second raise has no SaveOSError before it, so its context must hold no OS number from
    // the first raise.
    EXPECT_EQ(e.Context().os_error, 0u) << "a second raise starts from a cleared context";
  }
}

TEST(EngineError, SecondRaiseNeverMixesTexts) {
  try {
    EngineErrors().RaiseError(VORLEK_INVALIDIDXDESC, {.table = "t", .field = "f", .index = "i"});
  } catch (const EVORLEKEngineError&) {
  }
  try {
    EngineErrors().RaiseError(VORLEK_INVALIDIDXDESC, {.table = "t2"});
  } catch (const EVORLEKEngineError& e) {
    // Fields the second raise leaves out format as empty quotes; they are not carried over from
    // the first raise.
    EXPECT_EQ(e.EngineMessage(), "Invalid field number '' specified in the index '' for the table 't2'");
  }
}

TEST(EngineError, SqlParseFillsMessageLineAndColumn) {
  try {
    EngineErrors().RaiseError(VORLEK_SQLPARSE, {.message = "Expected FROM", .line = 3, .column = 14});
  } catch (const EVORLEKEngineError& e) {
    // Message, line and column are filled in that order, with the message placed after the dash.
    EXPECT_EQ(e.EngineMessage(), "SQL parsing error - Expected FROM at line 3, column 14");
  }
}

TEST(EngineError, OSErrorMapping) {
  const struct {
    uint32_t os_error;
    TErrorCode code;
  } cases[] = {{2, 11010}, {3, 11010}, {4, 11012}, {5, 11013}, {32, 11013}, {65, 11013},
               {183, 11013}, {6, 11014}, {8, 11016}, {14, 11016}, {15, 11023}, {17, 11025},
               {1, 11047}, {33, 11047}, {0, 11047}};
  // Table-driven: each OS number must map to its engine code. Numbers not listed, and 0, map to
  // the unknown code 11047.
  for (const auto& c : cases) {
    SetLastOSError(c.os_error);
    EXPECT_EQ(OSErrorToEngineError(), c.code) << c.os_error;
  }
  // Clears the last OS error so that later tests do not find this test's value.
  SetLastOSError(0);
}

TEST(EngineError, SharingViolationNamesTheFile) {
  SetLastOSError(kOSErrorSharingViolation);
  TErrorCode code = EngineErrors().SaveOSError();
  try {
    EngineErrors().RaiseError(code, {.table = "customer.dat"});
  } catch (const EVORLEKEngineError& e) {
    // A sharing violation is reported as access denied (11013) and names the file given as the
    // table.
    EXPECT_EQ(e.ErrorCode(), VORLEK_OSEACCES);
    EXPECT_EQ(e.EngineMessage(), "Access denied to table or backup file 'customer.dat'");
  }
}

TEST(EngineError, LongNamesAreCutTo255) {
  const std::string long_name(300, 'n');
  try {
    EngineErrors().RaiseError(VORLEK_TABLEEXISTS, {.table = long_name});
  } catch (const EVORLEKEngineError& e) {
    // The stored name is cut to 255 characters, and the message built from it is kept within 255
    // as well, so its end is cut and only its start is compared.
    EXPECT_EQ(e.Context().table.size(), 255u);
    EXPECT_LE(e.EngineMessage().size(), 255u);
    EXPECT_EQ(e.EngineMessage().substr(0, 11), "The table '");
  }
}

TEST(EngineError, NonEngineExceptionsMapTo11047) {
  // Any exception other than an engine error is reported as the unknown OS code.
  EXPECT_EQ(EngineErrorCodeOf(std::runtime_error("x")), VORLEK_OSUNKNOWN);
}

TEST(EngineError, RequestNames) {
  EXPECT_EQ(RequestCodeToName(0), "REQUEST_CONNECTPARAMS");
  EXPECT_EQ(RequestCodeToName(1), "REQUEST_PING");
  EXPECT_EQ(RequestCodeToName(1360), "REQUEST_DELETERECORDBLOCK");
  // Codes in gaps of the request numbering, and codes past the last one, have no name.
  EXPECT_EQ(RequestCodeToName(840), "");
  EXPECT_EQ(RequestCodeToName(9999), "");
  int named = 0;
  // The counter is 32-bit so the loop can end after 0xFFFF; a 16-bit counter would wrap to 0 and
  // never stop.
  for (uint32_t code = 0; code <= 0xFFFF; ++code) {
    std::string name = RequestCodeToName(static_cast<uint16_t>(code));
    if (!name.empty()) {
      ++named;
      // rfind starting at position 0 only matches at the start, so this checks that every name
      // begins with REQUEST_.
      EXPECT_EQ(name.rfind("REQUEST_", 0), 0u) << code;
    }
  }
  EXPECT_EQ(named, 153);
}

// Each thread's exception carries the texts of its own raise.
TEST(EngineError, ConcurrentRaisesKeepTheirOwnTexts) {
  // Four threads each raise 500 times with their own table name through the shared EngineErrors().
  // Any message naming another thread's table is counted in the atomic.
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &mismatches] {
      const std::string table = "table" + std::to_string(t);
      for (int i = 0; i < 500; ++i) {
        try {
          EngineErrors().RaiseError(VORLEK_LOCKED, {.table = table});
        } catch (const EVORLEKEngineError& e) {
          if (e.EngineMessage() != "Cannot lock the table '" + table + "'") ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(MessageTexts, ComponentAndVerifierTexts) {
  EXPECT_EQ(LoadText(SNoSQLStatement), "No SQL statement available");
  EXPECT_EQ(LoadText(SNoActiveTransaction), "Database '%s' has no active transaction");
  EXPECT_EQ(LoadText(SEngineAlreadyExists), "An engine component already exists");
  EXPECT_EQ(LoadText(SExtendedBinaryOperator), "extended binary operator");
  EXPECT_EQ(LoadText(SQueryWord), "query");
  EXPECT_EQ(LoadText(STypeNameLargeInt), "LargeInt");
  EXPECT_EQ(LoadText(SEngineErrorBanner), "VORLEK Engine Error # %u %s");
  // Every text between the first and last string id must fit in 255 characters.
  for (uint32_t id = kFirstStringId; id <= kLastStringId; ++id)
    EXPECT_LE(LoadText(static_cast<TStringId>(id)).size(), 255u) << id;
  // An id with no text gives an empty string, not an error.
  EXPECT_EQ(LoadText(1), "");
}

}  // namespace
}  // namespace vorlek
