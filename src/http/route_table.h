#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request_context.h"

namespace kvstore::http {

// Routes by method and exact path. Filled before serving, read-only afterwards; with a handful of
// routes a linear scan beats hashing the path.
class RouteTable {
 public:
  void Add(std::string method, std::string path, HandlerChain chain);
  // The chain of the route, or nullptr.
  const HandlerChain* Find(std::string_view method, std::string_view path) const;
  bool HasMethod(std::string_view method) const;

 private:
  struct Route {
    std::string method;
    std::string path;
    HandlerChain chain;
  };
  std::vector<Route> routes_;
};

}  // namespace kvstore::http
