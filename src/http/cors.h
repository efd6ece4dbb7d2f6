#pragma once

#include "http/request_context.h"

namespace kvstore::http {

// The cross-origin policy: all origins, the usual methods, any request header (Authorization
// named beside the wildcard), no credentials, preflights cached 12 hours. Its header sets are
// computed once, when the member is made.
// A cross-origin OPTIONS request is answered 204 with the preflight headers and the chain stops;
// other cross-origin requests get Access-Control-Allow-Origin "*"; same-origin requests (Origin is
// "http://" or "https://" followed by the Host value) and requests without Origin get nothing.
Handler CORSMiddleware();

}  // namespace kvstore::http
