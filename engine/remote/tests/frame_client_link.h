/*
 * Adapts a TFrameClient that has already shaken hands and logged in to the engine's two remote
 * link interfaces. Session calls are answered at once or as one round trip through CallChecked,
 * which turns a non-zero reply code into an engine error. Cursor and statement calls build one
 * request in writer_ from SetRequestCode and PutRequestParam. SendRequest sends it. ReceiveReply
 * keeps the answer in reply_, where RaiseReplyError, GetReplyParam and ReplyBytes read it. So each
 * reply must be received before it is read, and a new request code discards the frame being built.
 */
#pragma once
// The engine's remote session link in the tests: the session's requests
// (databases, table names) and the cursor's and statement's requests go as
// frames over a TFrameClient that has shaken hands and logged in. It lets the
// engine's own remote cursor and statement run against the server in
// process, so the wire forms they write and read are checked end to end.
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/tests/frame_client.h"
#include "engine/remote/wire_frame.h"

namespace vorlek::remote_test {

class TFrameClientLink final : public TRemoteLink, public TRemoteCursorLink {
 public:
  // Takes sole ownership of the client. The client must already have shaken hands and logged in,
  // because Connect and the password calls below send nothing.
  explicit TFrameClientLink(std::unique_ptr<TFrameClient> client) : client_(std::move(client)) {}

  // ----- TRemoteLink -----
  bool Connected() const override { return true; }
  // The connection state is fixed, and the session-level calls from here to RemoveAllPasswords do
  // nothing.
  bool LoggedIn() const override { return true; }
  void Connect(TDataSession&) override {}
  void SendSessionParams(const TSessionParams&) override {}
  void CloseConnection() override {}
  void AddPassword(std::string_view) override {}
  void RemovePassword(std::string_view) override {}
  void RemoveAllPasswords() override {}
  TRemoteDatabase OpenDatabase(std::string_view name, bool keep_tables_open) override {
    TFrameReader reply = CallChecked(REQUEST_OPENDATADIR, [&](TFrameWriter& w) {
      w.PutText(name);
      w.PutBool(keep_tables_open);
    });
    TRemoteDatabase opened;
    // The reply is read in the order the server writes it: the handle, then the read-only flag.
    opened.handle = reply.NextUInt32();
    opened.read_only = reply.NextBool();
    return opened;
  }
  void CloseDatabase(uint32_t handle) override {
    CallChecked(REQUEST_CLOSEDATADIR, [&](TFrameWriter& w) { w.PutUInt32(handle); });
  }
  void GetTableNames(uint32_t handle, std::vector<std::string>& names) override {
    TFrameReader reply = CallChecked(REQUEST_GETTABLENAMES, [&](TFrameWriter& w) { w.PutUInt32(handle); });
    const uint32_t count = reply.NextUInt32();
    // Names are appended after whatever the vector already holds. It is not cleared first.
    for (uint32_t i = 0; i < count; ++i) names.push_back(reply.NextText());
  }
  bool TableExists(uint32_t handle, std::string_view name) override {
    TFrameReader reply = CallChecked(REQUEST_TABLEEXISTS, [&](TFrameWriter& w) {
      w.PutUInt32(handle);
      w.PutText(name);
    });
    return reply.NextBool();
  }

  // ----- TRemoteCursorLink -----
  void SetRequestCode(uint16_t code) override { writer_.Begin(code); }
  void BeginRequest() override {}
  void PutRequestParam(const void* data, uint32_t size) override { writer_.PutParam(data, size); }
  void FinishRequest() override {}
  // The frame is encoded with no cipher and no wanted compression level. A send that the server
  // cuts short becomes VORLEK_REMOTECOMMLOST.
  void SendRequest() override {
    if (!client_->SendRaw(writer_.Encode(Engine(), {.peer_version = kRemoteVersion})))
      Engine().RaiseError(VORLEK_REMOTECOMMLOST);
  }
  TErrorCode ReceiveReply() override {
    std::optional<TFrameReader> reply = client_->Receive();
    if (!reply) Engine().RaiseError(VORLEK_REMOTECOMMLOST);
    // The reply is kept so that RaiseReplyError, GetReplyParam and ReplyBytes can read it after
    // this call returns.
    reply_ = std::move(*reply);
    return reply_.Code();
  }
  void RaiseReplyError() override {
    if (reply_.Code() != 0) Engine().RaiseError(reply_.Code());
  }
  std::vector<uint8_t> GetReplyParam() override {
    const std::span<const uint8_t> param = reply_.NextParam();
    // The next parameter is copied out of reply_, so the copy stays valid when a later reply
    // replaces reply_.
    return {param.begin(), param.end()};
  }
  std::span<const uint8_t> ReplyBytes() const override { return reply_.Bytes(); }
  void Reconnect() override {}

 private:
  // This is a round trip for the session calls. Any non-zero reply code is raised as an engine
  // error before the caller reads the reply.
  TFrameReader CallChecked(uint16_t code, const std::function<void(TFrameWriter&)>& put) {
    TFrameReader reply = client_->Call(code, put);
    if (reply.Code() != 0) Engine().RaiseError(reply.Code());
    return reply;
  }

  std::unique_ptr<TFrameClient> client_;
  TFrameWriter writer_;
  TFrameReader reply_;
};

}  // namespace vorlek::remote_test
