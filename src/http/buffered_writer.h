#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/response_writer.h"

namespace kvstore::http {

// The default writer: keeps status, header fields and body in memory for the connection to send in
// one write after the chain. It never fails. A status change after the header is sent is ignored,
// with the debug warning when `debug` is on.
class BufferedWriter final : public ResponseWriter {
 public:
  void SetStatus(int status) override;
  int Status() const override { return status_; }
  void WriteHeaderNow() override { written_ = true; }
  std::size_t Write(std::string_view bytes) override;
  bool Written() const override { return written_; }
  std::size_t Size() const override { return body_.size(); }
  HeaderMap& Header() override { return header_; }

  const std::string& body() const { return body_; }
  void set_debug(bool debug) { debug_ = debug; }
  // Back to the state of a fresh writer, keeping buffers that are not oversized.
  void Reset();

 private:
  int status_ = 200;
  bool written_ = false;
  bool debug_ = false;
  HeaderMap header_;
  std::string body_;
};

}  // namespace kvstore::http
