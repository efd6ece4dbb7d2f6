#include "http1/request_parser.h"

#include <algorithm>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "text/ascii.h"

namespace kvstore::http1 {
namespace {

namespace bhttp = boost::beast::http;

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The last non-empty element of a comma-separated list ("gzip, chunked" -> "chunked").
std::string_view LastElement(std::string_view list) {
  for (;;) {
    const std::size_t comma = list.rfind(',');
    const std::string_view last =
        TrimBlanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
    if (!last.empty() || comma == std::string_view::npos) return last;
    list = list.substr(0, comma);
  }
}

}  // namespace

RequestParser::RequestParser(RequestArena& arena, RequestHead& head, std::string& body)
    : arena_(arena), head_(head), body_(body) {
  head_.method = {};
  head_.target = {};
  head_.fields.clear();
  body_.clear();
}

void RequestParser::on_request_impl(bhttp::verb, string_view method_str, string_view target,
                                    int version, error_code&) {
  head_.method = arena_.Copy(method_str);
  head_.target = arena_.Copy(target);
  head_.version = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field name, string_view name_string, string_view value,
                                  error_code&) {
  head_.fields.push_back({arena_.Copy(name_string), arena_.Copy(value)});
  // Trailer fields are kept like header fields, but only the header's decide the framing.
  if (header_done_) return;
  switch (name) {
    case bhttp::field::host:
      ++hosts_;
      break;
    case bhttp::field::content_length:
      content_length_ = true;
      break;
    case bhttp::field::transfer_encoding:
      // With several fields the codings are one list in field order: the last field's last.
      transfer_encoding_ = true;
      chunked_last_ = text::EqualFold(LastElement(value), "chunked");
      break;
    case bhttp::field::expect:
      expects_continue_ = head_.version == 11 && text::EqualFold(TrimBlanks(value), "100-continue");
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  // A body whose end this server would find elsewhere than a proxy in front of it does is a
  // request smuggled past that proxy.
  if (transfer_encoding_ && (!chunked_last_ || head_.version < 11 || content_length_)) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  // Two Host fields would let the layers that read it disagree.
  if (hosts_ > 1 || (head_.version == 11 && hosts_ == 0)) ec = bhttp::error::bad_value;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code&) {
  if (content_length) body_.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t RequestParser::on_body_impl(string_view bytes, error_code&) {
  body_.append(bytes.data(), bytes.size());
  return bytes.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view bytes, error_code&) {
  body_.append(bytes.data(), bytes.size());
  return bytes.size();
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace kvstore::http1
