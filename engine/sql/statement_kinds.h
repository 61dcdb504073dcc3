#pragma once
// The numbers a statement is described by: its kind, the database right the
// kind needs, the role of a sub-query, the set operation of a right-hand
// query and the aggregate of a result column. The parser sets them and every
// later phase reads them.
#include <cstdint>
#include <string_view>

#include "engine/expr/query_seams.h"

namespace vorlek {

// ----- Statement kinds -----
inline constexpr uint8_t kStatementUnknown = 0;
inline constexpr uint8_t kStatementSelect = 1;
inline constexpr uint8_t kStatementInsert = 2;
inline constexpr uint8_t kStatementUpdate = 3;
inline constexpr uint8_t kStatementDelete = 4;
inline constexpr uint8_t kStatementCreateTable = 5;
inline constexpr uint8_t kStatementAlterTable = 6;
inline constexpr uint8_t kStatementEmptyTable = 7;
inline constexpr uint8_t kStatementOptimizeTable = 8;
inline constexpr uint8_t kStatementExportTable = 9;
inline constexpr uint8_t kStatementImportTable = 10;
inline constexpr uint8_t kStatementVerifyTable = 11;
inline constexpr uint8_t kStatementRepairTable = 12;
inline constexpr uint8_t kStatementUpgradeTable = 13;
inline constexpr uint8_t kStatementDropTable = 14;
inline constexpr uint8_t kStatementRenameTable = 15;
inline constexpr uint8_t kStatementCreateIndex = 16;
inline constexpr uint8_t kStatementDropIndex = 17;
inline constexpr uint8_t kStatementStartTransaction = 18;
inline constexpr uint8_t kStatementRollback = 19;
inline constexpr uint8_t kStatementCommit = 20;
inline constexpr uint8_t kStatementBackup = 21;
inline constexpr uint8_t kStatementRestore = 22;

// "UNKNOWN" for 0 and for every kind above 22.
std::string_view StatementKindName(uint8_t kind);

// ----- Database rights (bit numbers of a user's rights on a database) -----
inline constexpr int8_t kRightNone = -1;
inline constexpr int8_t kRightRead = 0;
inline constexpr int8_t kRightInsert = 1;
inline constexpr int8_t kRightUpdate = 2;
inline constexpr int8_t kRightDelete = 3;
inline constexpr int8_t kRightCreate = 4;
inline constexpr int8_t kRightAlter = 5;
inline constexpr int8_t kRightDrop = 6;
inline constexpr int8_t kRightRename = 7;
inline constexpr int8_t kRightMaintain = 8;
inline constexpr int8_t kRightBackup = 9;
inline constexpr int8_t kRightRestore = 10;
// The right a statement kind needs on its target; kRightNone for the
// transaction statements and unknown kinds.
int8_t RightKindOf(uint8_t statement_kind);

// ----- Sub-query roles (the seam's sub_query_kind) -----
inline constexpr uint8_t kSubQueryRoleNone = 0;
inline constexpr uint8_t kSubQueryRoleInsertSelect = 1;
inline constexpr uint8_t kSubQueryRoleIn = kSubQueryKindIn;

// ----- Set operations (on the right-hand query) -----
inline constexpr uint8_t kSetNone = 0;
inline constexpr uint8_t kSetUnion = 1;
inline constexpr uint8_t kSetUnionAll = 2;
inline constexpr uint8_t kSetIntersect = 3;
inline constexpr uint8_t kSetIntersectAll = 4;
inline constexpr uint8_t kSetExcept = 5;
inline constexpr uint8_t kSetExceptAll = 6;

// ----- Aggregate kinds of a result field -----
inline constexpr uint8_t kAggregateNone = 0;
inline constexpr uint8_t kAggregateSum = 1;
inline constexpr uint8_t kAggregateRunSum = 2;
inline constexpr uint8_t kAggregateMin = 3;
inline constexpr uint8_t kAggregateMax = 4;
inline constexpr uint8_t kAggregateAvg = 5;
inline constexpr uint8_t kAggregateStdDev = 6;
inline constexpr uint8_t kAggregateCount = 8;

}  // namespace vorlek
