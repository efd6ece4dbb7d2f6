/*
 * Checks the formatting functions and the Logger byte for byte against literal text. Logger tests
 * write into a Capture, a nameless temporary file that is read back afterwards, or into a
 * pseudo-terminal where the layout depends on one. FixedClock makes the time a constant, and
 * ZoneGuard sets the zone in tests that spell out a formatted time. The zone, standard error and
 * the log threshold belong to the whole process, so a test that changes one must put it back for
 * those that follow.
 */
#include "log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "log/field_value.h"
#include "log/layout.h"
#include "log/logger.h"

namespace kvstore::log::internal {
namespace {

// 2023-11-14T22:13:20Z
constexpr std::time_t kFixedTime = 1700000000;
// Handed to each Logger in place of the real clock, so that the time in a line can be written out
// in the expected text.
std::time_t FixedClock() { return kFixedTime; }

// Each change of TZ is followed by tzset, because localtime_r need not look at the variable again
// by itself. The destructor sets UTC rather than the earlier value, so guards must not be nested:
// once an inner one ends, the outer one's zone is gone.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// A file the logger writes to; Read() returns everything written so far.
class Capture {
 public:
  Capture() {
    // A writable array, not a pointer to a literal: mkstemp puts the real name in place of the X
    // characters.
    char name[] = "/tmp/kvstore-log-test-XXXXXX";
    fd_ = mkstemp(name);
    // The open descriptor keeps the file alive without its name, so closing it is all the clean-up
    // there is.
    unlink(name);
  }
  ~Capture() { close(fd_); }
  int fd() const { return fd_; }
  std::string Read() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    // pread takes its own offset and leaves the descriptor's position alone, so reading between
    // two writes does not move the place where the logger writes next.
    for (off_t at = 0; (n = pread(fd_, buffer, sizeof buffer, at)) > 0; at += n)
      out.append(buffer, n);
    return out;
  }

 private:
  // Closed by the destructor, so a Logger given this descriptor must not write once the Capture is
  // gone.
  int fd_;
};

// Uses a new Logger and file for each call, so no case sees another's output. Reading straight
// after Write also requires that the logger holds no line back in a buffer.
std::string Line(Logger::LayoutChoice choice, Level level, std::string_view message,
                 const Fields& fields) {
  Capture capture;
  Logger logger(capture.fd(), "test", choice, FixedClock);
  logger.Write(level, message, fields);
  return capture.Read();
}

TEST(QuoteTest, QuotesByTheBareSetAndEscapesLikeGo) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"", ""},
      {"azAZ09-./^_+@", "azAZ09-./^_+@"},
      {"a b", R"("a b")"},
      {"a=b", R"("a=b")"},
      {R"({"key":"k"})", R"("{\"key\":\"k\"}")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"ab\xe4\xb8", R"("ab\xe4\xb8")"},              // truncated sequence, byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"中文", "\"中文\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark stays
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is a symbol
      {"\xc2\x85", R"("\u0085")"},                   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xcd\xb8", R"("\u0378")"},                   // unassigned
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},               // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},               // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},       // language tag (format)
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.written) << "value: " << c.value;
  }
}

// In a POSIX TZ string a positive offset lies west of UTC, the reverse of the written form:
// "<+0530>-5:30" is five and a half hours ahead, so 22:13:20 becomes 03:43:20 on the next day.
// Such strings carry the whole rule and need no installed zone database.
TEST(TimeTest, RfcThreeThreeNineToWholeSecondsInTheLocalZone) {
  const struct {
    const char* zone;
    std::string written;
  } cases[] = {
      {"UTC", "2023-11-14T22:13:20Z"},
      {"<+0530>-5:30", "2023-11-15T03:43:20+05:30"},
      {"<-03>3", "2023-11-14T19:13:20-03:00"},
  };
  for (const auto& c : cases) {
    ZoneGuard zone(c.zone);
    EXPECT_EQ(FormatTime(kFixedTime), c.written) << c.zone;
  }
}

