// The server program: its command line, and the program run as a process —
// a start without a configuration that serves a remote session, a stop on
// SIGTERM, and the refusals (an unreadable configuration, a taken port,
// built-in passwords when told to refuse them, a password file that cannot
// be read); the default connection key, a flood of idle and slow sockets
// from one address, floods of silent and handshaken sockets from several
// with a client and an administrator logging in beside them, a log entry no
// client text can forge, and the session folders under TempDirectory across
// a kill.
#include "engine/remote/server_main/server_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <fstream>
#include <map>
#include <sstream>
#include <cctype>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/session.h"
#include "engine/remote/configuration.h"
#include "engine/remote/configuration_file.h"
#include "engine/remote/frame_socket.h"
#include "engine/remote/remote_session_link.h"
#include "engine/remote/tests/connection_flood.h"
#include "engine/remote/tests/frame_client.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

using TEnvironment = std::map<std::string, std::string>;

std::optional<TServerProgramOptions> Parse(const std::vector<std::string>& arguments, std::string& error,
                                           const TEnvironment& environment = {}) {
  return ParseServerCommandLine(
      arguments,
      [&](const std::string& name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
      },
      error);
}

TEST(ServerCommandLine, SettingsAndPasswordSources) {
  testing::TTempFolder folder{"server_options"};
  {
    std::ofstream(folder / "key") << "file secret\n";
  }
  std::string error;
  const auto options =
      Parse({"--config", "srv", "--main-address", "", "--main-port", "7000", "--admin-port", "7001",
             "--encrypted-only", "--log-file", "srv.log", "--accept-defaults", "--refuse-built-in-passwords",
             "--config-password-file", folder / "key"},
            error, {{"VORLEK_CONFIG_PASSWORD", "env secret"}, {"VORLEK_ENCRYPTION_PASSWORD", "wire"}});
  ASSERT_TRUE(options) << error;
  EXPECT_EQ(options->config_file_name, "srv");
  EXPECT_EQ(options->main_address, "");
  EXPECT_EQ(options->main_port, 7000);
  EXPECT_EQ(options->admin_port, 7001);
  EXPECT_TRUE(options->encrypted_only);
  EXPECT_EQ(options->log_file, "srv.log");
  EXPECT_TRUE(options->accept_defaults);
  EXPECT_TRUE(options->refuse_built_in_passwords);
  EXPECT_EQ(options->config_password, "file secret");  // the file before the environment
  EXPECT_EQ(options->encryption_password, "wire");
  EXPECT_EQ(options->admin_password, "");
}

TEST(ServerCommandLine, MistakesAreRefusedWithoutEchoingPasswords) {
  struct TCase {
    std::vector<std::string> arguments;
    const char* error_part;
  };
  for (const TCase& mistake : {
           TCase{{"--config-password", "hunter2"}, "not taken from the command line"},
           TCase{{"--encryption-password=hunter2"}, "not taken from the command line"},
           TCase{{"--main-port", "70000"}, "port number"},
           TCase{{"--main-port", "12x"}, "port number"},
           TCase{{"--config"}, "needs a value"},
           TCase{{"--verbose"}, "unknown option --verbose"},
           TCase{{"--config-password-file", "/nonexistent/key"}, "cannot read the password file"},
       }) {
    std::string error;
    EXPECT_FALSE(Parse(mistake.arguments, error));
    EXPECT_NE(error.find(mistake.error_part), std::string::npos) << error;
    EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
  }
}

TEST(ServerCommandLine, HelpAndTheDefaultsOfTheSettings) {
  std::string error;
  const auto help = Parse({"--help"}, error);
  ASSERT_TRUE(help.has_value()) << error;
  EXPECT_TRUE(help->show_help);
  const auto defaults = Parse({}, error);
  ASSERT_TRUE(defaults.has_value()) << error;
  EXPECT_FALSE(defaults->show_help);
  EXPECT_EQ(defaults->name, "VORSVC");
  EXPECT_EQ(defaults->description, "VORLEK Database Server");
}

