// The requests that work on whole tables and their indexes: the data header,
// existence, create, empty, delete, rename, indexes added and dropped, and
// the full-text parameters. Each needs the right its change asks for.
#include <cstring>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/text_utils.h"
#include "engine/remote/cursor_reply.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"

namespace vorlek {
namespace {

// A set of bytes as the client reads it: 32 bytes, bit (b mod 8) of byte
// b div 8 for byte value b.
void WriteCharSetParam(TRequestContext& context, const TCharSet& set) {
  // Each byte value b sets one bit. For b = 65, 65 / 8 = 8 and 65 % 8 = 1, so image[8] gets bit
  // 0x02.
  uint8_t image[kCharSetImageSize] = {};
  for (size_t b = 0; b < set.size(); ++b)
    if (set.test(b)) image[b / 8] = static_cast<uint8_t>(image[b / 8] | (1u << (b % 8)));
  context.WriteBytes(image, sizeof image);
}

// Reads the cursor handle and checks the right against that cursor's database. A statement's
// result cursor is refused with VORLEK_REMOTEINVREQUEST before any right is checked.
TDataCursor& ReadCursorWithRight(TRequestContext& context, TDatabaseRight right) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  if (IsStatementResultCursor(context, cursor)) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
  context.CheckCursorRight(handle, right);
  return cursor;
}

// The data header and a text. The text is never the table's password: the
// server does not hand passwords out; a client that has one sends it.
void HandleGetDataHeader(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Read);
  const std::string name = context.ReadTableName();
  TTableFileHeader::TImage header{};
  // Only a closed cursor takes the sent name, so the header is read from that table. An open
  // cursor reports its own table's header, and the name is read only to consume it from the
  // request.
  if (!cursor.IsOpen()) cursor.SetTableName(name);
  cursor.GetDataHeader(header);
  context.WriteBytes(header.data(), static_cast<uint32_t>(header.size()));
  // An empty text takes the password's place in the reply, so the reply's layout stays fixed.
  context.WriteText({});
}

void HandleTableExists(TRequestContext& context) {
  uint32_t handle = 0;
  TDataDirectory& directory = context.ReadDatabaseHandle(&handle);
  // The Read right is checked before the table name is read from the request; a refused check
  // raises without reading it.
  context.CheckRight(context.ResolveDatabaseEntry(handle), TDatabaseRight::Read);
  context.WriteBool(directory.TableExists(context.ReadTableName(), false, false));
}

void HandleCreateTable(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  // This handler does not use ReadCursorWithRight, because the rights needed depend on the
  // overwrite flag. That flag comes late in the request, so every field is read before any right
  // is checked.
  if (IsStatementResultCursor(context, cursor)) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
  const std::string name = context.ReadTableName();
  const bool temporary = context.ReadBool();
  TTableDefinition definition;
  definition.locale_id = context.ReadUInt32();
  definition.user_major_version = context.ReadUInt16();
  definition.user_minor_version = context.ReadUInt16();
  definition.encrypted = context.ReadBool();
  definition.password = context.ReadText();
  definition.description = context.ReadText();
  definition.index_page_size = context.ReadInt32();
  definition.blob_block_size = context.ReadInt32();
  definition.last_autoinc = context.ReadInt32();
  const uint32_t word_count = context.ReadUInt32();
  std::vector<std::string> stop_words;
  // A count of UINT32_MAX means no stop-word list is sent, and CreateTable gets nullptr rather
  // than an empty list. Any other count above 65535 is refused before a word is read.
  const bool has_stop_words = word_count != UINT32_MAX;
  if (has_stop_words) {
    if (word_count > 65535) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
    for (uint32_t i = 0; i < word_count; ++i) stop_words.push_back(context.ReadText());
  }
  const TCharSet space_chars = StringToCharSet(context.ReadText());
  const TCharSet include_chars = StringToCharSet(context.ReadText());
  const bool overwrite = context.ReadBool();
  const uint16_t field_count = context.ReadUInt16();
  // The field and secondary-index counts are bounded before their descriptors are read, so an
  // oversized count raises without reading any of them.
  if (field_count > kMaxCursorFields) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  for (uint16_t i = 0; i < field_count; ++i) definition.fields.push_back(context.ReadFieldDescParam());
  const uint8_t secondary_count = context.ReadUInt8();
  if (secondary_count > kMaxSecondaryIndexes) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  definition.primary_index = context.ReadIndexDescParam();
  for (uint8_t i = 0; i < secondary_count; ++i) definition.secondary_indexes.push_back(context.ReadIndexDescParam());
  definition.text_index = context.ReadIndexDescParam();
  // Creating needs the create right; replacing a table drops the old one.
  context.CheckCursorRight(handle, TDatabaseRight::Create);
  if (overwrite) context.CheckCursorRight(handle, TDatabaseRight::Drop);
  cursor.SetTableName(name);
  TCursorOpenOptions options = cursor.OpenOptions();
  options.temporary = temporary;
  cursor.SetOpenOptions(options);
  // The cursor keeps its other open options but takes the requested temporary flag and exclusive
  // mode before it creates the table.
  cursor.SetExclusive(true);
  cursor.CreateTable(std::move(definition), overwrite, has_stop_words ? &stop_words : nullptr, space_chars,
                     include_chars);
}

