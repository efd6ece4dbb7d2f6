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
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;

// For operations that yield nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace kvstore
