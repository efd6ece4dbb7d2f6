/*
 * Checks the access-log middleware end to end: the text of a record, its colours, and how records
 * are grouped into writes. The layout tests run a chain over a fake request, capture standard
 * output and compare the record after replacing its time and duration. The batching tests start
 * several requests on one loop and read a packet socket, which shows what each write carried. The
 * last test has several threads write through one pipe and looks for torn, lost or repeated lines.
 */
#include "http/access_log.h"

#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>

#include "http/client_address.h"
#include "http/debug_print.h"
#include "http/test_support.h"

namespace kvstore::http {
namespace {

using testing::CaptureFd;
using testing::FakeRequest;
using testing::RunChain;

// The record with its time replaced by T and its elapsed time by D, for comparison.
std::string Normalised(std::string record) {
  record = std::regex_replace(record, std::regex(R"(\d{4}/\d\d/\d\d - \d\d:\d\d:\d\d)"), "T");
  // The pattern swallows the padding along with the number, so the width of the duration column is
  // invisible in normalised records and needs its own test.
  return std::regex_replace(record, std::regex(R"(\| +[0-9.]+(ns|µs|ms|s) \|)"), "| D |");
}

// Runs one request through the middleware and a handler that sets the given outcome, and returns
// what reached standard output. The handler uses the arguments by reference and the middleware
// refers to `address`, so the chain must finish before this returns. `trusted` has to parse, since
// the result is dereferenced unchecked.
std::string Record(FakeRequest& request, bool colours, int status,
                   std::vector<std::string> errors = {},
                   std::vector<std::string> trusted = {}) {
  const ClientAddress address = *ClientAddress::Parse(trusted);
  RequestContext c(request.head, request.body, request.response);
  const HandlerChain chain = {
      AccessLogMiddleware(address, colours, STDOUT_FILENO),
      [&](RequestContext& ctx) -> boost::asio::awaitable<void> {
        for (std::string& e : errors) ctx.AddError(e);
        ctx.SetStatus(status);
        co_return;
      }};
  CaptureFd capture(STDOUT_FILENO);
  RunChain(chain, c);
  return capture.Take();
}

TEST(AccessLogMiddlewareTest, WritesOneRecordInTheFixedLayout) {
  const struct {
    const char* name;
    const char* method;
    const char* target;
    std::vector<http1::RequestHead::Field> fields;
    std::vector<std::string> trusted;
    int status;
    std::vector<std::string> errors;
    const char* want;
  } cases[] = {
      {"path and query in one quoted field", "GET", "/api/v1/storage/get?key=a", {}, {}, 200, {},
       "[kvstore] T | 200 | D |       192.0.2.7 | GET      \"/api/v1/storage/get?key=a\"\n"},
      {"decoded path, raw query", "POST", "/a%20b?x=%41", {}, {}, 404, {},
       "[kvstore] T | 404 | D |       192.0.2.7 | POST     \"/a b?x=%41\"\n"},
      {"control characters quoted", "OPTIONS", "/%0A%22", {}, {}, 204, {},
       "[kvstore] T | 204 | D |       192.0.2.7 | OPTIONS  \"/\\n\\\"\"\n"},
      {"long method not cut", "PROPFIND", "/", {}, {}, 200, {},
       "[kvstore] T | 200 | D |       192.0.2.7 | PROPFIND  \"/\"\n"},
      {"errors numbered", "GET", "/", {}, {}, 500, {"first", "second"},
       "[kvstore] T | 500 | D |       192.0.2.7 | GET      \"/\"\nError #01: first\n"
       "Error #02: second\n"},
      {"forwarding ignored from untrusted peer", "GET", "/", {{"X-Forwarded-For", "10.0.0.1"}},
       {}, 200, {}, "[kvstore] T | 200 | D |       192.0.2.7 | GET      \"/\"\n"},
      {"forwarding believed from trusted peer", "GET", "/",
       {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}}, {"0.0.0.0/0"}, 200, {},
       "[kvstore] T | 200 | D |        10.0.0.1 | GET      \"/\"\n"},
  };
  for (const auto& c : cases) {
    FakeRequest request(c.method, c.target, c.fields);
    EXPECT_EQ(Normalised(Record(request, false, c.status, c.errors, c.trusted)), c.want)
        << c.name;
  }
}

TEST(AccessLogMiddlewareTest, ElapsedTimeIsRightAlignedInThirteenCharacters) {
  FakeRequest request("GET", "/");
  // Taken without Normalised, which would remove the padding measured here.
  const std::string record = Record(request, false, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(record, m, std::regex(R"(\| ( *)([0-9.]+)(ns|µs|ms|s) \|)")));
  // "µ" takes two bytes but one column.
  const std::size_t columns = m[1].length() + m[2].length() + (m[3] == "µs" ? 2 : m[3].length());
  EXPECT_EQ(columns, 13u);
}

// BREW stands for a method without a colour of its own: it gets the reset sequence where the
// others have a colour. The spaces around the status and before the method belong to the coloured
// field, so they are part of the expected text.
TEST(AccessLogMiddlewareTest, ColoursStatusAndMethodOnlyWhenAsked) {
  const struct {
    const char* method;
    int status;
    const char* status_colour;
    const char* method_colour;
  } cases[] = {
      {"GET", 101, "\x1b[90;47m", "\x1b[97;44m"},   {"POST", 200, "\x1b[97;42m", "\x1b[97;46m"},
      {"PUT", 301, "\x1b[90;47m", "\x1b[90;43m"},   {"DELETE", 404, "\x1b[90;43m", "\x1b[97;41m"},
      {"PATCH", 500, "\x1b[97;41m", "\x1b[97;42m"}, {"HEAD", 200, "\x1b[97;42m", "\x1b[97;45m"},
      {"OPTIONS", 204, "\x1b[97;42m", "\x1b[90;47m"}, {"BREW", 200, "\x1b[97;42m", "\x1b[0m"},
  };
  for (const auto& c : cases) {
    FakeRequest request(c.method, "/");
    const std::string record = Record(request, true, c.status);
    char status_field[64];
    std::snprintf(status_field, sizeof status_field, " |%s %3d \x1b[0m| ", c.status_colour,
                  c.status);
    EXPECT_NE(record.find(status_field), std::string::npos) << c.method;
    const std::string method_field = std::string(" |") + c.method_colour + " " + c.method;
    EXPECT_NE(record.find(method_field), std::string::npos) << c.method;
    FakeRequest plain_request(c.method, "/");
    // Without colours, no escape byte may appear anywhere in the record.
    EXPECT_EQ(Record(plain_request, false, c.status).find('\x1b'), std::string::npos);
  }
}

TEST(AccessLogMiddlewareTest, NoColoursWhenStandardOutputIsNoTerminal) {
  // The test's standard output is a pipe while the record is written, whatever TERM says.
  const ClientAddress address = *ClientAddress::Parse({});
  // The capture must be in place before the chain is built, because this overload looks at
  // standard output when the middleware is created and not when a request runs.
  CaptureFd capture(STDOUT_FILENO);
  const HandlerChain chain = {AccessLogMiddleware(address)};
  FakeRequest request("GET", "/");
  RequestContext c(request.head, request.body, request.response);
  RunChain(chain, c);
  const std::string record = capture.Take();
  EXPECT_NE(record.find("| GET "), std::string::npos);
  EXPECT_EQ(record.find('\x1b'), std::string::npos);
}

// Where the records of the batching tests go: a packet socket keeps every write apart, so a test
// sees which records each write carried.
class WriteLog {
 public:
  WriteLog() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_), 0); }
  WriteLog(const WriteLog&) = delete;
  WriteLog& operator=(const WriteLog&) = delete;
  ~WriteLog() {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }

  int fd() const { return ends_[1]; }

  // The writes received so far, each as written.
  std::vector<std::string> Take() {
    std::vector<std::string> writes;
    // Room for 64 KiB, because a packet socket discards the part of a packet that does not fit the
    // buffer. The records sent through it are only a little longer than PIPE_BUF at most.
    std::string buffer(1 << 16, '\0');
    ssize_t n;
    // MSG_DONTWAIT makes recv fail once nothing is queued, which ends the loop instead of blocking
    // the test; an empty result therefore means that nothing has been written yet.
    while ((n = ::recv(ends_[0], buffer.data(), buffer.size(), MSG_DONTWAIT)) > 0) {
      writes.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    }
    return writes;
  }

 private:
  int ends_[2] = {-1, -1};
};

