// The remote channel of the cursor: the request sequence, the callbacks a
// waiting request serves, the record-block cache and the replies' cursor
// state (see cursor_remote.h).
#include "engine/cursor/cursor_remote.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "engine/core/blob_buffer.h"
#include "engine/core/data_table.h"
#include "engine/core/field_desc_image.h"
#include "engine/core/index_desc.h"
#include "engine/core/session.h"
#include "engine/cursor/cursor_text_params.h"
#include "engine/cursor/cursor_errors.h"
#include "engine/cursor/cursor_events.h"
#include "engine/cursor/cursor_field_set.h"
#include "engine/cursor/cursor_navigator.h"
#include "engine/cursor/cursor_open_state.h"
#include "engine/cursor/cursor_record_buffers.h"
#include "engine/cursor/cursor_view_site.h"
#include "engine/cursor/filter.h"
#include "engine/cursor/maintenance_options.h"
#include "engine/expr/exp_stream.h"
#include "engine/expr/exp_tree.h"
#include "engine/lib/locale_string_list.h"

namespace vorlek {

namespace {

// Requests after which the reply header is not kept: they do not move the
// cursor, so the record-block cache must not take their reply for its own.
bool KeepsReplyHeader(uint16_t code) {
  // Example: code 500 falls to the default and is below 640, so its header is kept. Codes 650 and
  // 700 lie in the closed range 640..700, and 710 is listed, so none of those three is kept. Code
  // 800 is kept.
  switch (code) {
    case 310: case 320: case 400: case 410: case 420: case 430: case 440:
    case 710: case 720: case 730: case 780:
      return false;
    default:
      return code < 640 || code > 700;
  }
}

}  // namespace

// place_ and filters_ are bound at construction. place_ is the position state that
// ReadCursorStateItems writes and PutPosition reads.
TCursorRemote::TCursorRemote(const TParts& parts) : parts_(parts), place_(parts_.place), filters_(parts.filters) {}

// Dereferences the open state's table without a check, so a table must be open.
TDataTable& TCursorRemote::Table() const { return *parts_.open_state.Table(); }

// ---------------------------------------------------------------------------
// The request sequence
// ---------------------------------------------------------------------------

void TCursorRemote::Lock() { parts_.session.Lock(); }

void TCursorRemote::Unlock() { parts_.session.Unlock(); }

void TCursorRemote::CheckConnected() { parts_.session.CheckConnected(); }

// Looks the link up on each call. A session whose link is not a TRemoteCursorLink raises the
// connect error, naming the session's remote host.
TRemoteCursorLink& TCursorRemote::Link() const {
  TDataSession& session = parts_.session;
  auto* link = dynamic_cast<TRemoteCursorLink*>(session.RemoteLink());
  if (link == nullptr) {
    const std::string server = session.GetRemoteHost();
    Engine().RaiseError(VORLEK_REMOTECONNECT, {.server = server});
  }
  return *link;
}

// request_code_ is kept here as well as on the link. DoRemoteCall uses it to decide whether to
// keep the reply header, and ReadRecordThroughCache compares it with the block's code to tell
// whether another request came between two cached reads.
void TCursorRemote::SetRequestCode(uint16_t code) {
  request_code_ = code;
  Link().SetRequestCode(code);
}

void TCursorRemote::BeginRequest() { Link().BeginRequest(); }

void TCursorRemote::PutRequestParam(const void* data, uint32_t size) { Link().PutRequestParam(data, size); }

// Two bytes from WriteUInt16Value, sent as one parameter of their own.
void TCursorRemote::PutRequestUInt16(uint16_t value) {
  uint8_t bytes[2];
  WriteUInt16Value(bytes, value);
  PutRequestParam(bytes, sizeof bytes);
}

// The value goes out through the signed writer with its bit pattern unchanged, so UINT32_MAX
// travels as -1 (see PutTableSettings).
void TCursorRemote::PutRequestUInt32(uint32_t value) {
  uint8_t bytes[4];
  WriteInt32Value(bytes, static_cast<int32_t>(value));
  PutRequestParam(bytes, sizeof bytes);
}

void TCursorRemote::FinishRequest() { Link().FinishRequest(); }

// Sends the request already built and waits for its result, serving the callbacks the server sends
// before it. Afterwards it keeps the reply header when KeepsReplyHeader allows it for the last
// request code.
void TCursorRemote::DoRemoteCall() {
  TRemoteCursorLink& link = Link();
  // At most two attempts: attempt 0 and, after one reconnect, attempt 1. Any failure on attempt 1
  // is thrown to the caller.
  for (int attempt = 0;; ++attempt) {
    bool sent = false;
    TErrorCode result = 0;
    try {
      link.SendRequest();
      sent = true;
      result = link.ReceiveReply();
    } catch (const EEngineAbort&) {
      throw;
    } catch (...) {
      // Sent again only when it cannot run twice: a request that did not go
      // out whole, or one that changes nothing. A changing request whose
      // reply was lost may have run, and its failure stands.
      if (attempt > 0 || (sent && !link.LastRequestRepeatable())) throw;
      // Example: SendRequest throws on attempt 0, so sent is still false; the link reconnects and
      // the request goes out once more. If ReceiveReply throws after a non-repeatable request was
      // sent, the failure is thrown at once.
      link.Reconnect();
      continue;
    }
    // What the callback handlers raise is the caller's failure, not the
    // connection's: nothing is repeated for it.
    while (result == VORLEK_REMOTECALLBACK) {
      // ServeCallback handles one callback and returns false for a kind it does not know. Serving
      // then stops, and result still holds the callback code.
      if (!ServeCallback(link)) break;
      result = link.ReceiveReply();
    }
    break;
  }
  // The header is zeroed first. A reply shorter than kReplyHeaderSize leaves zeros after its own
  // bytes, and an empty reply leaves the header all zero.
  if (KeepsReplyHeader(request_code_)) {
    const std::span<const uint8_t> reply = link.ReplyBytes();
    reply_header_.fill(0);
    if (!reply.empty()) std::memcpy(reply_header_.data(), reply.data(), std::min<size_t>(reply.size(), kReplyHeaderSize));
  }
}

// Reads one callback from the reply: its 2-byte kind, then that kind's parameters in order. For
// the kinds that need an answer, it sends one as a callback-response request. Returns false only
// for a kind it does not know.
bool TCursorRemote::ServeCallback(TRemoteCursorLink& link) {
  auto read_exact = [&](void* target, uint32_t size) {
    const std::vector<uint8_t> param = link.GetReplyParam();
    // A parameter of any other size than asked raises, so a mismatch cannot shift every later read
    // by a few bytes.
    if (param.size() != size) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
    if (size > 0) std::memcpy(target, param.data(), size);
  };
  auto read_text = [&] {
    const std::vector<uint8_t> param = link.GetReplyParam();
    return std::string(param.begin(), param.end());
  };
  // Each answer byte goes out as a separate 1-byte parameter. The answer is only sent here; the
  // server's next message is received by the loop in DoRemoteCall.
  auto answer = [&](const std::vector<uint8_t>& bytes) {
    link.SetRequestCode(kRequestCallbackResponse);
    link.BeginRequest();
    for (uint8_t byte : bytes) link.PutRequestParam(&byte, 1);
    link.FinishRequest();
    link.SendRequest();
  };
  uint8_t kind_bytes[2];
  read_exact(kind_bytes, sizeof kind_bytes);
  // The kind is the first parameter of every callback and decides which parameters follow.
  const uint16_t kind = ReadUInt16Value(kind_bytes);
  switch (kind) {
    case kCallbackFilter: {
      // The record is sized to the table's record size and must arrive at exactly that size.
      std::vector<uint8_t> record(parts_.fields.GetRecordSize());
      read_exact(record.data(), parts_.fields.GetRecordSize());
      uint8_t value_bytes[4];
      read_exact(value_bytes, sizeof value_bytes);
      uint8_t verdict = 0;
      // Only the first filter marked as a callback filter is asked. When there is none, verdict
      // stays 0 and 0 is answered.
      for (auto& filter : filters_) {
        if (!filter->IsCallbackFilter()) continue;
        verdict = filter->CallCallback(record.data(), parts_.fields.GetRecordSize(),
                                       static_cast<uint32_t>(ReadInt32Value(value_bytes)));
        break;
      }
      answer({verdict});
      return true;
    }
    case kCallbackProgress: {
      uint8_t percent[2];
      read_exact(percent, sizeof percent);
      // Progress, stepped progress and log callbacks send no answer; the switch returns straight
      // after the event.
      parts_.events.Progress(ReadUInt16Value(percent));
      return true;
    }
    case kCallbackSteppedProgress: {
      const std::string text = read_text();
      uint8_t percent[2];
      read_exact(percent, sizeof percent);
      parts_.events.SteppedProgress(text, ReadUInt16Value(percent));
      return true;
    }
    case kCallbackLog:
      parts_.events.RepairLog(read_text());
      return true;
    case kCallbackDataLoss: {
      uint8_t cause = 0;
      // Parameter order: the cause byte, the text, then the two flag bytes.
      read_exact(&cause, 1);
      const std::string text = read_text();
      // The two flags are two 1-byte parameters, as the answer's are.
      uint8_t flags[2];
      read_exact(&flags[0], 1);
      read_exact(&flags[1], 1);
      bool continue_operation = flags[0] != 0;
      bool stop_asking = flags[1] != 0;
      // The event gets the server's two flags. The answer sends them as they stand after the event
      // returns, each as 0 or 1.
      parts_.events.DataLoss(static_cast<TDataLossCause>(cause), text, continue_operation, stop_asking);
      answer({static_cast<uint8_t>(continue_operation ? 1 : 0), static_cast<uint8_t>(stop_asking ? 1 : 0)});
      return true;
    }
    case kCallbackRecordError: {
      std::vector<uint8_t> record(parts_.fields.GetRecordSize());
      std::vector<uint8_t> old_record(parts_.fields.GetRecordSize());
      read_exact(record.data(), parts_.fields.GetRecordSize());
      read_exact(old_record.data(), parts_.fields.GetRecordSize());
      uint8_t value_bytes[4];
      read_exact(value_bytes, sizeof value_bytes);
      uint8_t kind_byte = 0;
      read_exact(&kind_byte, 1);
      uint8_t retry = 0;
      // The retry byte is read only from servers at or above that version. Older servers do not
      // send it, and retry stays 0.
      if (parts_.session.ServerVersion() >= 41900) read_exact(&retry, 1);
      uint8_t action = 0;
      try {
        // The reply's error is raised here so that the event receives it as an exception object.
        // action stays 0 unless the event, when one is set, changes it.
        link.RaiseReplyError();
      } catch (const std::exception& error) {
        if (const TStreamRecordErrorEvent event = parts_.events.stream_record_error)
          event(parts_.fields.GetRecordSize(), static_cast<uint32_t>(ReadInt32Value(value_bytes)),
                                      record.data(), old_record.data(), error, kind_byte, retry != 0, action);
      }
      answer({action});
      return true;
    }
    // An unknown kind is neither read further nor answered.
    default:
      return false;
  }
}

void TCursorRemote::CheckRemoteErrors() {
  // ReceiveReply has left the result code with the link; a reply carrying an
  // error raises it here with the server's context strings.
  Link().RaiseReplyError();
}

// Copies one reply parameter into buffer and returns its length. A parameter longer than capacity
// raises; a shorter one is accepted, so callers that need an exact size compare the returned
// length themselves.
uint32_t TCursorRemote::GetReplyParam(void* buffer, uint32_t capacity) {
  const std::vector<uint8_t> param = Link().GetReplyParam();
  if (param.size() > capacity) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  if (!param.empty()) std::memcpy(buffer, param.data(), param.size());
  return static_cast<uint32_t>(param.size());
}

// The next parameter whole, at whatever length the server sent.
std::vector<uint8_t> TCursorRemote::GetReplyParam() { return Link().GetReplyParam(); }

// Keeps the whole reply as the record-block cache and starts reading just past its header. A reply
// shorter than the header is padded with zeros, so the start never lies past the end.
// block_request_code_ records which request filled the block.
void TCursorRemote::StoreReplyAsBlock() {
  const std::span<const uint8_t> reply = Link().ReplyBytes();
  record_block_.assign(reply.begin(), reply.end());
  if (record_block_.size() < kReplyHeaderSize) record_block_.resize(kReplyHeaderSize, 0);
  block_position_ = kReplyHeaderSize;
  block_request_code_ = request_code_;
}

// Returns zero rather than wrapping once the read position reaches or passes the end.
uint32_t TCursorRemote::BlockBytesLeft() const {
  return block_position_ < record_block_.size() ? static_cast<uint32_t>(record_block_.size() - block_position_) : 0;
}

// Each block item is a 4-byte length followed by that many bytes. Example: with 10 bytes left, a
// length of 8 raises (8 > 10 - 4); a length of 6 is copied and moves the position 10 bytes on.
uint32_t TCursorRemote::ReadBlockItem(void* buffer, uint32_t capacity) {
  if (BlockBytesLeft() < 4) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  const int32_t length = ReadInt32Value(record_block_.data() + block_position_);
  // A negative length, one that runs past the block, or one longer than capacity raises before
  // anything is copied or the position moves.
  if (length < 0 || static_cast<uint32_t>(length) > BlockBytesLeft() - 4 ||
      static_cast<uint32_t>(length) > capacity)
    parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  block_position_ += 4;
  if (length > 0) std::memcpy(buffer, record_block_.data() + block_position_, static_cast<size_t>(length));
  block_position_ += static_cast<size_t>(length);
  return static_cast<uint32_t>(length);
}

// Same bounds checks as ReadBlockItem but without a capacity limit; used to step over an entry
// whose bytes are not wanted.
void TCursorRemote::SkipBlockItem() {
  if (BlockBytesLeft() < 4) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  const int32_t length = ReadInt32Value(record_block_.data() + block_position_);
  if (length < 0 || static_cast<uint32_t>(length) > BlockBytesLeft() - 4) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  block_position_ += 4 + static_cast<size_t>(length);
}

// The state items read from reply parameters, each of exactly the size asked.
void TCursorRemote::ReadCursorState() {
  ReadCursorStateItems([&](void* target, uint32_t size) {
    if (GetReplyParam(target, size) != size) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  });
}

// Reads the description of an open reply in the server's order and installs it on table. Returns
// the table's read-only flag.
bool TCursorRemote::ReadTableDescription(TDataTable& table) {
  auto read_exact = [&](void* target, uint32_t size) {
    if (GetReplyParam(target, size) != size) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  };
  TRemoteTableDescription description;
  uint8_t flag = 0;
  read_exact(&flag, 1);  // the table-kind flag: nothing on this side depends on it
  read_exact(&flag, 1);
  const bool table_read_only = flag != 0;
  read_exact(description.data_header.data(), kTableHeaderSize);
  // The description text is in the data header too; the header's copy holds.
  if (parts_.session.ServerVersion() >= kRemoteTableDescriptionTextVersion) GetReplyParam();
  // The field count is taken from the data header just read and checked against kMaxFieldCount
  // before it sizes the vector, so a corrupt header raises instead of allocating.
  const uint16_t field_count = ReadUInt16Value(description.data_header.data() + kDataHeaderFieldCountOffset);
  if (field_count > kMaxFieldCount) parts_.errors.RaiseCursorError(VORLEK_HEADERCORRUPT);
  description.fields.resize(field_count);
  // One scratch image large enough for either kind of descriptor, reused for every field and
  // index.
  std::vector<uint8_t> image(std::max(kFieldDescSize, kIndexDescSize));
  for (TFieldDesc& desc : description.fields) {
    read_exact(image.data(), kFieldDescSize);
    ReadFieldDescImage(image.data(), desc);
  }
  read_exact(description.index_header.data(), kTableHeaderSize);
  const uint8_t secondary_count = description.index_header[kIndexSecondaryCountOffset];
  if (secondary_count > kMaxSecondaryIndexes) parts_.errors.RaiseCursorError(VORLEK_HEADERCORRUPT);
  // The loop runs secondary_count + 1 times: slot 0 first, then one slot per secondary, in the
  // order PutStructure sends the primary and the secondaries. Example: 2 secondaries read 3
  // descriptors.
  for (uint32_t slot = 0; slot <= secondary_count; ++slot) {
    read_exact(image.data(), kIndexDescSize);
    description.indexes[slot] = ReadIndexDesc(image.data());
  }
  // The full-text descriptor follows whatever the secondary count, and goes to its own slot.
  read_exact(image.data(), kIndexDescSize);
  description.indexes[kTextIndexSlot] = ReadIndexDesc(image.data());
  read_exact(description.blob_header.data(), kTableHeaderSize);
  // The description is installed before the data header is kept, so data_header_ changes only if
  // installing returns.
  table.InstallRemoteDescription(description);
  data_header_ = description.data_header;
  return table_read_only;
}

// The same items as ReadCursorState, here taken from length-prefixed items of the cached block,
// each of exactly the size asked.
void TCursorRemote::ReadBlockState() {
  ReadCursorStateItems([&](void* target, uint32_t size) {
    if (ReadBlockItem(target, size) != size) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  });
}

// The cursor state a server sends after an operation that moves the cursor,
// in this order: both positions, the record count, the data header, the
// bookmark and the two range-state bytes.
void TCursorRemote::ReadCursorStateItems(const std::function<void(void*, uint32_t)>& read_exact) {
  // Both positions share one scratch image: the index position first, then the record position.
  uint8_t position[kCursorPositionImageSize];
  read_exact(position, sizeof position);
  place_.index_position = ReadCursorPosition(position);
  read_exact(position, sizeof position);
  place_.record_position = ReadCursorPosition(position);
  uint8_t count[4];
  read_exact(count, sizeof count);
  // The record count is cached as sent, its bit pattern unchanged.
  cached_record_count_ = static_cast<uint32_t>(ReadInt32Value(count));
  read_exact(data_header_.data(), kTableHeaderSize);
  // The bookmark is sized by the navigator's current bookmark size, so the index whose bookmark
  // the server sends must already be set on this side (see SetIndexName).
  cached_bookmark_.assign(parts_.navigator.BookmarkSize(), 0);
  read_exact(cached_bookmark_.data(), static_cast<uint32_t>(cached_bookmark_.size()));
  uint8_t flag = 0;
  read_exact(&flag, 1);
  // Each range-state byte is true for any nonzero value.
  place_.bof = flag != 0;
  read_exact(&flag, 1);
  place_.eof = flag != 0;
}

// Reads the handle (exactly 4 bytes, or it raises), the table name and four flag bytes. The handle
// becomes this cursor's server handle.
TCursorRemote::TTableInfo TCursorRemote::ReadTableInfo() {
  TTableInfo info;
  uint8_t handle[4];
  if (GetReplyParam(handle, sizeof handle) != sizeof handle) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  handle_ = static_cast<uint32_t>(ReadInt32Value(handle));
  const std::vector<uint8_t> name = GetReplyParam();
  info.table_name.assign(name.begin(), name.end());
  uint8_t flag = 0;
  GetReplyParam(&flag, 1);
  info.exclusive = flag != 0;
  GetReplyParam(&flag, 1);
  info.temporary = flag != 0;
  GetReplyParam(&flag, 1);
  info.query_result = flag != 0;
  GetReplyParam(&flag, 1);
  info.second_result = flag != 0;
  return info;
}

// ---------------------------------------------------------------------------
// The cursor's own requests
// ---------------------------------------------------------------------------

void TCursorRemote::CreateServerCursor(uint32_t database_handle) {
  // The reply's 4-byte handle becomes handle_, which Open later sends to name the server cursor.
  CallWithHandle(
      kRequestCreateCursor, database_handle, [](TRemoteCursorLink&) {},
      [&](TRemoteCursorLink&) {
        uint8_t handle[4];
        GetReplyParam(handle, sizeof handle);
        handle_ = static_cast<uint32_t>(ReadInt32Value(handle));
      });
}

// With use_current_reply, the reply already received is read as it is: no lock is taken and
// nothing is sent. Otherwise the session lock is held from the connection check until the reply is
// read, and released on both the normal and the throwing path.
bool TCursorRemote::Open(bool use_current_reply, const std::string& table_name, bool exclusive, bool read_only,
                         TDataTable& table) {
  bool table_read_only = false;
  if (!use_current_reply) Lock();
  try {
    if (!use_current_reply) {
      CheckConnected();
      SetRequestCode(kRequestOpenCursor);
      BeginRequest();
      // The open request: cursor handle, table name, then the exclusive byte and the read-only
      // byte.
      PutRequestUInt32(handle_);
      PutRequestParam(table_name.data(), static_cast<uint32_t>(table_name.size()));
      PutRequestByte(exclusive ? 1 : 0);
      PutRequestByte(read_only ? 1 : 0);
      FinishRequest();
      DoRemoteCall();
      CheckRemoteErrors();
    }
    // The reply is read in its fixed order: description, cursor state, one more parameter.
    table_read_only = ReadTableDescription(table);
    ReadCursorState();
    // The last parameter is read and dropped.
    GetReplyParam();
  } catch (...) {
    if (!use_current_reply) Unlock();
    throw;
  }
  if (!use_current_reply) Unlock();
  return table_read_only;
}

void TCursorRemote::Refresh() {
  Call(
      kRequestRefresh,
      [&](TRemoteCursorLink&) {
        // Refresh sends only the position; the server's state replaces the local one.
        PutPosition();
      },
      [&](TRemoteCursorLink&) { ReadCursorState(); });
}

// ---------------------------------------------------------------------------
// Index selection and positioning
// ---------------------------------------------------------------------------

void TCursorRemote::SetIndexName(std::string_view name) {
  Call(
      kRequestSetIndexName,
      [&](TRemoteCursorLink&) {
        PutPosition();
        PutRequestParam(name.data(), static_cast<uint32_t>(name.size()));
      },
      [&](TRemoteCursorLink&) {
        // The state carries a bookmark of the new index's size: the index
        // is taken before it is read.
        const int32_t slot = Table().FindIndex(name);
        if (slot < 0) parts_.errors.RaiseCursorError(VORLEK_INVALIDINDEXNAME, {.index = name});
        parts_.site.ClearRangeKeys();
        parts_.site.SetIndexNumber(static_cast<uint8_t>(slot));
        ReadCursorState();
      });
}

void TCursorRemote::SetToBegin() {
  Call(kRequestSetToBegin, [](TRemoteCursorLink&) {}, [&](TRemoteCursorLink&) { ReadCursorState(); });
}

void TCursorRemote::SetToEnd() {
  Call(kRequestSetToEnd, [](TRemoteCursorLink&) {}, [&](TRemoteCursorLink&) { ReadCursorState(); });
}

void TCursorRemote::SetToRecordNumber(uint32_t n) {
  // The number goes as a 4-byte value, and the server's state replaces the local position.
  Call(
      kRequestSetToRecordNumber, [&](TRemoteCursorLink&) { PutRequestUInt32(n); },
      [&](TRemoteCursorLink&) { ReadCursorState(); });
}

// The result byte comes before the state in the reply, so it is read first.
bool TCursorRemote::SetToBookmark(const uint8_t* bookmark, bool nearest, bool no_refresh) {
  uint8_t result = 0;
  Call(
      kRequestSetToBookmark,
      [&](TRemoteCursorLink&) {
        PutRequestParam(bookmark, parts_.navigator.BookmarkSize());
        PutRequestByte(nearest ? 1 : 0);
        PutRequestByte(no_refresh ? 1 : 0);
      },
      [&](TRemoteCursorLink&) {
        GetReplyParam(&result, 1);
        ReadCursorState();
      });
  return result != 0;
}

// ---------------------------------------------------------------------------
// Flushing, locks, semaphores, size
// ---------------------------------------------------------------------------

void TCursorRemote::FlushBuffers(bool full, bool trim_cache, bool data, bool index, bool blob) {
  // Five flag bytes in this fixed order: full, trim_cache, data, index, blob.
  Call(kRequestFlushBuffers, [&](TRemoteCursorLink&) {
    for (bool flag : {full, trim_cache, data, index, blob}) PutRequestByte(flag ? 1 : 0);
  });
}

void TCursorRemote::UnlockRecord(uint32_t n) {
  Call(kRequestUnlockRecord, [&](TRemoteCursorLink&) {
    PutPosition();
    PutRequestUInt32(n);
  });
}

void TCursorRemote::LockTable() {
  Call(kRequestLockTable, [](TRemoteCursorLink&) {}, [&](TRemoteCursorLink&) { ReadCursorState(); });
}

// The caller supplies code, so one method serves each semaphore request. n goes out as its 32-bit
// pattern, and the reply's byte becomes the result.
bool TCursorRemote::Semaphore(uint16_t code, int32_t n) {
  uint8_t result = 0;
  Call(
      code, [&](TRemoteCursorLink&) { PutRequestUInt32(static_cast<uint32_t>(n)); },
      [&](TRemoteCursorLink&) { GetReplyParam(&result, 1); });
  return result != 0;
}

int64_t TCursorRemote::TableSize() {
  int64_t size = 0;
  Call(kRequestTableSize, [](TRemoteCursorLink&) {},
       [&](TRemoteCursorLink&) {
         uint8_t bytes[8];
         // The size travels as exactly 8 bytes; any other length raises.
         if (GetReplyParam(bytes, sizeof bytes) != sizeof bytes) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
         size = ReadInt64Value(bytes);
       });
  return size;
}

// Sends a whole record image of the table's record size.
void TCursorRemote::SetToCursor(const uint8_t* record) {
  Call(
      kRequestSetToCursor,
      [&](TRemoteCursorLink&) { PutRequestParam(record, parts_.fields.GetRecordSize()); },
      [&](TRemoteCursorLink&) { ReadCursorState(); });
}

// ---------------------------------------------------------------------------
// Position parameters and record replies
// ---------------------------------------------------------------------------

void TCursorRemote::PutPosition() {
  // Each positioned request sends the same three parameters: the navigator's bookmark at its
  // current size, then one byte for BOF and one for EOF.
  std::vector<uint8_t> bookmark(parts_.navigator.BookmarkSize(), 0);
  parts_.navigator.WriteBookmark(bookmark.data());
  PutRequestParam(bookmark.data(), static_cast<uint32_t>(bookmark.size()));
  PutRequestByte(place_.bof ? 1 : 0);
  PutRequestByte(place_.eof ? 1 : 0);
}

// A status word is exactly 2 bytes; anything else raises.
TReadStatus TCursorRemote::ReadReplyStatus() {
  uint8_t bytes[2];
  if (GetReplyParam(bytes, sizeof bytes) != sizeof bytes) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  return ReadUInt16Value(bytes);
}

void TCursorRemote::ReadReplyRecord(TReadStatus status, uint8_t* buffer) {
  // The record parameter is read even when it will not be used, so the parameters after it stay in
  // step.
  const std::vector<uint8_t> record = GetReplyParam();
  // On a failed status, or with no buffer, nothing is copied, and a given buffer is zeroed to the
  // record size.
  if (status != kReadOK || buffer == nullptr) {
    if (buffer != nullptr) std::memset(buffer, 0, parts_.fields.GetRecordSize());
    return;
  }
  // A successful reply must carry exactly one record image; a shorter or longer one raises.
  if (record.size() != parts_.fields.GetRecordSize()) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  std::memcpy(buffer, record.data(), parts_.fields.GetRecordSize());
}

TReadStatus TCursorRemote::ReadRecordThroughCache(uint16_t code, uint8_t* buffer) {
  // The cache answers while it holds entries of a read in this direction and
  // no other request of the cursor came since (another request may have
  // moved the server's cursor; sending again is always right).
  const bool cached = BlockBytesLeft() > 0 && GetBlockRequestCode() == code && request_code_ == code;
  // On a miss, the request sends the position and the read-ahead count, and the whole reply
  // becomes the new block. On a hit nothing is sent, and the next entry is read from the block.
  // Example: a reply holding three entries serves this read and the next two in the same direction
  // without another request.
  if (!cached) {
    Call(
        code,
        [&](TRemoteCursorLink&) {
          PutPosition();
          PutRequestUInt32(parts_.buffers.ReadAheadCount());
        },
        [&](TRemoteCursorLink&) { StoreReplyAsBlock(); });
  }
  // Each entry is a status item, then the state items, then a record item, read in that order.
  uint8_t bytes[2];
  if (ReadBlockItem(bytes, sizeof bytes) != sizeof bytes) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  const TReadStatus status = ReadUInt16Value(bytes);
  ReadBlockState();
  if (status == kReadOK && buffer != nullptr) {
    if (ReadBlockItem(buffer, parts_.fields.GetRecordSize()) != parts_.fields.GetRecordSize()) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  } else {
    // A failed entry's record item is skipped rather than read, so the position lands on the start
    // of the next entry; a given buffer is zeroed.
    SkipBlockItem();
    if (buffer != nullptr) std::memset(buffer, 0, parts_.fields.GetRecordSize());
  }
  return status;
}


// The count comes first, and more records than wanted raises. Each list must hold exactly got
// entries, while wanted only bounds the buffers. Example: wanted 10 and a record size of 100 give
// a capacity of 1000 bytes; got 4 demands exactly 400.
uint32_t TCursorRemote::ReadReplyBlockRecords(uint32_t wanted, uint32_t bookmark_size, uint8_t* records,
                                            uint8_t* bookmarks) {
  uint8_t number[4];
  if (GetReplyParam(number, sizeof number) != sizeof number) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  const auto got = static_cast<uint32_t>(ReadInt32Value(number));
  if (got > wanted) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  if (GetReplyParam(records, wanted * uint32_t{parts_.fields.GetRecordSize()}) != got * uint32_t{parts_.fields.GetRecordSize()} ||
      GetReplyParam(bookmarks, wanted * bookmark_size) != got * bookmark_size)
    parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  return got;
}

// Shared by the block reads. Any extra bytes go first as one parameter, then the wanted count. The
// reply is a status, the state, then the records and their bookmarks. count is in and out: the
// wanted count on entry, the count read on return.
TReadStatus TCursorRemote::ReadBlock(uint16_t code, const std::vector<uint8_t>& extra, uint32_t& count,
                                         uint8_t* records, uint8_t* bookmarks) {
  TReadStatus status = kReadOK;
  const uint32_t wanted = count;
  Call(
      code,
      [&](TRemoteCursorLink&) {
        if (!extra.empty()) PutRequestParam(extra.data(), static_cast<uint32_t>(extra.size()));
        PutRequestUInt32(wanted);
      },
      [&](TRemoteCursorLink&) {
        // Status first, then state, then records, as the reply carries them.
        status = ReadReplyStatus();
        ReadCursorState();
        count = ReadReplyBlockRecords(wanted, parts_.navigator.BookmarkSize(), records, bookmarks);
      });
  return status;
}


TReadStatus TCursorRemote::ReadBackwardBlock(uint16_t code, uint32_t& count, uint8_t* records,
                                                 uint8_t* bookmarks, bool compact) {
  const uint32_t wanted = count;
  // ReadBlock sets count to the number of records received.
  const TReadStatus status = ReadBlock(code, {}, count, records, bookmarks);
  // The server sends the records it found in order; without compact
  // they stand at the end of the caller's buffers.
  if (!compact && count < wanted) {
    const uint32_t bookmark_size = parts_.navigator.BookmarkSize();
    const uint32_t first = wanted - count;
    std::memmove(records + size_t{first} * parts_.fields.GetRecordSize(), records, size_t{count} * parts_.fields.GetRecordSize());
    std::memmove(bookmarks + size_t{first} * bookmark_size, bookmarks, size_t{count} * bookmark_size);
  }
  return status;
}


// ---------------------------------------------------------------------------
// Record reads and record blocks
// ---------------------------------------------------------------------------

TReadStatus TCursorRemote::GetCurrentRecord(uint8_t* buffer, bool lock) {
  TReadStatus status = kReadOK;
  Call(
      kRequestGetCurrentRecord,
      [&](TRemoteCursorLink&) {
        // The caller's buffer is sent to the server too, so it must hold a record image on entry.
        PutPosition();
        PutRequestParam(buffer, parts_.fields.GetRecordSize());
        PutRequestByte(lock ? 1 : 0);
      },
      [&](TRemoteCursorLink&) {
        status = ReadReplyStatus();
        ReadCursorState();
        ReadReplyRecord(status, buffer);
      });
  // Under the pessimistic protocol, the record is also locked on the local table, but only after
  // the server read it with lock set and returned OK.
  if (status == kReadOK && lock && parts_.session.LockProtocol() == TLockProtocol::Pessimistic)
    Table().LockRecord(place_.record_position.record_number);
  return status;
}

TReadStatus TCursorRemote::CloneCurrentRecord(uint8_t* buffer) {
  // The reply ends in the list of the copy's open BLOB buffers, which the
  // BLOB access of the cursor takes over.
  TReadStatus status = kReadOK;
  Call(
      kRequestCloneCurrentRecord, [&](TRemoteCursorLink&) { PutPosition(); },
      [&](TRemoteCursorLink&) {
        status = ReadReplyStatus();
        ReadCursorState();
        ReadReplyRecord(status, buffer);
      });
  return status;
}

TReadStatus TCursorRemote::GetNextRecord(uint8_t* buffer) { return ReadRecordThroughCache(kRequestGetNextRecord, buffer); }

TReadStatus TCursorRemote::GetPriorRecord(uint8_t* buffer) { return ReadRecordThroughCache(kRequestGetPriorRecord, buffer); }

TReadStatus TCursorRemote::ReadFirstRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  return ReadBlock(kRequestReadFirstRecordBlock, {}, count, records, bookmarks);
}

