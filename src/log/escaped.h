#pragma once

#include <exception>
#include <string_view>

namespace kvstore::log {

// The completion of a spawned coroutine: what escaped it is logged at error level under `what`,
// never lost.
void LogEscaped(std::string_view what, std::exception_ptr failure);

}  // namespace kvstore::log