// Requests started on one loop before it runs, so that it finishes them all in its first turn.
class Turn {
 public:
  void Add(const HandlerChain& chain, std::string_view target) {
    // The coroutines keep references to these elements while more are added. A std::list never
    // moves its elements, whereas a growing vector would leave the references dangling.
    FakeRequest& request = requests_.emplace_back("GET", target);
    RequestContext& c = contexts_.emplace_back(request.head, request.body, request.response);
    // This only queues the coroutine; nothing runs until the loop does. `chain` is held by
    // reference and must stay alive until then.
    boost::asio::co_spawn(
        loop_,
        [&c, &chain]() -> boost::asio::awaitable<void> {
          c.StartChain(&chain);
          co_await c.Next();
        },
        boost::asio::detached);
  }

  boost::asio::io_context& loop() { return loop_; }

 private:
  std::list<FakeRequest> requests_;
  std::list<RequestContext> contexts_;
  // Declared last so that it is destroyed first: handlers still queued in it are destroyed while
  // the requests and contexts they refer to exist.
  boost::asio::io_context loop_{1};
};

// The middleware keeps a reference to `address`, so the caller's object must outlive the returned
// chain.
HandlerChain LoggedChain(const ClientAddress& address, int fd) {
  return {AccessLogMiddleware(address, false, fd),
          [](RequestContext& c) -> boost::asio::awaitable<void> {
            c.SetStatus(200);
            co_return;
          }};
}

