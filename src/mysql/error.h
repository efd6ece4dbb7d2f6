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

}  // namespace kvstore::mysql
