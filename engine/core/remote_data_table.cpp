/*
 * Open counts openers and marks the table open, CloseNow gives up its record locks and marks it
 * closed, and InstallRemoteDescription copies the server's header images and descriptors into the
 * data, index and blob file objects.
 */
#include "engine/core/remote_data_table.h"

#include "engine/core/first_failure.h"

namespace vorlek {

TRemoteDataTable::TRemoteDataTable(TTableDirectory& directory, std::string_view table_name,
                                   std::string_view display_name, bool exclusive, bool temporary, bool read_only)
    : TDataTable(directory, table_name, display_name, exclusive, temporary, read_only) {}

TRemoteDataTable::~TRemoteDataTable() {
  EndUse();
  open_ = false;
}

void TRemoteDataTable::Open(bool no_count, bool) {
  // A header repair asked for belongs to a local open only.
  open_repair_log_ = nullptr;
  // With no_count the opener count stays as it is; the second flag is not used.
  if (!no_count) ++opener_count_;
  open_ = true;
}

void TRemoteDataTable::CloseNow(bool) {
  if (!open_) return;
  TFirstFailure failure;
  // A failure while unlocking is held so that MarkClosed still runs; Rethrow reports it
  // afterwards.
  failure.Run([&] { UnlockAllRecords(false); });
  MarkClosed();
  failure.Rethrow();
}

void TRemoteDataTable::InstallRemoteDescription(const TRemoteTableDescription& description) {
  data_file_->Header().Image() = description.data_header;
  data_file_->InstallFieldDescriptors(description.fields);
  index_file_->Header().Image() = description.index_header;
  index_file_->InstallIndexDescriptors(description.indexes);
  blob_file_->Header().Image() = description.blob_header;
}

}  // namespace vorlek
