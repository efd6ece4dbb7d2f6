#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/buffered_writer.h"
#include "http/response_writer.h"
#include "http1/request_head.h"
#include "http1/response.h"

namespace kvstore::http {

class RequestContext;

// One member of a chain. Members run on the connection's I/O thread and must not block it.
using Handler = std::function<boost::asio::awaitable<void>(RequestContext&)>;
using HandlerChain = std::vector<Handler>;

// Everything belonging to one request: the request, the response writer, the chain position, the
// context entries and the recorded errors. Lives in the frame of the dispatch that serves the
// request and is touched only by that coroutine, so it takes no lock.
class RequestContext {
 public:
  // `head`, `body` and `response` (where the answer is left) must outlive the context.
  RequestContext(const http1::RequestHead& head, const std::string& body,
                 http1::Response& response);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // Request side.
  std::string_view Method() const { return head_->method; }
  std::string_view Target() const { return head_->target; }
  // Percent-decoded, not cleaned: repeated slashes and letter case stay.
  const std::string& Path() const { return path_; }
  std::string_view RawQuery() const { return raw_query_; }
  // First value of the header `name` (any case), or an empty view.
  std::string_view Header(std::string_view name) const;
  const std::vector<http1::RequestHead::Field>& Headers() const { return head_->fields; }
  // The host the request names: that of an absolute-form target (GET http://h/x), else the
  // Host header's.
  std::string_view Host() const { return target_host_.empty() ? Header("Host") : target_host_; }
  const std::string& RemoteAddress() const { return head_->remote_address; }
  unsigned Version() const { return head_->version; }
  // The whole request body, read before the chain runs.
  const std::string& Body() const { return *body_; }
  // First value of the query parameter `name`: the query is split at "&", empty parts and parts
  // holding ";" are skipped, a part is split at its first "=", "+" is a blank and %XX a byte, and a
  // part with a bad escape is skipped. nullopt when the name does not occur.
  std::optional<std::string> Query(std::string_view name) const;

  // Chain. Next runs the remaining members in order and returns when they are done or one aborted.
  boost::asio::awaitable<void> Next();
  void Abort();
  // Sets the status, sends the header without a body, then aborts.
  void AbortWithStatus(int status);
  bool IsAborted() const;

  // Response side; every call goes through the current (possibly wrapped) writer.
  ResponseWriter& Writer() { return *writer_; }
  // Installs `wrapper` as the writer for the rest of the request; it forwards to the writer it
  // replaced, which the context keeps alive.
  void WrapWriter(std::unique_ptr<ResponseWriter> wrapper);
  int Status() const { return writer_->Status(); }
  void SetStatus(int status);
  void SetHeader(std::string_view name, std::string_view value);
  std::size_t Write(std::string_view bytes) { return writer_->Write(bytes); }
  // Answers `encoded_body` (already JSON) with `status`; sets Content-Type
  // "application/json; charset=utf-8" unless a member set one.
  void JSON(int status, std::string_view encoded_body);

  // Context entries.
  void Set(std::string key, std::any value);
  // nullptr when absent.
  const std::any* Get(std::string_view key) const;
  // The entry as text; empty when absent or not a std::string.
  std::string GetString(std::string_view key) const;

  // Errors recorded during the request, shown by the access log.
  void AddError(std::string error) { errors_.push_back(std::move(error)); }
  const std::vector<std::string>& Errors() const { return errors_; }

  // Used by the dispatcher.
  // False when the request-target holds a malformed percent escape (answered 400).
  bool TargetOk() const { return target_ok_; }
  void StartChain(const HandlerChain* chain);
  BufferedWriter& Buffered() { return buffered_; }
  // In debug mode an ignored late status change prints a warning line.
  void SetDebug(bool on) { buffered_.set_debug(on); }

 private:
  const http1::RequestHead* head_;
  const std::string* body_;
  std::string path_;
  std::string_view raw_query_;
  std::string_view target_host_;
  bool target_ok_ = false;

  const HandlerChain* chain_ = nullptr;
  std::size_t index_ = 0;

  BufferedWriter buffered_;
  ResponseWriter* writer_;
  std::vector<std::unique_ptr<ResponseWriter>> wrappers_;

  std::vector<std::pair<std::string, std::any>> values_;
  std::vector<std::string> errors_;
};

}  // namespace kvstore::http
