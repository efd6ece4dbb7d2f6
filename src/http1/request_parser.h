#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http1/request_arena.h"
#include "http1/request_head.h"

namespace kvstore::http1 {

// Beast's request parser with a field store of our own: the request line and every header (and
// trailer) field are copied into the connection's arena and listed in `head`, the body goes to
// `body`. Beast's own field container keeps 16-bit offsets and throws on a field of 64 KiB; here
// a field may be as large as the header limit allows.
//
// The head is refused (a parse error, answered 400) when readers could disagree on where the
// request ends or whom it is for: a Transfer-Encoding whose last coding is not chunked, in an
// HTTP/1.0 request or beside a Content-Length, and an HTTP/1.1 request without exactly one Host.
//
// One parser per request; `arena`, `head` and `body` are the connection's and outlive it.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser(RequestArena& arena, RequestHead& head, std::string& body);

  // The request is HTTP/1.1, has not been read whole yet and asks for "100 Continue".
  bool ExpectsContinue() const { return expects_continue_ && !is_done(); }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_str, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int code, string_view reason, int version, error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         error_code& ec) override;
  std::size_t on_body_impl(string_view bytes, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view bytes, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  RequestArena& arena_;
  RequestHead& head_;
  std::string& body_;
  bool header_done_ = false;
  int hosts_ = 0;
  bool content_length_ = false;
  bool transfer_encoding_ = false;
  bool chunked_last_ = false;
  bool expects_continue_ = false;
};

}  // namespace kvstore::http1
