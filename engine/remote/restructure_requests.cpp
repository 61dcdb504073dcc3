// The requests that rebuild a table in place: a restructure (new fields,
// indexes and settings) and an upgrade of an older table version. Both run
// on the server's twin of the client's closed cursor, held exclusively as
// the client's own cursor is. The client's events follow the operation as
// callbacks: progress (VORLEK callback kind Progress), the data-loss question
// whose answer is read back (DataLoss), and the stepped progress and log
// lines of an upgrade (SteppedProgress, Log).
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/text_utils.h"
#include "engine/remote/cursor_reply.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {
namespace {

// The events of the twin cursor point at the client for as long as the
// operation runs; the cursor's own events come back afterwards, whatever
// the outcome.
class TRestructureCallbacks {
 public:
  struct TWishes {
    bool progress = false;
    bool stepped_progress = false;
    bool log = false;
    bool data_loss = false;
  };

  TRestructureCallbacks(TRequestContext& context, TDataCursor& cursor, TWishes wishes)
      : context_(context),
        cursor_(cursor),
        saved_progress_(cursor.ProgressEvent()),
        saved_stepped_(cursor.SteppedProgressEvent()),
        saved_log_(cursor.RepairLogEvent()),
        saved_data_loss_(cursor.DataLossEvent()) {
    cursor.SetProgressEvent(wishes.progress ? TCursorProgressEvent{&Progress, this} : TCursorProgressEvent{});
    cursor.SetSteppedProgressEvent(wishes.stepped_progress ? TCursorSteppedProgressEvent{&SteppedProgress, this}
                                                           : TCursorSteppedProgressEvent{});
    cursor.SetRepairLogEvent(wishes.log ? TCursorLogEvent{&Log, this} : TCursorLogEvent{});
    cursor.SetDataLossEvent(wishes.data_loss ? TCursorDataLossEvent{&DataLoss, this} : TCursorDataLossEvent{});
  }
  ~TRestructureCallbacks() {
    cursor_.SetProgressEvent(saved_progress_);
    cursor_.SetSteppedProgressEvent(saved_stepped_);
    cursor_.SetRepairLogEvent(saved_log_);
    cursor_.SetDataLossEvent(saved_data_loss_);
  }
  TRestructureCallbacks(const TRestructureCallbacks&) = delete;
  TRestructureCallbacks& operator=(const TRestructureCallbacks&) = delete;

 private:
  static TRequestContext& Context(void* data) { return static_cast<TRestructureCallbacks*>(data)->context_; }

  static void Progress(void* data, uint16_t percent) {
    Context(data).SendCallback(TCallbackKind::Progress, [&](TFrameWriter& writer) { writer.PutUInt16(percent); });
  }
  static void SteppedProgress(void* data, std::string_view step, uint16_t percent) {
    Context(data).SendCallback(TCallbackKind::SteppedProgress, [&](TFrameWriter& writer) {
      writer.PutText(step.substr(0, kMaxWireTextLength));
      writer.PutUInt16(percent);
    });
  }
  static void Log(void* data, std::string_view line) {
    Context(data).SendCallback(TCallbackKind::Log,
                               [&](TFrameWriter& writer) { writer.PutText(line.substr(0, kMaxWireTextLength)); });
  }
  // The cause, the text and both flags go out; the client's two flags come
  // back. No answer (a lost connection) leaves both false: the operation
  // stops rather than losing data nobody agreed to lose.
  static void DataLoss(void* data, TDataLossCause cause, std::string_view text, bool& continue_operation,
                       bool& stop_asking) {
    const bool offered_continue = continue_operation;
    const bool offered_stop = stop_asking;
    continue_operation = false;
    stop_asking = false;
    Context(data).CallbackWithAnswer(
        TCallbackKind::DataLoss,
        [&](TFrameWriter& writer) {
          writer.PutUInt8(static_cast<uint8_t>(cause));
          writer.PutText(text.substr(0, kMaxWireTextLength));
          writer.PutUInt8(offered_continue ? 1 : 0);
          writer.PutUInt8(offered_stop ? 1 : 0);
        },
        [&](TFrameReader& answer) {
          continue_operation = answer.NextBool();
          stop_asking = answer.NextBool();
        });
  }

  TRequestContext& context_;
  TDataCursor& cursor_;
  TCursorProgressEvent saved_progress_;
  TCursorSteppedProgressEvent saved_stepped_;
  TCursorLogEvent saved_log_;
  TCursorDataLossEvent saved_data_loss_;
};

TDataCursor& ReadCursorWithRight(TRequestContext& context, TDatabaseRight right) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  if (IsStatementResultCursor(context, cursor)) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
  context.CheckCursorRight(handle, right);
  return cursor;
}

// The twin takes the client's table, closed and exclusive.
void PrepareClosedTable(TDataCursor& cursor, const std::string& name) {
  cursor.SetTableName(name);
  cursor.SetExclusive(true);
}

// Cursor handle, table name, the settings as for a create (locale, user
// versions, encryption and password, description, page and block sizes, last
// autoinc, stop words or the count 0xFFFFFFFF for none, space and include
// characters), the no-backup byte, the progress and data-loss wishes, the
// field count (2 bytes) and descriptors, the secondary-index count (1 byte),
// the primary, each secondary and the full-text index descriptor.
void HandleAlterTable(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Alter);
  const std::string name = context.ReadTableName();
  TAlterTableDefinition definition;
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
  if (word_count != UINT32_MAX) {
    if (word_count > 65535) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
    std::vector<std::string> words;
    words.reserve(word_count);
    for (uint32_t i = 0; i < word_count; ++i) words.push_back(context.ReadText());
    definition.stop_words = std::move(words);
  }
  definition.space_chars = StringToCharSet(context.ReadText());
  definition.include_chars = StringToCharSet(context.ReadText());
  definition.no_backup = context.ReadBool();
  const bool progress = context.ReadBool();
  const bool data_loss = context.ReadBool();
  const uint16_t field_count = context.ReadUInt16();
  if (field_count > kMaxCursorFields) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  for (uint16_t i = 0; i < field_count; ++i) definition.fields.push_back(context.ReadFieldDescParam());
  const uint8_t secondary_count = context.ReadUInt8();
  if (secondary_count > kMaxSecondaryIndexes) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  definition.primary_index = context.ReadIndexDescParam();
  for (uint8_t i = 0; i < secondary_count; ++i) definition.secondary_indexes.push_back(context.ReadIndexDescParam());
  definition.text_index = context.ReadIndexDescParam();
  PrepareClosedTable(cursor, name);
  TRestructureCallbacks callbacks(context, cursor, {.progress = progress, .data_loss = data_loss});
  cursor.AlterTable(definition);
}

// Cursor handle, table name, the progress and log wishes. Progress of an
// upgrade is stepped: each step names what it upgrades.
void HandleUpgradeTable(TRequestContext& context) {
  TDataCursor& cursor = ReadCursorWithRight(context, TDatabaseRight::Maintain);
  const std::string name = context.ReadTableName();
  const bool progress = context.ReadBool();
  const bool log = context.ReadBool();
  PrepareClosedTable(cursor, name);
  TRestructureCallbacks callbacks(context, cursor,
                                  {.progress = progress, .stepped_progress = progress, .log = log});
  cursor.UpgradeTable(progress, log);
}

}  // namespace

void RegisterRestructureRequests(TRequestTable& table) {
  table.Register(REQUEST_ALTERTABLE, &HandleAlterTable);
  table.Register(REQUEST_UPGRADETABLE, &HandleUpgradeTable);
}

}  // namespace vorlek
