#include "http/blocking.h"

#include <atomic>

namespace kvstore::http {
namespace {

std::atomic<unsigned> pool_size{16};

}  // namespace

void SetBlockingThreads(unsigned count) { pool_size.store(count); }

boost::asio::thread_pool& BlockingPool() {
  // Never destroyed: a worker may still be finishing a call when the process ends.
  static auto* pool = new boost::asio::thread_pool(pool_size.load());
  return *pool;
}

}  // namespace kvstore::http
