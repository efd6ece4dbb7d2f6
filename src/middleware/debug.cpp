#include "middleware/debug.h"

#include <memory>
#include <string>

#include "log/log.h"

namespace kvstore::middleware {

std::size_t responseBodyWriter::Write(std::string_view bytes) {
  body_.append(bytes);
  return wrapped_.Write(bytes);
}

http::Handler PrintRequestResponseBodyMiddleware() {
  return [](http::RequestContext& c) -> boost::asio::awaitable<void> {
    // The body is read whole by the connection before the chain runs, so every later reader sees
    // the same bytes as the line below. The fields copy both bodies: build them only when the
    // line is written.
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("request body", {{"body", c.Body()},
                                  {"method", std::string(c.Method())},
                                  {"uri", std::string(c.Target())}});
    }
    auto writer = std::make_unique<responseBodyWriter>(c.Writer());
    const responseBodyWriter& capture = *writer;
    c.WrapWriter(std::move(writer));
    co_await c.Next();
    if (log::Enabled(log::Level::kDebug)) {
      log::Debug("response body",
                 {{"body", capture.body()}, {"status", std::to_string(c.Writer().Status())}});
    }
  };
}

}  // namespace kvstore::middleware