void HandleEmptyTable(TRequestContext& context) {
  // Emptying needs the Delete right; the cursor's state after emptying goes back to the client.
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Delete);
  cursor.EmptyTable();
  WriteCursorState(context, cursor);
}

void HandleDeleteTable(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Drop);
  // The request's name replaces whatever table the cursor named before, so the drop acts on the
  // name sent.
  cursor.SetTableName(context.ReadTableName());
  cursor.DeleteTable();
}

void HandleRenameTable(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Rename);
  cursor.SetTableName(context.ReadTableName());
  // Two names are read in order: first the table to rename, then its new name.
  cursor.RenameTable(context.ReadTableName());
}

// Both index kinds need the Create right. The cursor's state after the change is sent back, so the
// client sees the new index.
void AddIndex(TRequestContext& context, bool primary) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Create);
  const TIndexDesc desc = context.ReadIndexDescParam();
  const bool ignore_duplicates = context.ReadBool();
  if (primary)
    cursor.AddPrimaryIndex(desc, ignore_duplicates);
  else
    cursor.AddSecondaryIndex(desc, ignore_duplicates);
  WriteCursorState(context, cursor);
}

void HandleAddPrimaryIndex(TRequestContext& context) { AddIndex(context, true); }
void HandleAddSecondaryIndex(TRequestContext& context) { AddIndex(context, false); }

// An index is dropped by the name sent, which needs the Drop right, as removing every index does.
void HandleDeleteIndex(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Drop);
  cursor.DeleteIndex(context.ReadText());
  WriteCursorState(context, cursor);
}

void HandleDeleteAllIndexes(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Drop);
  cursor.DeleteAllIndexes();
  WriteCursorState(context, cursor);
}

// The reply gives the stop-word count, each word, then the space and include character sets, each
// as a 32-byte image.
void HandleTextIndexParams(TRequestContext& context) {
  TDataCursor& cursor = context.ReadCursorHandle();
  const TLocaleStringList& words = cursor.GetStopWords();
  context.WriteUInt32(static_cast<uint32_t>(words.Count()));
  for (int i = 0; i < words.Count(); ++i) context.WriteText(words.Strings(i));
  WriteCharSetParam(context, cursor.GetSpaceChars());
  WriteCharSetParam(context, cursor.GetIncludeChars());
}

}  // namespace

void RegisterTableRequests(TRequestTable& table) {
  table.Register(REQUEST_GETDATAHEADER, &HandleGetDataHeader);
  table.Register(REQUEST_TABLEEXISTS, &HandleTableExists);
  table.Register(REQUEST_CREATETABLE, &HandleCreateTable);
  table.Register(REQUEST_EMPTYTABLE, &HandleEmptyTable);
  table.Register(REQUEST_DELETETABLE, &HandleDeleteTable);
  table.Register(REQUEST_RENAMETABLE, &HandleRenameTable);
  table.Register(REQUEST_ADDPRIMARYINDEX, &HandleAddPrimaryIndex);
  table.Register(REQUEST_ADDSECONDARYINDEX, &HandleAddSecondaryIndex);
  table.Register(REQUEST_DELETEINDEX, &HandleDeleteIndex);
  table.Register(REQUEST_DELETEALLINDEXES, &HandleDeleteAllIndexes);
  table.Register(REQUEST_TEXTINDEXPARAMS, &HandleTextIndexParams);
}

}  // namespace vorlek
