/*
 * Pins down how configuration text becomes a record and which error texts come out when it cannot.
 * The parsing tests run tables of in-memory documents through Parse and compare whole records or
 * whole messages. The file tests go through New, using files in a temporary directory that is
 * removed when its owner goes out of scope. The last test loads the example configuration and
 * holds it against the record's defaults.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

namespace kvstore::config {
namespace {

// The expected record starts as a default Config and is edited only where the document sets
// something, so a field that is not mentioned must keep its default: after the empty document,
// shutdown_timeout must still be 10.
TEST(ParseTest, FillsTheRecord) {
  const struct {
    const char* name;
    std::string toml;
    std::function<void(Config&)> expect;  // edits a zero Config into the expected one
  } cases[] = {
      {"empty file keeps zero values", "", [](Config&) {}},
      {"every setting",
       "debug = true\n"
       "[server]\nlisten = \"127.0.0.1:8080\"\nmax_body_bytes = 4096\n"
       "trusted_proxies = [\"10.0.0.0/8\", '::1']\nshutdown_timeout = 0\n"
       "header_timeout = 1\nbody_timeout = 2\nidle_timeout = 3\nwrite_timeout = 4\n"
       "tls_certificate = \"/etc/kv/chain.pem\"\ntls_key = \"/etc/kv/key.pem\"\n"
       "[mysql]\nhost = \"db\"\nport = 3306\nuser = 'u'\npassword = \"\"\"p\"\"\"\n"
       "database = \"kv\"\nmax_conn = 10\nmax_idle_conn = 5\n"
       "connect_timeout = 3\nread_timeout = 30\nwrite_timeout = 31\n"
       "[sender]\nEmailUsername = \"a@b\"\nEmailPassword = \"pw\"\n"
       "[crypto]\njwt_secret = \"s\"\naes_key = \"k\"\njwt_previous_secrets = [\"o1\", \"o2\"]\n"
       "jwks_file = \"/etc/keys.json\"\njwt_issuer = \"https://id\"\njwt_audience = \"kv\"\n"
       "[admin]\nlisten = \"127.0.0.1:9090\"\nheartbeat_timeout_ms = 250\n"
       "[log]\nformat = \"json\"\n",
       [](Config& c) {
         c.debug = true;
         // These positional values follow the member order in config.h; a member inserted in the
         // middle there shifts them. The 0 shows that an explicit zero replaces the default of 10
         // for shutdown_timeout, and the time-outs 1, 2, 3 and 4 differ so that two swapped keys
         // would be noticed.
         c.server = {"127.0.0.1:8080", 4096, {"10.0.0.0/8", "::1"}, 0, 1, 2, 3, 4,
                     "/etc/kv/chain.pem", "/etc/kv/key.pem"};
         // The false stands for causal_reads, which this document leaves out; it has to be written
         // because the time-outs follow it by position.
         c.mysql = {"db", 3306, "u", "p", "kv", 10, 5, false, 3, 30, 31};
         c.sender = {"a@b", "pw"};
         c.crypto = {"s", "k", {"o1", "o2"}, "/etc/keys.json", "https://id", "kv"};
         c.admin = {"127.0.0.1:9090", 250};
         c.log.format = "json";
       }},
      {"table and key names ignore case", "[Server]\nListen = \"x\"\n[MYSQL]\nMax_Conn = 3\n",
       [](Config& c) {
         c.server.listen = "x";
         c.mysql.max_conn = 3;
       }},
      {"causal reads", "[mysql]\ncausal_reads = true\n",
       [](Config& c) { c.mysql.causal_reads = true; }},
      {"limits and origins",
       "[limits]\nuser_rate = 5\nuser_burst = 10\naddress_rate = 50\naddress_burst = 0\n"
       "[cors]\nallow_origins = [\"https://app.example\", 'http://localhost:3000']\n",
       [](Config& c) {
         c.limits = {5, 10, 50, 0};
         c.cors.allow_origins = {"https://app.example", "http://localhost:3000"};
       }},
      {"sender keys are the field names, not their JSON names",
       "[sender]\nemail_username = \"no\"\nemailusername = \"yes\"\nEMAILPASSWORD = \"pw\"\n",
       [](Config& c) {
         // Folding does not remove underscores, so email_username matches no field and "no" is
         // dropped, while emailusername differs from EmailUsername in case alone.
         c.sender = {"yes", "pw"};
       }},
      {"long s and Kelvin sign fold onto s and k",
       "[\"\xc5\xbf"
       "erver\"]\nlisten = \"x\"\n[crypto]\n\"aes_\xe2\x84\xaa"
       "ey\" = \"k\"\n",
       [](Config& c) {
         // Each of the two letters is a multi-byte UTF-8 character that folds to one ASCII letter,
         // so comparing bytes or lengths would miss the match. The literals are split after the
         // escapes because the following "e" would otherwise be read as another hex digit.
         c.server.listen = "x";
         c.crypto.aes_key = "k";
       }},
      {"unknown tables and keys are ignored",
       "colour = 1\n[redis]\nhost = 1\n[mysql]\nhost = \"h\"\nhostname = 2\n"
       "[mysql.pool]\nsize = [1.5]\n",
       [](Config& c) { c.mysql.host = "h"; }},
      {"inline tables fill records", "mysql = { host = \"h\", port = 1 }\n",
       [](Config& c) {
         c.mysql.host = "h";
         c.mysql.port = 1;
       }},
      {"the whole 64-bit range",
       "[mysql]\nport = -9223372036854775808\nmax_conn = 9223372036854775807\n",
       [](Config& c) {
         // Both limits of the range are accepted; one step beyond either of them is refused in the
         // next test.
         c.mysql.port = INT64_MIN;
         c.mysql.max_conn = INT64_MAX;
       }},
      {"an exact match wins wherever it stands",
       "[mysql]\nHOST = \"a\"\nhost = \"exact\"\nHost = \"c\"\n",
       [](Config& c) { c.mysql.host = "exact"; }},
      {"the last inexact match wins", "[mysql]\nHost = \"a\"\nHOST = \"last\"\n",
       [](Config& c) { c.mysql.host = "last"; }},
      {"the last inexact match wins in inline tables too",
       "mysql = {HOST = \"a\", Host = \"last\"}\n", [](Config& c) { c.mysql.host = "last"; }},
      {"tables matching one record merge, exact last",
       "[mysql]\nhost = \"exact\"\n[MYSQL]\nhost = \"a\"\nport = 1\n",
       [](Config& c) {
         // [MYSQL] is decoded first although it stands second, giving host "a" and port 1;
         // [mysql], the exact match, then overwrites host and leaves port alone.
         c.mysql.host = "exact";
         c.mysql.port = 1;
       }},
      {"headers with dots are tables, not dotted keys", "[server]\n[server.extra]\nx = 1\n",
       [](Config&) {}},
  };
  for (const auto& c : cases) {
    Config expected;
    c.expect(expected);
    const Result<Config> parsed = Parse(c.toml);
    // Has to be an ASSERT: the next check dereferences the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message();
    // Comparing the whole record also catches a value that landed in a second or a wrong field.
    EXPECT_TRUE(*parsed == expected) << c.name;
  }
}

// Messages are compared in full, as operators read them. Wrong kinds name the key as the file
// spells it (Mysql.Port), a non-table in a table's place names the record type instead, and syntax
// errors give the line and the last key parsed.
TEST(ParseTest, RefusesBadInputWithOneLineNamingTheFault) {
  const struct {
    std::string toml;
    std::string error;
  } cases[] = {
      {"debug = \"true\"", "toml: cannot decode TOML string into boolean field debug"},
      {"[mysql]\nport = 3306.0", "toml: cannot decode TOML float into integer field mysql.port"},
      {"[Mysql]\nPort = \"1\"", "toml: cannot decode TOML string into integer field Mysql.Port"},
      {"[server]\nlisten = 8080",
       "toml: cannot decode TOML integer into string field server.listen"},
      {"[sender]\nEmailUsername = 1979-05-27T07:32:00Z",
       "toml: cannot decode TOML datetime into string field sender.EmailUsername"},
      {"[crypto]\naes_key = [\"k\"]",
       "toml: cannot decode TOML array into string field crypto.aes_key"},
      {"debug = {}", "toml: cannot decode TOML table into boolean field debug"},
      {"[server]\ntrusted_proxies = \"10.0.0.1\"",
       "toml: cannot decode TOML string into string array field server.trusted_proxies"},
      {"[server]\ntrusted_proxies = [\"10.0.0.1\", 1]",
       "toml: cannot decode TOML integer into string field server.trusted_proxies[1]"},
      // A losing match is still checked for its kind.
      {"[mysql]\nPORT = \"x\"\nport = 1",
       "toml: cannot decode TOML string into integer field mysql.PORT"},
      {"mysql = 5", "toml: type mismatch for config.MysqlConfig: expected table but found int64"},
      {"server = \"x\"",
       "toml: type mismatch for config.ServerConfig: expected table but found string"},
      {"sender = [1]",
       "toml: type mismatch for config.SenderConfig: expected table but found []interface {}"},
      {"[[crypto]]\naes_key = \"k\"",
       "toml: type mismatch for config.CryptoConfig: expected table but found "
       "[]map[string]interface {}"},
      {"mysql.host = \"h\"", "Near line 1 (last key parsed 'mysql'): bare keys cannot contain '.'"},
      {"[mysql]\nhost = \"h\"\nuser.name = \"u\"",
       "Near line 3 (last key parsed 'mysql.user'): bare keys cannot contain '.'"},
      {"mysql = { a.b = 1 }",
       "Near line 1 (last key parsed 'mysql.a'): bare keys cannot contain '.'"},
      {"[[x]]\na.b = 1", "Near line 2 (last key parsed 'x.a'): bare keys cannot contain '.'"},
      {"[mysql]\nhost = \"a\"\nhost = \"b\"",
       "Near line 3 (last key parsed 'mysql.host'): Key 'mysql.host' has already been defined."},
      {"[mysql]\n[server]\n[mysql]",
       "Near line 3 (last key parsed 'mysql'): Key 'mysql' has already been defined."},
      {"[mysql]\nport = -9223372036854775809",
       "Near line 2 (last key parsed 'mysql.port'): Integer '-9223372036854775809' is out of the "
       "range of 64-bit signed integers."},
      {"[mysql]\nport = 9223372036854775808",
       "Near line 2 (last key parsed 'mysql.port'): Integer '9223372036854775808' is out of the "
       "range of 64-bit signed integers."},
      {"[mysql]\nhost = \"\xff\"",
       "Near line 2 (last key parsed 'mysql.host'): Encountered invalid utf-8 sequence"},
      {"a = \"\"\"\nx = 1\n\"\"\"\ndebug =\n",
       "Near line 4 (last key parsed 'debug'): Error while parsing key-value pair: expected "
       "value, saw '\\n'"},
  };
  for (const auto& c : cases) {
    const Result<Config> parsed = Parse(c.toml);
    // Stops the test if a document is accepted, since error() must not be called on a result that
    // holds a value.
    ASSERT_FALSE(parsed.has_value()) << c.toml;
    EXPECT_EQ(parsed.error().message(), c.error) << c.toml;
  }
}

// Owns a fresh directory for one test and deletes it with its contents on destruction, so paths it
// gave out are valid only while it lives.
class TempDir {
 public:
  TempDir() {
    // A writable array, not a pointer to a literal: mkdtemp replaces the X characters in place.
    char name[] = "/tmp/kvstore-config-test-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& text) const {
    const std::string path = path_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to New. Binary mode keeps the byte count exact for the size
    // test.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Gives a successful load a text of its own, so that an unexpected success fails the comparison
// readably instead of calling error() on a value.
std::string ErrorOf(const Result<Config>& result) {
  return result ? "(loaded)" : result.error().message();
}

TEST(NewTest, ReadsTheWholeFileOrNamesPathAndReason) {
  TempDir dir;
  const std::string tail = "\n[server]\nlisten = \"after\"\n";
  // Exactly 1048576 bytes, the largest size accepted: 2 for "# ", the filler, then the tail. The
  // tail's leading newline ends the comment, and as the setting stands at the very end, it is
  // found only if the whole file was read.
  const std::string mebibyte = "# " + std::string((1 << 20) - 2 - tail.size(), 'c') + tail;
  const Result<Config> big = New(dir.File("big.toml", mebibyte));
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->server.listen, "after");
  // One more newline makes 1048577 bytes, the smallest size refused.
  EXPECT_EQ(
      ErrorOf(New(dir.File("bigger.toml", mebibyte + "\n"))),
      "read " + dir.path() + "/bigger.toml: larger than 1 MiB, too large for a configuration file");
  // A character device opens without error; it is refused by its file type before a byte is read,
  // so the test cannot run on without end.
  EXPECT_EQ(ErrorOf(New("/dev/zero")), "read /dev/zero: not a regular file");
  // Errors found after reading carry no path, unlike those of opening and reading.
  EXPECT_EQ(ErrorOf(New(dir.File("bad.toml", "[server]\nlisten = 1\n"))),
            "toml: cannot decode TOML integer into string field server.listen");
  EXPECT_EQ(ErrorOf(New(dir.path() + "/missing.toml")),
            "open " + dir.path() + "/missing.toml: no such file or directory");
  // The empty path leaves nothing between "open " and the colon.
  EXPECT_EQ(ErrorOf(New("")), "open : no such file or directory");
  // Opening a directory read-only succeeds, so the refusal comes from the later type check and is
  // worded as a failed read.
  EXPECT_EQ(ErrorOf(New(dir.path())), "read " + dir.path() + ": is a directory");
}

// KVSTORE_EXAMPLE_CONFIG is a macro the build must define as the path of the example.
TEST(ExampleConfigTest, ShowsTheDefaultsOfEverySettingItNames) {
  const Result<Config> example = New(KVSTORE_EXAMPLE_CONFIG);
  ASSERT_TRUE(example.has_value()) << example.error().message();
  // Only the settings where the example departs from the defaults are listed. When a default
  // changes in config.h, an example that still names the old value fails here.
  Config expected;
  expected.server.listen = "127.0.0.1:8080";
  expected.mysql.host = "127.0.0.1";
  expected.mysql.port = 3306;
  expected.mysql.user = "kvstore";
  expected.mysql.database = "kvstore";
  expected.log.format = "text";
  EXPECT_TRUE(*example == expected);
}

}  // namespace
}  // namespace kvstore::config
