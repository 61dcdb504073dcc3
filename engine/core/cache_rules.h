#pragma once
// Every cache of the engine that lets a statement, a walk or an open skip
// work, in one place: what it keeps, what says it is still good, who may use
// it. "When is this reused?" is answered here; the file named with each entry
// holds the details.
//
// The rule for caches of a table's rows and keys: they key on the table's
// version (TTableVersion, table_version.h), taken from TDataTable::Version.
// It moves with every change by anyone (this session, another session,
// another process), and a rollback or a buffer drop never brings an old
// value back. Nothing else of the table -- its change counters on their own,
// its header images, its file times -- is a cache's validity check for rows;
// a cache that needs more (a copy of disk bytes taken outside the buffer
// cache) checks the finer stamp as well, and says so below.
//
// A version is read where the table's state is current: under the walk's
// read lock, after the change check of that lock ran (TDataCursor's read
// brackets; TDataTable::CheckForChanges). Outside a read lock a version says
// what this process last saw, not what the disk holds now.
//
// ---------------------------------------------------------------------------
// Statements (engine/sql)
// ---------------------------------------------------------------------------
//
// Kept walks -- TKeptWalks, TKeptWalk (engine/sql/kept_walks.h)
//   Keeps: an IN sub-query's verdicts per row (rows turned away, rows
//     accepted with their answered column slot) past its statement.
//   Valid while: same database object, table name, condition key and index;
//     TKeptWalk::version == the table's version read under the replaying
//     walk's read lock; the physical record count unchanged. A replay that
//     sees the version move part way reads the rest of the rows again.
//   Used by: the statement that kept it and the statements prepared after it
//     on the same handle, or sharing its store (ShareKeptWalks).
//
// Walk rejections -- TWalkRejections (engine/sql/walk_rejections.h)
//   Keeps: which rows one run of an IN sub-query turned away, and how far its
//     walk covered the table.
//   Valid while: same table object and the version noted at the walk's start
//     (checked at the walk's end, at each use, and per row asked).
//   Used by: the outer walk of the same statement run, and the next run of
//     the same statement handle.
//
// Re-verified columns -- TDataQuery::KnownColumnSource (name_resolution.cpp)
//   Keeps: the field number a prepared statement's column was found at.
//   Valid while: the source table is open and its field of that number still
//     bears the column's name: checked by name at every verification, so an
//     ALTER that moves the column is found without the version.
//   Used by: the statement that prepared it.
//
// Verified parameter types -- TVerifiedParamTypes (verified_param_types.h)
//   Keeps: that a prepared INSERT's values passed their check.
//   Valid while: the bound parameters have the same types, and the check
//     read nothing but types (no table data: no version needed).
//   Used by: the next execution of the same statement.
//
// Kept key filter of a set chain -- TSetChainCursors (set_chain_cursors.h)
//   Keeps: a query's "column = value" filter on its cursor for the next
//     execution or the next query of the chain.
//   Valid while: the cursor is open; the filter itself is a cursor filter and
//     is refreshed as the cursor's filters are (below).
//   Used by: the queries of one chain, one at a time.
//
// Hash join table -- TJoinHashTable, TJoin::BuildHashTable (join.cpp)
//   Keeps: the record numbers of a join's target grouped by the hash of the
//     column its equality tests, for a join no index serves.
//   Valid while: the target cursor's view refresh count is the one seen at
//     the build; it moves whenever the cursor finds the table's version
//     moved, and the table is then read again. Candidates are always tested
//     with the whole join condition.
//   Used by: the join of one statement run.
//
// Constant IN set -- TFastCondition's InValues node (fast_condition.h)
//   Keeps: the constants of an IN list of one type, held as a set
//     (TSubQueryValues).
//   Valid while: one execution; it is made again at the next (constants
//     only: no table data, no version needed).
//   Used by: the condition it was made for.
//
// Spare answer table -- TSpareAnswer (engine/sql/spare_answer.h)
//   Keeps: a statement handle's last SELECT answer table, open, while the
//     handle's next Prepare runs.
//   Valid while: the Prepare that kept it runs; it is taken only by a top
//     query making its answer in the same database to the same definition,
//     outside a transaction of that database, through a new cursor
//     (TCursorTables::HandOverOpenTable) and emptied before use: by the
//     execution's refill (which may rewrite a sole row in place), or before
//     any earlier reader of the answer sees it
//     (TDataQuery::SettledResultCursor). Stale: any
//     other definition or database, or the end of that Prepare (it is then
//     dropped, a failed Prepare's too).
//   Used by: the next statement prepared on the same handle.
//
// Set-aside answer table -- TDataDirectory::SetAsideTable, SetAnswerAside,
// TakeAnswerSetAside (engine/sql/spare_answer.h)
//   Keeps: one small answer table (up to kMostSetAsideAnswerBytes of
//     records, emptied when it holds more than one row) of a statement
//     handle that went, open, per in-memory database object, out of every
//     list: no name, listing or file count finds it.
//   Valid while: nothing of its rows is ever used again: it is taken only by
//     a top query making its answer in that database to the same definition,
//     outside a transaction of that database, under the name a new answer
//     would take, through a new cursor, and emptied before use as a spare
//     answer is; the query
//     then fills it from its sources as a new one. Stale: another definition
//     (it waits on), the next set-aside (it goes), the database's close or
//     its CloseUnusedTables (it goes).
//   Used by: the next statement of any handle on that database object.
//
// Gathered runs and answer refill -- TGatheredRunPool, answer_refill.h
//   Keep room (memory), not rows: nothing to validate. A refill of a sole
//   answer row (TDataCursor::RewriteSoleRecord) checks the answer table's
//   own header as emptying and one append left it; only its cursor writes
//   that table.
//
// ---------------------------------------------------------------------------
// Cursors (engine/cursor)
// ---------------------------------------------------------------------------
//
// The cursor's view: filter bitmaps, filtered key lists, derived state --
// TCursorLocks::HasTableChanged (cursor_locks.cpp)
//   Keeps: what the cursor's filters and ranges found, and its position.
//   Valid while: the version the cursor noted at its last refresh; a moved
//     version rebuilds the filters and repositions (UpdateChangeState).
//   Used by: the cursor.
//
// Leaf copy -- TLeafCopy (engine/cursor/leaf_copy.h)
//   Keeps: the keys and record numbers of the leaf a key-order scan is on.
//   Valid while: same table object and index, the table's version, and the
//     index file's content epoch (finer: the copy is of page bytes, and a
//     drop of the page buffers without a change of the table -- a close, a
//     cache shrink -- moves only the epoch).
//   Used by: the cursor's next and prior steps.
//
// First entry of an index -- TCursorNavigator (cursor_navigator.cpp,
// first_entry_)
//   Keeps: the first entry of the cursor's index and its key.
//   Valid while: the leaf copy's stamp (version and index epoch) taken before
//     the search that found it.
//   Used by: the cursor's next move to the index's start.
//
// Seek hint of a kept key filter -- TFilter's seek state (filter.h,
// filter_planner.cpp)
//   Keeps: the leaf and entry the last key seek of the filter ended on, and
//     the keys read ahead from there (TKeysAhead).
//   Valid while: the index change counter and the cursor's view refresh
//     count are as they were; the view refresh count moves whenever the
//     cursor finds the table's version moved, so a rollback that brings the
//     counter back drops the hint too. The hinted leaf is used only where
//     the keys around the hinted entry bracket the sought one; else the
//     seek descends the tree.
//   Used by: the filter's next seek.
//
// Exclusive cursor's kept start -- TCursorNavigator::KeepBegin
// (cursor_navigator.cpp)
//   Keeps: the first position of a key-order scan on a table the cursor has
//     exclusively, and whether it is the only record.
//   Valid while: the leaf copy's stamp (version and index epoch) and the data
//     file's content epoch, the index and positions unchanged.
//   Used by: the next GoToBegin/First of the same cursor.
//
// Record window -- TRecordWindow (engine/cursor/record_window.h)
//   Keeps: images of the next records of a key-order scan, or of records the
//     cursor just appended. A scan's batches grow to 1 MiB, or a sixth of
//     a larger data file up to 16 MiB, beyond what the data cache reads
//     ahead.
//   Valid while: the table's version and the data file's content epoch
//     (finer, for the same reason as the leaf copy). Without strict change
//     detection a scan still runs the change check of a cache miss each time
//     it has taken as many records as the cache reads ahead, so a grown
//     window sees another user's change no later than the cache would.
//   Used by: the cursor's next steps of that scan.
//
// ---------------------------------------------------------------------------
// Tables and files (engine/core, engine/lib)
// ---------------------------------------------------------------------------
//
// Buffer caches -- TBufferedFile (engine/core/buffer_cache.h)
//   Keep: record, index page and BLOB block images.
//   Valid while: the table's change check under each read lock finds the
//     data header's change counter as it was (TDataTable::CheckForChanges);
//     otherwise every buffer is dropped, the headers are read again and the
//     version moves. Without StrictChangeDetection, single cached look-ups
//     and steps of a shared cursor take no lock and no check; every start of
//     a walk does. Inside a transaction the index cache keeps its branch
//     pages even past its capacity (it grows, up to the buffers the
//     transaction may hold): the transaction's lock keeps every writer out,
//     so they cannot go stale before its end, which cuts the cache back.
//   Used by: every cursor of the session on that table.
//
// BLOB scan window -- TBlobScanWindow (engine/core/blob_scan_window.h)
//   Keeps: disk images of a run of BLOB blocks, outside the cache.
//   Valid while: the BLOB file's content epoch (a copy of disk bytes; every
//     write and every drop of buffers moves it). Blocks the cache holds are
//     always taken from the cache.
//   Used by: a forward scan reading a value per record.
//
// Header of an in-memory file -- TTableFile::HeaderChanged
// (table_file_header.cpp)
//   Keeps: the header as last read.
//   Valid while: the memory file's write stamp (TBaseFile::WriteStamp) is
//     the one taken before that read: no write to the file since, by any
//     session. Disk files always read the header.
//   Used by: the change check of that file.
//
// Header on disk of a disk file -- TTableFile::KnownDiskBytes
// (table_file_header.cpp)
//   Keeps: the header's bytes as last read or written (plain headers only).
//   Valid while: the file object's own-write stamp (TBaseFile::OwnWriteStamp)
//     is the one taken before that read, or the one right after that write
//     when it was the only write in between; it moves with every write and
//     cut of this process through the object and with every change of its
//     handle; and while no journal was put back in this process since
//     (JournalPutBackCount: a rollback or a dead writer's recovery writes
//     the file by its name, past the object). Other processes' writes do
//     not move the stamp: it is used only under the table's write lock
//     after the change check ran under it, which reads the headers again
//     when another process changed the table.
//   Used by: a commit's journal, for the header's before-image.
//
// Units and length on disk of a cached table file -- TKnownDiskState
// (known_disk_state.h), held by TBufferedFile
//   Keeps: the last few units (up to four of 16 KiB) the object's flushes
//     wrote, as they went to the disk, or read while the table held its
//     write lock and its change check had run under it (nobody else writes
//     then: TTableServices::DiskSettledUnderWriteLock), and the file's
//     length as its own writes left it or the system last gave it.
//   Valid while: the object's content epoch (TBufferedFile::ContentEpoch)
//     moved only by the object's own writes since (each write drops the
//     units it overlaps and moves the length; a drop of the buffers, a
//     create or a copy into the file forgets everything), and no journal
//     was put back in this process since (JournalPutBackCount). Files in
//     memory never use it: other sessions' objects write them. Another
//     process's commit moves the data header's change count, and the change
//     check then drops the buffers of all three files.
//   Used by: a commit's journal, for before-images and old lengths, under
//     the table's write lock after the change check ran under it.
//
// Parked and idle tables -- TDataTable::Park, ResumeParked, KeepIdle,
// ReadBackIdle (data_table.cpp)
//   Keep: the table's open files, headers and definitions between uses.
//   Valid while (parked): the files' stamps (change time, size) are the ones
//     seen when the header was last read and had settled then, or else the
//     data header reads back as it was; otherwise the table opens afresh.
//     Idle tables read their headers back at every use. The version
//     survives a resume only with headers unchanged, and moves as soon as
//     the basis it was taken at moved.
//   Used by: the next open of the table in the same session.
//
// A parked file's share lock -- TShareLockLinger (engine/lib/
// share_lock_linger.h), TPhysicalFile::ParkHandle, ResumeHandle
//   Keep: the share lock of a shared table file whose every handle is
//     parked, so that a resume need not take it again. The resume still
//     looks whether the name names the file, and takes the stamp the
//     parked-table rule above uses from that look.
//   Valid while: the lock was never given up. It is given up at most 1 ms
//     after the park, at once when another user of the process asks for the
//     file exclusively, and when the file closes; an exclusive request of
//     another process waits a little for it, as it would for a close.
//   Used by: the next resume of the file in the same process.
//
// A SELECT's kept read lock -- TDataTable::BeginStatementReads,
// ReadLockLingers (data_table.cpp)
//   Keep: the table's read lock from one operation of a SELECT to the next,
//     so that the next one makes no lock call and no check of the files.
//   Valid while: the lock is held (no other writer can commit meanwhile),
//     within the SELECT and for at most 1 ms after the lock was taken; a
//     write, the start of a transaction and the SELECT's end let it go.
//   Used by: the operations of the same SELECT.
//
// No leftovers in memory -- TFileLists::MemoryLeftoverNamesListed
// (file_lists.h), used by the local directory storage
// (directory_storage.cpp)
//   Keeps: that no memory file was ever listed under a rewrite claim's or a
//     replacement marker's name (or a name cut short).
//   Valid while: always, by construction: every way a name enters the memory
//     list (create, rename, put back) notes such a name, and the note never
//     goes. Memory files are this process's only, so nothing else makes one.
//   Used by: the opens of in-memory tables (no leftover to recover) and the
//     temporary names of in-memory databases (no name claimed).
//
// Folder listings -- TFolderListingScope (engine/lib/folder_listing.h,
// os_files.cpp)
//   Keep: the names of a folder.
//   Valid while: within one scope: a table open's, or the opens of one
//     statement's source tables together (TDataQuery::OpenSourceTables); a
//     change the thread makes to a folder drops it. Beyond the scope, the
//     folder's modification time is unchanged and was settled when the
//     listing began.
//   Used by: the thread that listed it, the look for a dead writer's journal
//     at an open or a resume among them (FolderListedInScope); the look under
//     the table's lock always looks at the folder itself.
//
// Folder without a journal -- t_without_journal (commit_journal.cpp)
//   Keeps: that a table folder held no commit journal but this process's
//     own and other running processes' emptied ones.
//   Valid while: the folder's device, inode, modification and change times
//     are the ones of a look that found it settled; this process has given
//     up none of its own journals since (the own-journal epoch); and each
//     other process's journal then found empty and held is still the same
//     file and still empty.
//   Used by: the thread's next look for a dead writer's journal.
//
// Read staging and spare buffers (read_staging.h, spare_buffers.h)
//   Keep memory only; nothing to validate.
#include "engine/core/table_version.h"
