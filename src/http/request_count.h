#pragma once

#include <chrono>
#include <string_view>

#include "http/request_context.h"

namespace kvstore::http {

// Counts one dispatched request in the process's metrics when it goes out of scope: the route
// label (set once the dispatcher knows it), the status the writer holds, the time since it was
// made and the two body sizes. Lives in the dispatching coroutine's frame, beside `c`.
class RequestCount {
 public:
  explicit RequestCount(RequestContext& c);
  ~RequestCount();
  RequestCount(const RequestCount&) = delete;
  RequestCount& operator=(const RequestCount&) = delete;

  // `route` must outlive this object (a registered path, or a constant label).
  void SetRoute(std::string_view route) { route_ = route; }

 private:
  RequestContext& c_;
  std::string_view route_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kvstore::http
