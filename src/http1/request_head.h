#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvstore::http1 {

// The parsed request as the connection hands it over. Views point into the connection's arena and
// stay valid for the whole request.
struct RequestHead {
  struct Field {
    std::string_view name;
    std::string_view value;
  };
  std::string_view method;
  std::string_view target;  // the request-target exactly as in the request line
  unsigned version = 11;    // 10 or 11
  std::vector<Field> fields;
  std::string remote_address;  // peer IP as text, without port
};

}  // namespace kvstore::http1