TReadStatus TCursorRemote::ReadNextRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks) {
  return ReadBlock(kRequestReadNextRecordBlock, {}, count, records, bookmarks);
}

TReadStatus TCursorRemote::ReadPriorRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact) {
  return ReadBackwardBlock(kRequestReadPriorRecordBlock, count, records, bookmarks, compact);
}

TReadStatus TCursorRemote::ReadLastRecordBlock(uint32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact) {
  return ReadBackwardBlock(kRequestReadLastRecordBlock, count, records, bookmarks, compact);
}

TReadStatus TCursorRemote::ReadAbsoluteRecordBlock(uint32_t n, uint32_t& count, uint8_t* records,
                                                   uint8_t* bookmarks) {
  // The absolute record number is the extra parameter that ReadBlock puts before the count.
  std::vector<uint8_t> number(4);
  WriteInt32Value(number.data(), static_cast<int32_t>(n));
  return ReadBlock(kRequestReadAbsoluteRecordBlock, number, count, records, bookmarks);
}

TReadStatus TCursorRemote::ReadBookmarkRecordBlock(const uint8_t* bookmark, bool return_to_bookmark, uint32_t& count,
                                                   uint8_t* records, uint8_t* bookmarks) {
  const uint32_t bookmark_size = parts_.navigator.BookmarkSize();
  // The bookmark's size, the bookmark and the return flag, then the count.
  std::vector<uint8_t> size(4);
  WriteInt32Value(size.data(), static_cast<int32_t>(bookmark_size));
  TReadStatus status = kReadOK;
  const uint32_t wanted = count;
  Call(
      kRequestReadBookmarkRecordBlock,
      [&](TRemoteCursorLink&) {
        // The bookmark's size goes as its own 4-byte parameter before the bookmark.
        PutRequestParam(size.data(), 4);
        PutRequestParam(bookmark, bookmark_size);
        PutRequestByte(return_to_bookmark ? 1 : 0);
        PutRequestUInt32(wanted);
      },
      [&](TRemoteCursorLink&) {
        status = ReadReplyStatus();
        ReadCursorState();
        // The bookmark size taken before the request is used both to send and to read, so request
        // and reply agree.
        count = ReadReplyBlockRecords(wanted, bookmark_size, records, bookmarks);
      });
  return status;
}