// Two distinct ports nobody listens on just now: both probes are held until
// both are known, so the kernel cannot hand out the same port twice.
std::pair<uint16_t, uint16_t> FreePorts() {
  const int first = ListenTcp("127.0.0.1", 0, 1);
  const int second = ListenTcp("127.0.0.1", 0, 1);
  const std::pair<uint16_t, uint16_t> ports{LocalPort(first), LocalPort(second)};
  ::close(first);
  ::close(second);
  return ports;
}

// The program as a child process, its standard error in a file.
class TServerProcess {
 public:
  TServerProcess(const std::vector<std::string>& arguments, const std::string& error_file,
                 const TEnvironment& environment = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      const int error = ::open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(error, STDERR_FILENO);
      const int output = ::open((error_file + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(output, STDOUT_FILENO);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VORLEK_SERVER_PROGRAM));
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execv(VORLEK_SERVER_PROGRAM, argv.data());
      ::_exit(127);
    }
  }
  ~TServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the port takes connections; false when the program ended
  // first (or never got there).
  bool WaitListening(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Ended()) return false;
      const int socket = ConnectTcp("127.0.0.1", port, std::chrono::seconds(1));
      if (socket >= 0) {
        ::close(socket);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Whether the program ends before time has passed.
  bool EndsWithin(std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (!Ended()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  bool Ended() {
    if (exited_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    Record(status);
    return true;
  }
  // The exit code after waiting for the end; -1 for a death by signal.
  int Wait() {
    if (!exited_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      Record(status);
    }
    return exit_code_;
  }
  void Signal(int number) { ::kill(pid_, number); }

 private:
  void Record(int status) {
    exited_ = true;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
};

class ServerProgram : public ::testing::Test {
 protected:
  std::vector<std::string> Arguments(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--config", folder_ / "server", "--main-port", std::to_string(main_port_),
                                          "--admin-port", std::to_string(admin_port_), "--log-file",
                                          folder_ / "server.log"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  // Starts the program and waits until its main port takes connections.
  // Tests running beside this one open sockets too, and one may take a
  // picked port before the program listens on it: the start is then tried
  // again on new ports, since that program never served anyone. A program
  // whose administration port was taken listens on its main port for a
  // moment before it ends, so a start counts once the program is still
  // running a little after its main port took a connection.
  std::unique_ptr<TServerProcess> StartListening(const std::vector<std::string>& extra = {},
                                                 const TEnvironment& environment = {}) {
    for (int attempt = 0;; ++attempt) {
      auto server = std::make_unique<TServerProcess>(Arguments(extra), folder_ / "stderr", environment);
      if (server->WaitListening(main_port_) && !server->EndsWithin(std::chrono::milliseconds(300))) return server;
      if (attempt == 4 || server->Wait() != kExitCannotListen) return nullptr;
      std::tie(main_port_, admin_port_) = FreePorts();
    }
  }
  std::string Errors() { return testing::ReadWholeFile(folder_ / "stderr"); }
  std::string Output() { return testing::ReadWholeFile(folder_ / "stderr.out"); }
  std::string Log() { return testing::ReadWholeFile(folder_ / "server.log"); }

  testing::TTempFolder folder_{"server_program"};
  uint16_t main_port_ = 0;
  uint16_t admin_port_ = 0;
  void SetUp() override { std::tie(main_port_, admin_port_) = FreePorts(); }
};

TEST_F(ServerProgram, StartsOnDefaultsServesARemoteSessionAndStopsOnSigterm) {
  const auto server = StartListening({"--accept-defaults"}, {{"VORLEK_ENCRYPTION_PASSWORD", "wire key"}});
  ASSERT_TRUE(server) << Errors();
  {
    TDataEngine engine;
    engine.Start("vorlek.lck");
    TDataSession& session = engine.CreateSession();
    session.SetSessionType(TSessionType::Remote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(main_port_);
    session.SetRemoteTimeout(30);
    session.SetRemoteEncryption(true);
    session.SetRemoteEncryptionPassword("wire key");
    TRemoteSessionLink& link = InstallRemoteLink(session);
    link.SetRemoteUser("Admin");
    link.SetRemotePassword(kDefaultAdminPassword);
    TDataDirectory& memory = session.OpenDatabase("Memory", "", false, false);
    EXPECT_TRUE(session.LoggedIn());
    std::vector<std::string> names;
    memory.GetTableNames(names);
    EXPECT_TRUE(names.empty());
    engine.FreeSession(&session);
    engine.Stop();
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), kExitStopped) << Errors();
  const std::string log = Log();
  EXPECT_NE(log.find("built-in administrator password"), std::string::npos) << log;
  EXPECT_NE(log.find("keyed with the built-in password"), std::string::npos) << log;
  EXPECT_NE(log.find("Login"), std::string::npos) << log;
  EXPECT_NE(log.find("Server stopping on SIGTERM"), std::string::npos) << log;
  for (const std::string_view secret : {kDefaultAdminPassword, std::string_view("wire key")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Only the previous copy loads: the configuration differs from its file, and
// the stop writes the file.
TEST_F(ServerProgram, SigtermSavesAChangedConfiguration) {
  {
    TDataEngine engine;
    TConfigurationFile file(engine, folder_ / "server.scf", "");
    TConfigurationData data = DefaultConfiguration(folder_.Directory(), "own admin secret");
    data.settings.MaxConnections = 7;
    file.Write(data);
  }
  std::filesystem::rename(folder_ / "server.scf", folder_ / "server.scb");
  const auto server = StartListening();
  ASSERT_TRUE(server) << Errors();
  EXPECT_FALSE(std::filesystem::exists(folder_ / "server.scf"));
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), kExitStopped) << Errors();
  TDataEngine engine;
  TConfigurationFile file(engine, folder_ / "server.scf", "");
  TConfigurationData saved;
  ASSERT_TRUE(file.Read(folder_ / "server.scf", saved));
  EXPECT_EQ(saved.settings.MaxConnections, 7);
}

TEST_F(ServerProgram, RefusesToStartWithoutAConfigurationUnlessToldToAcceptDefaults) {
  TServerProcess server(Arguments(), folder_ / "stderr");
  EXPECT_EQ(server.Wait(), kExitRefused);
  EXPECT_NE(Errors().find("--accept-defaults"), std::string::npos) << Errors();
}

TEST_F(ServerProgram, LeavesAnUnreadableConfigurationAloneAndRefusesToStart) {
  const std::string garbage(64, '\x5a');
  {
    std::ofstream(folder_ / "server.scf", std::ios::binary) << garbage;
  }
  TServerProcess server(Arguments(), folder_ / "stderr");
  EXPECT_EQ(server.Wait(), kExitRefused);
  EXPECT_NE(Errors().find("cannot be read"), std::string::npos) << Errors();
  EXPECT_EQ(testing::ReadWholeFile(folder_ / "server.scf"), garbage);
}

TEST_F(ServerProgram, ATakenPortEndsTheProgramWithAMessage) {
  const int taken = ListenTcp("127.0.0.1", main_port_, 1);
  ASSERT_GE(taken, 0);
  TServerProcess server(Arguments({"--accept-defaults"}), folder_ / "stderr");
  EXPECT_EQ(server.Wait(), kExitCannotListen);
  ::close(taken);
  EXPECT_NE(Errors().find("cannot listen on the main port " + std::to_string(main_port_)), std::string::npos)
      << Errors();
}

TEST_F(ServerProgram, RefusesBuiltInPasswordsWhenAskedTo) {
  TServerProcess server(Arguments({"--accept-defaults", "--refuse-built-in-passwords"}), folder_ / "stderr",
                        {{"VORLEK_ADMIN_PASSWORD", "own admin secret"}});
  // The administrator's password is the program's own; the configuration
  // key is still the built-in one.
  EXPECT_EQ(server.Wait(), kExitRefused);
  EXPECT_NE(Errors().find("built-in password"), std::string::npos) << Errors();
}

TEST_F(ServerProgram, HelpPrintsTheUsageAndAPasswordFileThatCannotBeReadIsRefused) {
  {
    TServerProcess help({"--help"}, folder_ / "stderr");
    EXPECT_EQ(help.Wait(), kExitStopped);
    EXPECT_EQ(Output(), ServerUsage());
    EXPECT_EQ(Errors(), "");
  }
  for (const char* option : {"--config-password-file", "--encryption-password-file", "--admin-password-file"}) {
    TServerProcess server(Arguments({"--accept-defaults", option, folder_ / "no such key"}), folder_ / "stderr");
    EXPECT_EQ(server.Wait(), kExitRefused) << option;
    EXPECT_NE(Errors().find("cannot read the password file"), std::string::npos) << Errors();
  }
}

// A client of a remote session to the program's main port, not yet
// connected, with the engine's default settings unless told otherwise.
struct TClient {
  TClient(uint16_t port, std::string_view user, std::string_view password) {
    engine.Start("vorlek.lck");
    session = &engine.CreateSession();
    session->SetSessionType(TSessionType::Remote);
    session->SetRemoteAddress("127.0.0.1");
    session->SetRemotePort(port);
    session->SetRemoteTimeout(30);
    TRemoteSessionLink& link = InstallRemoteLink(*session);
    link.SetRemoteUser(user);
    link.SetRemotePassword(password);
  }
  ~TClient() {
    try {
      engine.FreeSession(session);
    } catch (const std::exception&) {
      // The server may be gone (killed) by now.
    }
    engine.Stop();
  }
  TErrorCode Open(std::string_view database) {
    try {
      session->OpenDatabase(database, "", false, false);
    } catch (const EVORLEKEngineError& error) {
      return error.ErrorCode();
    }
    return 0;
  }
  TDataEngine engine;
  TDataSession* session = nullptr;
};

// Neither side given a connection key: both use the engine's default
// password, and the start-up warnings name it.
TEST_F(ServerProgram, ADefaultServerTakesDefaultClients) {
  const auto server = StartListening({"--accept-defaults"});
  ASSERT_TRUE(server) << Errors();
  {
    TClient client(main_port_, "Admin", kDefaultAdminPassword);
    EXPECT_EQ(client.Open("Memory"), 0);
    EXPECT_TRUE(client.session->LoggedIn());
    EXPECT_EQ(client.Open("nowhere"), VORLEK_REMOTENODB);
  }
  {
    TClient encrypted(main_port_, "Admin", kDefaultAdminPassword);
    encrypted.session->SetRemoteEncryption(true);
    EXPECT_EQ(encrypted.Open("Memory"), 0);
  }
  {
    TClient other_key(main_port_, "Admin", kDefaultAdminPassword);
    other_key.session->SetRemoteEncryptionPassword("another key");
    EXPECT_EQ(other_key.Open("Memory"), VORLEK_REMOTEINVLOGIN);
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), kExitStopped) << Errors();
  const std::string log = Log();
  EXPECT_NE(log.find("connection key (logins and encrypted connections) is the built-in password"), std::string::npos)
      << log;
  EXPECT_NE(log.find("on the database server at 'VORSVC'"), std::string::npos) << log;
  EXPECT_EQ(log.find("database server at ''"), std::string::npos) << log;
}

// While one address holds 200 idle and 40 slow sockets, a client from
// another logs in; one from the flooding address is told the server is
// full. The login's time is printed.
TEST_F(ServerProgram, IdleAndSlowSocketsOfOneAddressLeaveOthersIn) {
  const auto server = StartListening({"--accept-defaults"});
  ASSERT_TRUE(server) << Errors();
  {
    remote_test::TFlood flood(main_port_, 200, 40, std::chrono::milliseconds(1000));
    while (!flood.AllOpened() || flood.Reopened() < 240) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = std::chrono::steady_clock::now();
    {
      TClient client(main_port_, "Admin", kDefaultAdminPassword);
      EXPECT_EQ(client.Open("Memory"), 0);
    }
    const auto login = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("login to the program beside 200 idle and 40 slow sockets from one address: %lld ms\n",
                static_cast<long long>(login.count()));
    RecordProperty("login_ms", std::to_string(login.count()));
    const int late = remote_test::ConnectFrom(remote_test::kFloodAddress, main_port_);
    ASSERT_GE(late, 0);
    const std::vector<uint8_t> hello = remote_test::HelloFrame();
    SendFully(late, hello, TSocketClock::now() + std::chrono::seconds(5));
    EXPECT_EQ(remote_test::FirstAnswer(late, std::chrono::seconds(10)), VORLEK_REMOTEMAXCONNECT);
    ::close(late);
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), kExitStopped) << Errors();
  EXPECT_NE(Log().find("Connection rejected, too many unfinished connections"), std::string::npos) << Log();
}

// While four addresses fill every place the main listener has for
// connections not logged in with silent sockets, and a fifth holds many
// sockets that shake hands and never log in (three times MaxConnections),
// all reopened as soon as the server closes them, a client and an
// administrator each log in within 3 s.
TEST_F(ServerProgram, FloodsOfSilentAndHandshakenSocketsLeaveAClientAndTheAdministratorIn) {
  {
    TDataEngine engine;
    TConfigurationFile file(engine, folder_ / "server.scf", "");
    TConfigurationData data = DefaultConfiguration(folder_.Directory(), kDefaultAdminPassword);
    data.settings.MaxConnections = 8;
    file.Write(data);
  }
  const auto server = StartListening({"--max-unfinished", "16", "--max-unfinished-per-address", "4",
                                      "--handshake-timeout", "1", "--login-timeout", "2"});
  ASSERT_TRUE(server) << Errors();
  {
    using remote_test::TFlood;
    std::vector<std::unique_ptr<TFlood>> floods;
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
      floods.push_back(std::make_unique<TFlood>(main_port_, 6, 0, std::chrono::milliseconds(1000), address));
    floods.push_back(std::make_unique<TFlood>(main_port_, 0, 0, std::chrono::milliseconds(1000), "127.0.0.6", 24));
    // Held, every refused socket opened again, and the first handshaken
    // ones past their login deadline.
    const auto held = std::chrono::steady_clock::now();
    for (const auto& flood : floods)
      while (!flood->AllOpened() || flood->Reopened() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    while (std::chrono::steady_clock::now() - held < std::chrono::milliseconds(2500))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto client_start = std::chrono::steady_clock::now();
    {
      TClient client(main_port_, "Admin", kDefaultAdminPassword);
      client.session->SetRemoteTimeout(3);
      EXPECT_EQ(client.Open("Memory"), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - client_start, std::chrono::seconds(3));

    const auto administrator_start = std::chrono::steady_clock::now();
    const int socket = ConnectTcp("127.0.0.1", admin_port_, std::chrono::seconds(3));
    ASSERT_GE(socket, 0);
    remote_test::TFrameClient administrator(socket);
    administrator.SetCipher(kDefaultRemoteEncryptionPassword);
    ASSERT_NE(administrator.Handshake(true), 0u);
    EXPECT_EQ(administrator.Login("Admin", kDefaultAdminPassword).Code(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - administrator_start, std::chrono::seconds(3));
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), kExitStopped) << Errors();
}

// A logged-in user opens a database whose name holds a line break and a
// made-up entry: the engine error is logged with the name in it, and the
// log still holds one line per entry, each starting with its time stamp.
TEST_F(ServerProgram, ALoggedNameCannotForgeALogEntry) {
  const auto server = StartListening({"--accept-defaults"});
  ASSERT_TRUE(server) << Errors();
  {
    TClient client(main_port_, "Admin", kDefaultAdminPassword);
    EXPECT_EQ(client.Open("Memory"), 0);
    EXPECT_EQ(client.Open("nowhere\n2030-01-01 00:00:00.000 information [6] Admin login"), VORLEK_REMOTENODB);
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), kExitStopped) << Errors();
  const std::string log = Log();
  EXPECT_NE(log.find("nowhere\\n2030-01-01"), std::string::npos) << log;
  std::istringstream lines(log);
  size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_FALSE(line.starts_with("2030-")) << line;
    ASSERT_GE(line.size(), 24u) << line;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[0])) && line[4] == '-' && line[10] == ' ' &&
                line[13] == ':' && line[19] == '.')
        << line;
  }
  EXPECT_GT(count, 3u);
}

// The server's own limits on the command line.
TEST(ServerCommandLine, LimitsOfConnectionsNotLoggedIn) {
  std::string error;
  const auto defaults = Parse({}, error);
  ASSERT_TRUE(defaults) << error;
  EXPECT_EQ(defaults->max_unfinished, 256u);
  EXPECT_EQ(defaults->max_unfinished_per_address, 32u);
  EXPECT_EQ(defaults->handshake_timeout_seconds, 5u);
  EXPECT_EQ(defaults->login_timeout_seconds, 10u);
  const auto given = Parse({"--max-unfinished", "16", "--max-unfinished-per-address", "4", "--handshake-timeout",
                            "2", "--login-timeout", "3"},
                           error);
  ASSERT_TRUE(given) << error;
  EXPECT_EQ(given->max_unfinished, 16u);
  EXPECT_EQ(given->max_unfinished_per_address, 4u);
  EXPECT_EQ(given->handshake_timeout_seconds, 2u);
  EXPECT_EQ(given->login_timeout_seconds, 3u);
  for (const std::vector<std::string>& wrong : std::vector<std::vector<std::string>>{
           {"--max-unfinished", "0"}, {"--login-timeout", "0"}, {"--login-timeout", "x"}, {"--handshake-timeout", "4000"}}) {
    EXPECT_FALSE(Parse(wrong, error)) << wrong[0] << " " << wrong[1];
    EXPECT_NE(error.find(wrong[0]), std::string::npos) << error;
  }
}

// Session folders go under the configured TempDirectory; those a killed
// run left there are removed when the program starts again.
TEST_F(ServerProgram, SessionFoldersLeftByAKilledRunAreRemovedAtTheNextStart) {
  const std::string temp = folder_ / "session temp";
  {
    TDataEngine engine;
    TConfigurationFile file(engine, folder_ / "server.scf", "");
    file.Write(DefaultConfiguration(temp, kDefaultAdminPassword));
  }
  const auto session_folders = [&] {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(temp, ignored))
      count += entry.path().filename().string().starts_with("vorlek-session-") ? 1 : 0;
    return count;
  };
  {
    const auto server = StartListening();
    ASSERT_TRUE(server) << Errors();
    std::vector<std::unique_ptr<TClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<TClient>(main_port_, "Admin", kDefaultAdminPassword));
      EXPECT_EQ(clients.back()->Open("Memory"), 0);
    }
    EXPECT_EQ(session_folders(), 3u);
    server->Signal(SIGKILL);
    EXPECT_EQ(server->Wait(), -1);
    EXPECT_EQ(session_folders(), 3u);
  }
  const auto restarted = StartListening();
  ASSERT_TRUE(restarted) << Errors();
  EXPECT_EQ(session_folders(), 0u);
  restarted->Signal(SIGTERM);
  EXPECT_EQ(restarted->Wait(), kExitStopped) << Errors();
}

}  // namespace
}  // namespace vorlek
