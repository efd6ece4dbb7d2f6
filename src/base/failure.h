#pragma once

#include <boost/stacktrace/stacktrace_fwd.hpp>
#include <memory>
#include <stdexcept>
#include <string>

namespace kvstore {

// A raised failure: the few cases that must not be returned but end the request in the recovery
// layer with status 500 (a stored text that is not whole cipher blocks, a verified token whose
// claims have the wrong kind). It captures the call stack where it is raised, so the recovery
// report shows the raising frame rather than the catching one. Nothing but the recovery layer
// catches it.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message);

  // The stack as captured at construction, one frame a line.
  std::string Trace() const;

 private:
  std::shared_ptr<const boost::stacktrace::stacktrace> trace_;
};

[[noreturn]] void Raise(const std::string& message);

}  // namespace kvstore
