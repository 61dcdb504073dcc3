/*
 * Names the message ids as compile-time constants of the unsigned 16-bit TStringId, all near the
 * top of its range. kFirstStringId and kLastStringId bound the table, and LoadText's answer
 * depends on them: an id inside gives its text, an id outside gives an empty one.
 */
#pragma once
// The engine's one table of user-visible texts, keyed by 16-bit string ids.
// Code names the id and loads the text when it builds the message.
#include <cstdint>
#include <string_view>

namespace vorlek {

using TStringId = uint16_t;

// The first run of ids starts at the table's first id, 65024, and climbs by one to 65037.
inline constexpr TStringId SNoSQLStatement = 65024;
inline constexpr TStringId SNoParameterType = 65025;
inline constexpr TStringId SNotEditing = 65026;
inline constexpr TStringId SFieldReadOnly = 65027;
inline constexpr TStringId SFieldNotInIndex = 65028;
inline constexpr TStringId SCircularDataLink = 65029;
inline constexpr TStringId SActiveTransaction = 65030;
inline constexpr TStringId SNoActiveTransaction = 65031;
inline constexpr TStringId SNoLocateFields = 65032;
inline constexpr TStringId SBlobLocateField = 65033;
inline constexpr TStringId STooManyLocateFields = 65034;
inline constexpr TStringId SNoFunctionResultType = 65035;
inline constexpr TStringId SFunctionNotFound = 65036;
inline constexpr TStringId SNoFunctionParamType = 65037;
// A second run begins at 65040; no constant here names 65038 or 65039.
inline constexpr TStringId SEngineActive = 65040;
inline constexpr TStringId SRemoteServerEngine = 65041;
inline constexpr TStringId SDuplicateDatabaseName = 65042;
inline constexpr TStringId SDuplicateSessionName = 65043;
inline constexpr TStringId SInvalidSessionName = 65044;
inline constexpr TStringId SDatabaseNameMissing = 65045;
inline constexpr TStringId SInvalidDatabaseName = 65046;
inline constexpr TStringId SSessionNameMissing = 65047;
inline constexpr TStringId SDatabaseOpen = 65048;
inline constexpr TStringId SDatabaseClosed = 65049;
inline constexpr TStringId SSessionActive = 65050;
inline constexpr TStringId SSessionInactive = 65051;
inline constexpr TStringId SAutoSessionActive = 65052;
inline constexpr TStringId SAutoSessionExclusive = 65053;
inline constexpr TStringId SAutoSessionExists = 65054;
inline constexpr TStringId SHandleError = 65055;
// The type names come in two runs, 65056 to 65063 and 65076 to 65087, with the operator and name
// entries between them.
inline constexpr TStringId STypeNameString = 65056;
inline constexpr TStringId STypeNameFixedChar = 65057;
inline constexpr TStringId STypeNameGUID = 65058;
inline constexpr TStringId STypeNameDate = 65059;
inline constexpr TStringId STypeNameBLOB = 65060;
inline constexpr TStringId STypeNameMemo = 65061;
inline constexpr TStringId STypeNameGraphic = 65062;
inline constexpr TStringId STypeNameBoolean = 65063;
inline constexpr TStringId SUnaryOperator = 65064;
inline constexpr TStringId SBinaryOperator = 65065;
inline constexpr TStringId SCompareOperator = 65066;
inline constexpr TStringId SExtendedBinaryOperator = 65067;
inline constexpr TStringId SColumnName = 65068;
inline constexpr TStringId SConstantValue = 65069;
inline constexpr TStringId SFunctionName = 65070;
inline constexpr TStringId SEngineAlreadyExists = 65071;
inline constexpr TStringId SEngineErrorBanner = 65072;
inline constexpr TStringId SUnknownError = 65073;
// 65074 is skipped; the third run starts at 65075 and ends at 65087.
inline constexpr TStringId SQueryWord = 65075;
inline constexpr TStringId STypeNameSmallInt = 65076;
inline constexpr TStringId STypeNameInteger = 65077;
inline constexpr TStringId STypeNameAutoInc = 65078;
inline constexpr TStringId STypeNameFloat = 65079;
inline constexpr TStringId STypeNameCurrency = 65080;
inline constexpr TStringId STypeNameBCD = 65081;
inline constexpr TStringId STypeNameBytes = 65082;
inline constexpr TStringId STypeNameTime = 65083;
inline constexpr TStringId STypeNameTimestamp = 65084;
inline constexpr TStringId STypeNameWord = 65085;
inline constexpr TStringId STypeNameVarBytes = 65086;
inline constexpr TStringId STypeNameLargeInt = 65087;

// First and last id of the table.
inline constexpr TStringId kFirstStringId = 65024;
// The range holds 176 ids, 65024 through 65199, and 61 of them are named above. A new id up to
// 65199 fits without moving this bound, but one above it would load an empty text until the bound
// is raised.
inline constexpr TStringId kLastStringId = 65199;

// The text of id; ids outside the table give an empty text.
std::string_view LoadText(TStringId id);

}  // namespace vorlek
