#pragma once

#include <string>

#include <boost/system/error_code.hpp>

#include "http1/response.h"

namespace kvstore::http1 {

// The bytes a connection sends for the answer its handler left in `response`: status line, header
// fields, Date, Content-Length and Connection, then the body, all in `out` (whose buffer is
// reused).
void SerialiseAnswer(std::string& out, const Response& response, bool head_request,
                     bool keep_alive, unsigned version);

// The whole answer to a request that could not be read ("400 Bad Request" as a text body, left
// out for a HEAD request), with Connection: close.
std::string ErrorAnswer(int status, bool head_request);

// The answer to a request that could not be read, or 0 when the connection just ends (the peer
// closed or reset it, or the stream failed).
int ReadFailureStatus(const boost::system::error_code& ec);

}  // namespace kvstore::http1
