// The filter requests: a filter condition added in its stream form, a filter
// whose verdicts the client gives through callbacks, and filters dropped,
// activated and deactivated. Filters belong to their cursor; the session's
// filter handles only name them.
#include <memory>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/filter.h"
#include "engine/expr/exp_stream.h"
#include "engine/expr/exp_token.h"
#include "engine/expr/exp_tree.h"
#include "engine/expr/expression_verifier.h"
#include "engine/remote/cursor_reply.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/request_handlers.h"
#include "engine/remote/server_session.h"
#include "engine/remote/server_thread.h"
#include "engine/remote/wire_frame.h"

namespace vorlek {
namespace {

// Clients before this version send one more (unused) byte in the add-filter
// requests.
constexpr int64_t kVersionFilterOptionByte = 41100;
// The longest filter stream a client may send.
constexpr uint32_t kMaxFilterStreamLength = 4u * 1024 * 1024;

struct TFilterOptions {
  bool chained = false;
  bool compute_cost = true;
};

TFilterOptions ReadFilterOptions(TRequestContext& context) {
  TFilterOptions options;
  options.chained = context.ReadBool();
  if (context.ClientVersion() < kVersionFilterOptionByte) (void)context.ReadUInt8();
  options.compute_cost = context.ReadBool();
  return options;
}

// The condition as the client wrote it is taken apart and typed again
// against this cursor's own fields: nothing of a client's typing (sizes,
// field numbers, value widths) reaches the evaluator unchecked.
TExpTreePtr ReadCondition(TRequestContext& context, TDataCursor& cursor) {
  const std::span<const uint8_t> stream = context.ReadBytes(kMaxFilterStreamLength);
  const bool older = context.ClientVersion() < kCurrentClassNumberingVersion;
  TExpTreePtr tree(
      ReadExpressionFromStream(stream, older ? TStreamClassNumbering::Older : TStreamClassNumbering::Current));
  if (!tree) context.Engine().RaiseError(VORLEK_UNCOMPRESS);
  // The verifier recurses along the tree: a deeper one than a filter takes
  // is refused before it runs.
  if (!ConditionWithinDepth(tree.get())) context.Engine().RaiseError(VORLEK_INVALIDFILTER);
  if (older) DecodeExpressionClasses(tree.get());
  TExpressionVerifier verifier;
  verifier.error_code = VORLEK_INVALIDFILTER;
  verifier.database_name = cursor.GetDatabaseName();
  verifier.table_name = cursor.GetTableName();
  verifier.SetContext(&cursor, &TDataCursor::ResolveFilterColumn);
  verifier.Verify(*tree, true, true);
  if (tree->data_type != kFieldTypeBoolean) context.Engine().RaiseError(VORLEK_INVALIDFILTER);
  return tree;
}

void HandleAddExprFilter(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  TExpTreePtr tree = ReadCondition(context, cursor);
  (void)context.ReadBool();  // the client's ownership of its tree: the server's copy is its own
  const TFilterOptions options = ReadFilterOptions(context);
  TDataCursor::TFilterSource source;
  source.tree = tree.get();
  source.owns_tree = true;
  source.chained = options.chained;
  source.compute_cost = options.compute_cost;
  TFilter* filter = cursor.AddFilter(source);
  (void)tree.release();  // the filter owns it now
  context.WriteUInt32(context.AddFilter(*filter, handle));
  context.WriteUInt8(filter->OptimizeLevel());
}

// A callback filter asks the client about each record: the record and its
// number go out as callback kind 1 and the answer byte is the verdict. The
// filter may run during any later request of its cursor, so it reaches the
// client through the session's connection of the moment; with none, or
// without an answer, the record is rejected.
bool AskClient(void* data, uint16_t record_size, const uint8_t* record, uint32_t record_number) {
  auto* session = static_cast<TServerSession*>(data);
  TServerThread* thread = session->AttachedThread();
  if (thread == nullptr) return false;
  uint8_t verdict = 0;
  const TCallbackRead read = [&](TFrameReader& answer) { verdict = answer.NextUInt8(); };
  const bool answered = thread->SendCallback(
      TCallbackKind::Filter,
      [&](TFrameWriter& writer) {
        writer.PutParam(record, record_size);
        writer.PutUInt32(record_number);
      },
      &read);
  return answered && verdict != 0;
}

void HandleAddCallbackFilter(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  const TFilterOptions options = ReadFilterOptions(context);
  TDataCursor::TFilterSource source;
  source.callback = &AskClient;
  source.callback_data = &context.Session();
  source.chained = options.chained;
  source.compute_cost = options.compute_cost;
  TFilter* filter = cursor.AddFilter(source);
  context.WriteUInt32(context.AddFilter(*filter, handle));
}

// The filter a request names (0: every filter of the cursor), checked to be
// a filter of this cursor.
TFilter* ReadFilterHandle(TRequestContext& context, uint32_t cursor_handle, uint32_t* filter_handle) {
  *filter_handle = context.ReadUInt32();
  if (*filter_handle == 0) return nullptr;
  const TServerFilter& entry = context.ResolveFilterEntry(*filter_handle);
  if (entry.cursor != cursor_handle) context.Engine().RaiseError(VORLEK_REMOTEINVREQUEST);
  return const_cast<TFilter*>(dynamic_cast<const TFilter*>(entry.filter));
}

void HandleDropFilter(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  ApplyPositionBlock(context, cursor);
  uint32_t filter_handle = 0;
  TFilter* filter = ReadFilterHandle(context, handle, &filter_handle);
  cursor.DropFilter(filter);
  if (filter_handle != 0) {
    context.RemoveFilter(filter_handle);
  } else {
    context.Session().Filters().RemoveIf(
        [handle](uint32_t, const TServerFilter& entry) { return entry.cursor == handle; });
  }
  WriteCursorState(context, cursor);
}

void HandleActivateFilter(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  ApplyPositionBlock(context, cursor);
  uint32_t filter_handle = 0;
  cursor.ActivateFilter(ReadFilterHandle(context, handle, &filter_handle));
  WriteCursorState(context, cursor);
  if (context.ClientVersion() >= kFilterBuildTimeVersion) context.WriteDouble(cursor.FilterBuildTime());
}

void HandleDeactivateFilter(TRequestContext& context) {
  uint32_t handle = 0;
  TDataCursor& cursor = context.ReadCursorHandle(&handle);
  ApplyPositionBlock(context, cursor);
  uint32_t filter_handle = 0;
  cursor.DeactivateFilter(ReadFilterHandle(context, handle, &filter_handle));
  WriteCursorState(context, cursor);
}

}  // namespace

void RegisterFilterRequests(TRequestTable& table) {
  table.Register(REQUEST_ADDEXPRFILTER, &HandleAddExprFilter);
  table.Register(REQUEST_ADDCALLBACKFILTER, &HandleAddCallbackFilter);
  table.Register(REQUEST_DROPFILTER, &HandleDropFilter);
  table.Register(REQUEST_ACTIVATEFILTER, &HandleActivateFilter);
  table.Register(REQUEST_DEACTIVATEFILTER, &HandleDeactivateFilter);
}

}  // namespace vorlek