// Sends wanted records and their bookmarks, and overwrites both buffers with the server's copies.
// There is no status: the reply must carry exactly wanted entries of each kind, or it raises.
void TCursorRemote::RefreshRecordBlock(uint32_t wanted, uint8_t* records, uint8_t* bookmarks) {
  const uint32_t bookmark_size = parts_.navigator.BookmarkSize();
  Call(
      kRequestRefreshRecordBlock,
      [&](TRemoteCursorLink&) {
        PutRequestUInt32(wanted);
        PutRequestParam(records, wanted * uint32_t{parts_.fields.GetRecordSize()});
        PutRequestParam(bookmarks, wanted * bookmark_size);
      },
      [&](TRemoteCursorLink&) {
        ReadCursorState();
        if (GetReplyParam(records, wanted * uint32_t{parts_.fields.GetRecordSize()}) != wanted * uint32_t{parts_.fields.GetRecordSize()} ||
            GetReplyParam(bookmarks, wanted * bookmark_size) != wanted * bookmark_size)
          parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
      });
}

// ---------------------------------------------------------------------------
// BLOB requests
// ---------------------------------------------------------------------------

std::vector<uint8_t> TCursorRemote::OpenBlob(const TFieldDesc& desc, uint8_t* record, uint8_t mode, bool table_desc,
                                             bool auto_free) {
  std::vector<uint8_t> data;
  const uint32_t record_bytes = parts_.fields.GetRecordSize();
  Call(
      kRequestOpenBlob,
      [&](TRemoteCursorLink&) {
        // The field number goes as 2 bytes, then the whole record, then the mode byte and the two
        // flag bytes.
        PutRequestUInt16(desc.number);
        PutRequestParam(record, record_bytes);
        PutRequestByte(mode);
        PutRequestByte(table_desc ? 1 : 0);
        PutRequestByte(auto_free ? 1 : 0);
      },
      [&](TRemoteCursorLink&) {
        // Up to the record size of the server's record image replaces record, so the caller sees
        // any change the open made.
        const std::vector<uint8_t> image = GetReplyParam();
        std::memcpy(record, image.data(), std::min<size_t>(image.size(), record_bytes));
        uint8_t length_bytes[4] = {};
        GetReplyParam(length_bytes, sizeof length_bytes);
        // A negative length raises. A positive one needs one more parameter of exactly that size.
        // A zero length reads no data parameter and returns empty.
        const int32_t length = ReadInt32Value(length_bytes);
        if (length < 0) parts_.errors.RaiseCursorError(VORLEK_INVALIDBLOBLEN, {.field = desc.name});
        if (length > 0) data = GetReplyParam();
        if (data.size() != uint32_t(length)) parts_.errors.RaiseCursorError(VORLEK_ENDOFBLOB, {.field = desc.name});
      });
  return data;
}

