#pragma once

#include "http/request_context.h"

namespace boost::asio {
class thread_pool;
}

namespace kvstore::http {

// Runs the rest of the chain and catches whatever it raises: writes a report to standard error and
// ends the request with status 500 and no body (a status already sent stays). A broken connection
// is reported and recorded on the request without a status. In debug mode the report holds the
// request dump, with the Authorization value hidden. The stack trace is symbolised on
// `trace_pool`, which must outlive the member, and the request resumes on its own thread. Reports
// go through the application logger's unformatted text (one JSON object in the JSON layout).
Handler RecoveryMiddleware(bool debug, boost::asio::thread_pool& trace_pool);

}  // namespace kvstore::http
