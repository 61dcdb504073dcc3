// Delimited text import and export and table streams of the dataset over a
// cursor.
#include "engine/components/component_errors.h"
#include "engine/components/deferred_closes.h"
#include "engine/components/vorlek_data_set.h"
#include "engine/cursor/data_cursor.h"

namespace vorlek {

namespace {

TDelimitedTextOptions OptionsOf(TDataSet& data_set, TDataCursor& cursor, const TDelimitedTextSettings& settings) {
  TDelimitedTextOptions options;
  options.file_name = settings.file_name;
  options.delimiter = settings.delimiter;
  options.headers = settings.headers;
  options.date_format = settings.date_format;
  options.time_format = settings.time_format;
  options.decimal_separator = settings.decimal_separator;
  options.want_progress = true;
  if (settings.fields.empty()) {
    for (size_t i = 0; i < data_set.FieldCount(); ++i) {
      const TField& field = data_set.Fields(i);
      if (!field.IsCalculated()) options.fields.push_back(&cursor.GetFieldDesc(static_cast<uint16_t>(field.FieldNo())));
    }
  } else {
    for (const std::string& name : settings.fields) {
      const TField& field = data_set.FieldByName(name);
      if (field.IsCalculated()) RaiseComponentError(kFieldNotFoundText, name);
      options.fields.push_back(&cursor.GetFieldDesc(static_cast<uint16_t>(field.FieldNo())));
    }
  }
  return options;
}

}  // namespace

uint32_t TVORLEKDataSet::RunTransfer(const std::function<uint32_t()>& body, const TDataSetProgressEvent& event) {
  // Declared first, so that closes a progress handler asked for run after
  // the cursor has its progress slot back.
  TOperationScope operation(*this);
  CheckActive();
  CheckBrowseMode();
  UpdateCursorPos();
  // The progress event is connected for this call only; the previous slot
  // comes back on every path.
  struct TProgressScope {
    TDataCursor& cursor;
    TCursorProgressEvent saved;
    ~TProgressScope() { cursor.SetProgressEvent(saved); }
  } scope{*cursor_, cursor_->ProgressEvent()};
  struct TRelay {
    TVORLEKDataSet* data_set;
    const TDataSetProgressEvent* event;
  } relay{this, &event};
  if (event) {
    cursor_->SetProgressEvent(TCursorProgressEvent{
        [](void* data, uint16_t percent) {
          auto* r = static_cast<TRelay*>(data);
          // The cursor is in the middle of the transfer: a close waits for
          // it to give up, which the error asks for.
          const uint32_t mark = r->data_set->CloseRequests();
          {
            TEngineHandlerScope in_engine;
            (*r->event)(*r->data_set, percent);
          }
          if (ClosesDeferred() || r->data_set->CloseRequests() != mark) RaiseComponentError(kDataSetClosedText);
        },
        &relay});
  }
  const uint32_t result = body();
  InvalidateCursorPos();
  Resync();
  return result;
}

uint32_t TVORLEKDataSet::ImportTable(const TDelimitedTextSettings& settings) {
  CheckActive();
  const TDelimitedTextOptions options = OptionsOf(*this, *cursor_, settings);
  return RunTransfer([&] { return cursor_->ImportTable(options); }, OnImportProgress);
}

uint32_t TVORLEKDataSet::ExportTable(const TDelimitedTextSettings& settings) {
  CheckActive();
  const TDelimitedTextOptions options = OptionsOf(*this, *cursor_, settings);
  return RunTransfer([&] { return cursor_->ExportTable(options); }, OnExportProgress);
}

void TVORLEKDataSet::SaveToStream(TStream& stream, uint8_t mode) {
  RunTransfer(
      [&] {
        const std::vector<uint8_t> bytes = cursor_->SaveToStream(mode, static_cast<bool>(OnSaveToStreamProgress));
        stream.WriteAll(bytes);
        return 0u;
      },
      OnSaveToStreamProgress);
}

void TVORLEKDataSet::LoadFromStream(TStream& stream, uint8_t mode) {
  RunTransfer(
      [&] {
        const std::vector<uint8_t> bytes = stream.ReadAll();
        cursor_->LoadFromStream(bytes, mode, static_cast<bool>(OnLoadFromStreamProgress), false);
        return 0u;
      },
      OnLoadFromStreamProgress);
}

}  // namespace vorlek
