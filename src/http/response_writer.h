#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvstore::http {

// Response header fields in the order they were first set; names compare without regard to case.
// Clear keeps the field strings, so a connection that reuses its map answers without allocating.
class HeaderMap {
 public:
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void Add(std::string_view name, std::string_view value);
  // The first value of `name`, or an empty view when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Clear() { size_ = 0; }

  using Field = std::pair<std::string, std::string>;
  std::span<const Field> Fields() const { return {fields_.data(), size_}; }

 private:
  std::vector<Field> fields_;  // the first size_ are in use
  std::size_t size_ = 0;
};

// The response side of one request. The connection serialises what the writer holds once the
// request has been handled, so "the header is sent" is a state of the writer: a status change after
// it is ignored, header fields added after it do not go out.
//
// Wrappers (body capture) derive from this and forward to the writer they replaced.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Sets the status to send; ignored once the header is sent.
  virtual void SetStatus(int status) = 0;
  virtual int Status() const = 0;
  // Marks the header as sent with the current status, without a body.
  virtual void WriteHeaderNow() = 0;
  // Appends body bytes; the first write sends the header. Returns the count taken.
  virtual std::size_t Write(std::string_view bytes) = 0;
  // True once the header is sent.
  virtual bool Written() const = 0;
  // Body bytes written so far.
  virtual std::size_t Size() const = 0;
  virtual HeaderMap& Header() = 0;
};

}  // namespace kvstore::http
