#include "http/cors.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/header_name.h"
#include "text/ascii.h"

namespace kvstore::http {
namespace {


using HeaderSet = std::vector<std::pair<std::string, std::string>>;

struct Policy {
  HeaderSet normal;
  HeaderSet preflight;
};

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Trimmed, de-duplicated (first occurrence kept) and joined with ",", each item through `form`.
template <class Form>
std::string JoinList(const std::vector<std::string_view>& items, Form form) {
  std::vector<std::string> seen;
  for (std::string_view item : items) {
    std::string lowered = text::AsciiStrToLower(TrimBlank(item));
    if (std::find(seen.begin(), seen.end(), lowered) == seen.end()) seen.push_back(lowered);
  }
  std::string joined;
  for (const std::string& item : seen) {
    if (!joined.empty()) joined.push_back(',');
    joined += form(item);
  }
  return joined;
}

std::shared_ptr<const Policy> BuildPolicy() {
  constexpr int kMaxAgeSeconds = 12 * 60 * 60;
  const std::string methods =
      JoinList({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}, text::AsciiStrToUpper);
  // The wildcard does not cover Authorization for browsers that follow the Fetch standard, and
  // pages call the service with exactly that header; it is named beside the wildcard.
  const std::string headers = JoinList(
      {"*", "Authorization"}, [](const std::string& name) { return CanonicalHeaderName(name); });
  auto policy = std::make_shared<Policy>();
  policy->normal = {{"Access-Control-Allow-Origin", "*"}};
  policy->preflight = {{"Access-Control-Allow-Origin", "*"},
                       {"Access-Control-Allow-Methods", methods},
                       {"Access-Control-Allow-Headers", headers},
                       {"Access-Control-Max-Age", std::to_string(kMaxAgeSeconds)}};
  return policy;
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.size() == scheme.size() + host.size() && origin.starts_with(scheme) &&
        origin.substr(scheme.size()) == host) {
      return true;
    }
  }
  return false;
}

}  // namespace

Handler CORSMiddleware() {
  return [policy = BuildPolicy()](RequestContext& c) -> boost::asio::awaitable<void> {
    const std::string_view origin = c.Header("Origin");
    if (origin.empty() || SameOrigin(origin, c.Host())) co_return;
    HeaderMap& header = c.Writer().Header();
    if (c.Method() == "OPTIONS") {
      for (const auto& [name, value] : policy->preflight) header.Set(name, value);
      c.AbortWithStatus(204);
      co_return;
    }
    for (const auto& [name, value] : policy->normal) header.Set(name, value);
  };
}

}  // namespace kvstore::http
