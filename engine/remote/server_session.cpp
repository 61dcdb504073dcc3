// A server-side session: its engine session, private folder and handles.
#include "engine/remote/server_session.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/lib/path_utils.h"
#include "engine/remote/server_thread.h"

namespace vorlek {
namespace {

// A new folder of this session's own: made by the system call that refuses
// an existing name, so two sessions never share one.
std::string MakePrivateFolder(std::string_view folder_prefix, uint32_t id) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "%08x-XXXXXX", id);
  std::string pattern = std::string(folder_prefix) + suffix;
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) Engine().RaiseError(Engine().SaveOSError());
  return std::string(buffer.data());
}

// The rights check of the SQL statements a client runs: every table a
// statement reads or writes is checked against the user's rights on the
// database it belongs to. A database the client did not open through the
// server has no rights.
void CheckStatementRight(void* data, TDataDirectory& database, int32_t right) {
  auto& session = *static_cast<TServerSession*>(data);
  const TServerDatabase* entry = nullptr;
  session.Databases().ForEach([&](uint32_t, TServerDatabase& candidate) {
    if (candidate.directory == database.Handle()) entry = &candidate;
  });
  if (right < 0 || right >= kDatabaseRightCount) return;
  if (entry == nullptr || !HasRight(entry->rights, static_cast<TDatabaseRight>(right)))
    session.Engine().RaiseError(VORLEK_REMOTENOTAUTH,
                                {.user = session.UserName(), .database = entry ? entry->name : database.Name()});
}

// The password request of the session's engine: a table that needs a
// password asks the client (callback kind 0) through the connection the
// session is attached to; the client may add passwords with nested requests
// before it answers. No connection, or no answer, means no password.
bool AskClientForPassword(void* data) {
  auto& session = *static_cast<TServerSession*>(data);
  TServerThread* thread = session.AttachedThread();
  if (thread == nullptr) return false;
  uint8_t answer = 0;
  const TCallbackRead read = [&](TFrameReader& reply) { answer = reply.NextUInt8(); };
  return thread->SendCallback(TCallbackKind::Password, {}, &read) && answer == 1;
}

}  // namespace

TServerSession::TServerSession(TDataEngine& engine, uint32_t id, std::string_view folder_prefix)
    : engine_(&engine), id_(id), created_(std::chrono::system_clock::now()), last_activity_(created_) {
  private_folder_ = MakePrivateFolder(folder_prefix, id);
  engine_session_ = &engine.CreateSession();
  engine_session_->SetPrivateDirectory(private_folder_);
  engine_session_->SetRightsCheckCallback({&CheckStatementRight, this});
  engine_session_->SetPasswordCallback({&AskClientForPassword, this});
}

TServerSession::~TServerSession() {
  filters_.Clear();
  statements_.Clear();
  cursors_.Clear();
  databases_.Clear();
  // The engine session frees its databases, and they their cursors and
  // statements.
  engine_->FreeSession(engine_session_);
  std::error_code ignored;
  std::filesystem::remove_all(private_folder_, ignored);
}

void TServerSession::SetUserName(std::string_view name) {
  user_name_ = std::string(name.substr(0, 255));
}

void TServerSession::SetClient(std::string_view name, uint32_t stamp) {
  client_name_ = std::string(name.substr(0, 255));
  client_stamp_ = stamp;
}

void TServerSession::Attach(TServerThread& thread, std::string_view address, bool encrypted,
                            int64_t client_version) {
  thread_ = &thread;
  ++attachment_;
  current_address_ = std::string(address);
  last_address_ = current_address_;
  encrypted_ = encrypted;
  client_version_ = client_version;
  last_activity_ = std::chrono::system_clock::now();
}

void TServerSession::Detach() {
  thread_ = nullptr;
  current_address_.clear();
  encrypted_ = false;
  last_activity_ = std::chrono::system_clock::now();
}

}  // namespace vorlek
