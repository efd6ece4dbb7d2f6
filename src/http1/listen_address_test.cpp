/*
 * Runs SplitHostPort over one table of accepted addresses and one of refused ones, comparing both
 * halves or the full error text.
 */
#include "http1/listen_address.h"

#include <gtest/gtest.h>

namespace kvstore::http1 {
namespace {

TEST(SplitHostPortTest, AcceptsTheListenForms) {
  const struct {
    const char* listen;
    const char* host;
    const char* port;
  } cases[] = {
      {"", "", "80"},
      {":8080", "", "8080"},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:8080", "::1", "8080"},
      {"localhost:http", "localhost", "http"},
      {"localhost:", "localhost", ""},
  };
  for (const auto& c : cases) {
    Result<HostPort> split = SplitHostPort(c.listen);
    // ASSERT leaves the test here on failure, since split-> below needs a value; the streamed
    // input names the failing row.
    ASSERT_TRUE(split) << c.listen;
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
}

// Each row ends at a different return. "[::1" contains colons, so it passes the first check and
// fails on the bracket, while "a[b:80" splits cleanly and fails only on the host's characters.
TEST(SplitHostPortTest, NamesTheFaultOfABadAddress) {
  const struct {
    const char* listen;
    const char* error;
  } cases[] = {
      {"localhost", "address localhost: missing port in address"},
      {"::1:80", "address ::1:80: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    Result<HostPort> split = SplitHostPort(c.listen);
    ASSERT_FALSE(split) << c.listen;
    EXPECT_EQ(split.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kvstore::http1
