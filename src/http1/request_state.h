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

}  // namespace kvstore::http1
