/*
 * Checks ParseCommandLine against tables of argument lists, each row holding either the expected
 * settings or the expected error text. The tests put a program name in front of the row's
 * arguments, parse, and compare whole messages, usage text included. One table covers the general
 * option rules and another the rekey options, while the version request and the program name have
 * tests of their own.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kvstore::config {
namespace {

// The usage text after the program name, spelled out here instead of taken from the parser, so
// that any change of wording there fails these tests. It is kept apart from the name because one
// test runs under a different one.
const std::string kOptions =
    ":\n  -c string\n    \tconfig file path (default \"config.toml\")\n"
    "  -rekey-check\n    \twith -rekey-from: change nothing, only check that every stored value "
    "decrypts under the old key\n"
    "  -rekey-from string\n    \tre-encrypt every stored value from this config file's aes_key "
    "to the -c file's, then exit (stop every instance first)\n";
// Must stay below kOptions: within one source file such objects are initialised in the order of
// their definitions.
const std::string kUsage = "Usage of ./kvstore" + kOptions;

// An empty message marks a row that must parse, and its status is then not compared; in the other
// rows the path is not compared.
TEST(ParseCommandLineTest, FollowsTheFlagRules) {
  const struct {
    std::vector<const char*> args;  // after argv[0]
    std::string path;               // when parsing leads to start-up
    int status;                     // else the exit status ...
    std::string message;            // ... and what goes to standard error
  } cases[] = {
      {{}, "config.toml", 0, ""},
      {{"-c", "a.toml"}, "a.toml", 0, ""},
      {{"--c", "a.toml"}, "a.toml", 0, ""},
      {{"-c=a.toml"}, "a.toml", 0, ""},
      {{"--c=a=b"}, "a=b", 0, ""},
      {{"-c="}, "", 0, ""},
      {{"-c", "a", "-c", "b"}, "b", 0, ""},
      {{"-c", "-h"}, "-h", 0, ""},
      {{"-c", "a", "--", "-c", "b"}, "a", 0, ""},
      {{"serve", "-c", "a"}, "config.toml", 0, ""},
      {{"-c", "a", "serve", "-x"}, "a", 0, ""},
      {{"-", "-c", "a"}, "config.toml", 0, ""},
      {{"-h"}, "", 0, kUsage},
      {{"-help"}, "", 0, kUsage},
      {{"--help=yes"}, "", 0, kUsage},
      {{"-c", "a", "-h=1"}, "", 0, kUsage},
      {{"-x"}, "", 2, "flag provided but not defined: -x\n" + kUsage},
      {{"--x=1"}, "", 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-x", "-c", "a"}, "", 2, "flag provided but not defined: -x\n" + kUsage},
      {{"-C", "a"}, "", 2, "flag provided but not defined: -C\n" + kUsage},
      {{"-c"}, "", 2, "flag needs an argument: -c\n" + kUsage},
      {{"---c"}, "", 2, "bad flag syntax: ---c\n" + kUsage},
      {{"-=c"}, "", 2, "bad flag syntax: -=c\n" + kUsage},
      {{"--=x"}, "", 2, "bad flag syntax: --=x\n" + kUsage},
  };
  for (const auto& c : cases) {
    // Parsing starts at index 1, so the program name has to fill index 0. No null pointer closes
    // this array, so the parser may rely on argc alone to find the end.
    std::vector<const char*> argv = {"./kvstore"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    const auto parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    if (c.message.empty()) {
      // The streamed error() is evaluated only when the assertion fails, which is exactly when
      // there is an error to read.
      ASSERT_TRUE(parsed.has_value()) << shown << parsed.error().message;
      EXPECT_EQ(parsed->config_path, c.path) << shown;
      EXPECT_FALSE(parsed->rekey_from) << shown;
    } else {
      ASSERT_FALSE(parsed.has_value()) << shown;
      EXPECT_EQ(parsed.error().status, c.status) << shown;
      EXPECT_EQ(parsed.error().message, c.message) << shown;
    }
  }
}

// The third row shows that an option parsed earlier does not matter: its path is dropped and the
// version request is returned. The message must be empty because the caller prints the version
// itself.
TEST(ParseCommandLineTest, VersionIsAskedForWithOneOrTwoDashes) {
  for (const std::vector<const char*>& args :
       std::vector<std::vector<const char*>>{{"./kvstore", "-version"},
                                             {"./kvstore", "--version"},
                                             {"./kvstore", "-c", "a", "-version"}}) {
    const auto parsed = ParseCommandLine(static_cast<int>(args.size()), args.data());
    ASSERT_FALSE(parsed.has_value()) << args.back();
    EXPECT_TRUE(parsed.error().version);
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_EQ(parsed.error().message, "");
  }
}

// The space and the quote in the program name must come out unescaped, unlike the default path,
// which is printed in quotes.
TEST(ParseCommandLineTest, UsageNamesTheProgramAsInvoked) {
  const char* argv[] = {"/opt/k v\"s", "-h"};
  EXPECT_EQ(ParseCommandLine(2, argv).error().message, "Usage of /opt/k v\"s" + kOptions);
}

// The message column holds just the first line of the error; the usage text is added in the
// comparison. In the row "-rekey-from -c x", "-c" becomes the value and "x" then ends parsing, so
// the config path keeps its default.
TEST(ParseCommandLineTest, RekeyOptions) {
  const struct {
    std::vector<const char*> args;  // after argv[0]
    std::string path;
    std::optional<std::string> rekey_from;
    bool rekey_check;
    std::string message;  // exit status 2 with this, when not empty
  } cases[] = {
      {{"-c", "new", "-rekey-from", "old"}, "new", "old", false, ""},
      {{"--rekey-from=old", "-c=new"}, "new", "old", false, ""},
      {{"-rekey-from", "old"}, "config.toml", "old", false, ""},
      {{"-rekey-from", "a", "-rekey-from", "b"}, "config.toml", "b", false, ""},
      {{"-c", "n", "-rekey-from", "o", "-rekey-check"}, "n", "o", true, ""},
      {{"-rekey-check", "-rekey-from", "o"}, "config.toml", "o", true, ""},
      {{"-rekey-check=true", "-rekey-from", "o"}, "config.toml", "o", true, ""},
      {{"-rekey-check=0", "-rekey-from", "o"}, "config.toml", "o", false, ""},
      // A boolean takes no value from the next argument: "false" ends parsing.
      {{"-rekey-from", "o", "-rekey-check", "false", "-c", "x"}, "config.toml", "o", true, ""},
      {{"-rekey-from", "-c", "x"}, "config.toml", "-c", false, ""},
      {{"-rekey-from"}, "", std::nullopt, false, "flag needs an argument: -rekey-from"},
      {{"-rekey-check"}, "", std::nullopt, false, "flag -rekey-check needs -rekey-from"},
      {{"-rekey-check=yes", "-rekey-from", "o"},
       "",
       std::nullopt,
       false,
       "invalid boolean value \"yes\" for -rekey-check: parse error"},
      {{"-rekey", "o"}, "", std::nullopt, false, "flag provided but not defined: -rekey"},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"./kvstore"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    // Adds the row's arguments to each failure reported in this pass of the loop.
    SCOPED_TRACE(shown);
    const auto parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    if (!c.message.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().status, 2);
      EXPECT_EQ(parsed.error().message, c.message + "\n" + kUsage);
      // The settings columns of a failing row are fillers, and reading `parsed` as a value would
      // be undefined.
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(parsed->config_path, c.path);
    // Compares two optionals, so a missing value and an empty string count as different.
    EXPECT_EQ(parsed->rekey_from, c.rekey_from);
    EXPECT_EQ(parsed->rekey_check, c.rekey_check);
  }
}

}  // namespace
}  // namespace kvstore::config
