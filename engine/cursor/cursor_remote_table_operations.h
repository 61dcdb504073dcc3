#pragma once
// The table operations of a remote cursor (TCursorTableOperations,
// cursor_table_operations.h): the server holds the table's files, so each
// operation is a request to the cursor's twin there, made after the same
// checks as a local cursor's; the client's TDataTable holds what the
// server's replies describe.
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/cursor_table_operations.h"

namespace vorlek {

class TCursorRemote;

class TCursorRemoteTableOperations final : public TCursorTableOperations {
 public:
  // remote: the channel the requests go through.
  TCursorRemoteTableOperations(TDataCursor& cursor, const TCursorOperationParts& parts, TCursorRemote& remote)
      : TCursorTableOperations(cursor, parts), remote_(remote) {}

  void MadeCursor(bool no_server_cursor) override;
  void LeavingCursor() noexcept override;
  void OpenTable(bool use_current_reply) override;
  void CloseTable(std::exception_ptr& failure) override;
  void Refresh() override;

  bool HoldsTableFiles() const override { return false; }
  // Open: the header the server described the table with (no password text);
  // closed: the server reads it.
  std::string GetDataHeader(TTableFileHeader::TImage& header) override;
  void SetUpCreatedTable(const TTableDefinition& definition, bool overwrite,
                         const std::vector<std::string>* stop_words, const TCharSet& space_chars,
                         const TCharSet& include_chars) override;
  // The server's table is reached through an open of its own.
  void OpenAfterCreate() override;
  void TableDeleted() override;
  void TableRenamed(std::string_view new_name) override;
  void EmptyTable() override;
  std::optional<uint32_t> OpenRecordSize() const override;

 protected:
  // The stored fields go with a new index: the server checks it against them.
  void AddIndex(const TIndexDesc& desc, bool primary, bool ignore_duplicates) override;
  void DeleteIndexAt(std::string_view name, uint8_t slot) override;
  void DeleteEveryIndex() override;
  // The passes that count records answer 0: the server does not say.
  uint32_t Optimize(std::string_view index_name, bool no_backup, bool want_progress) override;
  void Copy(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes,
            bool want_progress) override;
  uint32_t Import(const TDelimitedTextOptions& options) override;
  uint32_t Export(const TDelimitedTextOptions& options) override;
  void Alter(const TAlterTableDefinition& definition) override;
  bool Repair(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
              bool force_index_rebuild) override;
  void Upgrade(bool want_progress, bool want_log) override;
  std::vector<uint8_t> SaveStream(uint8_t mode, bool want_progress) override;
  void LoadStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress, bool want_error_event) override;

 private:
  TCursorRemote& remote_;
};

}  // namespace vorlek
