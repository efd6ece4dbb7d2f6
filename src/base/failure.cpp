/*
 * Captures the call stack as a failure is constructed, shares it among copies, and renders it only
 * on request.
 */
#include "base/failure.h"

#include <boost/stacktrace.hpp>

namespace kvstore {

Failure::Failure(const std::string& message)
    : std::runtime_error(message),
      trace_(std::make_shared<const boost::stacktrace::stacktrace>()) {}

std::string Failure::Trace() const { return boost::stacktrace::to_string(*trace_); }

void Raise(const std::string& message) { throw Failure(message); }

}  // namespace kvstore
