/*
 * Carries one request through its handler chain. The constructor splits the target, StartChain
 * sets the chain, and nested Next calls then share a single index, so each member runs at most
 * once. Aborting only moves that index past the end, which stops the enclosing loops as their
 * members return. Answers go through the current writer, which a member may wrap on the way.
 */
#include "http/request_context.h"

#include <limits>

#include "http/url.h"
#include "text/ascii.h"

namespace kvstore::http {
namespace {

// Past any chain: Next and the dispatcher stop here.
constexpr std::size_t kAborted = std::numeric_limits<std::size_t>::max() / 2;

// The authority of an absolute-form target ("http://h:1/x?q" gives "h:1"); empty for the
// origin form that clients send to servers.
std::string_view TargetHost(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    // The scheme matches in any case, and a target that is nothing but the scheme gives no host.
    if (target.size() > scheme.size() && text::EqualFold(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      return rest.substr(0, rest.find_first_of("/?"));
    }
  }
  return {};
}

}  // namespace

RequestContext::RequestContext(const http1::RequestHead& head, const std::string& body,
                               http1::Response& response)
    : head_(&head), body_(&body), buffered_(response), writer_(&buffered_) {
  target_ok_ = ParseTarget(head.target, path_, raw_query_);
  target_host_ = TargetHost(head.target);
}

std::string_view RequestContext::Header(std::string_view name) const {
  for (const http1::RequestHead::Field& field : head_->fields) {
    if (text::EqualFold(field.name, name)) return field.value;
  }
  return {};
}

std::optional<std::string> RequestContext::Query(std::string_view name) const {
  return QueryValue(raw_query_, name);
}

void RequestContext::StartChain(const HandlerChain* chain) {
  chain_ = chain;
  index_ = 0;
}

boost::asio::awaitable<void> RequestContext::Next() {
  // Members are numbered from 1 here so that the first member's own Next moves to the second.
  ++index_;
  while (chain_ != nullptr && index_ <= chain_->size()) {
    // With three members of which only the first calls Next, that inner call runs the second and
    // third and leaves the index at 4; the outer loop then steps to 5 and ends. A member that
    // throws skips the increment.
    co_await (*chain_)[index_ - 1](*this);
    ++index_;
  }
}

// Half the largest value, so the increments still to come in the enclosing Next calls cannot wrap
// to 0 and restart the chain.
void RequestContext::Abort() { index_ = kAborted; }

void RequestContext::AbortWithStatus(int status) {
  SetStatus(status);
  writer_->WriteHeaderNow();
  Abort();
}

bool RequestContext::IsAborted() const { return index_ >= kAborted; }

void RequestContext::WrapWriter(std::unique_ptr<ResponseWriter> wrapper) {
  // Taken before the move, which leaves `wrapper` null. Earlier wrappers stay in the list because
  // the new one forwards to them.
  writer_ = wrapper.get();
  wrappers_.push_back(std::move(wrapper));
}

void RequestContext::SetStatus(int status) { writer_->SetStatus(status); }

void RequestContext::SetHeader(std::string_view name, std::string_view value) {
  writer_->Header().Set(name, value);
}

void RequestContext::JSON(int status, std::string_view encoded_body) {
  SetStatus(status);
  HeaderMap& header = writer_->Header();
  // Must come before the write, since the first write sends the header and later fields do not go
  // out.
  if (!header.Has("Content-Type")) header.Set("Content-Type", "application/json; charset=utf-8");
  writer_->Write(encoded_body);
}

void RequestContext::Set(std::string key, std::any value) {
  for (auto& entry : values_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into the entry list, so adding a new key with Set may invalidate it.
const std::any* RequestContext::Get(std::string_view key) const {
  for (const auto& entry : values_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::string RequestContext::GetString(std::string_view key) const {
  const std::any* value = Get(key);
  if (value == nullptr) return {};
  // The pointer form of any_cast gives null for another type instead of throwing; a stored `const
  // char*` therefore reads as empty.
  if (const std::string* text = std::any_cast<std::string>(value)) return *text;
  return {};
}

}  // namespace kvstore::http
