// The database baseline of the get and set benchmarks: N threads, one MariaDB connection each,
// every loop iteration sending exactly the statements that the service sends for one request,
// with nothing of HTTP, tokens or encryption around them. The service's throughput through HTTP
// is compared against what this client gets from the same server in the same run.
//
// The workload matches bench/wrk/get.lua and set.lua: users 0..K-1 with uid "bench-<i>",
// platform "bench", platformId "bench-<i>" and the key "bench-key"; thread t starts at user
// t*K/N and walks the users in order; a set stores stored text A on even passes over the users
// and B on odd ones, so every set really changes the row.
//
// Output, one line on standard output:
//   requests=<n> seconds=<s> rps=<r> p50_ms=<x> p99_ms=<y> errors=<e> cpu_us=<c>
// where cpu_us is this process's CPU time (user and system, all threads) per request over the
// timed part of the run, the figure bench/run.sh reads from /proc for the service.

#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dao/statements.h"

namespace {

using kvstore::dao::kCollisionCheck;
using kvstore::dao::kCommit;
using kvstore::dao::kRollback;
using kvstore::dao::kSelect;
using kvstore::dao::kShowWarnings;
using kvstore::dao::kStartTransaction;
using kvstore::dao::kUpsert;

constexpr char kKey[] = "bench-key";
constexpr char kPlatform[] = "bench";

struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string mode;  // "get" or "set"
  int threads = 16;
  double seconds = 10;
  int users = 1000;
  long long requests = 0;  // per thread; 0: until the time is up
  std::string value_a;  // stored texts written by set
  std::string value_b;
};

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Connection = std::unique_ptr<MYSQL, MysqlCloser>;

struct ThreadResult {
  std::vector<std::uint32_t> latency_us;
  std::uint64_t errors = 0;
  std::string first_error;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "db_baseline: %s\n"
               "usage: db_baseline --mode get|set --user U --password-file F --database D\n"
               "  [--host H] [--port P] [--threads N] [--seconds S] [--users K]\n"
               "  [--requests R]   (per thread; stops early after R)\n"
               "  [--value-a TEXT --value-b TEXT]   (set: the two stored texts)\n",
               why);
  std::exit(2);
}

std::string ReadPassword(const char* path) {
  std::ifstream in(path);
  if (!in) Usage("cannot read the password file");
  std::string line;
  std::getline(in, line);
  return line;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) Usage("option without a value");
    std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--host") {
      o.host = value;
    } else if (name == "--port") {
      o.port = static_cast<unsigned>(std::atoi(value));
    } else if (name == "--user") {
      o.user = value;
    } else if (name == "--password-file") {
      o.password = ReadPassword(value);
    } else if (name == "--database") {
      o.database = value;
    } else if (name == "--mode") {
      o.mode = value;
    } else if (name == "--threads") {
      o.threads = std::atoi(value);
    } else if (name == "--seconds") {
      o.seconds = std::atof(value);
    } else if (name == "--users") {
      o.users = std::atoi(value);
    } else if (name == "--requests") {
      o.requests = std::atoll(value);
    } else if (name == "--value-a") {
      o.value_a = value;
    } else if (name == "--value-b") {
      o.value_b = value;
    } else {
      Usage("unknown option");
    }
  }
  if (o.mode != "get" && o.mode != "set") Usage("--mode must be get or set");
  if (o.mode == "set" && (o.value_a.empty() || o.value_b.empty())) Usage("set needs two values");
  if (o.threads < 1 || o.users < 1 || o.seconds <= 0 || o.requests < 0) Usage("bad count");
  return o;
}

std::string MysqlError(MYSQL* m) {
  return "Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) +
         "): " + mysql_error(m);
}

std::string StmtError(MYSQL_STMT* s) {
  return "Error " + std::to_string(mysql_stmt_errno(s)) + " (" + mysql_stmt_sqlstate(s) +
         "): " + mysql_stmt_error(s);
}

// Opens a connection the way the service's pool does: TCP, utf8mb4, then "SET NAMES utf8mb4".
Connection Connect(const Options& o, std::string* error) {
  Connection m(mysql_init(nullptr));
  if (!m) {
    *error = "mysql_init failed";
    return nullptr;
  }
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m.get(), o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.c_str(), o.port, nullptr, 0)) {
    *error = MysqlError(m.get());
    return nullptr;
  }
  if (mysql_query(m.get(), "SET NAMES utf8mb4") != 0) {
    *error = MysqlError(m.get());
    return nullptr;
  }
  return m;
}

MYSQL_BIND StringParam(const std::string& s) {
  MYSQL_BIND b;
  std::memset(&b, 0, sizeof b);
  b.buffer_type = MYSQL_TYPE_STRING;
  b.buffer = const_cast<char*>(s.data());
  b.buffer_length = static_cast<unsigned long>(s.size());
  return b;
}

