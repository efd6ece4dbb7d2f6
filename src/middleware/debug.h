#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request_context.h"
#include "http/response_writer.h"

namespace kvstore::middleware {

// Writes the debug lines "request body" (body, method, uri) before the rest of the chain and
// "response body" (body, status) after it; no second line when a later member raises. The bodies
// are captured in every mode; only the lines depend on the log threshold.
http::Handler PrintRequestResponseBodyMiddleware();

// Copies every body byte written through it, then forwards to the writer it wraps.
class responseBodyWriter final : public http::ResponseWriter {
 public:
  explicit responseBodyWriter(http::ResponseWriter& wrapped) : wrapped_(wrapped) {}

  void SetStatus(int status) override { wrapped_.SetStatus(status); }
  int Status() const override { return wrapped_.Status(); }
  void WriteHeaderNow() override { wrapped_.WriteHeaderNow(); }
  std::size_t Write(std::string_view bytes) override;
  bool Written() const override { return wrapped_.Written(); }
  std::size_t Size() const override { return wrapped_.Size(); }
  http::HeaderMap& Header() override { return wrapped_.Header(); }

  const std::string& body() const { return body_; }

 private:
  http::ResponseWriter& wrapped_;
  std::string body_;
};

}  // namespace kvstore::middleware
