// The whole request path: bytes in through the connection (over Beast's test stream), the engine
// with the service's chain (access log, recovery, cross-origin, body logging, token check) and
// storage endpoints that answer from memory, bytes out. Checked on every input:
// - every answer is well-formed, starting with a status line "HTTP/1.1 NNN reason";
// - one answer per complete request and never more: as many answers as an independent count of
//   the complete requests in the input, or fewer when the connection closed early, plus at most
//   one error answer for what could not be read, after which nothing follows.
// Built a second time with KVSTORE_FUZZ_OVER_TLS (fuzz_request_path_tls): the same bytes go in
// as the plain text of a TLS connection, after an in-memory handshake, and the same checks hold
// for the plain text that comes out.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/access_log.h"
#include "http/cors.h"
#include "http/engine.h"
#include "http/recovery.h"
#include "http1/connection_registry.h"
#include "http1/serve_connection.h"
#include "http1/tls_test_exchange.h"
#include "middleware/debug.h"
#include "middleware/jwt_middleware.h"
#include "middleware/rate_limit.h"
#include "model/api.h"
#include "util/token_keys.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using kvstore::http::RequestContext;

constexpr std::size_t kHeaderLimit = 1 << 20;
constexpr std::size_t kMaxBody = 4096;
const kvstore::http1::ConnectionOptions kOptions{.max_body_bytes = kMaxBody};
constexpr std::size_t kMaxBytes = 255;

// The store behind the endpoints, emptied before each input so that runs repeat.
std::map<std::pair<std::string, std::string>, std::string>& Store() {
  static std::map<std::pair<std::string, std::string>, std::string> store;
  return store;
}

void Answer(RequestContext& c, bool success, std::string value) {
  c.JSON(200, kvstore::model::EncodeKVResponse({.success = success, .value = std::move(value)}));
}

asio::awaitable<void> Get(RequestContext& c) {
  const std::string key = c.Query("key").value_or(std::string());
  if (key.empty() || key.size() > kMaxBytes) {
    Answer(c, false, "");
    co_return;
  }
  const auto it = Store().find({c.GetString("jwt-uid"), key});
  Answer(c, true, it == Store().end() ? std::string() : it->second);
}

asio::awaitable<void> Put(RequestContext& c, bool clear) {
  auto request = kvstore::model::DecodeUpdateKVRequest(c.Body());
  if (!request || request->key.size() > kMaxBytes || request->value.size() > kMaxBytes) {
    Answer(c, false, "");
    co_return;
  }
  Store()[{c.GetString("jwt-uid"), request->key}] = clear ? std::string() : request->value;
  Answer(c, true, std::move(request->value));
}

asio::awaitable<void> Set(RequestContext& c) { co_await Put(c, false); }
asio::awaitable<void> Del(RequestContext& c) { co_await Put(c, true); }

const kvstore::util::TokenKeyHolder& TheTokenKeys() {
  static const kvstore::util::TokenKeyHolder holder([] {
    kvstore::util::TokenKeySettings settings;
    settings.secrets = {"fuzz-token-key"};
    return std::move(*kvstore::util::TokenKeys::Make(std::move(settings)));
  }());
  return holder;
}

const kvstore::http::Engine& TheEngine() {
  // Recovery resolves a raised failure's stack on the pool, whose completion the input's own
  // event loop waits for.
  static asio::thread_pool trace_pool(1);
  static const std::unique_ptr<kvstore::http::Engine> engine = [] {
    auto created = std::move(*kvstore::http::Engine::Create(
        {.mode = kvstore::http::Mode::kRelease, .trusted_proxies = {"192.0.2.0/24"}}));
    // The service's chain, in the service's order.
    const kvstore::http::Handler chain[] = {
        kvstore::http::AccessLogMiddleware(created->client_address()),
        kvstore::http::RecoveryMiddleware(false, trace_pool),
        kvstore::http::CORSMiddleware(),
        // Limits high enough never to refuse, so that an input's answer does not depend on
        // the ones before it.
        kvstore::middleware::AddressLimitMiddleware({.rate = 1'000'000, .burst = 1'000'000},
                                                    created->client_address()),
        kvstore::middleware::PrintRequestResponseBodyMiddleware(),
        kvstore::middleware::JWTMiddleware(TheTokenKeys()),
        kvstore::middleware::UserLimitMiddleware({.rate = 1'000'000, .burst = 1'000'000}),
    };
    for (const kvstore::http::Handler& member : chain) {
      if (!created->Use(member)) std::abort();
    }
    created->Handle("GET", "/api/v1/storage/get", Get, "get");
    created->Handle("POST", "/api/v1/storage/set", Set, "set");
    created->Handle("POST", "/api/v1/storage/del", Del, "del");
    return created;
  }();
  return *engine;
}

