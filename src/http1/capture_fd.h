#pragma once

// For tests: the bytes a file descriptor receives while a block runs.

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace kvstore::http1::testing {

// Collects what is written to `fd` between construction and Take().
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd), saved_(::dup(fd)) {
    int ends[2];
    if (::pipe(ends) != 0) return;
    read_end_ = ends[0];
    ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
    ::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    ::dup2(ends[1], fd_);
    ::close(ends[1]);
  }
  ~CaptureFd() { Restore(); }

  std::string Take() {
    Restore();
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_;
  int read_end_ = -1;
};

}  // namespace kvstore::http1::testing
