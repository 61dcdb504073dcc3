// The session's settings, its table passwords, its databases and its seam to
// the remote subsystem.
#include "engine/core/session.h"

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/lib/os_services.h"
#include "engine/lib/path_utils.h"
#include "engine/lib/text_utils.h"

namespace vorlek {
namespace {

constexpr uint16_t kFullProgress = 100;

std::string ShortString(std::string_view text) { return std::string(text.substr(0, kMaxShortStringLength)); }

}  // namespace

TDataSession::TDataSession(TDataEngine& engine) : engine_(&engine) {}

TDataSession::~TDataSession() {
  // Open tables share the cipher contexts of these passwords and may still
  // write (encrypted) while their databases close: the databases go first.
  // A remote session's databases close on the server while it is still
  // logged in; then the server's session ends with a logout, not with a
  // dropped connection that the server would keep until its sweep.
  FreeDirectories();
  kind_->EndSession();
  passwords_.Clear();
  FreeKeptPasswords();
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void TDataSession::SetProgressSteps(uint16_t steps) {
  if (steps == params_.progress_steps) return;
  params_.progress_steps = steps;
  ParamsChanged();
}

void TDataSession::SetForceBufferFlush(bool on) {
  if (on == params_.force_buffer_flush) return;
  params_.force_buffer_flush = on;
  ParamsChanged();
}

void TDataSession::SetStrictChangeDetection(bool on) {
  if (on == params_.strict_change_detection) return;
  params_.strict_change_detection = on;
  ParamsChanged();
}

void TDataSession::SetLockRetryCount(uint8_t count) {
  if (count == params_.lock_retry_count) return;
  params_.lock_retry_count = count;
  ParamsChanged();
}

void TDataSession::SetLockWaitTime(uint16_t milliseconds) {
  if (milliseconds == params_.lock_wait_time) return;
  params_.lock_wait_time = milliseconds;
  ParamsChanged();
}

void TDataSession::SetLockProtocol(TLockProtocol protocol) {
  if (protocol == params_.lock_protocol) return;
  params_.lock_protocol = protocol;
  ParamsChanged();
}

uint16_t TDataSession::GetProgressStep() const {
  if (params_.progress_steps == 0) return kFullProgress;
  return static_cast<uint16_t>(kFullProgress / params_.progress_steps);
}

std::string TDataSession::GetPrivateDirectory() const {
  if (!private_dir_.empty()) return private_dir_;
  return IncludeTrailingBackslash(GetCurrentDirectoryName());
}

const std::string& TDataSession::AnswerMemoryPath() {
  if (answer_memory_path_.empty()) answer_memory_path_ = IncludeTrailingBackslash(GetCurrentDirectoryName());
  return answer_memory_path_;
}

void TDataSession::SetPrivateDirectory(std::string_view directory) {
  // A blank value clears the setting: given a separator it would name the
  // root folder.
  if (TrimBlanks(directory).empty()) {
    private_dir_.clear();
    return;
  }
  private_dir_ = ShortString(IncludeTrailingBackslash(directory));
}

// ---------------------------------------------------------------------------
// Local or remote
// ---------------------------------------------------------------------------

void TDataSession::SetSessionType(TSessionType type) {
  if (Connected()) return;
  session_type_ = type;
  if (type == TSessionType::Remote)
    kind_ = &remote_kind_;
  else
    kind_ = &local_kind_;
}

void TDataSession::SetRemoteEncryption(bool on) {
  if (!Connected()) remote_encryption_ = on;
}

void TDataSession::SetRemoteEncryptionPassword(std::string_view password) {
  if (!Connected()) remote_encryption_password_ = ShortString(password);
}

void TDataSession::SetRemoteAddress(std::string_view address) { remote_address_ = ShortString(address); }

void TDataSession::SetRemoteHost(std::string_view host) { remote_host_ = ShortString(host); }

std::string TDataSession::GetRemoteHost() const { return remote_host_.empty() ? remote_address_ : remote_host_; }

// ---------------------------------------------------------------------------
// The remote seam
// ---------------------------------------------------------------------------

void TDataSession::SetRemoteLink(std::unique_ptr<TRemoteLink> link) { remote_link_ = std::move(link); }

bool TDataSession::Connected() const { return remote_link_ && remote_link_->Connected(); }

bool TDataSession::LoggedIn() const { return remote_link_ && remote_link_->LoggedIn(); }

void TDataSession::CheckConnected() { kind_->CheckConnected(); }

// ---------------------------------------------------------------------------
// Server sessions
// ---------------------------------------------------------------------------

bool TDataSession::IsServerSession() const { return engine_->IsServerEngine() && !in_event_handler_; }

void TDataSession::SetInEventHandler(bool in_handler) {
  if (in_handler == in_event_handler_) return;
  in_event_handler_ = in_handler;
  if (in_handler) {
    kept_password_callback_ = password_callback_;
  } else {
    password_callback_ = kept_password_callback_;
    kept_password_callback_ = {};
  }
}

// ---------------------------------------------------------------------------
// Passwords
// ---------------------------------------------------------------------------

void TDataSession::AddPassword(std::string_view password) { kind_->AddPassword(password); }

void TDataSession::RemovePassword(std::string_view password) { kind_->RemovePassword(password); }

void TDataSession::RemoveAllPasswords() { kind_->RemoveAllPasswords(); }

bool TDataSession::DoPassword() { return password_callback_ && password_callback_(); }

// ---------------------------------------------------------------------------
// Databases
// ---------------------------------------------------------------------------

TDataDirectory& TDataSession::OpenDatabase(std::string_view database_name, std::string_view directory,
                                           bool local_only, bool keep_tables_open) {
  return kind_->OpenDatabase(database_name, directory, local_only, keep_tables_open);
}

void TDataSession::CloseDatabase(TDataDirectory* directory, bool local_only) {
  // Out of the list before the server is told; freed after, also when the
  // server cannot be told.
  const std::unique_ptr<TDataDirectory> closing = databases_.Release(directory);
  if (closing != nullptr) kind_->DatabaseClosed(*closing, local_only);
}

}  // namespace vorlek
