#include "http1/request_state.h"

#include <vector>

namespace kvstore::http1 {
namespace {

// A buffer grown past this by one large request is given back, so that the store stays small.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;
// As many as the requests one thread serves at once under load; beyond that states are freed.
constexpr std::size_t kStoredStates = 64;

thread_local std::vector<std::unique_ptr<RequestState>> stored_states;
thread_local std::size_t taken_slots = 0;

void Trim(std::string& text) {
  if (text.capacity() > kKeptBufferBytes) std::string().swap(text);
}

}  // namespace

void RequestStateReturn::operator()(RequestState* released) const {
  std::unique_ptr<RequestState> state(released);
  if (stored_states.size() >= kStoredStates) return;
  state->buffer.clear();
  if (state->buffer.capacity() > kKeptBufferBytes) state->buffer.shrink_to_fit();
  Trim(state->body);
  Trim(state->out);
  state->arena.Reset();
  stored_states.push_back(std::move(state));
}

HeldRequestState TakeRequestState() {
  if (stored_states.empty()) return HeldRequestState(new RequestState);
  HeldRequestState state(stored_states.back().release());
  stored_states.pop_back();
  return state;
}

WaitingStateSlot::~WaitingStateSlot() {
  if (held_) --taken_slots;
}

bool WaitingStateSlot::Take() {
  if (!held_ && taken_slots < kStoredStates) {
    ++taken_slots;
    held_ = true;
  }
  return held_;
}

}  // namespace kvstore::http1
