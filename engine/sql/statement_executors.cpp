// The executors of the statement kinds other than SELECT: INSERT, UPDATE,
// DELETE, the definition and maintenance statements and the transaction
// statements. Execute dispatches to one of these per kind; until a kind's
// executor is written here it runs as doing nothing.
#include "engine/sql/data_query.h"

namespace vorlek {

void TDataQuery::ExecuteInsertStatement() {}
void TDataQuery::ExecuteUpdateStatement() {}
void TDataQuery::ExecuteDeleteStatement() {}
void TDataQuery::ExecuteDefinitionStatement() {}
void TDataQuery::ExecuteTransactionStatement() {}

}  // namespace vorlek
