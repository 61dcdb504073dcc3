#pragma once
// Conditions a statement hands to a table's own cursor as filters. Results
// never depend on that choice: a condition is handed over only when the
// cursor evaluates it exactly as the statement would (the same columns, the
// same collation, string comparisons without partial compare, nothing that
// needs the statement: sub-queries, functions).
#include <functional>

#include "engine/cursor/data_cursor.h"
#include "engine/expr/exp_token.h"

namespace vorlek {

class TSourceTable;

// True when every node of the term is one the cursor can evaluate on its
// own and every column belongs to table (there is at least one).
bool CursorCanEvaluate(TExpToken* term, const TSourceTable& table);

// Binds every column of tree to the cursor's field; false when a column
// binds to another field or is a BLOB (a memo reads as empty text where it
// is NULL in a statement but as NULL in a cursor filter).
bool BindToCursor(TExpToken* tree, TDataCursor& cursor);

// The term's copy bound to the cursor; null when BindToCursor fails.
TExpToken* CopyForCursor(const TExpToken& term, TDataCursor& cursor);

// Binds the term's own columns to the cursor while use runs, then puts them
// back as they were (on a failure too), so that a filter is prepared from a
// long IN list without a copy of every item first. -> false, use not run,
// when BindToCursor fails.
bool UseBoundToCursor(TExpToken& term, TDataCursor& cursor, const std::function<void(const TExpToken&)>& use);

}  // namespace vorlek
