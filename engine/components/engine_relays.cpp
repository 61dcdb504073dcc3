// The engine component's relays: the engine core's hooks, installed by the
// component, call the component's events. Trigger and error events get
// wrapper components for the engine session, database and record they run
// on.
#include <cmath>
#include <cstring>

#include "engine/components/component_errors.h"
#include "engine/components/database_component.h"
#include "engine/components/functions.h"
#include "engine/components/params.h"
#include "engine/components/engine_component.h"
#include "engine/components/record_data_set.h"
#include "engine/components/session_component.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_conversions.h"
#include "engine/lib/bcd.h"
#include "engine/lib/date_utils.h"
#include "engine/lib/field_types.h"

namespace vorlek {

namespace {

template <class Hook, class Code>
Hook MakeHook(TVORLEKEngine* engine, Code code) {
  return Hook{code, engine};
}

// Each hook carries the component's `this` as its data pointer, and each relay turns it back into
// the component here. Every relay therefore reads the component's current event fields at call
// time, not at install time.
TVORLEKEngine& Self(void* data) { return *static_cast<TVORLEKEngine*>(data); }

}  // namespace

// ---------------------------------------------------------------------------
// Hooks installed for the component's whole life
// ---------------------------------------------------------------------------

void TVORLEKEngine::InstallCoreHooks() {
  // The custom function declarations reach the engine core here. Their calls are installed
  // separately by SetOnCustomFunction, and only while a handler is assigned.
  functions_->InstallDeclarations();
  // The trigger hook is installed whatever the six trigger fields hold. RelayTrigger picks the
  // field by kind on each call, so a program may assign or clear a trigger at any time without
  // reinstalling anything.
  engine_->SetTriggerHook(TTriggerHook{
      [](void* data, TTriggerKind kind, TTriggerCursor& cursor, void* record) {
        Self(data).RelayTrigger(kind, cursor, record);
      },
      this});
  // Installed unconditionally like the trigger hook; RelayErrorEvent chooses among OnInsertError,
  // OnUpdateError and OnDeleteError per call.
  engine_->SetErrorEventHook(TErrorEventHook{
      [](void* data, TErrorEventKind kind, const std::exception& error, void* record, TTriggerCursor& cursor,
         TDataAction& action) { Self(data).RelayErrorEvent(kind, error, record, cursor, action); },
      this});
  // Every server hook tests its event on each call, so an unassigned or cleared event turns the
  // hook into a no-op rather than calling an empty std::function.
  engine_->SetServerStartHook(TServerNotifyHook{[](void* data) {
                                                  if (Self(data).OnServerStart) Self(data).OnServerStart();
                                                },
                                                this});
  engine_->SetServerStopHook(TServerNotifyHook{[](void* data) {
                                                 if (Self(data).OnServerStop) Self(data).OnServerStop();
                                               },
                                               this});
  engine_->SetServerLogEventHook(TServerLogEventHook{[](void* data, const TLogRecordImage& record) {
                                                       if (Self(data).OnServerLogEvent) Self(data).OnServerLogEvent(record);
                                                     },
                                                     this});
  // The count is passed by reference. Without a handler it keeps whatever value the engine core
  // put in before the call.
  engine_->SetServerLogCountHook(TServerLogCountHook{[](void* data, int32_t& count) {
                                                       if (Self(data).OnServerLogCount) Self(data).OnServerLogCount(count);
                                                     },
                                                     this});
  engine_->SetServerLogRecordHook(TServerLogRecordHook{
      [](void* data, int32_t number, TLogRecordImage& record) {
        if (Self(data).OnServerLogRecord) Self(data).OnServerLogRecord(number, record);
      },
      this});
  // The core's string_view address is copied into a std::string because the event takes a const
  // std::string&. user_data is passed by reference, so the connect handler can set it.
  engine_->SetServerConnectHook(TServerConnectHook{
      [](void* data, bool encrypted, std::string_view address, void*& user_data) {
        if (Self(data).OnServerConnect) Self(data).OnServerConnect(encrypted, std::string(address), user_data);
      },
      this});
  engine_->SetServerReconnectHook(TServerReconnectHook{
      [](void* data, bool encrypted, std::string_view address, void* user_data) {
        if (Self(data).OnServerReconnect) Self(data).OnServerReconnect(encrypted, std::string(address), user_data);
      },
      this});
  engine_->SetServerLoginHook(TServerLoginHook{[](void* data, std::string_view user, void* user_data) {
                                                 if (Self(data).OnServerLogin)
                                                   Self(data).OnServerLogin(std::string(user), user_data);
                                               },
                                               this});
  // Logout also hands user_data by reference, letting the handler replace or clear the pointer it
  // set at connect time.
  engine_->SetServerLogoutHook(TServerLogoutHook{[](void* data, void*& user_data) {
                                                   if (Self(data).OnServerLogout) Self(data).OnServerLogout(user_data);
                                                 },
                                                 this});
  engine_->SetServerDisconnectHook(TServerDisconnectHook{
      [](void* data, void* user_data, std::string_view address) {
        if (Self(data).OnServerDisconnect) Self(data).OnServerDisconnect(user_data, std::string(address));
      },
      this});
  engine_->SetServerScheduledEventHook(TServerScheduledEventHook{
      [](void* data, std::string_view name, bool& completed) {
        if (Self(data).OnServerScheduledEvent) Self(data).OnServerScheduledEvent(std::string(name), completed);
      },
      this});
  engine_->SetServerProcedureHook(TServerProcedureHook{
      [](void* data, TTriggerCursor& cursor, std::string_view name, void* procedure_data) {
        TVORLEKEngine& self = Self(data);
        if (!self.OnServerProcedure) return;
        // A reference dynamic_cast throws std::bad_cast if the cursor is not a TDataCursor. The
        // session wrapper comes from the cursor's own engine session.
        auto& data_cursor = dynamic_cast<TDataCursor&>(cursor);
        TVORLEKSession& session = self.WrapperSession(data_cursor.GetSession());
        // The call's parameters go in as the session's procedure parameters
        // and come back out, changed by the handler, in the same image.
        auto* values = static_cast<TEngineParamValues*>(procedure_data);
        TVORLEKParams& params = session.ProcedureParams();
        // With procedure data, the session's ProcedureParams are loaded from its descriptions,
        // record image and blobs. With none, they are emptied, so the handler never sees
        // parameters left over from an earlier call.
        if (values != nullptr)
          params.FromEngineValues(values->descs, values->record, &values->blobs);
        else
          params.Clear();
        self.OnServerProcedure(session, std::string(name));
        // After the handler, the engine's values are replaced as a whole by the parameters
        // re-encoded, including any the handler added or changed. Nothing is written back when
        // there was no procedure data.
        if (values != nullptr) *values = params.ToEngineValues();
      },
      this});
}

// Copies the source into the collection this component owns, through Assign; the caller keeps its
// own collection.
void TVORLEKEngine::SetFunctions(const TVORLEKFunctions& source) { functions_->Assign(source); }

// ---------------------------------------------------------------------------
// Hooks installed only while their event is assigned
// ---------------------------------------------------------------------------

void TVORLEKEngine::SetOnCryptoInit(TCryptoInitEvent event) {
  // Runs before the event is stored, so a refused change leaves both the stored handler and the
  // installed hook as they were.
  CheckInactive();
  on_crypto_init_ = std::move(event);
  // An empty event installs an empty hook, removing the cipher init call from the core instead of
  // leaving a relay around an empty handler. The core's unsigned length is narrowed to int32_t for
  // the event.
  engine_->SetOnCryptoInit(on_crypto_init_ ? TCryptoInitHook{[](void* data, const uint8_t* key, uint32_t length,
                                                                std::vector<uint8_t>& context) {
    Self(data).on_crypto_init_(key, static_cast<int32_t>(length), context);
  }, this} : TCryptoInitHook{});
}

void TVORLEKEngine::SetOnEncryptBlock(TCryptoBlockEvent event) {
  CheckInactive();
  on_encrypt_block_ = std::move(event);
  // Same pattern as the init hook. The context is passed through untouched, as the engine core
  // supplies it.
  engine_->SetOnEncryptBlock(on_encrypt_block_ ? TCryptoBlockHook{[](void* data, void* context, uint8_t* block) {
    Self(data).on_encrypt_block_(context, block);
  }, this} : TCryptoBlockHook{});
}

void TVORLEKEngine::SetOnDecryptBlock(TCryptoBlockEvent event) {
  CheckInactive();
  on_decrypt_block_ = std::move(event);
  // Decryption uses its own stored handler, independent of encryption; either may be assigned
  // without the other.
  engine_->SetOnDecryptBlock(on_decrypt_block_ ? TCryptoBlockHook{[](void* data, void* context, uint8_t* block) {
    Self(data).on_decrypt_block_(context, block);
  }, this} : TCryptoBlockHook{});
}

void TVORLEKEngine::SetOnCryptoReset(TCryptoResetEvent event) {
  CheckInactive();
  on_crypto_reset_ = std::move(event);
  // Same install-or-remove pattern; the relay forwards only the context pointer.
  engine_->SetOnCryptoReset(on_crypto_reset_ ? TCryptoResetHook{[](void* data, void* context) {
    Self(data).on_crypto_reset_(context);
  }, this} : TCryptoResetHook{});
}

void TVORLEKEngine::SetOnCompress(TCompressEvent event) {
  CheckInactive();
  on_compress_ = std::move(event);
  // The compression level from the engine core reaches the handler unchanged. The handler fills
  // the output vector the core passed in.
  engine_->SetOnCompress(on_compress_ ? TCompressHook{[](void* data, const uint8_t* input, uint32_t length,
                                                        uint8_t level, std::vector<uint8_t>& output) {
    Self(data).on_compress_(input, static_cast<int32_t>(length), level, output);
  }, this} : TCompressHook{});
}

void TVORLEKEngine::SetOnDecompress(TDecompressEvent event) {
  CheckInactive();
  on_decompress_ = std::move(event);
  // Same as compression, minus the level; the output vector is the engine core's own.
  engine_->SetOnDecompress(on_decompress_ ? TDecompressHook{[](void* data, const uint8_t* input, uint32_t length,
                                                              std::vector<uint8_t>& output) {
    Self(data).on_decompress_(input, static_cast<int32_t>(length), output);
  }, this} : TDecompressHook{});
}

void TVORLEKEngine::SetOnTextIndexFilter(TTextIndexFilterEvent event) {
  CheckInactive();
  on_text_index_filter_ = std::move(event);
  // Table and field names are copied from string_views into std::strings for the event. The text
  // is handed by reference, so the handler edits it in place.
  engine_->SetOnTextIndexFilter(on_text_index_filter_ ? TTextIndexFilterHook{[](void* data, std::string_view table,
                                                                               std::string_view field,
                                                                               std::string& text) {
    Self(data).on_text_index_filter_(std::string(table), std::string(field), text);
  }, this} : TTextIndexFilterHook{});
}

void TVORLEKEngine::SetOnTextIndexTokenFilter(TTextIndexTokenFilterEvent event) {
  CheckInactive();
  on_text_index_token_filter_ = std::move(event);
  // The handler decides per token through the include flag it receives by reference; the hook
  // itself sets nothing.
  engine_->SetOnTextIndexTokenFilter(
      on_text_index_token_filter_
          ? TTextIndexTokenFilterHook{[](void* data, std::string_view table, std::string_view field,
                                         std::string_view token, bool& include) {
              Self(data).on_text_index_token_filter_(std::string(table), std::string(field), std::string(token),
                                                     include);
            }, this}
          : TTextIndexTokenFilterHook{});
}

// Unlike the other hooks, custom function calls go through the functions collection. It gets its
// own copy of the handler and installs or uninstalls the calls to match.
void TVORLEKEngine::SetOnCustomFunction(TCustomFunctionEvent event) {
  CheckInactive();
  on_custom_function_ = std::move(event);
  if (!on_custom_function_) {
    functions_->on_custom_function = nullptr;
    functions_->UninstallCalls();
    return;
  }
  functions_->on_custom_function = on_custom_function_;
  functions_->InstallCalls();
}

// ---------------------------------------------------------------------------
// Triggers and error events
// ---------------------------------------------------------------------------

TVORLEKSession& TVORLEKEngine::WrapperSession(TDataSession& session) {
  std::lock_guard guard(wrappers_lock_);
  // operator[] inserts an empty entry for a session not seen before, and the wrapper is then made
  // once. Because std::map nodes never move, the returned reference stays valid until
  // FreeWrappers.
  auto& wrapper = wrapper_sessions_[&session];
  if (!wrapper) wrapper = TVORLEKSession::MakeWrapper(session);
  return *wrapper;
}

TVORLEKDatabase& TVORLEKEngine::WrapperDatabase(TDataDirectory& directory) {
  // The session wrapper is obtained first because a new database wrapper is made from it. An
  // existing database wrapper is rebound to the directory on every lookup.
  TVORLEKSession& session = WrapperSession(directory.Session());
  std::lock_guard guard(wrappers_lock_);
  auto& wrapper = wrapper_databases_[&directory];
  if (!wrapper)
    wrapper = TVORLEKDatabase::MakeWrapper(session, directory);
  else
    wrapper->BindWrapper(directory);
  return *wrapper;
}

TVORLEKRecord& TVORLEKEngine::WrapperRecord(TDataCursor& cursor) {
  std::lock_guard guard(wrappers_lock_);
  auto& wrapper = wrapper_records_[&cursor];
  // The record wrapper starts unbound. Each relay binds it to the cursor and the record buffer of
  // the current call.
  if (!wrapper) wrapper = std::make_unique<TVORLEKRecord>();
  return *wrapper;
}

void TVORLEKEngine::FreeWrappers() {
  std::lock_guard guard(wrappers_lock_);
  // Records and databases are cleared before sessions, so no database wrapper outlives the session
  // wrapper it was made from.
  wrapper_records_.clear();
  wrapper_databases_.clear();
  wrapper_sessions_.clear();
}

void TVORLEKEngine::RelayTrigger(TTriggerKind kind, TTriggerCursor& trigger_cursor, void* record) {
  const TTriggerEvent* event = nullptr;
  switch (kind) {
    case TTriggerKind::BeforeInsert: event = &BeforeInsertTrigger; break;
    case TTriggerKind::AfterInsert: event = &AfterInsertTrigger; break;
    case TTriggerKind::BeforeUpdate: event = &BeforeUpdateTrigger; break;
    case TTriggerKind::AfterUpdate: event = &AfterUpdateTrigger; break;
    case TTriggerKind::BeforeDelete: event = &BeforeDeleteTrigger; break;
    case TTriggerKind::AfterDelete: event = &AfterDeleteTrigger; break;
  }
  // An unassigned trigger returns at once; no wrapper is made and the record is not touched.
  if (event == nullptr || !*event) return;
  auto& cursor = dynamic_cast<TDataCursor&>(trigger_cursor);
  TVORLEKSession& session = WrapperSession(cursor.GetSession());
  TVORLEKDatabase& database = WrapperDatabase(cursor.Directory());
  TVORLEKRecord& wrapper = WrapperRecord(cursor);
  const std::string table_name = cursor.GetTableName();
  const bool before = kind == TTriggerKind::BeforeInsert || kind == TTriggerKind::BeforeUpdate ||
                      kind == TTriggerKind::BeforeDelete;
  // Before-triggers put the bound data set into edit so the handler can change field values;
  // after-triggers run on the bound record without Edit.
  wrapper.Bind(cursor, static_cast<uint8_t*>(record), false, 0);
  TVORLEKRecordDataSet& data_set = wrapper.DataSet();
  if (before) data_set.Edit();
  try {
    (*event)(session, database, table_name, wrapper);
  } catch (const EVORLEKEngineError&) {
    if (before) data_set.Cancel();
    throw;
  } catch (const std::exception& error) {
    if (before) data_set.Cancel();
    // A failure of the program's trigger is the engine's trigger error,
    // naming the table and the trigger's message.
    Engine().RaiseError(VORLEK_TRIGGERERROR, {.table = table_name, .message = error.what()});
  }
  // A before-trigger's edit is posted only when the handler modified a field; otherwise it is
  // cancelled.
  if (before) {
    if (data_set.Modified())
      data_set.Post();
    else
      data_set.Cancel();
  }
}

void TVORLEKEngine::RelayErrorEvent(TErrorEventKind kind, const std::exception& error, void* record,
                                    TTriggerCursor& trigger_cursor, TDataAction& action) {
  const TRecordErrorEvent* event = nullptr;
  switch (kind) {
    case TErrorEventKind::Append: event = &OnInsertError; break;
    case TErrorEventKind::Modify: event = &OnUpdateError; break;
    case TErrorEventKind::Delete: event = &OnDeleteError; break;
  }
  // Fail is set before the handler lookup, so with no handler for the kind the engine core is told
  // Fail.
  action = TDataAction::Fail;
  if (event == nullptr || !*event) return;
  auto& cursor = dynamic_cast<TDataCursor&>(trigger_cursor);
  TVORLEKSession& session = WrapperSession(cursor.GetSession());
  TVORLEKDatabase& database = WrapperDatabase(cursor.Directory());
  TVORLEKRecord& wrapper = WrapperRecord(cursor);
  const std::string table_name = cursor.GetTableName();
  TVORLEKRecordDataSet* data_set = nullptr;
  // Without a record from the engine core, the handler gets an unbound wrapper and no data set is
  // edited, posted or cancelled.
  if (record != nullptr) {
    wrapper.Bind(cursor, static_cast<uint8_t*>(record), false, 0);
    data_set = &wrapper.DataSet();
    data_set->Edit();
  }
  try {
    (*event)(session, database, table_name, wrapper, error, action);
  } catch (...) {
    if (data_set != nullptr) data_set->Cancel();
    throw;
  }
  // Example: a handler that sets Retry without touching a field still has its record posted. A
  // handler that leaves Fail and modifies nothing has the edit cancelled.
  if (data_set != nullptr && action != TDataAction::Retry) {
    if (data_set->Modified())
      data_set->Post();
    else
      data_set->Cancel();
  } else if (data_set != nullptr) {
    // The record goes back to the engine as the handler left it.
    data_set->Post();
  }
}

}  // namespace vorlek
