/*
 * Runs CheckSettings against settings that pass and variations of them, comparing the whole error
 * text and not just success or failure. Workable supplies the passing settings; KeySetFile and
 * Files put real key sets, certificates and keys on disk, because the check opens the files that
 * the settings name. The table in the first test pairs an edit with its expected message, and its
 * last rows hold several faults at once to fix the order of the check. The second test passes the
 * example configuration through the same check, before and after its keys are filled in.
 */
#include "server/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "http1/test_certificate.h"

namespace kvstore::server {
namespace {

// Settings that pass: the defaults with the two keys and a database account filled in.
config::Config Workable() {
  config::Config config;
  config.crypto.jwt_secret = "secret";
  // Exactly 32 bytes, the length the check asks for. Rows in the table add one byte (33), drop one
  // (31) or cut the key to 16, and all three are refused.
  config.crypto.aes_key = std::string(32, 'K');
  config.mysql.port = 3306;
  config.mysql.user = "kvstore";
  return config;
}

// A key set file in the test's scratch directory, written once per name.
std::string KeySetFile(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "settings_test_" + name + ".json";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file, so the text is written out before the path is handed to a check.
  std::ofstream(path) << text;
  return path;
}

// An Ed25519 public key (RFC 8037's example).
constexpr const char* kEdKey =
    R"({"kty":"OKP","crv":"Ed25519","kid":"ed","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo")";

// A certificate with its key, another certificate's key and a file that is neither, made once in
// a directory of their own.
struct TlsFixture {
  // Paths, not contents. `certificate` and `key` belong together, `other_key` comes from a
  // separately made certificate, and nothing is written at `missing`, so opening it fails.
  std::string certificate, key, other_key, not_pem, missing;
};

const TlsFixture& Files() {
  static const TlsFixture files = [] {
    // mkdtemp overwrites the X's in place, so this must be a writable array. It is static because
    // atexit takes a plain function pointer: the lambda given to it can capture nothing and
    // reaches the name only through static storage.
    static char dir[] = "/tmp/kvstore-settings-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(dir); });
    const auto write = [](const char* name, const std::string& text) {
      const std::string path = std::string(dir) + "/" + name;
      std::ofstream(path) << text;
      return path;
    };
    // One call yields both halves of the matching pair. The second call below makes another
    // certificate and keeps only its key, for the mismatch row.
    const http1::testing::TestCertificate made = http1::testing::MakeTestCertificate();
    return TlsFixture{.certificate = write("chain.pem", made.certificate),
                      .key = write("key.pem", made.key),
                      .other_key = write("other.pem", http1::testing::MakeTestCertificate().key),
                      .not_pem = write("notes.txt", "not a certificate\n"),
                      .missing = std::string(dir) + "/missing.pem"};
  }();
  return files;
}

TEST(CheckSettingsTest, RefusesWhatCannotWorkNamingTheSetting) {
  // kEdKey leaves its JSON object open so that members can be added. Here `}]}` closes the key,
  // the array and the set.
  const std::string good_set = KeySetFile("good", std::string(R"({"keys":[)") + kEdKey + "}]}");
  // The same key with a private member `d` before the closing brace. The expected error quotes the
  // key id and the member, so the file is refused although its public part is unchanged.
  const std::string private_set =
      KeySetFile("private", std::string(R"({"keys":[)") + kEdKey + R"(,"d":"AA"}]})");
  const std::string broken_set = KeySetFile("broken", R"({"keys":[)");
  const TlsFixture& tls = Files();
  const auto with_tls = [](std::string certificate, std::string key) {
    // The inner lambda runs in the loop, after with_tls has returned, so it must hold copies;
    // capturing the parameters by reference would leave it with dangling strings.
    return [certificate, key](config::Config& c) {
      c.server.tls_certificate = certificate;
      c.server.tls_key = key;
    };
  };
  // Several limits are tested on both sides: 8 previous secrets pass and 9 fail, port 65535 passes
  // and 65536 fails, heartbeat 3600000 passes and 3600001 fails. Port 184467440737095516160 is ten
  // times 2^64, so a 64-bit parse that wrapped would read 0, a permitted port; the row expects a
  // refusal that quotes the digits as written.
  const struct {
    const char* name;
    std::function<void(config::Config&)> edit;
    std::string error;  // empty: accepted
  } cases[] = {
      {"workable", [](config::Config&) {}, ""},

      {"aes_key a byte long", [](config::Config& c) { c.crypto.aes_key += "K"; },
       "[crypto] aes_key must be exactly 32 bytes long (an AES-256 key)"},
      {"aes_key a byte short", [](config::Config& c) { c.crypto.aes_key.pop_back(); },
       "[crypto] aes_key must be exactly 32 bytes long (an AES-256 key)"},
      {"aes_key of AES-128", [](config::Config& c) { c.crypto.aes_key.resize(16); },
       "[crypto] aes_key must be exactly 32 bytes long (an AES-256 key)"},
      {"no keys", [](config::Config& c) { c.crypto = {}; },
       "[crypto] aes_key must be exactly 32 bytes long (an AES-256 key)"},
      {"empty jwt_secret", [](config::Config& c) { c.crypto.jwt_secret.clear(); },
       "[crypto] jwt_secret must not be empty (the token issuer's HMAC key)"},
      {"eight previous secrets",
       [](config::Config& c) { c.crypto.jwt_previous_secrets.assign(8, "old"); }, ""},
      {"nine previous secrets",
       [](config::Config& c) { c.crypto.jwt_previous_secrets.assign(9, "old"); },
       "[crypto] jwt_previous_secrets holds 9 secrets (at most 8)"},
      {"empty previous secret",
       [](config::Config& c) {
         // The index in the message counts from 0, so the empty second entry is reported as [1].
         c.crypto.jwt_previous_secrets = {"old", ""};
       },
       "[crypto] jwt_previous_secrets[1] is empty"},
      {"key set without secret",
       [&](config::Config& c) {
         // An empty secret is refused on its own, as an earlier row shows, but passes once a key
         // set is named.
         c.crypto.jwt_secret.clear();
         c.crypto.jwks_file = good_set;
       },
       ""},
      {"issuer and audience",
       [](config::Config& c) {
         c.crypto.jwt_issuer = "https://id.example";
         c.crypto.jwt_audience = "kvstore";
       },
       ""},
      {"key set missing", [](config::Config& c) { c.crypto.jwks_file = "/nonexistent/keys.json"; },
       "[crypto] jwks_file: open /nonexistent/keys.json: no such file or directory"},
      {"key set with a private key", [&](config::Config& c) { c.crypto.jwks_file = private_set; },
       "[crypto] jwks_file: " + private_set +
           ": key \"ed\": holds the private member \"d\": the set must hold public keys only"},
      {"key set not JSON", [&](config::Config& c) { c.crypto.jwks_file = broken_set; },
       "[crypto] jwks_file: " + broken_set + ": not JSON: unexpected end of JSON input"},

      {"all interfaces, port 80", [](config::Config& c) { c.server.listen = ""; }, ""},
      {"port 0", [](config::Config& c) { c.server.listen = "127.0.0.1:0"; }, ""},
      {"highest port", [](config::Config& c) { c.server.listen = "[::1]:65535"; }, ""},
      {"service name", [](config::Config& c) { c.server.listen = ":http"; }, ""},
      {"proxies, cut off at once",
       [](config::Config& c) {
         c.server.trusted_proxies = {"10.0.0.0/8", "::1"};
         c.server.shutdown_timeout = 0;
       },
       ""},
      {"port over the range", [](config::Config& c) { c.server.listen = "127.0.0.1:99999"; },
       "[server] listen: port 99999 in 127.0.0.1:99999 is outside 0-65535"},
      {"port that overflows", [](config::Config& c) { c.server.listen = ":184467440737095516160"; },
       "[server] listen: port 184467440737095516160 in :184467440737095516160 is outside 0-65535"},
      {"no port", [](config::Config& c) { c.server.listen = "localhost"; },
       "[server] listen: address localhost: missing port in address"},
      {"negative port", [](config::Config& c) { c.server.listen = "127.0.0.1:-1"; },
       "[server] listen: port -1 in 127.0.0.1:-1 is outside 0-65535"},
      {"negative body bound", [](config::Config& c) { c.server.max_body_bytes = -1; },
       "[server] max_body_bytes must not be negative (0 means 1 MiB), got -1"},
      {"bad proxy",
       [](config::Config& c) {
         // The good first entry does not hide the second, whose last octet 300 is above 255; the
         // message quotes only the faulty entry.
         c.server.trusted_proxies = {"10.0.0.0/8", "10.0.0.300"};
       },
       "[server] trusted_proxies: invalid trusted proxy: 10.0.0.300"},
      {"negative shutdown_timeout", [](config::Config& c) { c.server.shutdown_timeout = -1; },
       "[server] shutdown_timeout must be 0 to 2147483648 seconds, got -1"},
      {"shutdown_timeout beyond the clock",
       [](config::Config& c) { c.server.shutdown_timeout = INT64_MAX; },
       "[server] shutdown_timeout must be 0 to 2147483648 seconds, got 9223372036854775807"},
      {"connection time-outs off or a day",
       [](config::Config& c) {
         // Both ends of the range 0 to 86400 pass, 86400 being 24 * 60 * 60 seconds. The rows
         // after this one go just outside it, with -1 and 86401, and to the ends of a 64-bit
         // integer.
         c.server.header_timeout = c.server.body_timeout = 0;
         c.server.idle_timeout = c.server.write_timeout = 86400;
       },
       ""},
      {"negative header_timeout", [](config::Config& c) { c.server.header_timeout = -1; },
       "[server] header_timeout -1 is out of range (0 to 86400)"},
      {"body_timeout over a day", [](config::Config& c) { c.server.body_timeout = 86401; },
       "[server] body_timeout 86401 is out of range (0 to 86400)"},
      {"negative idle_timeout", [](config::Config& c) { c.server.idle_timeout = INT64_MIN; },
       "[server] idle_timeout -9223372036854775808 is out of range (0 to 86400)"},
      {"write_timeout beyond the clock",
       [](config::Config& c) { c.server.write_timeout = INT64_MAX; },
       "[server] write_timeout 9223372036854775807 is out of range (0 to 86400)"},
      {"certificate and its key", with_tls(tls.certificate, tls.key), ""},
      {"certificate alone", with_tls(tls.certificate, ""),
       "[server] tls_key must be set with [server] tls_certificate"},
      {"key alone", with_tls("", tls.key),
       "[server] tls_certificate must be set with [server] tls_key"},
      {"certificate unreadable", with_tls(tls.missing, tls.key),
       "[server] tls_certificate: cannot read " + tls.missing + ": no such file or directory"},
      {"key unreadable", with_tls(tls.certificate, tls.missing),
       "[server] tls_key: cannot read " + tls.missing + ": no such file or directory"},
      {"no certificate in the file", with_tls(tls.not_pem, tls.key),
       "[server] tls_certificate: " + tls.not_pem + " holds no PEM certificate chain"},
      {"no key in the file", with_tls(tls.certificate, tls.not_pem),
       "[server] tls_key: " + tls.not_pem +
           " holds no PEM private key (or one under a passphrase)"},
      {"another certificate's key", with_tls(tls.certificate, tls.other_key),
       "[server] tls_key: the key in " + tls.other_key +
           " is not the key of the certificate in [server] tls_certificate"},

      {"json log", [](config::Config& c) { c.log.format = "json"; }, ""},
      {"text log", [](config::Config& c) { c.log.format = "text"; }, ""},
      {"unknown log format", [](config::Config& c) { c.log.format = "JSON"; },
       "[log] format must be \"text\" or \"json\""},
      {"admin listener", [](config::Config& c) { c.admin.listen = "127.0.0.1:9090"; }, ""},
      {"admin port over the range", [](config::Config& c) { c.admin.listen = "127.0.0.1:99999"; },
       "[admin] listen: port 99999 in 127.0.0.1:99999 is outside 0-65535"},
      {"admin negative port", [](config::Config& c) { c.admin.listen = "127.0.0.1:-9090"; },
       "[admin] listen: port -9090 in 127.0.0.1:-9090 is outside 0-65535"},
      {"admin without port", [](config::Config& c) { c.admin.listen = "127.0.0.1"; },
       "[admin] listen: address 127.0.0.1: missing port in address"},
      {"highest heartbeat", [](config::Config& c) { c.admin.heartbeat_timeout_ms = 3600000; }, ""},
      {"zero heartbeat", [](config::Config& c) { c.admin.heartbeat_timeout_ms = 0; },
       "[admin] heartbeat_timeout_ms 0 is out of range (1 to 3600000)"},
      {"heartbeat over an hour", [](config::Config& c) { c.admin.heartbeat_timeout_ms = 3600001; },
       "[admin] heartbeat_timeout_ms 3600001 is out of range (1 to 3600000)"},
      {"time-outs set",
       [](config::Config& c) {
         c.mysql.connect_timeout = 5;
         // 31536000 is 365 * 86400, the highest value taken. In a row below, 1LL << 40 has 32 zero
         // low bits, so a check made after narrowing to 32 bits would see a permitted 0; the
         // message must show 1099511627776.
         c.mysql.read_timeout = c.mysql.write_timeout = 31536000;
       },
       ""},
      {"connect time-out over a year",
       [](config::Config& c) { c.mysql.connect_timeout = 99999999999; },
       "[mysql] connect_timeout 99999999999 is out of range (0 to 31536000)"},
      {"negative read time-out", [](config::Config& c) { c.mysql.read_timeout = -1; },
       "[mysql] read_timeout -1 is out of range (0 to 31536000)"},
      {"huge write time-out", [](config::Config& c) { c.mysql.write_timeout = 1LL << 40; },
       "[mysql] write_timeout 1099511627776 is out of range (0 to 31536000)"},

      {"limits on",
       [](config::Config& c) {
         // Filled by position, so it depends on the order in which the fields are declared. The
         // values include 0 and 1000000, the two ends of the allowed range, and a zero may stand
         // beside limits that are set.
         c.limits = {1, 0, 1000000, 1000000};
       },
       ""},
      {"negative user_rate", [](config::Config& c) { c.limits.user_rate = -1; },
       "[limits] user_rate -1 is out of range (0 to 1000000)"},
      {"absurd user_burst", [](config::Config& c) { c.limits.user_burst = 1LL << 40; },
       "[limits] user_burst 1099511627776 is out of range (0 to 1000000)"},
      {"address_rate over a million", [](config::Config& c) { c.limits.address_rate = 1000001; },
       "[limits] address_rate 1000001 is out of range (0 to 1000000)"},
      {"negative address_burst", [](config::Config& c) { c.limits.address_burst = -5; },
       "[limits] address_burst -5 is out of range (0 to 1000000)"},
      {"every origin", [](config::Config& c) { c.cors.allow_origins = {"*"}; }, ""},
      {"origin list",
       [](config::Config& c) {
         c.cors.allow_origins = {"https://app.example", "http://[::1]:3000", "HTTP://A:80"};
       },
       ""},
      {"origin with a path",
       [](config::Config& c) {
         // The trailing slash is already a path. The valid entry before it shows that the list is
         // searched past its first element.
         c.cors.allow_origins = {"https://a.example", "https://b/"};
       },
       "[cors] allow_origins: \"https://b/\" is not an origin (scheme://host or "
       "scheme://host:port)"},
      {"wildcard among origins",
       [](config::Config& c) {
         // The star comes second here, so looking at the first entry alone would miss it.
         c.cors.allow_origins = {"https://a.example", "*"};
       },
       "[cors] allow_origins: \"*\" stands beside other entries (it must be the only one)"},

      {"highest database port", [](config::Config& c) { c.mysql.port = 65535; }, ""},
      {"database port 0", [](config::Config& c) { c.mysql.port = 0; },
       "[mysql] port 0 is not a TCP port (1 to 65535)"},
      {"database port over the range", [](config::Config& c) { c.mysql.port = 65536; },
       "[mysql] port 65536 is not a TCP port (1 to 65535)"},
      {"negative database port", [](config::Config& c) { c.mysql.port = -3306; },
       "[mysql] port -3306 is not a TCP port (1 to 65535)"},
      {"no database user", [](config::Config& c) { c.mysql.user.clear(); },
       "[mysql] user is empty"},
      {"pool without limits",
       [](config::Config& c) { c.mysql.max_conn = c.mysql.max_idle_conn = 0; }, ""},
      {"negative max_conn", [](config::Config& c) { c.mysql.max_conn = -1; },
       "[mysql] max_conn must not be negative (0 means no limit), got -1"},
      {"negative max_idle_conn", [](config::Config& c) { c.mysql.max_idle_conn = -5; },
       "[mysql] max_idle_conn must not be negative (0 means none kept idle), got -5"},

      // With several faults the first in the order of the check is named.
      {"keys before the rest",
       [](config::Config& c) {
         // Faults in [crypto], [server] and [mysql] together: only the earliest in the order of
         // the check is reported.
         c.crypto.jwt_secret.clear();
         c.server.max_body_bytes = -1;
         c.mysql.port = 0;
       },
       "[crypto] jwt_secret must not be empty (the token issuer's HMAC key)"},
      {"[server] before the operator settings",
       [](config::Config& c) {
         c.server.shutdown_timeout = -1;
         c.log.format = "xml";
       },
       "[server] shutdown_timeout must be 0 to 2147483648 seconds, got -1"},
      {"operator settings before the database account",
       [](config::Config& c) {
         // Both faults lie in [mysql], yet the time-outs are checked ahead of the account, so the
         // section alone does not decide the order.
         c.mysql.read_timeout = -1;
         c.mysql.user.clear();
       },
       "[mysql] read_timeout -1 is out of range (0 to 31536000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so an edit cannot leak into the rows after it.
    config::Config config = Workable();
    c.edit(config);
    const Status status = CheckSettings(config);
    // A passing status counts as the empty text, so one comparison covers accepted and refused
    // rows, and error() is called only on a failure. EXPECT rather than ASSERT lets the remaining
    // rows run after a mismatch.
    EXPECT_EQ(status ? "" : status.error().message(), c.error);
  }
}

// The example file must be refused for its aes_key and pass with workable keys, so a change to the
// check or to the file that makes another section's example values fail shows up here.
TEST(CheckSettingsTest, ExampleFilePassesOnceItsKeysAreFilledIn) {
  Result<config::Config> example = config::New(KVSTORE_EXAMPLE_CONFIG);
  ASSERT_TRUE(example.has_value()) << example.error().message();
  const Status unfilled = CheckSettings(*example);
  ASSERT_FALSE(unfilled);
  EXPECT_EQ(unfilled.error().message(),
            "[crypto] aes_key must be exactly 32 bytes long (an AES-256 key)");
  // Replaces the whole [crypto] section, so the second call tests the file's own values for the
  // other sections.
  example->crypto = Workable().crypto;
  const Status filled = CheckSettings(*example);
  // The streamed message is evaluated only when the expectation fails, so error() is not read on a
  // status that holds none.
  EXPECT_TRUE(filled) << filled.error().message();
}

}  // namespace
}  // namespace kvstore::server