void TCursorRemote::FreeBlob(const TFieldDesc& desc, const uint8_t* record, bool table_desc, uint8_t server_flag) {
  const uint32_t record_bytes = parts_.fields.GetRecordSize();
  Call(kRequestFreeBlob, [&](TRemoteCursorLink&) {
    PutRequestUInt16(desc.number);
    PutRequestParam(record, record_bytes);
    PutRequestByte(table_desc ? 1 : 0);
    PutRequestByte(server_flag);
  });
}

void TCursorRemote::FreeAllBlobs(bool all) {
  Call(kRequestFreeAllBlobs, [&](TRemoteCursorLink&) { PutRequestByte(all ? 1 : 0); });
}

// Each BLOB goes as handle, auto-free byte, size, then its bytes. An empty BLOB sends no data
// parameter; its size of 0 stands for it.
void TCursorRemote::PutBlobValues(const std::vector<const TBlobBuffer*>& blobs) {
  PutRequestUInt32(static_cast<uint32_t>(blobs.size()));
  for (const TBlobBuffer* blob : blobs) {
    PutRequestUInt32(blob->RemoteHandle());
    PutRequestByte(blob->AutoFree() ? 1 : 0);
    PutRequestUInt32(static_cast<uint32_t>(blob->Size()));
    if (blob->Size() > 0) PutRequestParam(blob->Data(), static_cast<uint32_t>(blob->Size()));
  }
}

