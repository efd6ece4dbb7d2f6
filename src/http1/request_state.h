#pragma once

// Included only by the files that serve connections (the Beast buffer type stays out of the
// library's public headers).

#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "http1/request_arena.h"
#include "http1/request_head.h"
#include "http1/response.h"

namespace kvstore::http1 {

// What a request needs while it is read and served: the read buffer, the parsed head and the arena
// its text lives in, the body, the answer and its bytes. A connection holds one only
// while it has a request to serve; in between the state waits in a small store of the thread, so
// an idle keep-alive connection holds none of these buffers and the next request on the thread
// allocates none of them.
struct RequestState {
  boost::beast::flat_buffer buffer;
  RequestArena arena;
  RequestHead head;
  std::string body;
  // Reset for each request served with this state.
  Response response;
  std::string out;
};

struct RequestStateReturn {
  void operator()(RequestState* state) const;
};

// Hands the state back to the store of the thread that lets it go, with oversized buffers given
// back and nothing of its last request left in the read buffer.
using HeldRequestState = std::unique_ptr<RequestState, RequestStateReturn>;

// A state from the calling thread's store, or a new one.
HeldRequestState TakeRequestState();

// Whether a connection that has answered may keep its state while it waits for its next request
// and read into it at once: waiting for readability first costs a system call more per request,
// keeping the state its buffers. A thread lets as many connections keep one as its store holds
// states; the rest wait without. Made, used and destroyed on one thread.
class WaitingStateSlot {
 public:
  WaitingStateSlot() = default;
  ~WaitingStateSlot();
  WaitingStateSlot(const WaitingStateSlot&) = delete;
  WaitingStateSlot& operator=(const WaitingStateSlot&) = delete;

  // True when this connection holds a slot, taking one if one is free.
  bool Take();

 private:
  bool held_ = false;
};

}  // namespace kvstore::http1
