#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "config/config.h"
#include "mysql/connection.h"
#include "mysql/private_loop.h"

namespace kvstore::testing {

// Runs one storage call (GetValue, SetValue, AsyncAcquire, ...) to its end on the test's thread.
// Everything the call registered with the loop must be given back by the call itself.
template <class T>
T Await(boost::asio::awaitable<T> op) {
  return mysql::RunOnPrivateLoop(std::move(op), [](const auto&) {});
}

// The private MariaDB servers that scripts/test.sh starts, from KVSTORE_TEST_MYSQL_HOST, _PORT,
// _USER, _PASSWORD and, for the non-strict one, _LAX_PORT.
struct Server {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
};
std::optional<Server> StrictServer();
std::optional<Server> LaxServer();

// One entry of mysql.general_log.
struct LogEntry {
  std::uint64_t thread = 0;
  std::string command;  // "Connect", "Query", "Prepare", "Execute", "Close stmt", ...
  std::string argument;
};

// A database of its own, with a random name, dropped when the object ends, so that tests can
// run in parallel against one server. `admin` is a connection without a default schema: what
// it sends never shows among the statements of connections to this database.
class TestDatabase {
 public:
  explicit TestDatabase(const Server& server);
  ~TestDatabase();

  const std::string& name() const { return name_; }
  mysql::Connection& admin() { return *admin_; }

  // The `[mysql]` settings of a service using this database.
  std::shared_ptr<config::Config> MakeConfig(std::int64_t max_conn = 0,
                                             std::int64_t max_idle_conn = 0) const;
  mysql::ConnectOptions Connect() const;

  // Runs a statement on `admin` with `kv_storage` meaning this database's table; fails the
  // test on error.
  void Exec(const std::string& sql);
  std::vector<mysql::Row> Query(const std::string& sql);

  // What every connection made to this database sent, in order. Connect, Ping and Quit
  // entries are left out.
  std::vector<LogEntry> Log();
  // The arguments of Query and Prepare entries alone: the statement texts.
  std::vector<std::string> Statements();

 private:
  std::string Qualify(const std::string& sql) const;

  Server server_;
  std::string name_;
  std::unique_ptr<mysql::Connection> admin_;
  std::string since_;  // server time at creation, to the microsecond
};

// A test with a fresh database on the strict server; skipped when scripts/test.sh did not start
// one.
class StrictDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = StrictServer();
    if (!server) {
      GTEST_SKIP() << "KVSTORE_TEST_MYSQL_* not set";
    }
    db_.emplace(*server);
  }

  std::optional<TestDatabase> db_;
};

}  // namespace kvstore::testing
