/*
 * Checks address resolution, the trust-everyone query and the rejection of bad configuration
 * entries. Everything runs on plain strings through Parse and Resolve, so neither a connection nor
 * a request is needed.
 */
#include "http/client_address.h"

#include <gtest/gtest.h>

namespace kvstore::http {
namespace {

// Each row builds its own ranges and resolves once. In the walk row the rightmost item lies in the
// /8 range and is skipped, the middle one does not and is returned, and the leftmost is never
// examined. In the prefix row, last bytes 127 and 128 differ in the top bit, the one a /25 still
// compares, so the peer is reported.
TEST(ClientAddressTest, BelievesForwardingHeadersOnlyFromTrustedPeers) {
  const struct {
    const char* name;
    std::vector<std::string> trusted;
    const char* remote;
    const char* forwarded_for;
    const char* real_ip;
    const char* want;
  } cases[] = {
      {"none trusted", {}, "10.1.1.1", "10.0.0.1", "10.0.0.9", "10.1.1.1"},
      {"all trusted: first entry", {"0.0.0.0/0", "::/0"}, "127.0.0.1", "10.0.0.1, 10.0.0.2", "",
       "10.0.0.1"},
      {"all trusted: bad entry falls to X-Real-IP", {"0.0.0.0/0"}, "127.0.0.1",
       "10.0.0.1, word", "10.0.0.9", "10.0.0.9"},
      {"all trusted: both unusable", {"0.0.0.0/0"}, "127.0.0.1", "word", "alsoword", "127.0.0.1"},
      {"entry kept as written", {"0.0.0.0/0"}, "127.0.0.1", " 2001:db8::1 ", "", "2001:db8::1"},
      {"walk stops at first untrusted from the right", {"10.0.0.0/8"}, "10.9.9.9",
       "203.0.113.5, 198.51.100.1, 10.0.0.2", "", "198.51.100.1"},
      {"untrusted peer", {"10.0.0.0/8"}, "192.0.2.1", "203.0.113.5", "", "192.0.2.1"},
      {"single address entry", {"192.0.2.1"}, "192.0.2.1", "203.0.113.5", "", "203.0.113.5"},
      {"v6 range", {"fd00::/8"}, "fd12::1", "203.0.113.5", "", "203.0.113.5"},
      {"v4 range does not cover v6", {"0.0.0.0/0"}, "::1", "203.0.113.5", "", "::1"},
      {"prefix bits", {"192.0.2.128/25"}, "192.0.2.127", "203.0.113.5", "", "192.0.2.127"},
      {"remote not an IP", {}, "not-an-ip", "", "", ""},
  };
  for (const auto& c : cases) {
    Result<ClientAddress> address = ClientAddress::Parse(c.trusted);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(address) << c.name;
    EXPECT_EQ(address->Resolve(c.remote, c.forwarded_for, c.real_ip), c.want) << c.name;
  }
}

// A zero prefix in one family is enough; no ranges at all means nobody is trusted.
TEST(ClientAddressTest, TrustsAllOnlyForAZeroPrefix) {
  EXPECT_FALSE(ClientAddress::Parse({})->TrustsAll());
  EXPECT_FALSE(ClientAddress::Parse({"10.0.0.0/8"})->TrustsAll());
  EXPECT_TRUE(ClientAddress::Parse({"::/0"})->TrustsAll());
}

// The entries cover a host name, prefixes one above each family's limit, an empty prefix and a
// non-numeric one. The message must repeat the entry in full, slash included.
TEST(ClientAddressTest, RejectsEntriesThatAreNoAddressOrRange) {
  for (const char* bad : {"proxy.example", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "::/129"}) {
    Result<ClientAddress> address = ClientAddress::Parse({bad});
    ASSERT_FALSE(address) << bad;
    EXPECT_EQ(address.error().message(), std::string("invalid trusted proxy: ") + bad);
  }
}

}  // namespace
}  // namespace kvstore::http
