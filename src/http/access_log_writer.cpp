#include "http/access_log_writer.h"

#include <limits.h>

#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "log/output.h"

namespace kvstore::http {
namespace {

// A batch stays within what one write to a pipe carries atomically, so that it stays whole also
// beside another process writing to the same pipe; the output lock keeps the process's own
// writers apart whatever the length.
constexpr std::size_t kAtomicWrite = PIPE_BUF;

// The records of one thread that wait for the flush, all for one descriptor.
class Batch {
 public:
  Batch() { bytes_.reserve(kAtomicWrite); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { Flush(); }

  // True when the batch had no flush posted: the caller posts one.
  bool Add(int fd, std::string_view record) {
    if (!bytes_.empty() && (fd != fd_ || bytes_.size() + record.size() > kAtomicWrite)) Flush();
    if (record.size() > kAtomicWrite) {
      // Written at once rather than held, so the batch keeps its small buffer.
      log::WriteWhole(fd, record);
      return false;
    }
    bytes_.append(record);
    fd_ = fd;
    return !std::exchange(flush_posted_, true);
  }

  void Flush() {
    if (bytes_.empty()) return;
    log::WriteWhole(fd_, bytes_);
    bytes_.clear();
  }

  void FlushPosted() {
    flush_posted_ = false;
    Flush();
  }

 private:
  std::string bytes_;
  int fd_ = -1;
  bool flush_posted_ = false;
};

Batch& ThreadBatch() {
  thread_local Batch batch;
  return batch;
}

// The posted flush. A loop destroyed with the flush still queued destroys it unrun (Asio's
// scheduler destroys the handlers left in its queue): it flushes then, so that the records reach
// their descriptor even when the loop never got to them.
class PostedFlush {
 public:
  PostedFlush() = default;
  PostedFlush(PostedFlush&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  PostedFlush& operator=(PostedFlush&&) = delete;
  ~PostedFlush() {
    if (armed_) ThreadBatch().FlushPosted();
  }

  void operator()() {
    armed_ = false;
    ThreadBatch().FlushPosted();
  }

 private:
  bool armed_ = true;
};

}  // namespace

void WriteAccessRecord(const boost::asio::any_io_executor& loop, int fd, std::string_view record) {
  // A post lands behind the handlers already queued and behind the loop's next look at its
  // sockets, which does not wait while a handler is queued: the flush takes in every request
  // finished in this turn and never waits on the network.
  if (ThreadBatch().Add(fd, record)) boost::asio::post(loop, PostedFlush());
}

void FlushAccessRecords() { ThreadBatch().Flush(); }

}  // namespace kvstore::http
