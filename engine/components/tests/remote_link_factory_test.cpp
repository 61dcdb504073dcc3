// A remote session component connects through the factory's link to an
// in-process server on 127.0.0.1, opens a database by its server name and
// runs SQL there.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "engine/components/database_component.h"
#include "engine/components/engine_component.h"
#include "engine/components/remote_link_factory.h"
#include "engine/components/session_component.h"
#include "engine/components/tests/remote_session_factory.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/remote/data_server.h"
#include "engine/remote/server_accounts.h"
#include "testing/temp_folder.h"

namespace vorlek {
namespace {

void RunSqlOnAServer(bool install_factory) {
  testing::TTempFolder data("factory_data");
  testing::TTempFolder private_folder("factory_private");
  // The server has a server engine of its own: it runs its clients' SQL
  // only in one, and the components refuse remote sessions in one.
  TDataEngine server_engine;
  server_engine.SetEngineType(TEngineType::Server);
  auto accounts = std::make_unique<TMemoryAccounts>();
  accounts->AddAllowedAddress("127.0.0.1");
  accounts->AddUser("alice", "pw", false);
  accounts->AddDatabase("shop", data.Directory());
  accounts->SetDatabaseRights("shop", "alice", kAllDatabaseRights);
  TServerOptions options;
  options.main_port = 0;
  options.private_root = private_folder.Directory();
  options.failed_login_delay = std::chrono::milliseconds(0);
  options.encryption_password = "wire secret";
  auto server = std::make_unique<TDataServer>(server_engine, options, std::move(accounts));
  server->StartMainServer();
  TVORLEKSession::SetRemoteLinkFactory(install_factory ? RemoteSessionLinkFactory() : TRemoteLinkFactory{});
  {
    TVORLEKSession session;
    session.SetSessionName("FactoryRemote");
    session.SetSessionType(TSessionType::Remote);
    session.SetRemoteAddress("127.0.0.1");
    session.SetRemotePort(server->MainPort());
    session.SetRemoteUser("alice");
    session.SetRemotePassword("pw");
    session.SetRemoteEncryption(true);
    session.SetRemoteEncryptionPassword("wire secret");
    session.SetRemoteCompression(6);
    TVORLEKDatabase database(&session);
    database.SetDatabaseName("Shop");
    database.SetRemoteDatabase("shop");
    database.Open();
    database.Execute("CREATE TABLE items (id INTEGER PRIMARY KEY, name VARCHAR(10))");
    EXPECT_EQ(database.Execute("INSERT INTO items (id, name) VALUES (1, 'one')"), 1u);
    EXPECT_EQ(database.Execute("INSERT INTO items (id, name) VALUES (2, 'two')"), 1u);
    EXPECT_EQ(database.Execute("UPDATE items SET name = 'x'"), 2u);
    database.Close();
  }
  TVORLEKSession::SetRemoteLinkFactory({});
  VorlekEngine().SetActive(false);
  server.reset();
  // The rows went to the server's folder.
  TDataSession& check = Engine().CreateSession();
  EXPECT_TRUE(check.OpenDatabase("check", data.Path(), false, false).TableExists("items", false, false));
  Engine().FreeSession(&check);
}

// With the factory installed by the program, and with none: a program that
// only links the components reaches its server through the engine's link.
TEST(RemoteLinkFactory, ARemoteSessionComponentRunsSqlOnTheServer) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    RunSqlOnAServer(installed);
  }
}

// The dataset suite's remote factory sets up a session and a database that
// reach the suite's folder through the server.
TEST(RemoteLinkFactory, TheSuitesRemoteFactoryReachesTheFolderThroughTheServer) {
  testing::TTempFolder folder("factory_suite");
  const components_test::TSessionFactory factory = components_test::RemoteSessionFactory();
  {
    std::unique_ptr<TVORLEKSession> session = factory.make("FactorySuite");
    TVORLEKDatabase database(session.get());
    database.SetDatabaseName("Suite");
    factory.attach(database, folder.Directory());
    database.Open();
    database.Execute("CREATE TABLE book (id INTEGER NOT NULL, PRIMARY KEY (id))");
    EXPECT_EQ(database.Execute("INSERT INTO book (id) VALUES (7)"), 1u);
    database.Close();
  }
  factory.release();
  VorlekEngine().SetActive(false);
  TDataSession& check = Engine().CreateSession();
  EXPECT_TRUE(check.OpenDatabase("check", folder.Path(), false, false).TableExists("book", false, false));
  Engine().FreeSession(&check);
}

}  // namespace
}  // namespace vorlek
