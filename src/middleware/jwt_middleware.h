#pragma once

#include "http/request_context.h"
#include "util/token_keys.h"

namespace kvstore::middleware {

// Makes the token check: it verifies the token in the "Authorization" header (from its eighth byte
// on) and puts the caller's identity into the context as "jwt-uid", "jwt-platform" and
// "jwt-platform-id" before the rest of the chain runs. A request without a valid token is answered
// {"success":false,"value":""} with status 200 and goes no further. A verified token whose claims
// have the wrong kind raises, ending the request in the recovery layer. Tokens are checked
// against the set `keys` holds when each check begins; `keys` must outlive the handler.
http::Handler JWTMiddleware(const util::TokenKeyHolder& keys);

}  // namespace kvstore::middleware