kvstore::http1::ConnectionRegistry& TheRegistry() {
  static kvstore::http1::ConnectionRegistry registry;
  return registry;
}

// Counts requests as Beast frames them, keeping nothing but whether each was a HEAD.
class Counter final : public bhttp::basic_parser<true> {
 public:
  bool head = false;

 private:
  using string_view = beast::string_view;
  void on_request_impl(bhttp::verb, string_view method, string_view, int,
                       beast::error_code&) override {
    head = method == "HEAD";
  }
  void on_response_impl(int, string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field, string_view, string_view, beast::error_code&) override {}
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Whether each complete request at the start of `input` is a HEAD, in order.
std::vector<bool> CompleteRequests(std::string_view input) {
  std::vector<bool> heads;
  while (!input.empty()) {
    Counter counter;
    counter.header_limit(kHeaderLimit);
    counter.body_limit(kMaxBody);
    counter.eager(true);
    beast::error_code ec;
    std::string_view rest = input;
    while (!counter.is_done()) {
      const std::size_t used = counter.put(asio::buffer(rest.data(), rest.size()), ec);
      rest.remove_prefix(used);
      if (ec || used == 0) break;
    }
    if (!counter.is_done()) break;
    heads.push_back(counter.head);
    input = rest;
  }
  return heads;
}

bool WellFormedStatusLine(std::string_view bytes) {
  if (bytes.size() < 14 || bytes.substr(0, 9) != "HTTP/1.1 ") return false;
  for (std::size_t i = 9; i < 12; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
  }
  if (bytes[12] != ' ' && bytes[12] != '\r') return false;
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos) return false;
  for (std::size_t i = 12; i < end; ++i) {
    if (bytes[i] < ' ' || bytes[i] > '~') return false;
  }
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// What the connection sends for `input`, followed by the end of its stream.
std::string Exchange(std::string_view input) {
#ifdef KVSTORE_FUZZ_OVER_TLS
  return kvstore::http1::testing::ExchangeOverTls(input, "192.0.2.1", TheEngine(), kOptions,
                                                  TheRegistry());
#else
  asio::io_context loop;
  beast::test::stream client(loop.get_executor());
  beast::test::stream server(loop.get_executor());
  client.connect(server);
  server.append(input);
  server.close_remote();
  asio::co_spawn(loop,
                 kvstore::http1::ServeStream(std::move(server), "192.0.2.1", TheEngine(),
                                             kOptions, TheRegistry()),
                 asio::detached);
  loop.run();
  return std::string(client.str());
#endif
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // One access-log record per request would drown the fuzzer's own report.
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  TheEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Store().clear();
  const std::string sent = Exchange(input);

  const std::vector<bool> heads = CompleteRequests(input);
  std::string_view out = sent;
  std::size_t answers = 0;
  bool closed = false;
  while (!out.empty()) {
    Check(!closed);
    Check(WellFormedStatusLine(out));
    // The answer to a request that could not be read has its body unless the connection had
    // read a HEAD request line: either form is whole.
    const bool known = answers < heads.size();
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    std::size_t used = 0;
    for (const bool skip : {known && heads[answers], true}) {
      parser.emplace();
      parser->skip(skip);
      parser->eager(true);
      beast::error_code ec;
      used = parser->put(asio::buffer(out.data(), out.size()), ec);
      if ((!ec && parser->is_done()) || known || skip) break;
    }
    Check(parser->is_done());
    out.remove_prefix(used);
    if (parser->get().result_int() / 100 == 1) continue;
    ++answers;
    closed = !parser->get().keep_alive();
  }
  Check(answers <= heads.size() + 1);
  if (!closed) Check(answers == heads.size());
  if (!heads.empty()) Check(answers >= 1);
  return 0;
}
