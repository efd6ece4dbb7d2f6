#pragma once

#include <cstddef>
#include <string_view>

#include "http/response_writer.h"
#include "http1/response.h"

namespace kvstore::http {

// The default writer: keeps status, header fields and body in the connection's `response`, which
// the connection sends in one write after the chain. It never fails. A status change after the
// header is sent is ignored, with the debug warning when `debug` is on.
class BufferedWriter final : public ResponseWriter {
 public:
  // `response` must outlive the writer.
  explicit BufferedWriter(http1::Response& response) : response_(response) {}

  void SetStatus(int status) override;
  int Status() const override { return response_.status; }
  void WriteHeaderNow() override { written_ = true; }
  std::size_t Write(std::string_view bytes) override;
  bool Written() const override { return written_; }
  std::size_t Size() const override { return response_.body.size(); }
  HeaderMap& Header() override { return response_.header; }

  const std::string& body() const { return response_.body; }
  void set_debug(bool debug) { debug_ = debug; }

 private:
  http1::Response& response_;
  bool written_ = false;
  bool debug_ = false;
};

}  // namespace kvstore::http
