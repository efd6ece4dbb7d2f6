// Opens many keep-alive connections to the service and leaves them idle, for the memory
// measurement of bench/run.sh. Each connection first sends one request that the service answers
// without the database (GET /api/v1/storage/get without a token) and reads the whole answer, so
// that it is an idle keep-alive connection that has served a request, not one that was never used.
//
// Prints "ready open=<n>" once all are open, then holds them until standard input closes or the
// hold time ends, and prints "done still_open=<n>": connections the service has not closed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int count = 10000;
  int hold_seconds = 60;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "idle_conns: %s\nusage: idle_conns --port P [--host H] [--count N] [--hold S]\n",
               why);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) Usage("option without a value");
    std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--host") {
      o.host = value;
    } else if (name == "--port") {
      o.port = std::atoi(value);
    } else if (name == "--count") {
      o.count = std::atoi(value);
    } else if (name == "--hold") {
      o.hold_seconds = std::atoi(value);
    } else {
      Usage("unknown option");
    }
  }
  if (o.port <= 0 || o.count <= 0 || o.hold_seconds <= 0) Usage("bad number");
  return o;
}

// Reads one answer: the header block, then as many body bytes as Content-Length says.
bool ReadAnswer(int fd) {
  std::string data;
  char buf[4096];
  std::size_t body_start = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (body_start == std::string::npos) {
      std::size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      std::string head = data.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t at = head.find("\r\ncontent-length:");
      if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    if (data.size() >= body_start + length) return data.compare(0, 12, "HTTP/1.1 200") == 0;
  }
}

int OpenOne(const sockaddr_in& addr, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
      !ReadAnswer(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A connection the service has closed reads as end of stream (or an error) at once.
bool StillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) == 0) return true;
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(o.port));
  if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) Usage("bad host");
  const std::string request = "GET /api/v1/storage/get HTTP/1.1\r\nHost: " + o.host + ":" +
                              std::to_string(o.port) + "\r\n\r\n";

  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(o.count));
  int failed = 0;
  for (int i = 0; i < o.count; ++i) {
    int fd = OpenOne(addr, request);
    if (fd < 0) {
      if (failed++ == 0) std::fprintf(stderr, "idle_conns: connection %d: %s\n", i,
                                      std::strerror(errno));
      continue;
    }
    fds.push_back(fd);
  }
  std::printf("ready open=%zu failed=%d\n", fds.size(), failed);
  std::fflush(stdout);

  pollfd in{STDIN_FILENO, POLLIN, 0};
  poll(&in, 1, o.hold_seconds * 1000);

  int still_open = 0;
  for (int fd : fds) still_open += StillOpen(fd) ? 1 : 0;
  std::printf("done still_open=%d\n", still_open);
  for (int fd : fds) close(fd);
  return failed == 0 ? 0 : 1;
}
