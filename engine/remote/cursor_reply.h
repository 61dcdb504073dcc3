#pragma once
// What the cursor requests of the main listener share: the position block a
// client sends ahead of an operation that depends on its current record, and
// the cursor state the server sends back after every operation that can move
// or change the cursor.
//
// Position block, three parameters (sent by the client):
//
//   #  width          content
//   -  -------------  ------------------------------------------------------
//   1  bookmark size  the bookmark of the client's current record
//   2  1              beginning-of-set flag
//   3  1              end-of-set flag
//
// Cursor state, seven parameters (sent by the server; the client copies them
// into its cursor):
//
//   #  width          content
//   -  -------------  ------------------------------------------------------
//   1  528            index position (cursor position image)
//   2  528            record position (cursor position image)
//   3  4              record count of the view
//   4  512            data file header of the table
//   5  bookmark size  bookmark of the current record
//   6  1              beginning-of-set flag
//   7  1              end-of-set flag
//
// Table description (sent by the server ahead of the cursor state in the
// reply of an open and of a prepared SELECT, so that the client's cursor
// holds the table's definitions as a local open does):
//
//   #  width            content
//   -  ---------------  ----------------------------------------------------
//   1  1                1 when the cursor's table is a stored table (neither
//                       temporary, in memory nor a query result), else the
//                       table's own temporary flag
//   2  1                the table's read-only flag
//   3  512              data file header
//   4  text             table description (clients of 4.16 or later only)
//   5  768 each         field descriptors 1..the header's field count
//   6  512              index file header
//   7  768 each         index descriptors 0..the index header's secondary
//                       count, then the text-index descriptor (slot 31)
//   8  512              BLOB file header (zero when the table has no BLOBs)
#include <cstdint>
#include <vector>

// Bookmarks on the wire are the ones the client computes. A client cursor
// knows no index until it names one (REQUEST_SETINDEXNAME): until then its
// bookmark is the 4-byte physical number of the current record, whatever
// order the server's twin reads in. After it, both sides use the index's key.

namespace vorlek {

class TDataCursor;
class TRequestContext;

// Whether the client of the cursor has named an index since the cursor was
// opened (process-wide, keyed by the cursor's object handle).
void SetClientNamedIndex(const TDataCursor& cursor, bool named);
bool ClientNamedIndex(const TDataCursor& cursor);
// The bookmark as the client computes it, and its size.
uint32_t WireBookmarkSize(const TDataCursor& cursor);
std::vector<uint8_t> GetWireBookmark(const TDataCursor& cursor);
// Moves the cursor to a bookmark in the client's form (exactly
// WireBookmarkSize bytes); -> found, as SetToBookmark.
bool GoToWireBookmark(TDataCursor& cursor, const uint8_t* bookmark, bool nearest, bool no_refresh);

// Reads the position block (the bookmark must be exactly the cursor's
// bookmark size) and brings the cursor to the client's position. A block that
// names the cursor's own position moves nothing.
void ApplyPositionBlock(TRequestContext& context, TDataCursor& cursor);

// Writes the table description of an open cursor.
void WriteTableDescription(TRequestContext& context, TDataCursor& cursor);

// Writes the cursor state of an open cursor.
void WriteCursorState(TRequestContext& context, TDataCursor& cursor);

// The record image parameter of a request: exactly the cursor's record size.
std::vector<uint8_t> ReadRecordImage(TRequestContext& context, const TDataCursor& cursor);

// The changed BLOB values that follow the record image of an append or a
// modify: a count, then per BLOB the handle the record's slot names it by,
// the auto-free byte, the length and (for a length above 0) the bytes. Each
// goes into its open BLOB of the record; a handle that names none is
// VORLEK_REMOTEINVREQUEST. (blob_requests.cpp)
void ReadChangedBlobs(TRequestContext& context, TDataCursor& cursor, std::vector<uint8_t>& record);

// True when the cursor is the result cursor of one of the session's
// statements: such a cursor belongs to its statement, and the requests that
// close, free or reopen a cursor refuse it.
bool IsStatementResultCursor(TRequestContext& context, const TDataCursor& cursor);

}  // namespace vorlek
