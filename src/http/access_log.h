#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request_context.h"

namespace kvstore::http {

class ClientAddress;

// Runs the rest of the chain and then writes one record of the request to standard output, together
// with the other records that its event loop finishes in the same turn (access_log_writer.h).
// Colours only when standard output is a terminal and TERM is not "dumb", decided here, once.
// `client_address` decides which forwarding headers are believed; it must outlive the member.
Handler AccessLogMiddleware(const ClientAddress& client_address);

// The same with colours given and records written to `fd` (tests).
Handler AccessLogMiddleware(const ClientAddress& client_address, bool colours, int fd);

}  // namespace kvstore::http
