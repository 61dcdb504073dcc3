// The administration requests: the handshake (encrypted connections only),
// the login of administrators, and the requests that read and change the
// configuration, the log, the main listener and its sessions.
//
// Every configuration change is saved before its reply; a change whose save
// fails is undone by the configuration and raises, so the administrator gets
// the error and the server keeps what its file holds.
#include "engine/remote/admin_requests.h"

#include <time.h>

#include <array>
#include <chrono>
#include <thread>

#include "engine/core/data_engine.h"
#include "engine/lib/conversions.h"
#include "engine/remote/configuration.h"
#include "engine/remote/data_server.h"
#include "engine/remote/log_record.h"
#include "engine/remote/login_block.h"
#include "engine/remote/request_context.h"
#include "engine/remote/request_dispatch.h"
#include "engine/remote/server_session.h"
#include "engine/remote/server_thread.h"
#include "engine/remote/session_handshake.h"

namespace vorlek {
namespace {

// Clients before this version neither send nor read a user's connection
// limit.
constexpr int64_t kVersionUserMaxConnections = 40900;
// Each flag array travels as one byte per flag, so a schedule carries 7 weekday bytes and then,
// after two single bytes, 12 month bytes.
constexpr size_t kWeekdayFlagCount = 7;
constexpr size_t kMonthFlagCount = 12;
constexpr double kUnixEpochDateTime = 25569;  // 1970-01-01 as a date-time
// Together with kUnixEpochDateTime this turns seconds since the Unix epoch into days plus a
// fraction: 43200 seconds gives 25569 + 0.5 = 25569.5, noon of that day.
constexpr double kSecondsPerDay = 86400;

// The error code of each way a configuration operation can fail; 0 where the
// operation cannot fail that way.
struct TConfigErrors {
  // A table sets only the codes its operations can produce; a kind left at 0 makes Check fall back
  // to not_found.
  TErrorCode invalid_name = 0;
  TErrorCode not_found = 0;
  TErrorCode owner_not_found = 0;
  TErrorCode already_exists = 0;
  TErrorCode bad_path = 0;
};

// Users have no owner and no path, so an OwnerNotFound or BadPath result here is reported as
// VORLEK_REMOTENOUSER by Check's fallback.
constexpr TConfigErrors kUserErrors{.invalid_name = VORLEK_REMOTEINVUSER,
                                    .not_found = VORLEK_REMOTENOUSER,
                                    .already_exists = VORLEK_REMOTEDUPUSER};
// A bad path is reported with the same code as an invalid database name.
constexpr TConfigErrors kDatabaseErrors{.invalid_name = VORLEK_REMOTEINVDB,
                                        .not_found = VORLEK_REMOTENODB,
                                        .already_exists = VORLEK_REMOTEDUPDB,
                                        .bad_path = VORLEK_REMOTEINVDB};
// owner_not_found takes the database's not-found code, so a request naming a missing database
// hears that the database is missing, not that the database user is.
constexpr TConfigErrors kDatabaseUserErrors{.invalid_name = VORLEK_REMOTEINVDBUSER,
                                            .not_found = VORLEK_REMOTENODBUSER,
                                            .owner_not_found = VORLEK_REMOTENODB,
                                            .already_exists = VORLEK_REMOTEDUPDBUSER};
// Like kUserErrors, procedures have no owner or path kinds and fall back to VORLEK_REMOTENOPROC.
constexpr TConfigErrors kProcedureErrors{.invalid_name = VORLEK_REMOTEINVPROC,
                                         .not_found = VORLEK_REMOTENOPROC,
                                         .already_exists = VORLEK_REMOTEDUPPROC};
// A missing procedure is reported with the procedure's own not-found code, as for database users.
constexpr TConfigErrors kProcedureUserErrors{.invalid_name = VORLEK_REMOTEINVPROCUSER,
                                             .not_found = VORLEK_REMOTENOPROCUSER,
                                             .owner_not_found = VORLEK_REMOTENOPROC,
                                             .already_exists = VORLEK_REMOTEDUPPROCUSER};
// Events have only name, existence and duplicate failures.
constexpr TConfigErrors kEventErrors{.invalid_name = VORLEK_REMOTEINVEVENT,
                                     .not_found = VORLEK_REMOTENOEVENT,
                                     .already_exists = VORLEK_REMOTEDUPEVENT};

// Raises the error of a failed configuration operation, naming what the
// request named (never a password).
void Check(TRequestContext& context, TConfigResult result, const TConfigErrors& errors,
           const TErrorNames& names) {
  // Stays 0 for a kind the table leaves unset and for any result the switch does not list.
  TErrorCode code = 0;
  switch (result) {
    case TConfigResult::Done:
      // Done is the only result that returns without raising.
      return;
    case TConfigResult::InvalidName:
      code = errors.invalid_name;
      break;
    case TConfigResult::NotFound:
      code = errors.not_found;
      break;
    case TConfigResult::OwnerNotFound:
      code = errors.owner_not_found;
      break;
    case TConfigResult::AlreadyExists:
      code = errors.already_exists;
      break;
    case TConfigResult::BadPath:
      code = errors.bad_path;
      break;
  }
  // BadPath with kUserErrors gives code 0, so VORLEK_REMOTENOUSER is raised. The Get handlers call
  // Check with NotFound on an empty result and read the value on the next line, so they depend on
  // RaiseError not returning.
  context.Engine().RaiseError(code != 0 ? code : errors.not_found, names);
}

// Every configuration request goes through the server's one configuration object.
TConfiguration& Configuration(TRequestContext& context) { return context.Server().Configuration(); }

// Writes the count as a 32-bit value, then each name in order; ReadList reads the same layout,
// e.g. {"a", "b"} travels as 2, "a", "b".
void WriteList(TRequestContext& context, const std::vector<std::string>& names) {
  context.WriteUInt32(static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) context.WriteText(name);
}

std::vector<std::string> ReadList(TRequestContext& context) {
  // A count of 0 yields an empty list and reads no text.
  const uint32_t count = context.ReadCount();
  std::vector<std::string> names;
  names.reserve(count);
  for (uint32_t i = 0; i < count; ++i) names.push_back(context.ReadText());
  return names;
}

// Reads exactly N bytes and maps any nonzero byte to true, e.g. bytes 0, 2, 1 become false, true,
// true.
template <size_t N>
std::array<bool, N> ReadFlags(TRequestContext& context) {
  std::array<uint8_t, N> bytes{};
  context.ReadExact(bytes.data(), N);
  std::array<bool, N> flags{};
  for (size_t i = 0; i < N; ++i) flags[i] = bytes[i] != 0;
  return flags;
}

// Writes each flag as 1 or 0, so a list written here and read back with ReadFlags comes out equal.
template <size_t N>
void WriteFlags(TRequestContext& context, const std::array<bool, N>& flags) {
  std::array<uint8_t, N> bytes{};
  for (size_t i = 0; i < N; ++i) bytes[i] = flags[i] ? 1 : 0;
  context.WriteBytes(bytes.data(), N);
}

// A moment of the server's clock as a local date-time.
TDateTime LocalDateTimeOf(std::chrono::system_clock::time_point moment) {
  // Whole seconds are enough for localtime_r, which only supplies the zone offset in force at that
  // moment, daylight saving included.
  const time_t seconds = std::chrono::system_clock::to_time_t(moment);
  tm local{};
  localtime_r(&seconds, &local);
  // The fraction of a second is kept by taking the time since the epoch as a double, and the
  // offset shifts it to local time: 86400.5 s at an offset of 3600 gives 90000.5 s.
  const double exact =
      std::chrono::duration<double>(moment.time_since_epoch()).count() + static_cast<double>(local.tm_gmtoff);
  // Continuing the example, 90000.5 / 86400 is about 1.04167, so the result is about 25570.04167,
  // the second day after the epoch at 01:00 local.
  return kUnixEpochDateTime + exact / kSecondsPerDay;
}

// ----- Connection ----------------------------------------------------------------

bool PassesAdminChecks(TRequestContext& context, bool encrypted, std::string_view prefix) {
  // Encryption is checked before the address, so an unencrypted client from a blocked address is
  // told that encryption is required.
  if (!encrypted) {
    // The prefix starts the message, e.g. "Admin connection rejected, encrypted connection
    // required"; after a failed check the caller returns without attaching a session.
    context.FailHandshake(VORLEK_REMOTEENCRYPTREQ, std::string(prefix) + ", encrypted connection required");
    return false;
  }
  if (!context.Server().Accounts().CheckAddress(context.Thread().ClientAddress())) {
    context.FailHandshake(VORLEK_REMOTEADDRESSBLOCK, std::string(prefix) + ", address is blocked");
    return false;
  }
  return true;
}

// The version is checked first, then encryption and address; a session is attached to the admin
// session list only when all pass, and the answer is written after it is logged.
void HandleConnectParams(TRequestContext& context) {
  const TClientHello hello = ReadConnectHello(context);
  if (!AcceptsClientVersion(context, hello.version)) return;
  if (!PassesAdminChecks(context, hello.encrypted, "Admin connection rejected")) return;
  TServerSession& session = AttachNewSession(context, context.Server().AdminSessions(), hello);
  context.LogInformation("Admin connection accepted");
  WriteConnectAnswer(context, session);
}

// ReadReconnectHello fills session_id with the session the client asks to resume.
void HandleReconnect(TRequestContext& context) {
  uint32_t session_id = 0;
  const TClientHello hello = ReadReconnectHello(context, session_id);
  if (!PassesAdminChecks(context, hello.encrypted, "Admin re-connection rejected")) return;
  TServerSession* session = ReattachSession(context, context.Server().AdminSessions(), session_id, hello,
                                            "Admin re-connection rejected");
  // A null session means the reattach was refused; nothing is logged as accepted.
  if (session == nullptr) return;
  context.LogInformation("Admin re-connection accepted");
}

// Refuses a login after the failed-login delay; after the last allowed try
// the connection closes with the reply.
[[noreturn]] void RefuseAdminLogin(TRequestContext& context, TErrorCode code, std::string_view user) {
  // The thread is taken from the context before the sleep and used for counting and disconnecting.
  TServerThread& thread = context.Thread();
  // Every refusal, whatever its code, holds this request thread for the configured delay first.
  std::this_thread::sleep_for(context.Server().Options().failed_login_delay);
  // The disconnect is requested before the reply is raised, so the refusal still goes out and the
  // connection closes after it.
  if (thread.CountFailedLogin()) thread.RequestDisconnect();
  // The function is [[noreturn]], so this call has to leave by raising; only the user name goes
  // into the error, the password is never passed.
  context.FailLogged(code, {.user = user}, "Invalid admin login");
}

// A login is checked in order: readable block, non-empty user, password, administrator right, then
// the user's connection limit; each failure before the limit passes through the failed-login
// delay.
void HandleLogin(TRequestContext& context) {
  TLoginBlock login;
  // An unreadable block is refused with the general code and no user name.
  if (!ReadLoginBlock(context, login)) RefuseAdminLogin(context, VORLEK_REMOTEINVLOGIN, {});
  TServerAccounts& accounts = context.Server().Accounts();
  TServerSession& session = context.Session();
  // An empty user name is refused before its password is checked.
  if (login.user.empty() || !accounts.CheckLogin(login.user, login.password))
    RefuseAdminLogin(context, VORLEK_REMOTEINVLOGIN, login.user);
  // A valid user without administrator rights gets a code of its own.
  if (!accounts.IsAdministrator(login.user)) RefuseAdminLogin(context, VORLEK_REMOTENOTADMIN, login.user);
  // A session that logs in again first releases the connection counted for its previous user, so
  // one session never holds two counts.
  if (session.ConnectionCounted()) {
    accounts.RemoveUserConnection(session.UserName());
    session.SetConnectionCounted(false);
  }
  // FailLogged leaves the handler here, as RefuseAdminLogin relies on; the session then keeps its
  // previous user name with no counted connection.
  if (!accounts.AddUserConnection(login.user))
    context.FailLogged(VORLEK_REMOTEMAXCONNECT, {.user = login.user},
                       "Connection rejected, max user connections reached");
  session.SetConnectionCounted(true);
  session.SetUserName(login.user);
  context.LogInformation("Admin login");
}

// The logout tears down in order: release the counted connection under the name still held, clear
// the name, take the session out of the admin list, detach it from the thread, destroy it, then
// close without a reply.
void HandleLogout(TRequestContext& context) {
  TServerThread& thread = context.Thread();
  TServerSession& session = context.Session();
  TDataServer& server = context.Server();
  context.LogInformation("Logout");
  if (session.ConnectionCounted()) {
    server.Accounts().RemoveUserConnection(session.UserName());
    session.SetConnectionCounted(false);
  }
  session.SetUserName({});
  // Remove hands ownership of the session to this handler.
  std::unique_ptr<TServerSession> removed = server.AdminSessions().Remove(session);
  // The thread lets go of the session before it is destroyed on the next line, so the thread never
  // points at a freed session.
  thread.SetSession(nullptr);
  removed.reset();
  // No reply is sent, because the socket is closed right after.
  context.SuppressReply();
  thread.CloseSocket();
}

// Reads nothing and writes nothing, so the request gets an empty reply.
void HandleSessionParams(TRequestContext&) {}

// ----- Users -----------------------------------------------------------------------

void HandleGetUserNames(TRequestContext& context) { WriteList(context, Configuration(context).GetUserNames()); }

// max_connections keeps kDefaultUserMaxConnections when the client is too old to send a limit.
struct TUserRequest {
  std::string name;
  std::string password;
  std::string description;
  bool administrator = false;
  uint16_t max_connections = kDefaultUserMaxConnections;
};

// Wire order: name, password, description, one administrator byte, then a 16-bit connection limit
// only from kVersionUserMaxConnections on.
TUserRequest ReadUserRequest(TRequestContext& context) {
  TUserRequest user;
  user.name = context.ReadText();
  user.password = context.ReadText();
  user.description = context.ReadText();
  user.administrator = context.ReadUInt8() != 0;
  if (context.ClientVersion() >= kVersionUserMaxConnections) user.max_connections = context.ReadUInt16();
  return user;
}

void HandleAddUser(TRequestContext& context) {
  const TUserRequest user = ReadUserRequest(context);
  Check(context,
        Configuration(context).AddUser(user.name, user.password, user.max_connections, user.administrator,
                                       user.description),
        kUserErrors, {.user = user.name});
}

void HandleModifyUser(TRequestContext& context) {
  const TUserRequest user = ReadUserRequest(context);
  Check(context,
        Configuration(context).ModifyUser(user.name, user.password, user.max_connections, user.administrator,
                                          user.description),
        kUserErrors, {.user = user.name});
}

void HandleDeleteUser(TRequestContext& context) {
  const std::string name = context.ReadText();
  Check(context, Configuration(context).DeleteUser(name), kUserErrors, {.user = name});
}

// Replies with the fields that follow the name in ReadUserRequest, in the same order and with the
// same version rule for the limit.
void HandleGetUser(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::optional<TAccountUser> user = Configuration(context).GetUser(name);
  // A missing user raises VORLEK_REMOTENOUSER; the dereferences below run only when the user
  // exists.
  if (!user) Check(context, TConfigResult::NotFound, kUserErrors, {.user = name});
  // Only an administrator on an enciphered connection gets this far.
  context.WriteText(user->Password);
  context.WriteText(user->Description);
  context.WriteUInt8(user->Administrator ? 1 : 0);
  if (context.ClientVersion() >= kVersionUserMaxConnections) context.WriteUInt16(user->MaxConnections);
}

// ----- Databases and procedures ------------------------------------------------------

void HandleGetDatabaseNames(TRequestContext& context) {
  // The list is the one the configuration gives for the session's user name.
  WriteList(context, Configuration(context).GetDatabaseNames(context.UserName(), false));
}

void HandleGetProcedureNames(TRequestContext& context) {
  WriteList(context, Configuration(context).GetProcedureNames(context.UserName(), false));
}

// Wire order: name, description, path; an invalid name or a bad path both raise
// VORLEK_REMOTEINVDB.
void HandleAddDatabase(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::string description = context.ReadText();
  const std::string path = context.ReadText();
  Check(context, Configuration(context).AddDatabase(name, description, path), kDatabaseErrors, {.database = name});
}

void HandleModifyDatabase(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::string description = context.ReadText();
  const std::string path = context.ReadText();
  Check(context, Configuration(context).ModifyDatabase(name, description, path), kDatabaseErrors,
        {.database = name});
}

void HandleDeleteDatabase(TRequestContext& context) {
  const std::string name = context.ReadText();
  Check(context, Configuration(context).DeleteDatabase(name), kDatabaseErrors, {.database = name});
}

// Replies with description then path; the client already holds the name.
void HandleGetDatabase(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::optional<TAccountDatabase> database = Configuration(context).GetDatabase(name);
  if (!database) Check(context, TConfigResult::NotFound, kDatabaseErrors, {.database = name});
  context.WriteText(database->Description);
  context.WriteText(database->Path);
}

// A procedure carries only a name and a description.
void HandleAddProcedure(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::string description = context.ReadText();
  Check(context, Configuration(context).AddProcedure(name, description), kProcedureErrors, {.procedure = name});
}

void HandleModifyProcedure(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::string description = context.ReadText();
  Check(context, Configuration(context).ModifyProcedure(name, description), kProcedureErrors,
        {.procedure = name});
}

void HandleDeleteProcedure(TRequestContext& context) {
  const std::string name = context.ReadText();
  Check(context, Configuration(context).DeleteProcedure(name), kProcedureErrors, {.procedure = name});
}

void HandleGetProcedure(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::optional<std::string> description = Configuration(context).GetProcedure(name);
  if (!description) Check(context, TConfigResult::NotFound, kProcedureErrors, {.procedure = name});
  context.WriteText(*description);
}

// A missing database raises the database's not-found code; an empty list is still a valid reply of
// count 0.
void HandleGetDatabaseUserNames(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::optional<std::vector<std::string>> users = Configuration(context).GetDatabaseUserNames(name);
  if (!users) Check(context, TConfigResult::NotFound, kDatabaseErrors, {.database = name});
  WriteList(context, *users);
}

void HandleGetProcedureUserNames(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::optional<std::vector<std::string>> users = Configuration(context).GetProcedureUserNames(name);
  if (!users) Check(context, TConfigResult::NotFound, kProcedureErrors, {.procedure = name});
  WriteList(context, *users);
}

// Wire order: database, user, then the rights as an unsigned 32-bit value passed on unchanged; a
// missing database raises VORLEK_REMOTENODB.
void HandleAddDatabaseUser(TRequestContext& context) {
  const std::string database = context.ReadText();
  const std::string user = context.ReadText();
  const uint32_t rights = context.ReadUInt32();
  Check(context, Configuration(context).AddDatabaseUser(database, user, rights), kDatabaseUserErrors,
        {.user = user, .database = database});
}

void HandleModifyDatabaseUser(TRequestContext& context) {
  const std::string database = context.ReadText();
  const std::string user = context.ReadText();
  const uint32_t rights = context.ReadUInt32();
  Check(context, Configuration(context).ModifyDatabaseUser(database, user, rights), kDatabaseUserErrors,
        {.user = user, .database = database});
}

void HandleDeleteDatabaseUser(TRequestContext& context) {
  const std::string database = context.ReadText();
  const std::string user = context.ReadText();
  Check(context, Configuration(context).DeleteDatabaseUser(database, user), kDatabaseUserErrors,
        {.user = user, .database = database});
}

// GetDatabaseUser fills rights as an out value; it is written only after Check has let a Done
// result through.
void HandleGetDatabaseUser(TRequestContext& context) {
  const std::string database = context.ReadText();
  const std::string user = context.ReadText();
  uint32_t rights = 0;
  Check(context, Configuration(context).GetDatabaseUser(database, user, rights), kDatabaseUserErrors,
        {.user = user, .database = database});
  context.WriteUInt32(rights);
}

// Same layout as HandleAddDatabaseUser with a procedure in place of the database; a missing
// procedure raises VORLEK_REMOTENOPROC.
void HandleAddProcedureUser(TRequestContext& context) {
  const std::string procedure = context.ReadText();
  const std::string user = context.ReadText();
  const uint32_t rights = context.ReadUInt32();
  Check(context, Configuration(context).AddProcedureUser(procedure, user, rights), kProcedureUserErrors,
        {.user = user, .procedure = procedure});
}

void HandleModifyProcedureUser(TRequestContext& context) {
  const std::string procedure = context.ReadText();
  const std::string user = context.ReadText();
  const uint32_t rights = context.ReadUInt32();
  Check(context, Configuration(context).ModifyProcedureUser(procedure, user, rights), kProcedureUserErrors,
        {.user = user, .procedure = procedure});
}

void HandleDeleteProcedureUser(TRequestContext& context) {
  const std::string procedure = context.ReadText();
  const std::string user = context.ReadText();
  Check(context, Configuration(context).DeleteProcedureUser(procedure, user), kProcedureUserErrors,
        {.user = user, .procedure = procedure});
}

// rights is written only after Check has let a Done result through.
void HandleGetProcedureUser(TRequestContext& context) {
  const std::string procedure = context.ReadText();
  const std::string user = context.ReadText();
  uint32_t rights = 0;
  Check(context, Configuration(context).GetProcedureUser(procedure, user, rights), kProcedureUserErrors,
        {.user = user, .procedure = procedure});
  context.WriteUInt32(rights);
}

// ----- Scheduled events ------------------------------------------------------------

void HandleGetEventNames(TRequestContext& context) { WriteList(context, Configuration(context).GetEventNames()); }

// The field order must match the order HandleGetEvent writes, which adds LastRun at the end; the
// event name is read before this by the caller.
TEventSchedule ReadSchedule(TRequestContext& context) {
  TEventSchedule schedule;
  schedule.Description = context.ReadText();
  schedule.RunKind = context.ReadUInt8();
  schedule.StartDate = context.ReadDouble();
  schedule.EndDate = context.ReadDouble();
  schedule.StartTime = context.ReadDouble();
  schedule.EndTime = context.ReadDouble();
  schedule.Interval = context.ReadUInt16();
  // Seven bytes, one per weekday.
  schedule.weekday_flags = ReadFlags<kWeekdayFlagCount>(context);
  schedule.day_byte = context.ReadUInt8();
  schedule.weekday_byte = context.ReadUInt8();
  // Twelve bytes, one per month.
  schedule.month_flags = ReadFlags<kMonthFlagCount>(context);
  return schedule;
}

// The name comes first, then the schedule, for adding and modifying alike.
void HandleAddEvent(TRequestContext& context) {
  const std::string name = context.ReadText();
  const TEventSchedule schedule = ReadSchedule(context);
  Check(context, Configuration(context).AddEvent(name, schedule), kEventErrors, {.event = name});
}

void HandleModifyEvent(TRequestContext& context) {
  const std::string name = context.ReadText();
  const TEventSchedule schedule = ReadSchedule(context);
  Check(context, Configuration(context).ModifyEvent(name, schedule), kEventErrors, {.event = name});
}

void HandleDeleteEvent(TRequestContext& context) {
  const std::string name = context.ReadText();
  Check(context, Configuration(context).DeleteEvent(name), kEventErrors, {.event = name});
}

// Replies with the schedule in ReadSchedule's order.
void HandleGetEvent(TRequestContext& context) {
  const std::string name = context.ReadText();
  const std::optional<TConfigEvent> event = Configuration(context).GetEvent(name);
  if (!event) Check(context, TConfigResult::NotFound, kEventErrors, {.event = name});
  context.WriteText(event->Description);
  context.WriteUInt8(event->RunKind);
  context.WriteDouble(event->StartDate);
  context.WriteDouble(event->EndDate);
  context.WriteDouble(event->StartTime);
  context.WriteDouble(event->EndTime);
  context.WriteUInt16(event->Interval);
  WriteFlags(context, event->weekday_flags);
  context.WriteUInt8(event->day_byte);
  context.WriteUInt8(event->weekday_byte);
  WriteFlags(context, event->month_flags);
  // LastRun is sent out but ReadSchedule takes no such field, so a client cannot set it through
  // these requests.
  context.WriteDouble(event->LastRun);
}

// ----- Settings and log --------------------------------------------------------------

void HandleModifyConfig(TRequestContext& context) {
  TConfigSettings settings;
  settings.DenyLogins = context.ReadUInt8() != 0;
  settings.MaxConnections = context.ReadUInt16();
  settings.ConnectionTimeout = context.ReadUInt16();
  settings.DeadSessionInterval = context.ReadUInt16();
  settings.DeadSessionExpiration = context.ReadUInt16();
  settings.MaxDeadSessions = context.ReadUInt16();
  settings.TempDirectory = context.ReadText();
  settings.allowed_addresses = ReadList(context);
  settings.blocked_addresses = ReadList(context);
  Configuration(context).ModifySettings(settings);
  // The interval is read back from the configuration after the change, so the server works with
  // the stored value rather than the one the client sent.
  context.Server().SetDeadSessionInterval(Configuration(context).GetSettings().DeadSessionInterval);
}

void HandleGetConfig(TRequestContext& context) {
  const TConfigSettings settings = Configuration(context).GetSettings();
  context.WriteUInt8(settings.DenyLogins ? 1 : 0);
  context.WriteUInt16(settings.MaxConnections);
  context.WriteUInt16(settings.ConnectionTimeout);
  context.WriteUInt16(settings.DeadSessionInterval);
  context.WriteUInt16(settings.DeadSessionExpiration);
  context.WriteUInt16(settings.MaxDeadSessions);
  context.WriteText(settings.TempDirectory);
  WriteList(context, settings.allowed_addresses);
  WriteList(context, settings.blocked_addresses);
}

// The log count is sent as an unsigned 32-bit value.
void HandleGetLogCount(TRequestContext& context) {
  context.WriteUInt32(static_cast<uint32_t>(context.Server().GetLogCount()));
}

// The number is reinterpreted as signed for GetLogRecord, e.g. 0xFFFFFFFF becomes -1.
void HandleGetLogRecord(TRequestContext& context) {
  const uint32_t number = context.ReadUInt32();
  TLogRecordImage image{};
  WriteLogRecord(context.Server().GetLogRecord(static_cast<int32_t>(number)), image);
  // The record is sent as its raw image with the image's full size and no count in front.
  context.WriteBytes(image.data(), static_cast<uint32_t>(image.size()));
}

// ----- The server ------------------------------------------------------------------

void HandleGetServerName(TRequestContext& context) { context.WriteText(context.Server().Options().name); }

void HandleGetServerDescription(TRequestContext& context) {
  context.WriteText(context.Server().Options().description);
}

// Starts and stops act on the main listener only; the reply carries no data.
void HandleStartServer(TRequestContext& context) { context.Server().StartMainServer(); }

void HandleStopServer(TRequestContext& context) { context.Server().StopMainServer(); }

void HandleGetUpTime(TRequestContext& context) { context.WriteInt64(context.Server().GetUpTime()); }

void HandleGetMemoryUsage(TRequestContext& context) { context.WriteDouble(context.Server().GetMemoryUsage()); }

// Sends the live port while it is nonzero and the configured one otherwise, e.g. 0 from a stopped
// listener gives the port set in the options.
void HandleGetMainPort(TRequestContext& context) {
  TDataServer& server = context.Server();
  context.WriteUInt32(server.MainPort() != 0 ? server.MainPort() : server.Options().main_port);
}

// Same rule as the main port, for the admin listener.
void HandleGetAdminPort(TRequestContext& context) {
  TDataServer& server = context.Server();
  context.WriteUInt32(server.AdminPort() != 0 ? server.AdminPort() : server.Options().admin_port);
}

void HandleGetMainAddress(TRequestContext& context) { context.WriteText(context.Server().Options().main_address); }

void HandleGetAdminAddress(TRequestContext& context) {
  context.WriteText(context.Server().Options().admin_address);
}

void HandleGetSessions(TRequestContext& context) { context.WriteUInt32(context.Server().GetSessionCount()); }

void HandleGetConnectedSessions(TRequestContext& context) {
  context.WriteUInt32(context.Server().GetConnectedSessionCount());
}

// A found byte comes first; when it is 0 nothing follows, so a client must read it before anything
// else.
void HandleGetSessionInfo(TRequestContext& context) {
  const uint32_t number = context.ReadUInt32();
  TSessionList::TSessionInfo info;
  const bool found = context.Server().GetSessionInfo(number, info);
  context.WriteUInt8(found ? 1 : 0);
  if (!found) return;
  context.WriteUInt32(info.id);
  // Creation and last activity are sent as local date-times, see LocalDateTimeOf.
  context.WriteDouble(LocalDateTimeOf(info.created));
  context.WriteDouble(LocalDateTimeOf(info.last_activity));
  context.WriteText(info.user_name);
  context.WriteText(info.current_address);
  context.WriteUInt8(info.encrypted ? 1 : 0);
  context.WriteText(info.last_address);
}

void HandleDisconnectSession(TRequestContext& context) {
  const uint32_t id = context.ReadUInt32();
  // The reply byte is 1 when the server reports that it found and disconnected the session.
  context.WriteUInt8(context.Server().DisconnectSession(id) ? 1 : 0);
}

void HandleRemoveSession(TRequestContext& context) {
  const uint32_t id = context.ReadUInt32();
  // The reply byte is 1 when the server reports that it removed the session.
  context.WriteUInt8(context.Server().RemoveSession(id) ? 1 : 0);
}

// The local time comes from CurrentLocalDateTime and the UTC time from the server, so both
// requests answer as date-time values.
void HandleGetDateTime(TRequestContext& context) { context.WriteDouble(CurrentLocalDateTime()); }

void HandleGetUTCDateTime(TRequestContext& context) { context.WriteDouble(context.Server().GetUTCDateTime()); }

}  // namespace

// The table is built once by a static local's initializer, which C++ runs only once even when
// threads race; every call returns that same table.
const TRequestTable& AdminRequestTable() {
  static const TRequestTable table = [] {
    TRequestTable built;
    // Connect and reconnect run with no gate, since no session exists yet; login needs an attached
    // session, and every other request uses Register's default gate.
    built.Register(REQUEST_CONNECTPARAMS, &HandleConnectParams, TRequestGate::None);
    built.Register(REQUEST_RECONNECT, &HandleReconnect, TRequestGate::None);
    built.Register(REQUEST_LOGIN, &HandleLogin, TRequestGate::Attached);
    built.Register(REQUEST_LOGOUT, &HandleLogout);
    built.Register(REQUEST_SESSIONPARAMS, &HandleSessionParams);
    built.Register(REQUEST_GETUSERNAMES, &HandleGetUserNames);
    built.Register(REQUEST_ADDUSER, &HandleAddUser);
    built.Register(REQUEST_MODIFYUSER, &HandleModifyUser);
    built.Register(REQUEST_DELETEUSER, &HandleDeleteUser);
    built.Register(REQUEST_GETUSER, &HandleGetUser);
    built.Register(REQUEST_GETDBNAMES, &HandleGetDatabaseNames);
    built.Register(REQUEST_GETPROCNAMES, &HandleGetProcedureNames);
    built.Register(REQUEST_ADDDB, &HandleAddDatabase);
    built.Register(REQUEST_ADDPROC, &HandleAddProcedure);
    built.Register(REQUEST_MODIFYDB, &HandleModifyDatabase);
    built.Register(REQUEST_MODIFYPROC, &HandleModifyProcedure);
    built.Register(REQUEST_DELETEDB, &HandleDeleteDatabase);
    built.Register(REQUEST_DELETEPROC, &HandleDeleteProcedure);
    built.Register(REQUEST_GETDB, &HandleGetDatabase);
    built.Register(REQUEST_GETPROC, &HandleGetProcedure);
    built.Register(REQUEST_GETDBUSERNAMES, &HandleGetDatabaseUserNames);
    built.Register(REQUEST_GETPROCUSERNAMES, &HandleGetProcedureUserNames);
    built.Register(REQUEST_ADDDBUSER, &HandleAddDatabaseUser);
    built.Register(REQUEST_ADDPROCUSER, &HandleAddProcedureUser);
    built.Register(REQUEST_MODIFYDBUSER, &HandleModifyDatabaseUser);
    built.Register(REQUEST_MODIFYPROCUSER, &HandleModifyProcedureUser);
    built.Register(REQUEST_DELETEDBUSER, &HandleDeleteDatabaseUser);
    built.Register(REQUEST_DELETEPROCUSER, &HandleDeleteProcedureUser);
    built.Register(REQUEST_GETDBUSER, &HandleGetDatabaseUser);
    built.Register(REQUEST_GETPROCUSER, &HandleGetProcedureUser);
    built.Register(REQUEST_GETEVENTNAMES, &HandleGetEventNames);
    built.Register(REQUEST_ADDEVENT, &HandleAddEvent);
    built.Register(REQUEST_MODIFYEVENT, &HandleModifyEvent);
    built.Register(REQUEST_DELETEEVENT, &HandleDeleteEvent);
    built.Register(REQUEST_GETEVENT, &HandleGetEvent);
    built.Register(REQUEST_MODIFYCONFIG, &HandleModifyConfig);
    built.Register(REQUEST_GETCONFIG, &HandleGetConfig);
    built.Register(REQUEST_GETLOGCOUNT, &HandleGetLogCount);
    built.Register(REQUEST_GETLOGRECORD, &HandleGetLogRecord);
    built.Register(REQUEST_GETSERVERNAME, &HandleGetServerName);
    built.Register(REQUEST_GETSERVERDESC, &HandleGetServerDescription);
    built.Register(REQUEST_STARTSERVER, &HandleStartServer);
    built.Register(REQUEST_STOPSERVER, &HandleStopServer);
    built.Register(REQUEST_GETUPTIME, &HandleGetUpTime);
    built.Register(REQUEST_GETMEMORYUSAGE, &HandleGetMemoryUsage);
    built.Register(REQUEST_GETMAINPORT, &HandleGetMainPort);
    built.Register(REQUEST_GETADMINPORT, &HandleGetAdminPort);
    built.Register(REQUEST_GETMAINADDRESS, &HandleGetMainAddress);
    built.Register(REQUEST_GETADMINADDRESS, &HandleGetAdminAddress);
    built.Register(REQUEST_GETSESSIONS, &HandleGetSessions);
    built.Register(REQUEST_GETCONNECTEDSESSIONS, &HandleGetConnectedSessions);
    built.Register(REQUEST_GETSESSIONINFO, &HandleGetSessionInfo);
    built.Register(REQUEST_DISCONNECTSESSION, &HandleDisconnectSession);
    built.Register(REQUEST_REMOVESESSION, &HandleRemoveSession);
    built.Register(REQUEST_GETDATETIME, &HandleGetDateTime);
    built.Register(REQUEST_GETUTCDATETIME, &HandleGetUTCDateTime);
    return built;
  }();
  return table;
}

}  // namespace vorlek
