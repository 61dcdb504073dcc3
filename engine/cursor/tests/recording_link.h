#pragma once
// A stand-in for a database server in the cursor tests: the remote link of a
// session that records every request a cursor sends and answers each with the
// reply queued for it.
#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_file.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/core/index_file.h"
#include "engine/core/record_image.h"
#include "engine/core/session.h"
#include "engine/core/table_file_header.h"
#include "engine/cursor/data_cursor.h"
#include "engine/lib/engine_error.h"
#include "engine/lib/field_types.h"

namespace vorlek::cursor_test {

// The database-level side of a stand-in server: always connected and logged
// in, one database of handle 500 that holds every table asked about.
class TStubServerLink : public TRemoteLink {
 public:
  bool Connected() const override { return true; }
  bool LoggedIn() const override { return true; }
  void Connect(TDataSession&) override {}
  void SendSessionParams(const TSessionParams&) override {}
  void CloseConnection() override {}
  void AddPassword(std::string_view) override {}
  void RemovePassword(std::string_view) override {}
  void RemoveAllPasswords() override {}
  TRemoteDatabase OpenDatabase(std::string_view, bool) override { return {.handle = 500, .read_only = false}; }
  void CloseDatabase(uint32_t) override {}
  void GetTableNames(uint32_t, std::vector<std::string>&) override {}
  bool TableExists(uint32_t, std::string_view) override { return true; }
};

// A server that answers every request with the replies queued for it and
// records what it was sent.
class TRecordingLink final : public TStubServerLink, public TRemoteCursorLink {
 public:
  struct TRequest {
    uint16_t code = 0;
    std::vector<std::vector<uint8_t>> params;
  };

  std::vector<TRequest> requests;
  std::deque<std::vector<std::vector<uint8_t>>> replies;
  std::vector<std::string> existing_tables;
  // This many of the next replies are callback frames (11284).
  int callback_replies = 0;

  // TRemoteLink: a database of handle 7 holding existing_tables.
  TRemoteDatabase OpenDatabase(std::string_view, bool) override { return {7, false}; }
  void GetTableNames(uint32_t, std::vector<std::string>& names) override { names = existing_tables; }
  bool TableExists(uint32_t, std::string_view name) override {
    for (const auto& table : existing_tables)
      if (table == name) return true;
    return false;
  }

  // TRemoteCursorLink
  void SetRequestCode(uint16_t code) override { requests.push_back({code, {}}); }
  void BeginRequest() override {}
  void PutRequestParam(const void* data, uint32_t size) override {
    const auto* bytes = static_cast<const uint8_t*>(data);
    requests.back().params.emplace_back(bytes, bytes + size);
  }
  void FinishRequest() override {}
  void SendRequest() override {}
  TErrorCode ReceiveReply() override {
    current_.clear();
    if (!replies.empty()) {
      current_.assign(replies.front().begin(), replies.front().end());
      replies.pop_front();
    }
    if (callback_replies > 0) {
      --callback_replies;
      return VORLEK_REMOTECALLBACK;
    }
    return 0;
  }
  void RaiseReplyError() override {}
  std::vector<uint8_t> GetReplyParam() override {
    if (current_.empty()) Engine().RaiseError(VORLEK_UNCOMPRESS);
    std::vector<uint8_t> param = std::move(current_.front());
    current_.pop_front();
    return param;
  }
  // Every reply is a bare header: the parameters are read one by one.
  std::span<const uint8_t> ReplyBytes() const override { return reply_header_; }
  void Reconnect() override {}

  // Makes params the reply being read, as if it had just arrived.
  void LoadReply(std::vector<std::vector<uint8_t>> params) { current_.assign(params.begin(), params.end()); }

 private:
  std::deque<std::vector<uint8_t>> current_;
  std::array<uint8_t, kReplyHeaderSize> reply_header_{};
};

inline std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<uint8_t> UInt16Bytes(uint16_t value) {
  std::vector<uint8_t> bytes(2);
  WriteUInt16Value(bytes.data(), value);
  return bytes;
}

inline std::vector<uint8_t> UInt32Bytes(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  WriteInt32Value(bytes.data(), static_cast<int32_t>(value));
  return bytes;
}

// The table file header a server sends with a remote open: the field count
// and record size of a completed definition, the rest zero.
inline std::vector<uint8_t> RemoteHeaderImage(const TTableDefinition& definition) {
  TTableFileHeader::TImage header{};
  TDataFileHeader data_header(header);
  data_header.SetFieldCount(static_cast<uint16_t>(definition.fields.size()));
  data_header.SetRecordSize(static_cast<uint16_t>(RecordSizeFor(definition.fields)));
  return std::vector<uint8_t>(header.begin(), header.end());
}

// Queues the reply to a remote read of the field definitions: the count,
// then one descriptor image a field.
inline void LoadFieldDefsReply(TRecordingLink& link, const TTableDefinition& definition) {
  std::vector<std::vector<uint8_t>> fields(1, std::vector<uint8_t>(2));
  WriteUInt16Value(fields[0].data(), static_cast<uint16_t>(definition.fields.size()));
  for (const TFieldDesc& field : definition.fields) {
    std::vector<uint8_t> image(kFieldDescSize);
    WriteFieldDescImage(field, image.data());
    fields.push_back(image);
  }
  link.LoadReply(fields);
}

// The table description a server sends ahead of the state of an open, for
// a completed definition (to a server of version 0: no description text):
// the kind and read-only bytes, the data header, the field descriptors, the
// index header with the secondary count, the primary, secondary and
// text-index descriptors, and a zero BLOB header.
inline std::vector<std::vector<uint8_t>> TableDescriptionItems(const TTableDefinition& definition) {
  std::vector<std::vector<uint8_t>> items{{1}, {0}, RemoteHeaderImage(definition)};
  for (const TFieldDesc& field : definition.fields) {
    std::vector<uint8_t> image(kFieldDescSize, 0);
    WriteFieldDescImage(field, image.data());
    items.push_back(image);
  }
  std::vector<uint8_t> index_header(kTableHeaderSize, 0);
  index_header[kIndexSecondaryCountOffset] = static_cast<uint8_t>(definition.secondary_indexes.size());
  items.push_back(index_header);
  auto add_index = [&](const TIndexDesc& desc) {
    std::vector<uint8_t> image(kIndexDescSize, 0);
    WriteIndexDesc(desc, image.data());
    items.push_back(image);
  };
  add_index(definition.primary_index);
  for (const TIndexDesc& desc : definition.secondary_indexes) add_index(desc);
  add_index(definition.text_index);
  items.push_back(std::vector<uint8_t>(kTableHeaderSize, 0));
  return items;
}

// Opens a client cursor on the link: the reply to the open is the table
// description of definition, then after_description (the cursor state and
// one more item). The requests recorded so far are dropped.
inline void OpenRemoteCursor(TRecordingLink& link, TDataCursor& cursor, const TTableDefinition& definition,
                             const std::vector<std::vector<uint8_t>>& after_description) {
  std::vector<std::vector<uint8_t>> opened = TableDescriptionItems(definition);
  opened.insert(opened.end(), after_description.begin(), after_description.end());
  link.replies.push_back(std::move(opened));
  cursor.OpenCursor();
  link.requests.clear();
}

}  // namespace vorlek::cursor_test
