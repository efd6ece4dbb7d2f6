/*
 * Gives each integration test a throwaway database on a MariaDB server described by environment
 * variables, and reads back what was sent to it. The constructor opens an admin connection,
 * creates the database and notes the server time. Exec and Query then work through that
 * connection, while code under test connects with the settings from MakeConfig or Connect. Log
 * joins the two sides: it finds the threads that connected to this database since the noted time
 * and returns their general log entries, which Statements narrows to texts.
 */
#include "test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "mysql/statement.h"

namespace kvstore::testing {

namespace {

// Host, user and password are shared by both servers, so only the port variable differs. One unset
// variable gives nullopt, but a variable set to an empty string counts as present.
std::optional<Server> FromEnv(const char* port_var) {
  const char* host = std::getenv("KVSTORE_TEST_MYSQL_HOST");
  const char* port = std::getenv(port_var);
  const char* user = std::getenv("KVSTORE_TEST_MYSQL_USER");
  const char* password = std::getenv("KVSTORE_TEST_MYSQL_PASSWORD");
  if (!host || !port || !user || !password) {
    return std::nullopt;
  }
  return Server{host, static_cast<unsigned>(std::atoi(port)), user, password};
}

std::string RandomName() {
  std::random_device device;
  std::mt19937_64 random(device());
  std::string name = "kvtest_";
  for (int i = 0; i < 12; ++i) {
    name += static_cast<char>('a' + random() % 26);
  }
  return name;
}

}  // namespace

std::optional<Server> StrictServer() { return FromEnv("KVSTORE_TEST_MYSQL_PORT"); }
std::optional<Server> LaxServer() { return FromEnv("KVSTORE_TEST_MYSQL_LAX_PORT"); }

TestDatabase::TestDatabase(const Server& server) : server_(server), name_(RandomName()) {
  // The schema is left empty because the database does not exist until the CREATE below has run.
  auto admin =
      mysql::Connection::Open({server.host, server.port, server.user, server.password, ""});
  if (!admin) {
    ADD_FAILURE() << "admin connection: " << admin.error().message();
    return;
  }
  admin_ = std::move(*admin);
  Exec("CREATE DATABASE `" + name_ + "`");
  // Thread ids start again at every server start while the log table keeps older entries, so a
  // test's entries are those of its connections written since it began.
  std::vector<mysql::Row> now = Query("SELECT NOW(6)");
  if (!now.empty() && !now[0].empty()) since_ = now[0][0].value_or("");
}

TestDatabase::~TestDatabase() {
  // admin_ is null when the constructor could not connect, and then no database was created.
  if (admin_) {
    Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
  }
}

std::shared_ptr<config::Config> TestDatabase::MakeConfig(std::int64_t max_conn,
                                                         std::int64_t max_idle_conn) const {
  auto config = std::make_shared<config::Config>();
  config->mysql = {server_.host, server_.port, server_.user, server_.password,
                   name_,        max_conn,     max_idle_conn};
  return config;
}

// Naming the schema at connect time matters: Log picks threads by the database in their Connect
// entry.
mysql::ConnectOptions TestDatabase::Connect() const {
  return {server_.host, server_.port, server_.user, server_.password, name_};
}

std::string TestDatabase::Qualify(const std::string& sql) const {
  std::string out = sql;
  const std::string table = "`kv_storage`";
  const std::string qualified = "`" + name_ + "`.`kv_storage`";
  // The replacement contains the search text, so the search must resume after it or the loop would
  // never end. With a match at 14 and a 19-character name, the 34 inserted characters end at 47
  // and the search goes on from 48.
  for (std::size_t at = out.find(table); at != std::string::npos;
       at = out.find(table, at + qualified.size())) {
    out.replace(at, table.size(), qualified);
  }
  return out;
}

void TestDatabase::Exec(const std::string& sql) {
  // A failed ASSERT returns from Exec alone; the caller keeps running.
  ASSERT_TRUE(admin_);
  Status status = admin_->Exec(Qualify(sql));
  ASSERT_TRUE(status) << sql << ": " << status.error().message();
}

std::vector<mysql::Row> TestDatabase::Query(const std::string& sql) {
  if (!admin_) {
    ADD_FAILURE() << "no admin connection";
    return {};
  }
  Result<mysql::Rows> rows = admin_->Query(Qualify(sql));
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().message();
    return {};
  }
  return rows->rows;
}

std::vector<LogEntry> TestDatabase::Log() {
  std::vector<LogEntry> entries;
  if (!admin_) {
    ADD_FAILURE() << "no admin connection";
    return entries;
  }
  std::string pattern = "% on " + name_ + " using %";
  mysql::Param params[] = {mysql::Param::Text(since_), mysql::Param::Text(pattern),
                           mysql::Param::Text(since_)};
  // The CSV table keeps entries in the order they were written.
  Result<mysql::Rows> rows = mysql::PreparedQuery(
      *admin_,
      "SELECT thread_id, command_type, CONVERT(argument USING utf8mb4) FROM mysql.general_log "
      "WHERE event_time >= ? AND thread_id IN (SELECT thread_id FROM mysql.general_log WHERE "
      "command_type = 'Connect' AND argument LIKE ? AND event_time >= ?) AND command_type NOT IN "
      "('Connect', 'Ping', 'Quit')",
      params);
  if (!rows) {
    ADD_FAILURE() << "general log: " << rows.error().message();
    return entries;
  }
  for (const mysql::Row& row : rows->rows) {
    entries.push_back(
        {std::stoull(row[0].value_or("0")), row[1].value_or(""), row[2].value_or("")});
  }
  return entries;
}

std::vector<std::string> TestDatabase::Statements() {
  std::vector<std::string> texts;
  for (const LogEntry& entry : Log()) {
    // Execute entries are skipped, so a statement prepared once and run three times appears once.
    if (entry.command == "Query" || entry.command == "Prepare") {
      texts.push_back(entry.argument);
    }
  }
  return texts;
}

}  // namespace kvstore::testing
