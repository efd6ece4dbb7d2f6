#include "log/output.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kvstore::log {
namespace {

// Constant-initialised, so that it exists before any static constructor could write.
constinit std::mutex output_lock;

}  // namespace

int WriteWhole(int fd, std::string_view bytes) {
  const std::lock_guard lock(output_lock);
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace kvstore::log
