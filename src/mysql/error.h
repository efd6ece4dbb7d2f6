#pragma once

#include <string_view>

#include "base/result.h"

namespace kvstore::mysql {

// True for the numbers Connector/C uses for its own failures (network, protocol, memory) as
// opposed to errors the server sent.
bool IsClientError(unsigned code);

// The error text callers pass on: "Error <code> (<sqlstate>): <message>" for a server error,
// "Error <code>: <message>" when the server gave no SQLSTATE, and the client's own message for a
// client failure.
Error MakeError(unsigned code, std::string_view sqlstate, std::string_view message);

// True when `error` is the server error `code` as MakeError formats it.
bool IsServerError(const Error& error, unsigned code);

// True for the errors of a server that is not there or not taking logins yet, which only time
// mends: nothing listening (2002, 2003), the connection lost or closed in the exchange (2013,
// 2006), too many connections (1040), shutting down (1053). A refused login (1045) or a
// statement the server refuses is none of them: it needs a person.
bool IsUnreachable(const Error& error);

}  // namespace kvstore::mysql