// ---------------------------------------------------------------------------
// Record editing
// ---------------------------------------------------------------------------

void TCursorRemote::Edit(uint16_t code, const uint8_t* record, std::initializer_list<bool> flags) {
  // The server knows the record's open BLOBs by its own handles, and takes
  // their changed values from the end of the request.
  const uint16_t record_size = parts_.fields.GetRecordSize();
  // The record is copied so that PostOpenBlobs changes the copy that is sent, not the caller's
  // record.
  std::vector<uint8_t> image;
  if (record != nullptr) {
    image.assign(record, record + record_size);
    parts_.site.PostOpenBlobs(image.data());
  }
  Call(
      code,
      [&](TRemoteCursorLink&) {
        PutPosition();
        if (record != nullptr) PutRequestParam(image.data(), record_size);
        // The flags follow the record in the order the caller listed them.
        for (bool flag : flags) PutRequestByte(flag ? 1 : 0);
        // When SendModifiedBlobs returns false, a zero count is sent in its place.
        if (record != nullptr && !parts_.site.SendModifiedBlobs()) PutRequestUInt32(0);
      },
      [&](TRemoteCursorLink&) { ReadCursorState(); });
  // Left open, a posted value would go out again with the next post, named
  // by a server handle that no longer exists.
  if (record != nullptr && code != kRequestDeleteRecord) parts_.site.ReleasePostedBlobs(record);
}

// The five append flags go out in this order after the record.
void TCursorRemote::AppendRecord(uint8_t* record, const TCursorAppendFlags& flags) {
  Edit(kRequestAppendRecord, record,
       {flags.update_filters, flags.compute_hash, flags.skip_key_checks, flags.keep_given_autoinc,
        flags.keep_next_free_link});
}

void TCursorRemote::ModifyRecord(uint8_t* record, const TCursorModifyFlags& flags) {
  // The record edited, named before the reply moves the cursor: a change
  // can take the record out of a filter or a range, and the cursor then
  // stands on another one.
  const auto linked = static_cast<uint32_t>(GetRecordLink(record));
  // A link of 0 falls back to the cursor's record number.
  const uint32_t n = linked != 0 ? linked : place_.record_position.record_number;
  Edit(kRequestModifyRecord, record, {flags.unlock, flags.update_filters, flags.skip_key_checks});
  TDataTable& table = Table();
  // The local lock is dropped only when unlock was asked, the session is pessimistic and the table
  // still holds that lock.
  if (flags.unlock && parts_.session.LockProtocol() == TLockProtocol::Pessimistic && table.IsRecordLocked(n))
    table.UnlockRecord(n);
}

void TCursorRemote::DeleteRecord(bool update_filters) {
  // The number is taken before the request, whose reply moves the cursor.
  const uint32_t n = place_.record_position.record_number;
  // Delete sends no record, so no BLOBs are posted, sent or released.
  Edit(kRequestDeleteRecord, nullptr, {update_filters});
  TDataTable& table = Table();
  if (parts_.session.LockProtocol() == TLockProtocol::Pessimistic && table.IsRecordLocked(n))
    table.UnlockRecord(n);
}

