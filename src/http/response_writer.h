#pragma once

#include <cstddef>
#include <string_view>

#include "http1/header_map.h"

namespace kvstore::http {

// The fields a writer holds are the wire layer's, which sends them.
using http1::HeaderMap;

// The response side of one request. The connection serialises what the writer holds once the
// request has been handled, so "the header is sent" is a state of the writer: a status change after
// it is ignored, header fields added after it do not go out.
//
// Wrappers (body capture) derive from this and forward to the writer they replaced.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sets the status to send; ignored once the header is sent.
  virtual void SetStatus(int status) = 0;
  virtual int Status() const = 0;
  // Marks the header as sent with the current status, without a body.
  virtual void WriteHeaderNow() = 0;
  // Appends body bytes; the first write sends the header. Returns the count taken.
  virtual std::size_t Write(std::string_view bytes) = 0;
  // True once the header is sent.
  virtual bool Written() const = 0;
  // Body bytes written so far.
  virtual std::size_t Size() const = 0;
  virtual HeaderMap& Header() = 0;
};

}  // namespace kvstore::http
