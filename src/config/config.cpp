#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_reason.h"
#include "config/decode.h"
#include "config/syntax.h"

namespace kvstore::config {

namespace {

// "open config.toml: no such file or directory": the operation, the path and the system's
// reason.
std::unexpected<Error> SystemError(std::string_view operation, const std::string& path, int error) {
  return Fail(std::string(operation) + " " + path + ": " + SystemReason(error));
}

// A configuration is a few kilobytes; the bound keeps a path such as /dev/zero or a log file
// named by mistake from growing the process without end.
constexpr off_t kMaxConfigBytes = 1 << 20;

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Non-blocking, so that a FIFO named by mistake is refused rather than waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return SystemError("open", path, errno);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return SystemError("stat", path, error);
  }
  if (S_ISDIR(status.st_mode)) {
    ::close(fd);
    return SystemError("read", path, EISDIR);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(fd);
    return Fail("read " + path + ": not a regular file");
  }
  std::string text;
  char buffer[65536];
  // Bounded by the read itself too: the file may grow after the size was looked at.
  while (static_cast<off_t>(text.size()) <= kMaxConfigBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      return SystemError("read", path, error);
    }
  }
  ::close(fd);
  if (static_cast<off_t>(text.size()) > kMaxConfigBytes) {
    return Fail("read " + path + ": larger than 1 MiB, too large for a configuration file");
  }
  return text;
}

Result<Config> Parse(std::string_view text) {
  Result<toml::table> document = ParseToml(text);
  if (!document) return std::unexpected(document.error());
  return Decode(*document);
}

Result<Config> New(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return Parse(*text);
}

}  // namespace kvstore::config