// n is the caller's record. Under the pessimistic protocol its local lock is dropped after the
// server cancels.
void TCursorRemote::CancelRecord(uint32_t n) {
  Call(
      kRequestCancelRecord,
      [&](TRemoteCursorLink&) {
        PutPosition();
      },
      [&](TRemoteCursorLink&) { ReadCursorState(); });
  TDataTable& table = Table();
  if (parts_.session.LockProtocol() == TLockProtocol::Pessimistic && table.IsRecordLocked(n))
    table.UnlockRecord(n);
}

// ---------------------------------------------------------------------------
// Find, locate and key ranges
// ---------------------------------------------------------------------------

bool TCursorRemote::ReadReplyFlag() {
  // A flag is exactly one byte; anything else raises.
  uint8_t flag = 0;
  if (GetReplyParam(&flag, 1) != 1) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  return flag != 0;
}

void TCursorRemote::ReadReplyResultRecord(uint8_t* result) {
  const uint16_t record_size = parts_.fields.GetRecordSize();
  const std::vector<uint8_t> image = GetReplyParam();
  // An empty parameter means no record, and result is left untouched. Otherwise the image must be
  // one record long, even when result is null.
  if (image.empty()) return;
  if (image.size() != record_size) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  if (result != nullptr) std::memcpy(result, image.data(), record_size);
}

bool TCursorRemote::Find(const uint8_t* record, uint16_t field_count, uint16_t partial_length, bool nearest,
                         uint8_t* result) {
  bool found = false;
  Call(
      kRequestFind,
      [&](TRemoteCursorLink&) {
        PutPosition();
        PutRequestParam(record, parts_.fields.GetRecordSize());
        // field_count and partial_length go as 2-byte values after the key record.
        PutRequestUInt16(field_count);
        PutRequestUInt16(partial_length);
        PutRequestByte(nearest ? 1 : 0);
      },
      [&](TRemoteCursorLink&) {
        found = ReadReplyFlag();
        ReadCursorState();
        ReadReplyResultRecord(result);
      });
  return found;
}

bool TCursorRemote::Locate(const std::vector<uint16_t>& field_numbers, const uint8_t* record, bool case_insensitive,
                           uint16_t partial_length, uint8_t* result) {
  bool found = false;
  Call(
      kRequestLocate,
      [&](TRemoteCursorLink&) {
        PutPosition();
        PutRequestUInt16(static_cast<uint16_t>(field_numbers.size()));
        // The field list goes out at its fixed size of kMaxLocateFields entries, with unused
        // entries zero; the real count goes before it.
        uint8_t numbers[kMaxLocateFields * 2] = {};
        for (size_t i = 0; i < field_numbers.size(); ++i) WriteUInt16Value(numbers + 2 * i, field_numbers[i]);
        PutRequestParam(numbers, sizeof numbers);
        PutRequestParam(record, parts_.fields.GetRecordSize());
        PutRequestByte(case_insensitive ? 1 : 0);
        PutRequestUInt16(partial_length);
        // Tells the server whether to send a result record; one is read from the reply only in
        // that case.
        PutRequestByte(result != nullptr ? 1 : 0);
      },
      [&](TRemoteCursorLink&) {
        found = ReadReplyFlag();
        ReadCursorState();
        if (result != nullptr) ReadReplyResultRecord(result);
      });
  return found;
}

void TCursorRemote::SetRange(const uint8_t* start_record, uint16_t start_field_count, uint16_t start_partial,
                             const uint8_t* end_record, uint16_t end_field_count, uint16_t end_partial) {
  const uint16_t record_size = parts_.fields.GetRecordSize();
  Call(
      kRequestSetRange,
      [&](TRemoteCursorLink&) {
        PutPosition();
        // A null start or end record is sent as a zero-length parameter.
        PutRequestParam(start_record, start_record != nullptr ? record_size : 0);
        PutRequestUInt16(start_field_count);
        PutRequestUInt16(start_partial);
        PutRequestParam(end_record, end_record != nullptr ? record_size : 0);
        PutRequestUInt16(end_field_count);
        PutRequestUInt16(end_partial);
      },
      [&](TRemoteCursorLink&) { ReadCursorState(); });
}

void TCursorRemote::ResetRange() {
  Call(
      kRequestResetRange, [&](TRemoteCursorLink&) { PutPosition(); },
      [&](TRemoteCursorLink&) { ReadCursorState(); });
}

// ---------------------------------------------------------------------------
// Filters
// ---------------------------------------------------------------------------

void TCursorRemote::AddFilter(TFilter& filter, bool owns_tree, bool compute_cost) {
  const int64_t version = parts_.session.ServerVersion();
  TExpToken* tree = filter.Expression();
  if (tree != nullptr) {
    std::vector<uint8_t> stream;
    // Servers up to kCurrentClassNumberingVersion get a copy of the tree with its classes encoded.
    // The copy is freed after writing, and the filter's own tree stays as it was. Newer servers
    // get the tree streamed directly.
    if (version <= kCurrentClassNumberingVersion) {
      TExpToken* copy = CopyExpression(tree);
      EncodeExpressionClasses(copy);
      WriteExpressionToStream(copy, stream);
      FreeExpression(copy);
    } else {
      WriteExpressionToStream(tree, stream);
    }
    Call(
        kRequestAddExprFilter,
        [&](TRemoteCursorLink&) {
          PutRequestParam(stream.data(), static_cast<uint32_t>(stream.size()));
          PutRequestByte(owns_tree ? 1 : 0);
          PutRequestByte(filter.IsChained() ? 1 : 0);
          // Servers older than kFilterOptionByteVersion expect one more zero byte before the cost
          // flag.
          if (version < kFilterOptionByteVersion) PutRequestByte(0);
          PutRequestByte(compute_cost ? 1 : 0);
        },
        [&](TRemoteCursorLink&) {
          uint8_t handle[4] = {};
          uint8_t level = 0;
          GetReplyParam(handle, sizeof handle);
          GetReplyParam(&level, 1);
          // The reply gives the server's handle for the filter, which FilterRequest later sends to
          // name it, and its optimize level.
          filter.SetRemoteHandle(static_cast<uint32_t>(ReadInt32Value(handle)));
          filter.SetOptimizeLevel(level);
        });
  } else {
    // A filter without an expression is added as a callback filter. The server asks about records
    // through kCallbackFilter callbacks, which ServeCallback answers, and only a handle comes
    // back.
    Call(
        kRequestAddCallbackFilter,
        [&](TRemoteCursorLink&) {
          PutRequestByte(filter.IsChained() ? 1 : 0);
          if (version < kFilterOptionByteVersion) PutRequestByte(0);
          PutRequestByte(compute_cost ? 1 : 0);
        },
        [&](TRemoteCursorLink&) {
          uint8_t handle[4] = {};
          GetReplyParam(handle, sizeof handle);
          filter.SetRemoteHandle(static_cast<uint32_t>(ReadInt32Value(handle)));
        });
  }
}

void TCursorRemote::FilterRequest(uint16_t code, uint32_t server_handle, double* build_time) {
  Call(
      code,
      [&](TRemoteCursorLink&) {
        PutPosition();
        PutRequestUInt32(server_handle);
      },
      [&](TRemoteCursorLink&) {
        ReadCursorState();
        // The build time is read only when the caller asked for it and the server is new enough to
        // send it; otherwise build_time is left as it was.
        if (build_time != nullptr && parts_.session.ServerVersion() >= kFilterBuildTimeVersion) {
          uint8_t seconds[8] = {};
          GetReplyParam(seconds, sizeof seconds);
          *build_time = ReadDoubleValue(seconds);
        }
      });
}

// Dropping and deactivating read no build time.
void TCursorRemote::DropFilter(uint32_t server_handle) { FilterRequest(kRequestDropFilter, server_handle, nullptr); }

void TCursorRemote::ActivateFilter(uint32_t server_handle, double& build_time) {
  FilterRequest(kRequestActivateFilter, server_handle, &build_time);
}

void TCursorRemote::DeactivateFilter(uint32_t server_handle) {
  FilterRequest(kRequestDeactivateFilter, server_handle, nullptr);
}

// ---------------------------------------------------------------------------
// Index definitions
// ---------------------------------------------------------------------------

