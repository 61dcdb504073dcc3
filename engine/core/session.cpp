// The session's settings, its table passwords, its databases and its seam to
// the remote subsystem.
#include "engine/core/session.h"

#include <algorithm>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/lib/locale_services.h"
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
  if (IsRemote() && remote_link_) {
    try {
      remote_link_->Logout();
    } catch (...) {
      // A destructor cannot report: the server's sweep ends what could not
      // be logged out.
    }
  }
  passwords_.clear();
  FreeKeptPasswords();
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void TDataSession::ParamsChanged() {
  if (IsRemote() && LoggedIn()) remote_link_->SendSessionParams(params_);
}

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
  if (!Connected()) session_type_ = type;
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

void TDataSession::CheckConnected() {
  if (!IsRemote()) return;
  if (!remote_link_) engine_->RaiseError(VORLEK_REMOTECONNECT, {.server = GetRemoteHost()});
  if (!remote_link_->Connected()) remote_link_->Connect(*this);
}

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

namespace {

using TPasswordList = std::vector<std::unique_ptr<TDataPassword>>;

TPasswordList::const_iterator FindText(const TPasswordList& list, std::string_view text) {
  return std::find_if(list.begin(), list.end(), [text](const auto& entry) { return entry->SameText(text); });
}

}  // namespace

void TDataSession::AddPassword(std::string_view password) {
  if (IsRemote()) {
    RemoteRequest([password](TRemoteLink& link) { link.AddPassword(password); });
    return;
  }
  if (password.empty() || HasPassword(password)) return;
  std::unique_ptr<TDataPassword> entry = TakeKeptPassword(password);
  if (!entry) {
    entry = std::make_unique<TDataPassword>(*this);
    entry->SetPassword(password);
  }
  passwords_.push_back(std::move(entry));
}

void TDataSession::RemovePassword(std::string_view password) {
  if (IsRemote()) {
    RemoteRequest([password](TRemoteLink& link) { link.RemovePassword(password); });
    return;
  }
  auto found = FindText(passwords_, password);
  if (found == passwords_.end()) return;
  kept_passwords_.push_back(std::move(passwords_[found - passwords_.begin()]));
  passwords_.erase(found);
}

void TDataSession::RemoveAllPasswords() {
  if (IsRemote()) {
    RemoteRequest([](TRemoteLink& link) { link.RemoveAllPasswords(); });
    return;
  }
  for (std::unique_ptr<TDataPassword>& entry : passwords_) kept_passwords_.push_back(std::move(entry));
  passwords_.clear();
}

bool TDataSession::HasPassword(std::string_view password) const { return FindPassword(password) != nullptr; }

TDataPassword* TDataSession::FindPassword(std::string_view password) const {
  auto found = FindText(passwords_, password);
  return found == passwords_.end() ? nullptr : found->get();
}

std::unique_ptr<TDataPassword> TDataSession::TakeKeptPassword(std::string_view password) {
  auto found = FindText(kept_passwords_, password);
  if (found == kept_passwords_.end()) return nullptr;
  std::unique_ptr<TDataPassword> entry = std::move(kept_passwords_[found - kept_passwords_.begin()]);
  kept_passwords_.erase(found);
  return entry;
}

TDataPassword* TDataSession::FindPasswordByDigest(const uint8_t* stored) const {
  for (const std::unique_ptr<TDataPassword>& entry : passwords_) {
    if (entry->MatchesDigest(stored)) return entry.get();
  }
  return nullptr;
}

void TDataSession::FreeKeptPasswords() { kept_passwords_.clear(); }

bool TDataSession::DoPassword() { return password_callback_ && password_callback_(); }

// ---------------------------------------------------------------------------
// Databases
// ---------------------------------------------------------------------------

namespace {

int CompareDatabaseNames(std::string_view a, std::string_view b) {
  return CompareNames(TrimBlanks(a.substr(0, kMaxDatabaseNameLength)), TrimBlanks(b.substr(0, kMaxDatabaseNameLength)));
}

}  // namespace