// The path is inserted as it stands, so it must not contain anything that decoding or quoting
// would change.
std::string Want(const std::string& path) {
  return "[kvstore] T | 200 | D |       192.0.2.7 | GET      \"" + path + "\"\n";
}

// Keeps one element per write, so that comparisons still see where one write ended and the next
// began.
std::vector<std::string> Normalised(const std::vector<std::string>& writes) {
  std::vector<std::string> out;
  for (const std::string& w : writes) out.push_back(Normalised(w));
  return out;
}

TEST(AccessLogBatchTest, RecordsOfOneTurnShareWritesOfAtMostPipeBuf) {
  const ClientAddress address = *ClientAddress::Parse({});
  WriteLog log;
  const HandlerChain chain = LoggedChain(address, log.fd());
  Turn turn;
  std::string want;
  // Each record is about 240 bytes, so 40 of them come to some 9,700. With a PIPE_BUF of 4096, as
  // on Linux, 16 records fit in one write and the batch goes out as three writes.
  constexpr int kRequests = 40;
  for (int i = 0; i < kRequests; ++i) {
    const std::string path = "/r/" + std::to_string(i) + "/" + std::string(150, 'x');
    turn.Add(chain, path);
    want += Want(path);
  }
  turn.loop().run();
  const std::vector<std::string> writes = log.Take();
  ASSERT_FALSE(writes.empty());
  // One write per request would mean that nothing was batched.
  EXPECT_LT(writes.size(), static_cast<std::size_t>(kRequests));
  std::string got;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_LE(writes[i].size(), static_cast<std::size_t>(PIPE_BUF)) << i;
    // A record is never divided between two writes, so each write ends with a complete line.
    EXPECT_EQ(writes[i].back(), '\n') << i;
    // A write ends early only when the next record would not have fitted.
    if (i + 1 < writes.size()) {
      // Length of the first record in the following write, newline included.
      const std::size_t next = writes[i + 1].find('\n') + 1;
      EXPECT_GT(writes[i].size() + next, static_cast<std::size_t>(PIPE_BUF)) << i;
    }
    got += writes[i];
  }
  // Joined together, the writes must give every record once and in the order the requests were
  // added.
  EXPECT_EQ(Normalised(got), want);
}