void TCursorRemote::AddIndex(uint16_t code, const TIndexDesc& desc, bool ignore_duplicates,
                             const std::vector<const TFieldDesc*>& stored_fields) {
  // The primary request is recognised by its code. Its checked copy loses its name and is marked
  // unique.
  const bool primary = code == kRequestAddPrimaryIndex;
  Call(
      code,
      [&](TRemoteCursorLink&) {
        std::vector<uint8_t> image(kIndexDescSize, 0);
        WriteIndexDesc(desc, image.data());
        PutRequestParam(image.data(), kIndexDescSize);
        PutRequestByte(ignore_duplicates ? 1 : 0);
      },
      [&](TRemoteCursorLink&) {
        // The server checked the definition; the client's copy takes the key
        // size its fields give (the client's table keeps no field list).
        TIndexDesc checked = desc;
        if (primary) {
          checked.name.clear();
          checked.unique = 1;
        }
        // The key size is recomputed from stored_fields, looked up by field number. A number not
        // in the list reaches ExpectedKeySize as nullptr.
        checked.key_size = static_cast<uint16_t>(ExpectedKeySize(checked, [&stored_fields](uint16_t number) {
          for (const TFieldDesc* field : stored_fields)
            if (field->number == number) return field;
          return static_cast<const TFieldDesc*>(nullptr);
        }));
        // The table's index list changes before the state is read.
        if (primary)
          Table().SetPrimaryIndex(checked);
        else
          Table().AddIndex(checked);
        ReadCursorState();
      });
}

void TCursorRemote::AddPrimaryIndex(const TIndexDesc& desc, bool ignore_duplicates,
                                    const std::vector<const TFieldDesc*>& stored_fields) {
  AddIndex(kRequestAddPrimaryIndex, desc, ignore_duplicates, stored_fields);
}

void TCursorRemote::AddSecondaryIndex(const TIndexDesc& desc, bool ignore_duplicates,
                                      const std::vector<const TFieldDesc*>& stored_fields) {
  AddIndex(kRequestAddSecondaryIndex, desc, ignore_duplicates, stored_fields);
}

void TCursorRemote::DeleteIndex(std::string_view name, uint8_t slot) {
  Call(
      kRequestDeleteIndex, [&](TRemoteCursorLink&) { PutRequestParam(name.data(), static_cast<uint32_t>(name.size())); },
      [&](TRemoteCursorLink&) {
        // The slot is forgotten locally before the state is read.
        parts_.site.ForgetIndexSlot(slot);
        ReadCursorState();
      });
}

void TCursorRemote::DeleteAllIndexes() {
  Call(
      kRequestDeleteAllIndexes, [](TRemoteCursorLink&) {},
      [&](TRemoteCursorLink&) {
        TDataTable& table = Table();
        while (table.GetIndexCount() > 0) parts_.site.ForgetIndexSlot(table.GetIndexCount());
        ReadCursorState();
      });
}

// ---------------------------------------------------------------------------
// Field definitions
// ---------------------------------------------------------------------------

std::vector<TFieldDesc> TCursorRemote::ReadFieldDefs() {
  // A 2-byte count, then that many descriptors of exactly kFieldDescSize bytes each.
  uint8_t count_bytes[2];
  if (GetReplyParam(count_bytes, sizeof count_bytes) != sizeof count_bytes) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
  const uint16_t count = ReadUInt16Value(count_bytes);
  std::vector<TFieldDesc> received(count);
  std::vector<uint8_t> image(kFieldDescSize);
  for (TFieldDesc& desc : received) {
    if (GetReplyParam(image.data(), kFieldDescSize) != kFieldDescSize) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
    ReadFieldDescImage(image.data(), desc);
    // The expression of a computed field follows in stream form. Compiling
    // it is the expression language's work; until that is linked in, the
    // field arrives without a compiled expression and is not computed here.
    if (desc.computed) GetReplyParam();
  }
  return received;
}

// ---------------------------------------------------------------------------
// Whole tables
// ---------------------------------------------------------------------------

namespace {

// A text goes as one parameter of its bytes, with no terminator.
void PutText(TCursorRemote& remote, std::string_view text) {
  remote.PutRequestParam(text.data(), static_cast<uint32_t>(text.size()));
}

void PutFieldDesc(TCursorRemote& remote, const TFieldDesc& desc) {
  std::vector<uint8_t> image(kFieldDescSize);
  WriteFieldDescImage(desc, image.data());
  remote.PutRequestParam(image.data(), kFieldDescSize);
}

void PutIndexDesc(TCursorRemote& remote, const TIndexDesc& desc) {
  std::vector<uint8_t> image(kIndexDescSize);
  WriteIndexDesc(desc, image.data());
  remote.PutRequestParam(image.data(), kIndexDescSize);
}

// The table settings of a create (470) or alter (480) request, after the
// table name: locale (4), user versions (2 + 2), encrypted (1), password,
// description, index page and BLOB block sizes (4 + 4), last autoinc (4),
// the stop words (a count, -1 when none is given, then one text each), the
// space and include characters (texts).
struct TTableSettings {
  uint32_t locale_id = 0;
  uint16_t user_major_version = 0;
  uint16_t user_minor_version = 0;
  bool encrypted = false;
  std::string_view password;
  std::string_view description;
  int32_t index_page_size = 0;
  int32_t blob_block_size = 0;
  int32_t last_autoinc = 0;
  const std::vector<std::string>* stop_words = nullptr;
  const TCharSet* space_chars = nullptr;
  const TCharSet* include_chars = nullptr;
};

// The settings both a new table's and a restructure's definition carry.
template <class TDefinition>
TTableSettings SettingsOf(const TDefinition& definition, const std::vector<std::string>* stop_words,
                          const TCharSet& space_chars, const TCharSet& include_chars) {
  // Copies the shared members by name, so any definition type with these members works. The string
  // views and pointers refer to the caller's objects, which must outlive the use of the result.
  return {.locale_id = definition.locale_id,
          .user_major_version = definition.user_major_version,
          .user_minor_version = definition.user_minor_version,
          .encrypted = definition.encrypted,
          .password = definition.password,
          .description = definition.description,
          .index_page_size = definition.index_page_size,
          .blob_block_size = definition.blob_block_size,
          .last_autoinc = definition.last_autoinc,
          .stop_words = stop_words,
          .space_chars = &space_chars,
          .include_chars = &include_chars};
}

void PutTableSettings(TCursorRemote& remote, const TTableSettings& settings) {
  remote.PutRequestUInt32(settings.locale_id);
  remote.PutRequestUInt16(settings.user_major_version);
  remote.PutRequestUInt16(settings.user_minor_version);
  remote.PutRequestByte(settings.encrypted ? 1 : 0);
  PutText(remote, settings.password);
  PutText(remote, settings.description);
  remote.PutRequestUInt32(static_cast<uint32_t>(settings.index_page_size));
  remote.PutRequestUInt32(static_cast<uint32_t>(settings.blob_block_size));
  remote.PutRequestUInt32(static_cast<uint32_t>(settings.last_autoinc));
  if (settings.stop_words == nullptr) {
    remote.PutRequestUInt32(UINT32_MAX);  // -1: no list given
  } else {
    remote.PutRequestUInt32(static_cast<uint32_t>(settings.stop_words->size()));
    for (const std::string& word : *settings.stop_words) PutText(remote, word);
  }
  // The two character sets go as texts made by CharSetToString.
  PutText(remote, CharSetToString(*settings.space_chars));
  PutText(remote, CharSetToString(*settings.include_chars));
}

// Field count (2) and descriptors; secondary-index count (1), the primary,
// each secondary and the full-text index descriptor.
void PutStructure(TCursorRemote& remote, const std::vector<TFieldDesc>& fields, const TIndexDesc& primary,
                  const std::vector<TIndexDesc>& secondary, const TIndexDesc& text_index) {
  // The field count is narrowed to 2 bytes and the secondary count to 1 byte, the widths
  // ReadTableDescription reads back.
  remote.PutRequestUInt16(static_cast<uint16_t>(fields.size()));
  for (const TFieldDesc& field : fields) PutFieldDesc(remote, field);
  remote.PutRequestByte(static_cast<uint8_t>(secondary.size()));
  PutIndexDesc(remote, primary);
  for (const TIndexDesc& index : secondary) PutIndexDesc(remote, index);
  PutIndexDesc(remote, text_index);
}

}  // namespace

// Sends the open table's name. The reply is the data header (exactly kTableHeaderSize bytes, or it
// raises) and a text, which is returned.
std::string TCursorRemote::GetDataHeader(TTableFileHeader::TImage& header) {
  std::string password;
  Call(
      kRequestGetDataHeader, [&](TRemoteCursorLink&) { PutText(*this, parts_.open_state.TableName()); },
      [&](TRemoteCursorLink&) {
        if (GetReplyParam(header.data(), kTableHeaderSize) != kTableHeaderSize)
          parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
        const std::vector<uint8_t> text = GetReplyParam();
        password.assign(text.begin(), text.end());
      });
  return password;
}