TDataDirectory* TDataSession::FindDirectoryByName(std::string_view database_name) const {
  for (const std::unique_ptr<TDataDirectory>& directory : directories_) {
    if (CompareDatabaseNames(directory->Name(), database_name) == 0) return directory.get();
  }
  return nullptr;
}

TDataDirectory* TDataSession::FindDirectoryByPath(std::string_view path, bool in_memory) const {
  // The in-memory database and a disk database may be given the same
  // directory; they are still two databases.
  for (const std::unique_ptr<TDataDirectory>& directory : directories_) {
    if (directory->IsMemory() == in_memory && CompareNames(directory->Path(), path) == 0) return directory.get();
  }
  return nullptr;
}

TDataDirectory& TDataSession::AppendDirectory(std::unique_ptr<TDataDirectory> directory, bool keep_tables_open) {
  directory->AddReference();
  directory->SetKeepTablesOpen(keep_tables_open);
  directories_.push_back(std::move(directory));
  return *directories_.back();
}

TDataDirectory& TDataSession::OpenDatabase(std::string_view database_name, std::string_view directory,
                                           bool local_only, bool keep_tables_open) {
  if (!IsRemote()) {
    const bool in_memory = IsMemoryDirectory(database_name);
    std::string path;
    if (!TrimBlanks(directory).empty()) {
      path = IncludeTrailingBackslash(directory);
    } else if (!in_memory) {
      path = IncludeTrailingBackslash(GetCurrentDirectoryName());
    }
    path = ShortString(NormalizePathDelimiters(path));
    if (TDataDirectory* found = FindDirectoryByPath(path, in_memory)) {
      found->AddReference();
      return *found;
    }
    return AppendDirectory(std::make_unique<TDataDirectory>(*this, path, database_name), keep_tables_open);
  }
  if (local_only) {
    if (TDataDirectory* found = FindDirectoryByName(database_name)) {
      found->AddReference();
      return *found;
    }
    return AppendDirectory(std::make_unique<TDataDirectory>(*this, std::string_view(), database_name),
                           keep_tables_open);
  }
  return RemoteRequest([&](TRemoteLink& link) -> TDataDirectory& {
    if (TDataDirectory* found = FindDirectoryByName(database_name)) {
      found->AddReference();
      return *found;
    }
    const TRemoteDatabase opened = link.OpenDatabase(database_name, keep_tables_open);
    auto remote = std::make_unique<TDataDirectory>(*this, std::string_view(), database_name);
    remote->SetRemoteHandle(opened.handle);
    remote->SetReadOnly(opened.read_only);
    return AppendDirectory(std::move(remote), keep_tables_open);
  });
}

void TDataSession::CloseDatabase(TDataDirectory* directory, bool local_only) {
  auto found = std::find_if(directories_.begin(), directories_.end(),
                            [directory](const auto& entry) { return entry.get() == directory; });
  if (found == directories_.end() || directory->ReferenceCount() <= 0) return;
  directory->ReleaseReference();
  if (directory->ReferenceCount() > 0) return;
  // Out of the list first: the directory is freed also when the server
  // cannot be told, and nobody finds it half closed.
  std::unique_ptr<TDataDirectory> closing = std::move(*found);
  directories_.erase(found);
  if (IsRemote() && !local_only) {
    const uint32_t handle = closing->RemoteHandle();
    RemoteRequest([handle](TRemoteLink& link) { link.CloseDatabase(handle); });
  }
}

void TDataSession::FreeDirectories() {
  // Statements first: one may own a cursor in a directory freed before its
  // own. Freeing one may close a database (and change the list), so the
  // search starts again after each directory.
  for (bool freed = true; freed;) {
    freed = false;
    for (const auto& directory : directories_) {
      if (directory == nullptr || directory->StatementCount() == 0) continue;
      directory->FreeStatements();
      freed = true;
      break;
    }
  }
  while (!directories_.empty()) {
    std::unique_ptr<TDataDirectory> directory = std::move(directories_.back());
    directories_.pop_back();
  }
}

}  // namespace vorlek