TEST(AccessLogBatchTest, HeldRecordsReachTheDescriptorWhenTheFlushCannotRun) {
  const ClientAddress address = *ClientAddress::Parse({});
  WriteLog log;
  const HandlerChain chain = LoggedChain(address, log.fd());
  {
    // The loop is destroyed with the flush still queued.
    std::optional<Turn> turn(std::in_place);
    turn->Add(chain, "/destroyed");
    // One handler is enough to run the whole request, since nothing in the chain waits. That
    // leaves the record in this thread's batch and the flush queued behind it.
    ASSERT_EQ(turn->loop().run_one(), 1u);
    EXPECT_TRUE(log.Take().empty()) << "the record was not held for the flush";
    // Destroying the loop destroys the queued flush, whose destructor writes the batch. The batch
    // belongs to the thread, so this must happen on the thread that ran the request.
    turn.reset();
    EXPECT_EQ(Normalised(log.Take()), std::vector<std::string>{Want("/destroyed")});
  }
  {
    // The thread that holds the record ends before its loop runs the flush.
    Turn turn;
    turn.Add(chain, "/thread");
    // The batch is thread-local, so its destructor writes the record when this thread exits,
    // although the flush is still queued in the loop.
    std::thread([&turn] { turn.loop().run_one(); }).join();
    EXPECT_EQ(Normalised(log.Take()), std::vector<std::string>{Want("/thread")});
    // The leftover flush now runs on the main thread and finds that thread's own batch, which is
    // empty, so nothing more is written.
    turn.loop().run();
    EXPECT_TRUE(log.Take().empty()) << "written twice";
  }
}

// The long record first pushes out /a1, then goes out alone. /a2 and /a3 share a batch until /b1
// arrives for another descriptor, and /a4 in turn pushes out /b1 and /b2. /a4 itself waits for the
// posted flush.
TEST(AccessLogBatchTest, LongRecordsAndOtherDescriptorsAreWrittenApart) {
  const ClientAddress address = *ClientAddress::Parse({});
  WriteLog a;
  WriteLog b;
  const HandlerChain to_a = LoggedChain(address, a.fd());
  const HandlerChain to_b = LoggedChain(address, b.fd());
  // The path alone is longer than PIPE_BUF, so the record exceeds the limit whatever the other
  // columns take.
  const std::string long_path = "/" + std::string(PIPE_BUF, 'y');
  Turn turn;
  turn.Add(to_a, "/a1");
  turn.Add(to_a, long_path);
  turn.Add(to_a, "/a2");
  turn.Add(to_a, "/a3");
  turn.Add(to_b, "/b1");
  turn.Add(to_b, "/b2");
  turn.Add(to_a, "/a4");
  turn.loop().run();
  const std::vector<std::string> want_a = {Want("/a1"), Want(long_path), Want("/a2") + Want("/a3"),
                                           Want("/a4")};
  EXPECT_EQ(Normalised(a.Take()), want_a);
  EXPECT_EQ(Normalised(b.Take()), std::vector<std::string>{Want("/b1") + Want("/b2")});
}

// "<id>/<filler>/<id>" with the filler all one letter: a line that holds bytes of another writer
// breaks the shape.
std::string Marked(const std::string& id, std::size_t length, char letter) {
  return id + "/" + std::string(length, letter) + "/" + id;
}