void TCursorRemote::CreateTable(const TTableDefinition& definition, bool temporary, bool overwrite,
                                const std::vector<std::string>* stop_words, const TCharSet& space_chars,
                                const TCharSet& include_chars) {
  Call(kRequestCreateTable, [&](TRemoteCursorLink&) {
    PutText(*this, parts_.open_state.TableName());
    // The temporary byte comes before the settings, and the overwrite byte between the settings
    // and the structure.
    PutRequestByte(temporary ? 1 : 0);
    PutTableSettings(*this, SettingsOf(definition, stop_words, space_chars, include_chars));
    PutRequestByte(overwrite ? 1 : 0);
    PutStructure(*this, definition.fields, definition.primary_index, definition.secondary_indexes,
                 definition.text_index);
  });
}

// The restructure runs on the server: the same settings as a create, the
// no-backup byte and the two event wishes; progress and data-loss questions
// come back as callbacks.
void TCursorRemote::AlterTable(const TAlterTableDefinition& definition) {
  // An absent stop-word list goes out as the -1 count.
  const std::vector<std::string>* stop_words = definition.stop_words ? &*definition.stop_words : nullptr;
  Call(kRequestAlterTable, [&](TRemoteCursorLink&) {
    PutText(*this, parts_.open_state.TableName());
    PutTableSettings(*this, SettingsOf(definition, stop_words, definition.space_chars, definition.include_chars));
    PutRequestByte(definition.no_backup ? 1 : 0);
    // The two event bytes are whether a progress handler and a data-loss handler are set.
    PutRequestByte(parts_.events.progress ? 1 : 0);
    PutRequestByte(parts_.events.data_loss ? 1 : 0);
    PutStructure(*this, definition.fields, definition.primary_index, definition.secondary_indexes,
                 definition.text_index);
  });
}

void TCursorRemote::DeleteTable() {
  Call(kRequestDeleteTable, [&](TRemoteCursorLink&) { PutText(*this, parts_.open_state.TableName()); });
}

void TCursorRemote::RenameTable(std::string_view new_name) {
  Call(kRequestRenameTable, [&](TRemoteCursorLink&) {
    PutText(*this, parts_.open_state.TableName());
    PutText(*this, new_name);
  });
}

void TCursorRemote::EmptyTable() {
  Call(kRequestEmptyTable, [](TRemoteCursorLink&) {}, [&](TRemoteCursorLink&) { ReadCursorState(); });
}

// ---------------------------------------------------------------------------
// Maintenance passes
// ---------------------------------------------------------------------------

void TCursorRemote::OptimizeTable(std::string_view index_name, bool no_backup, bool want_progress) {
  const std::string& table_name = parts_.open_state.TableName();
  Call(kRequestOptimizeTable, [&](TRemoteCursorLink&) {
    PutRequestParam(table_name.data(), static_cast<uint32_t>(table_name.size()));
    PutRequestParam(index_name.data(), static_cast<uint32_t>(index_name.size()));
    PutRequestByte(no_backup ? 1 : 0);
    PutRequestByte(want_progress ? 1 : 0);
  });
}

void TCursorRemote::CopyTable(std::string_view dest_database, std::string_view dest_table_name, bool copy_indexes,
                              bool want_progress) {
  Call(
      kRequestCopyTable,
      [&](TRemoteCursorLink&) {
        PutRequestParam(dest_database.data(), static_cast<uint32_t>(dest_database.size()));
        PutRequestParam(dest_table_name.data(), static_cast<uint32_t>(dest_table_name.size()));
        PutRequestByte(copy_indexes ? 1 : 0);
        PutRequestByte(want_progress ? 1 : 0);
      },
      [&](TRemoteCursorLink&) { ReadCursorState(); });
}

// code chooses the delimited-text request; the order of the options here is their order on the
// wire.
void TCursorRemote::DelimitedText(uint16_t code, const TDelimitedTextOptions& options) {
  Call(
      code,
      [&](TRemoteCursorLink&) {
        PutRequestParam(options.file_name.data(), static_cast<uint32_t>(options.file_name.size()));
        PutRequestParam(&options.delimiter, 1);
        const auto count = static_cast<uint16_t>(options.fields.size());
        // The count is written low byte first, by hand, as one 2-byte parameter.
        uint8_t count_bytes[2] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
        PutRequestParam(count_bytes, 2);
        std::array<uint8_t, kFieldDescSize> image{};
        for (const TFieldDesc* field : options.fields) {
          image.fill(0);
          // A null field entry sends an all-zero descriptor, so the entry count still matches the
          // descriptors sent.
          if (field != nullptr) WriteFieldDescImage(*field, image.data());
          PutRequestParam(image.data(), static_cast<uint32_t>(image.size()));
        }
        PutRequestParam(options.date_format.data(), static_cast<uint32_t>(options.date_format.size()));
        PutRequestParam(options.time_format.data(), static_cast<uint32_t>(options.time_format.size()));
        PutRequestParam(&options.decimal_separator, 1);
        PutRequestByte(options.headers ? 1 : 0);
        PutRequestByte(options.want_progress ? 1 : 0);
      },
      [&](TRemoteCursorLink&) { ReadCursorState(); });
}

bool TCursorRemote::RepairTable(bool verify_only, bool adopt_blob_owners, bool want_progress, bool want_log,
                                bool force_index_rebuild) {
  uint8_t result = 0;
  Call(
      kRequestRepairTable,
      [&](TRemoteCursorLink&) {
        const std::string& name = parts_.open_state.TableName();
        PutRequestParam(name.data(), static_cast<uint32_t>(name.size()));
        // Five flags in fixed order. The reply's single byte must be exactly one byte and becomes
        // the result.
        for (bool flag : {verify_only, adopt_blob_owners, want_progress, want_log, force_index_rebuild})
          PutRequestByte(flag ? 1 : 0);
      },
      [&](TRemoteCursorLink&) {
        if (GetReplyParam(&result, 1) != 1) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
      });
  return result != 0;
}

void TCursorRemote::UpgradeTable(bool want_progress, bool want_log) {
  const std::string& table_name = parts_.open_state.TableName();
  Call(kRequestUpgradeTable, [&](TRemoteCursorLink&) {
    PutRequestParam(table_name.data(), static_cast<uint32_t>(table_name.size()));
    PutRequestByte(want_progress ? 1 : 0);
    PutRequestByte(want_log ? 1 : 0);
  });
}

std::vector<uint8_t> TCursorRemote::SaveToStream(uint8_t mode, bool want_progress) {
  std::vector<uint8_t> stream;
  Call(
      kRequestSaveToStream,
      [&](TRemoteCursorLink&) {
        PutRequestByte(mode);
        PutRequestByte(want_progress ? 1 : 0);
      },
      [&](TRemoteCursorLink&) { stream = GetReplyParam(); });
  return stream;
}

void TCursorRemote::LoadFromStream(std::span<const uint8_t> stream, uint8_t mode, bool want_progress,
                                   bool want_error_event) {
  Call(kRequestLoadFromStream, [&](TRemoteCursorLink&) {
    // The length goes as its own 4-byte value before the stream parameter.
    PutRequestUInt32(static_cast<uint32_t>(stream.size()));
    PutRequestParam(stream.data(), static_cast<uint32_t>(stream.size()));
    PutRequestByte(mode);
    PutRequestByte(want_progress ? 1 : 0);
    PutRequestByte(want_error_event ? 1 : 0);
  });
}

// ---------------------------------------------------------------------------
// Full-text parameters
// ---------------------------------------------------------------------------

void TCursorRemote::LoadTextIndexParams(TLocaleStringList& stop_words, TCharSet& space_chars,
                                        TCharSet& include_chars) {
  Call(
      kRequestTextIndexParams, [](TRemoteCursorLink&) {},
      [&](TRemoteCursorLink&) {
        uint8_t count_bytes[4];
        GetReplyParam(count_bytes, sizeof count_bytes);
        // A 4-byte count, that many words, then two character-set images of exactly
        // kCharSetImageSize bytes each. A count of 0 or below reads no words. Words are added to
        // stop_words, which is not cleared first.
        const int32_t count = ReadInt32Value(count_bytes);
        for (int32_t i = 0; i < count; ++i) {
          const std::vector<uint8_t> word = GetReplyParam();
          stop_words.Add(std::string_view(reinterpret_cast<const char*>(word.data()), word.size()));
        }
        uint8_t set[kCharSetImageSize];
        if (GetReplyParam(set, sizeof set) != kCharSetImageSize) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
        space_chars = ReadCharSetImage(set);
        if (GetReplyParam(set, sizeof set) != kCharSetImageSize) parts_.errors.RaiseCursorError(VORLEK_UNCOMPRESS);
        include_chars = ReadCharSetImage(set);
      });
}

}  // namespace vorlek