// The time as the service sends it: UTC, rounded to the millisecond, trailing zeros of the
// fraction dropped.
std::string UtcNowText() {
  using namespace std::chrono;
  auto ms = round<milliseconds>(system_clock::now()).time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int frac = static_cast<int>(ms % 1000);
  std::tm tm;
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string text = buf;
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    text += fs;
  }
  return text;
}

using Row = std::vector<std::optional<std::string>>;

struct Outcome {
  std::vector<Row> rows;
  std::uint64_t affected = 0;
  unsigned warnings = 0;
};

// One prepare, execute and close, with the parameters bound and, for a query, every row read as
// the service reads a result: every column as text, the whole result stored, then fetched.
// (The values of this workload fit the column buffer, so the service's second fetch of a longer
// column never happens on either side.)
bool RunStatement(MYSQL* m, const char* sql, MYSQL_BIND* params, Outcome* out,
                  std::string* error) {
  MYSQL_STMT* stmt = mysql_stmt_init(m);
  if (!stmt) {
    *error = MysqlError(m);
    return false;
  }
  bool ok = mysql_stmt_prepare(stmt, sql, static_cast<unsigned long>(std::strlen(sql))) == 0 &&
            mysql_stmt_bind_param(stmt, params) == 0 && mysql_stmt_execute(stmt) == 0;
  if (ok && mysql_stmt_field_count(stmt) == 0) {
    out->affected = mysql_stmt_affected_rows(stmt);
    out->warnings = mysql_stmt_warning_count(stmt);
  } else if (ok) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    unsigned columns = meta ? mysql_num_fields(meta) : 0;
    if (meta) mysql_free_result(meta);
    std::vector<MYSQL_BIND> binds(columns);
    std::vector<std::array<char, 256>> buffers(columns);
    std::vector<unsigned long> lengths(columns);
    std::vector<my_bool> nulls(columns);
    for (unsigned i = 0; i < columns; ++i) {
      std::memset(&binds[i], 0, sizeof binds[i]);
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = buffers[i].data();
      binds[i].buffer_length = buffers[i].size();
      binds[i].length = &lengths[i];
      binds[i].is_null = &nulls[i];
    }
    ok = columns > 0 && mysql_stmt_bind_result(stmt, binds.data()) == 0 &&
         mysql_stmt_store_result(stmt) == 0;
    while (ok) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        ok = false;
        break;
      }
      Row& row = out->rows.emplace_back(columns);
      for (unsigned i = 0; i < columns; ++i) {
        if (!nulls[i]) row[i].emplace(buffers[i].data(), std::min<unsigned long>(lengths[i], 256));
      }
    }
  }
  if (!ok) *error = StmtError(stmt);
  mysql_stmt_close(stmt);
  return ok;
}

bool Query(MYSQL* m, const char* sql, std::string* error) {
  if (mysql_query(m, sql) == 0) {
    // Read and drop any result, as the service does.
    if (MYSQL_RES* result = mysql_store_result(m)) mysql_free_result(result);
    return true;
  }
  *error = MysqlError(m);
  return false;
}

bool Get(MYSQL* m, const std::string& uid, std::string* error) {
  static const std::string key = kKey;
  long long limit = 1;
  MYSQL_BIND params[3] = {StringParam(uid), StringParam(key), {}};
  std::memset(&params[2], 0, sizeof params[2]);
  params[2].buffer_type = MYSQL_TYPE_LONGLONG;
  params[2].buffer = &limit;
  Outcome out;
  return RunStatement(m, kSelect, params, &out, error);
}

// The service's check after an upsert that updated instead of inserting: the record's own
// (uid, key) row, not another user's (platform, platform_id) row, must hold the new value.
bool CheckOwnRow(MYSQL* m, const std::string& uid, const std::string& value,
                 std::uint64_t affected, std::string* error) {
  static const std::string key = kKey;
  static const std::string platform = kPlatform;
  MYSQL_BIND params[6] = {StringParam(uid),      StringParam(key), StringParam(uid),
                          StringParam(key),      StringParam(platform), StringParam(uid)};
  Outcome out;
  if (!RunStatement(m, kCollisionCheck, params, &out, error)) return false;
  bool own_holds = false;
  bool other_holds = false;
  for (const Row& row : out.rows) {
    bool own = row.size() == 2 && row[0] == "1";
    bool holds = row.size() == 2 && row[1] == value;
    own_holds = own_holds || (own && holds);
    other_holds = other_holds || (!own && holds);
  }
  if (!own_holds || (affected != 0 && other_holds)) {
    *error = "record collides with another row on (platform, platform_id)";
    return false;
  }
  return true;
}

