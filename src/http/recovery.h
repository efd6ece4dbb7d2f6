#pragma once

#include <unistd.h>

#include "http/blocking.h"
#include "http/request_context.h"

namespace kvstore::http {

// Runs the rest of the chain and catches whatever it raises: writes a report to standard error and
// ends the request with status 500 and no body (a status already sent stays). A broken connection
// is reported and recorded on the request without a status. In debug mode the report holds the
// request dump, with the Authorization value hidden. The stack trace is symbolised on `workers`,
// which must outlive the member; reports go to `fd`.
Handler RecoveryMiddleware(bool debug, BlockingWorkers& workers, int fd = STDERR_FILENO);

}  // namespace kvstore::http