// The third case has an empty message and so no msg pair. It also pins the byte order of keys, in
// which capital Z (0x5a) comes ahead of body (0x62), and an empty value leaves a bare "body=".
TEST(LayoutTest, PlainLinesAreSortedQuotedPairs) {
  ZoneGuard zone("UTC");
  const struct {
    Level level;
    std::string message;
    Fields fields;
    std::string line;
  } cases[] = {
      {Level::kInfo,
       "start http server listening 127.0.0.1:8080",
       {},
       "time=\"2023-11-14T22:13:20Z\" level=info msg=\"start http server listening "
       "127.0.0.1:8080\"\n"},
      {Level::kError,
       "set value error",
       {{"error", "Error 1146 (42S02): no table"}},
       "time=\"2023-11-14T22:13:20Z\" level=error msg=\"set value error\" "
       "error=\"Error 1146 (42S02): no table\"\n"},
      {Level::kDebug,
       "",
       {{"uri", "/a?b"}, {"body", ""}, {"method", "GET"}, {"Z", "1"}},
       "time=\"2023-11-14T22:13:20Z\" level=debug Z=1 body= method=GET uri=\"/a?b\"\n"},
      {Level::kDebug, "64", {}, "time=\"2023-11-14T22:13:20Z\" level=debug msg=64\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(Logger::LayoutChoice::kPlain, c.level, c.message, c.fields), c.line);
  }
}

// The padding is 44 less the message's code points: "start" has 5 and gets 39, "get value error"
// has 15 and gets 29. The Chinese message has 6 after its newline is dropped and gets 38; counted
// in bytes it would be 10 and get 34. Fifty letters get none.
TEST(LayoutTest, ColouredLinesPadTheMessageToFortyFourCodePoints) {
  ZoneGuard zone("UTC");
  const std::string spaces44(44, ' ');
  const struct {
    Level level;
    std::string message;
    Fields fields;
    std::string line;
  } cases[] = {
      {Level::kInfo,
       "start",
       {},
       "\x1b[36mINFO\x1b[0m[2023-11-14T22:13:20Z] start" + std::string(39, ' ') + " \n"},
      {Level::kError,
       "get value error",
       {{"error", "bad conn"}},
       "\x1b[31mERRO\x1b[0m[2023-11-14T22:13:20Z] get value error" + std::string(29, ' ') +
           "  \x1b[31merror\x1b[0m=\"bad conn\"\n"},
      {Level::kDebug,
       "",
       {{"status", "200"}, {"body", ""}},
       "\x1b[37mDEBU\x1b[0m[2023-11-14T22:13:20Z] " + spaces44 +
           "  \x1b[37mbody\x1b[0m= \x1b[37mstatus\x1b[0m=200\n"},
      // The message is never quoted; one trailing newline is dropped; width counts code points.
      {Level::kInfo,
       "中文 \"x\"\n",
       {},
       "\x1b[36mINFO\x1b[0m[2023-11-14T22:13:20Z] 中文 \"x\"" + std::string(38, ' ') + " \n"},
      {Level::kInfo,
       std::string(50, 'm'),
       {},
       "\x1b[36mINFO\x1b[0m[2023-11-14T22:13:20Z] " + std::string(50, 'm') + " \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(Logger::LayoutChoice::kColoured, c.level, c.message, c.fields), c.line);
  }
}

TEST(LayoutTest, JsonLinesCarryThePlainPairsAsOneObject) {
  ZoneGuard zone("UTC");
  const struct {
    Level level;
    std::string message;
    Fields fields;
    std::string line;
  } cases[] = {
      {Level::kInfo,
       "start http server listening 127.0.0.1:8080",
       {},
       R"({"time":"2023-11-14T22:13:20Z","level":"info","msg":"start http server listening )"
       R"(127.0.0.1:8080"})" "\n"},
      {Level::kDebug,
       "response body",
       {{"status", "200"}, {"body", "{\"success\":true,\"value\":\"<a>\\\n\"}"}},
       R"({"time":"2023-11-14T22:13:20Z","level":"debug","msg":"response body",)"
       R"("body":"{\"success\":true,\"value\":\"\u003ca\u003e\\\n\"}","status":"200"})"
       "\n"},
      {Level::kError,
       "",
       {{"error", "bad \xff byte"}},
       R"({"time":"2023-11-14T22:13:20Z","level":"error","error":"bad \ufffd byte"})" "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(Logger::LayoutChoice::kJson, c.level, c.message, c.fields), c.line);
  }
}

TEST(LoggerTest, JsonChosenAfterConstructionWinsOverTheTerminalChoice) {
  ZoneGuard zone("UTC");
  Capture capture;
  Logger logger(capture.fd(), "test", Logger::LayoutChoice::kByTerminal, FixedClock);
  // The capture is a file, so kByTerminal alone would give the plain layout; the JSON line shows
  // that this call overrides it.
  logger.UseJson();
  logger.Write(Level::kInfo, "m", {});
  EXPECT_EQ(capture.Read(), R"({"time":"2023-11-14T22:13:20Z","level":"info","msg":"m"})" "\n");
}