bool Upsert(MYSQL* m, const std::string& uid, const std::string& value, std::string* error) {
  static const std::string key = kKey;
  static const std::string platform = kPlatform;
  std::string now = UtcNowText();
  MYSQL_BIND params[8] = {StringParam(uid),      StringParam(key), StringParam(value),
                          StringParam(platform), StringParam(uid), StringParam(now),
                          StringParam(now),      {}};
  std::memset(&params[7], 0, sizeof params[7]);
  params[7].buffer_type = MYSQL_TYPE_NULL;
  Outcome out;
  if (!RunStatement(m, kUpsert, params, &out, error)) return false;
  // The service reads the warnings of a write that has any (a shortened value outside strict
  // SQL mode); on a strict server with these values there are none.
  if (out.warnings > 0 && !Query(m, kShowWarnings, error)) return false;
  // 1 is a plain insert; 2 (value changed) and 0 (same value) are updates of some row.
  if (out.affected != 1) return CheckOwnRow(m, uid, value, out.affected, error);
  return true;
}

bool Set(MYSQL* m, const std::string& uid, const std::string& value, std::string* error) {
  if (!Query(m, kStartTransaction, error)) return false;
  if (!Upsert(m, uid, value, error)) {
    std::string ignored;
    Query(m, kRollback, &ignored);
    return false;
  }
  return Query(m, kCommit, error);
}

void RunThread(const Options& o, int index, std::latch& connected, std::latch& go,
               const std::chrono::steady_clock::time_point* deadline, ThreadResult* result) {
  mysql_thread_init();
  std::string error;
  Connection m = Connect(o, &error);
  connected.count_down();
  go.wait();
  if (!m) {
    result->errors = 1;
    result->first_error = error;
    mysql_thread_end();
    return;
  }
  result->latency_us.reserve(1 << 18);
  const int first = static_cast<int>(static_cast<long long>(index) * o.users / o.threads);
  const auto limit = static_cast<std::uint64_t>(o.requests);
  for (std::uint64_t n = 0; limit == 0 || n < limit; ++n) {
    auto start = std::chrono::steady_clock::now();
    if (start >= *deadline) break;
    int user = static_cast<int>((first + n) % static_cast<std::uint64_t>(o.users));
    std::string uid = "bench-" + std::to_string(user);
    bool ok;
    if (o.mode == "get") {
      ok = Get(m.get(), uid, &error);
    } else {
      bool odd_pass = (n / static_cast<std::uint64_t>(o.users)) % 2 == 1;
      ok = Set(m.get(), uid, odd_pass ? o.value_b : o.value_a, &error);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!ok) {
      if (result->errors++ == 0) result->first_error = error;
      // A client-side error (2000 and up) means the connection is gone; stop this thread.
      if (mysql_errno(m.get()) >= 2000) break;
      continue;
    }
    result->latency_us.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
  }
  m.reset();
  mysql_thread_end();
}

// User and system time of the whole process so far, in microseconds.
double ProcessCpuUs() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

double PercentileMs(std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i] / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "db_baseline: mysql_library_init failed\n");
    return 1;
  }
  std::vector<ThreadResult> results(static_cast<std::size_t>(o.threads));
  std::latch connected(o.threads);
  std::latch go(1);
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::thread> threads;
  for (int i = 0; i < o.threads; ++i) {
    threads.emplace_back(RunThread, std::cref(o), i, std::ref(connected), std::ref(go), &deadline,
                         &results[static_cast<std::size_t>(i)]);
  }
  // The clock starts once every connection is open.
  connected.wait();
  auto started = std::chrono::steady_clock::now();
  const double cpu_started = ProcessCpuUs();
  deadline = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(o.seconds));
  go.count_down();
  for (auto& t : threads) t.join();
  const double cpu_us = ProcessCpuUs() - cpu_started;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  std::vector<std::uint32_t> all;
  std::uint64_t errors = 0;
  std::string reported;
  for (auto& r : results) {
    all.insert(all.end(), r.latency_us.begin(), r.latency_us.end());
    errors += r.errors;
    if (!r.first_error.empty() && r.first_error != reported) {
      reported = r.first_error;
      std::fprintf(stderr, "db_baseline: %s\n", reported.c_str());
    }
  }
  std::sort(all.begin(), all.end());
  std::printf(
      "requests=%zu seconds=%.2f rps=%.0f p50_ms=%.3f p99_ms=%.3f errors=%llu cpu_us=%.1f\n",
      all.size(), seconds, static_cast<double>(all.size()) / seconds, PercentileMs(all, 0.50),
      PercentileMs(all, 0.99), static_cast<unsigned long long>(errors),
      all.empty() ? 0.0 : cpu_us / static_cast<double>(all.size()));
  mysql_library_end();
  return errors == 0 ? 0 : 1;
}
