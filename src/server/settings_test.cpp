#include "server/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvstore::server {
namespace {

TEST(CheckServerSettingsTest, RefusesWhatCannotWorkNamingTheKey) {
  const std::vector<std::string> none;
  const struct {
    const char* name;
    std::string listen;
    std::int64_t max_body_bytes;
    std::vector<std::string> trusted_proxies;
    std::int64_t shutdown_timeout;
    const char* error;  // empty: accepted
  } cases[] = {
      {"all interfaces, port 80", "", 0, none, 10, ""},
      {"port 0", "127.0.0.1:0", 0, none, 10, ""},
      {"highest port", "[::1]:65535", 0, none, 10, ""},
      {"service name", ":http", 0, none, 10, ""},
      {"cut off at once", ":8080", 0, {"10.0.0.0/8", "::1"}, 0, ""},
      {"port over the range", "127.0.0.1:99999", 0, none, 10,
       "[server] listen: port 99999 in 127.0.0.1:99999 is outside 0-65535"},
      {"port that overflows", ":184467440737095516160", 0, none, 10,
       "[server] listen: port 184467440737095516160 in :184467440737095516160 is outside 0-65535"},
      {"no port", "localhost", 0, none, 10,
       "[server] listen: address localhost: missing port in address"},
      {"negative body bound", ":8080", -1, none, 10,
       "[server] max_body_bytes must not be negative (0 means 1 MiB), got -1"},
      {"bad proxy",
       ":8080",
       0,
       {"10.0.0.0/8", "10.0.0.300"},
       10,
       "[server] trusted_proxies: invalid trusted proxy: 10.0.0.300"},
      {"negative timeout", ":8080", 0, none, -1,
       "[server] shutdown_timeout must be 0 to 2147483648 seconds, got -1"},
      {"timeout beyond the clock", ":8080", 0, none, INT64_MAX,
       "[server] shutdown_timeout must be 0 to 2147483648 seconds, got 9223372036854775807"},
  };
  for (const auto& c : cases) {
    config::ServerConfig server;
    server.listen = c.listen;
    server.max_body_bytes = c.max_body_bytes;
    server.trusted_proxies = c.trusted_proxies;
    server.shutdown_timeout = c.shutdown_timeout;
    const Status status = CheckServerSettings(server);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(status) << c.name << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace kvstore::server