// In the plain and coloured layouts the bytes pass through with no time, level or quoting added.
// In JSON just one final newline is dropped: the report keeps its two leading ones and the one
// before the closing colour code, all as \n.
TEST(LoggerTest, UnformattedTextStandsAsItIsOrBecomesTheMessageOfOneJsonObject) {
  ZoneGuard zone("UTC");
  const std::string report =
      "\n\n\x1b[31m2023/11/14 - 22:13:20 [Recovery] caught:\nboom\n\x1b[0m\n";
  const struct {
    Logger::LayoutChoice choice;
    std::string text;
    std::string written;
  } cases[] = {
      {Logger::LayoutChoice::kPlain, "[mysql] 2023/11/14 22:13:20 pool.cpp:96: x\n",
       "[mysql] 2023/11/14 22:13:20 pool.cpp:96: x\n"},
      {Logger::LayoutChoice::kColoured, report, report},
      {Logger::LayoutChoice::kJson, "[kvstore] fatal: open c.toml: \"x\"\n",
       R"({"time":"2023-11-14T22:13:20Z","level":"error",)"
       R"("msg":"[kvstore] fatal: open c.toml: \"x\""})" "\n"},
      {Logger::LayoutChoice::kJson, report,
       R"({"time":"2023-11-14T22:13:20Z","level":"error","msg":"\n\n\u001b[31m2023/11/14 - )"
       R"(22:13:20 [Recovery] caught:\nboom\n\u001b[0m"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Capture capture;
    Logger logger(capture.fd(), "test", c.choice, FixedClock);
    logger.WriteUnformatted(c.text);
    EXPECT_EQ(capture.Read(), c.written);
  }
}

TEST(LoggerTest, ChoosesColouredOnlyForATerminal) {
  Capture file;
  Logger to_file(file.fd(), "file", Logger::LayoutChoice::kByTerminal, FixedClock);
  // Two lines, so that a layout settled on the first write is also seen on a later one.
  to_file.Write(Level::kInfo, "one", {});
  to_file.Write(Level::kInfo, "two", {});
  EXPECT_EQ(file.Read().find('\x1b'), std::string::npos) << file.Read();

  // What is written to the terminal end of this pair can be read from `master`. grantpt and
  // unlockpt have to come before the terminal end is opened, and O_NOCTTY keeps either end from
  // becoming the process's controlling terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  Logger to_terminal(terminal, "tty", Logger::LayoutChoice::kByTerminal, FixedClock);
  to_terminal.Write(Level::kInfo, "one", {});
  char buffer[256];
  const ssize_t n = read(master, buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  // Compares the start only: the time that follows depends on the zone, which this test does not
  // set, and a terminal may turn the final newline into \r\n.
  EXPECT_EQ(std::string(buffer, n).rfind("\x1b[36mINFO\x1b[0m[", 0), 0u);
  close(terminal);
  close(master);
}

TEST(LoggerTest, FailedWriteIsReportedOnStandardErrorAndDropped) {
  // Writing to a descriptor opened for reading fails with EBADF every time, which gives a write
  // error on demand.
  const int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  Capture errors;
  const int saved_stderr = dup(STDERR_FILENO);
  // From here until the saved descriptor is put back, standard error is the capture, so only the
  // Write belongs in between. The "/dev/stderr" in the expected report is the name given to the
  // Logger, not something found from the descriptor.
  dup2(errors.fd(), STDERR_FILENO);
  Logger logger(read_only, "/dev/stderr", Logger::LayoutChoice::kPlain, FixedClock);
  logger.Write(Level::kError, "lost", {});
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(read_only);
  EXPECT_EQ(errors.Read(), "Failed to write to log, write /dev/stderr: bad file descriptor\n");
}

// Four threads write 100 lines each through one Logger. The lines are all the same, so their order
// does not matter. The total size is checked first, which rules out lost or doubled bytes; then
// every stretch of one line's length must equal the whole line, and a line cut into by another
// would fail there.
TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  Capture capture;
  Logger logger(capture.fd(), "test", Logger::LayoutChoice::kPlain, FixedClock);
  const std::string payload(3000, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) logger.Write(Level::kInfo, "m", {{"v", payload}});
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string expected =
      "time=\"" + FormatTime(kFixedTime) + "\" level=info msg=m v=" + payload + "\n";
  const std::string all = capture.Read();
  ASSERT_EQ(all.size(), expected.size() * 400);
  for (std::size_t at = 0; at < all.size(); at += expected.size()) {
    ASSERT_EQ(all.compare(at, expected.size(), expected), 0) << "line at byte " << at;
  }
}

// The first three checks need the threshold still at its initial kInfo, so no earlier test in the
// process may leave it changed.
TEST(ThresholdTest, DebugLinesOnlyAfterTheThresholdIsRaised) {
  EXPECT_TRUE(Enabled(Level::kError));
  EXPECT_TRUE(Enabled(Level::kInfo));
  EXPECT_FALSE(Enabled(Level::kDebug));
  SetThreshold(Level::kDebug);
  EXPECT_TRUE(Enabled(Level::kDebug));
  // Puts the initial threshold back for whatever runs later in the same process.
  SetThreshold(Level::kInfo);
}

}  // namespace
}  // namespace kvstore::log::internal
