/*
 * Times a request by scope: the destructor reports it, so early returns and exceptions are counted
 * too, under the unmatched label unless SetRoute was called.
 */
#include "http/request_count.h"

#include "metrics/registry.h"

namespace kvstore::http {

RequestCount::RequestCount(RequestContext& c)
    : c_(c), route_(metrics::kUnmatchedRoute), start_(std::chrono::steady_clock::now()) {}

RequestCount::~RequestCount() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  metrics::CountRequest(route_, c_.Buffered().Status(),
                        static_cast<std::uint64_t>(std::chrono::nanoseconds(elapsed).count()),
                        c_.Body().size(), c_.Buffered().body().size());
}

}  // namespace kvstore::http
