#include "config/config.h"

#include <fcntl.h>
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

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string text;
  char buffer[65536];
  for (;;) {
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
