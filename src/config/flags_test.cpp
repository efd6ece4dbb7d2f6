#include "config/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace kvstore::config {
namespace {

const std::string kUsage =
    "Usage of ./kvstore:\n  -c string\n    \tconfig file path (default \"config.toml\")\n";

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
    std::vector<const char*> argv = {"./kvstore"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const char* arg : c.args) shown += std::string(arg) + " ";
    const auto parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    if (c.message.empty()) {
      ASSERT_TRUE(parsed.has_value()) << shown << parsed.error().message;
      EXPECT_EQ(*parsed, c.path) << shown;
    } else {
      ASSERT_FALSE(parsed.has_value()) << shown;
      EXPECT_EQ(parsed.error().status, c.status) << shown;
      EXPECT_EQ(parsed.error().message, c.message) << shown;
    }
  }
}

TEST(ParseCommandLineTest, VersionIsAskedForWithOneOrTwoDashes) {
  for (const std::vector<const char*>& args : std::vector<std::vector<const char*>>{
           {"./kvstore", "-version"}, {"./kvstore", "--version"}, {"./kvstore", "-c", "a", "-version"}}) {
    const auto parsed = ParseCommandLine(static_cast<int>(args.size()), args.data());
    ASSERT_FALSE(parsed.has_value()) << args.back();
    EXPECT_TRUE(parsed.error().version);
    EXPECT_EQ(parsed.error().status, 0);
    EXPECT_EQ(parsed.error().message, "");
  }
}

TEST(ParseCommandLineTest, UsageNamesTheProgramAsInvoked) {
  const char* argv[] = {"/opt/k v\"s", "-h"};
  EXPECT_EQ(ParseCommandLine(2, argv).error().message,
            "Usage of /opt/k v\"s:\n  -c string\n    \tconfig file path (default "
            "\"config.toml\")\n");
}

}  // namespace
}  // namespace kvstore::config