// The id of a line of Marked's shape, or empty when the line is not whole.
std::string MarkOf(std::string_view text) {
  const std::size_t first = text.find('/');
  const std::size_t last = text.rfind('/');
  // Rejects text with no slash, with only one, or with nothing before the first. For
  // "t0r1long/aaa/t0r1long" the slashes found enclose the filler, as neither the id nor the filler
  // contains one.
  if (first == std::string_view::npos || first == last || first == 0) return "";
  const std::string_view id = text.substr(0, first);
  const std::string_view filler = text.substr(first + 1, last - first - 1);
  // Both ids must agree and the filler must repeat a single letter. Since each thread has its own
  // letter, bytes from another thread's filler show up here.
  if (text.substr(last + 1) != id || filler.empty() ||
      filler.find_first_not_of(filler.front()) != std::string_view::npos) {
    return "";
  }
  return std::string(id);
}

// Records and debug lines far longer than one atomic pipe write, from several threads at once,
// read through a pipe while they are written: every line is whole.
TEST(AccessLogBatchTest, LinesOfEveryLengthNeverInterleaveOnAPipe) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 8;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Kept so that the real standard output can be put back. Until then, descriptor 1 is the only
  // write end of the pipe in this process.
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);
  std::string received;
  // Has to read while the writers run: a pipe holds a limited amount, and the writers would block
  // for good once it was full. It stops at end of file, which comes when the last write end is
  // closed.
  std::thread reader([&] {
    char buffer[1 << 16];
    ssize_t n;
    while ((n = ::read(ends[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });

  const ClientAddress address = *ClientAddress::Parse({});
  const HandlerChain chain = LoggedChain(address, STDOUT_FILENO);
  // Expects 6 threads x 8 rounds x 4 kinds = 192 lines. A multiset is used so that a line written
  // twice does not pass for one.
  std::multiset<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      for (const char* kind : {"long", "short1", "short2", "debug"}) {
        want.insert("t" + std::to_string(t) + "r" + std::to_string(r) + kind);
      }
    }
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &chain] {
      const char letter = static_cast<char>('a' + t);
      // Each thread has a loop of its own, as WriteAccessRecord requires; only the chain and the
      // descriptor are shared.
      Turn turn;
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = "t" + std::to_string(t) + "r" + std::to_string(r);
        turn.Add(chain, "/" + Marked(id + "short1", 10, letter));
        // Placed between two short records so that a round covers both paths: this one forces out
        // the held short1 and is written directly, while short2 waits for the flush.
        turn.Add(chain, "/" + Marked(id + "long", 100'000, letter));
        turn.Add(chain, "/" + Marked(id + "short2", 10, letter));
        turn.loop().run();
        // run() leaves the loop stopped when it is out of work, and without restart() the next
        // round's run() would return at once.
        turn.loop().restart();
        DebugPrint(Marked(id + "debug", 30'000, letter));
      }
    });
  }
  // All writers must be done before standard output is restored. Restoring it closes the last
  // write end of the pipe, which lets the reader finish.
  for (std::thread& w : writers) w.join();
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  reader.join();
  ::close(ends[0]);

  std::multiset<std::string> got;
  std::size_t broken = 0;
  std::string_view rest = received;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Text after the last newline is taken as a final line, so a cut-off ending is examined too
    // and the loop still terminates.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::string mark;
    if (line.starts_with("[kvstore-debug] ")) {
      // 16 is the length of the "[kvstore-debug] " prefix.
      mark = MarkOf(line.substr(16));
    } else if (line.starts_with("[kvstore] ") && line.ends_with('"')) {
      const std::size_t quote = line.find("\"/");
      if (quote != std::string_view::npos) {
        // Skips the opening quote and the slash, and leaves off the closing quote: 2 characters in
        // front and 1 behind make the 3 subtracted from the length.
        mark = MarkOf(line.substr(quote + 2, line.size() - quote - 3));
      }
    }
    if (mark.empty()) {
      ++broken;
    } else {
      got.insert(mark);
    }
  }
  EXPECT_EQ(broken, 0u);
  // No broken line is not enough: comparing the sets also catches lines that were lost or written
  // twice.
  EXPECT_TRUE(got == want) << got.size() << " whole lines of " << want.size();
}

}  // namespace
}  // namespace kvstore::http
