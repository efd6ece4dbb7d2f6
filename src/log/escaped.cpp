/*
 * Rethrows a coroutine's stored exception to read its text and logs that as one error line; null,
 * a normal completion, logs nothing.
 */
#include "log/escaped.h"

#include <exception>

#include "log/log.h"

namespace kvstore::log {

void LogEscaped(std::string_view what, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    Error(what, {{"error", e.what()}});
  } catch (...) {
    Error(what, {{"error", "unknown exception"}});
  }
}

}  // namespace kvstore::log
