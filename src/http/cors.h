#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "http/request_context.h"

namespace kvstore::http {

// The cross-origin policy: the usual methods, any request header (Authorization named beside the
// wildcard), no credentials, preflights cached 12 hours. Its header sets are computed once, when
// the member is made. Same-origin requests (Origin is "http://" or "https://" followed by the
// Host value) and requests without Origin get nothing.
//
// `allow_origins` empty or ["*"]: every origin. A cross-origin OPTIONS request is answered 204
// with the preflight headers and the chain stops; other cross-origin requests get
// Access-Control-Allow-Origin "*".
// Otherwise only the origins listed (compared as CanonicalOrigin forms them: scheme, host in any
// letter case, port, the default port the same as none): their answers carry
// Access-Control-Allow-Origin with the Origin as sent and Vary: Origin, their preflights are
// answered as above. A preflight from any other origin is answered 403 without CORS headers;
// its other requests go on without them, so that the browser keeps the answer from the page.
// The list must have passed CheckAllowOrigins.
Handler CORSMiddleware(const std::vector<std::string>& allow_origins = {});

// Refuses a list that CORSMiddleware cannot take: an entry that is no origin, or "*" beside
// other entries. The error names the entry.
Status CheckAllowOrigins(const std::vector<std::string>& allow_origins);

}  // namespace kvstore::http
