/*
 * Keeps routes in the order added and scans them, so the first of two equal routes wins.
 */
#include "http/route_table.h"

#include <utility>

namespace kvstore::http {

void RouteTable::Add(std::string method, std::string path, HandlerChain chain) {
  routes_.push_back({std::move(method), std::move(path), std::move(chain)});
}

// The pointer refers into the route list, so a later Add may invalidate it.
const HandlerChain* RouteTable::Find(std::string_view method, std::string_view path) const {
  for (const Route& route : routes_) {
    if (route.method == method && route.path == path) return &route.chain;
  }
  return nullptr;
}

bool RouteTable::HasMethod(std::string_view method) const {
  for (const Route& route : routes_) {
    if (route.method == method) return true;
  }
  return false;
}

}  // namespace kvstore::http
