/*
 * Logs a captured exception at error level, rethrowing it locally because an exception_ptr gives
 * up its content only to a catch clause.
 */
#include "http1/escaped.h"

#include <exception>

#include "log/log.h"

namespace kvstore::http1 {

void LogEscaped(std::string_view what, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    log::Error(what, {{"error", e.what()}});
  } catch (...) {
    log::Error(what, {{"error", "unknown exception"}});
  }
}

}  // namespace kvstore::http1
