#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "http/buffered_writer.h"

namespace kvstore::http {

// The bytes a connection sends for an answer the chain left in `writer`: status line, header
// fields, Date, Content-Length and Connection, then the body, all in `out` (whose buffer is
// reused).
void SerialiseAnswer(std::string& out, BufferedWriter& writer, bool head_request, bool keep_alive,
                     unsigned version);

// The whole answer to a request that could not be read ("400 Bad Request" as a text body, left
// out for a HEAD request), with Connection: close.
std::string ErrorAnswer(int status, bool head_request);

// The answer to a request that could not be read, or 0 when the connection just ends (the peer
// closed or reset it, or the stream failed).
int ReadFailureStatus(const boost::system::error_code& ec);

}  // namespace kvstore::http
