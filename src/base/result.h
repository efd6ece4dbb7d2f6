#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kvstore {

// The one returned-error type of the service: a message text, passed up unchanged to the caller
// that logs or reports it. The texts are the ones operators and clients see, so they are built
// where the error arises (for the database: "Error %d (%s): %s").
class Error {
 public:
  explicit Error(std::string message, unsigned code = 0)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  // The database's error number (the server's or Connector/C's own) for an error that came from
  // it, 0 for every other error: for the few callers that must tell one failure from another.
  unsigned code() const { return code_; }

 private:
  std::string message_;
  unsigned code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// For operations that yield nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace kvstore
