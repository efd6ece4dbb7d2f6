/*
 * Answers cross-origin requests from a policy computed once. BuildPolicy turns the allowed origins
 * into ready header sets, and the handler from CORSMiddleware holds them through a shared pointer,
 * so copies of the handler in several chains use one unchanging policy. Per request the handler
 * adds headers and returns, which lets the chain go on, or aborts with a status to stop it there.
 * CheckAllowOrigins has to run on the list first, because BuildPolicy reports no errors.
 */
#include "http/cors.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/header_name.h"
#include "http/origin.h"
#include "text/ascii.h"

namespace kvstore::http {
namespace {

using HeaderSet = std::vector<std::pair<std::string, std::string>>;

// With every_origin set the handler reads normal and preflight, otherwise origins and
// preflight_rest.
struct Policy {
  bool every_origin = false;
  // Every origin: the two sets as they go out.
  HeaderSet normal;
  HeaderSet preflight;
  // A list: the canonical origins, and what a preflight carries after the origin's own headers.
  std::vector<std::string> origins;
  HeaderSet preflight_rest;
};

bool EveryOrigin(const std::vector<std::string>& allow_origins) {
  return allow_origins.empty() || (allow_origins.size() == 1 && allow_origins[0] == "*");
}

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
    // Items are compared in lower case, so "GET" and " get" would count as one; `form` then gives
    // the letter case that goes out.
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

std::shared_ptr<const Policy> BuildPolicy(const std::vector<std::string>& allow_origins) {
  constexpr int kMaxAgeSeconds = 12 * 60 * 60;
  const std::string methods =
      JoinList({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}, text::AsciiStrToUpper);
  // The wildcard does not cover Authorization for browsers that follow the Fetch standard, and
  // pages call the service with exactly that header; it is named beside the wildcard.
  const std::string headers = JoinList(
      {"*", "Authorization"}, [](const std::string& name) { return CanonicalHeaderName(name); });
  auto policy = std::make_shared<Policy>();
  policy->preflight_rest = {{"Access-Control-Allow-Methods", methods},
                            {"Access-Control-Allow-Headers", headers},
                            {"Access-Control-Max-Age", std::to_string(kMaxAgeSeconds)}};
  if (EveryOrigin(allow_origins)) {
    policy->every_origin = true;
    policy->normal = {{"Access-Control-Allow-Origin", "*"}};
    // The preflight set is the normal one followed by the shared rest, four headers in all.
    policy->preflight = policy->normal;
    policy->preflight.insert(policy->preflight.end(), policy->preflight_rest.begin(),
                             policy->preflight_rest.end());
    return policy;
  }
  for (const std::string& entry : allow_origins) {
    // An entry without a canonical form is dropped silently.
    if (std::optional<std::string> origin = CanonicalOrigin(entry)) {
      policy->origins.push_back(std::move(*origin));
    }
  }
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

Handler CORSMiddleware(const std::vector<std::string>& allow_origins) {
  return [policy = BuildPolicy(allow_origins)](RequestContext& c) -> boost::asio::awaitable<void> {
    const std::string_view origin = c.Header("Origin");
    if (origin.empty() || SameOrigin(origin, c.Host())) co_return;
    HeaderMap& header = c.Writer().Header();
    const bool preflight = c.Method() == "OPTIONS";
    if (policy->every_origin) {
      for (const auto& [name, value] : preflight ? policy->preflight : policy->normal) {
        header.Set(name, value);
      }
      if (preflight) c.AbortWithStatus(204);
      co_return;
    }
    const std::optional<std::string> canonical = CanonicalOrigin(origin);
    // The canonical form serves the lookup alone; an origin without one counts as unlisted.
    const bool listed = canonical && std::find(policy->origins.begin(), policy->origins.end(),
                                               *canonical) != policy->origins.end();
    if (!listed) {
      if (preflight) c.AbortWithStatus(403);
      co_return;
    }
    // The origin goes back as sent, since browsers compare it with their own text; Vary tells
    // caches that the answer depends on Origin.
    header.Set("Access-Control-Allow-Origin", origin);
    header.Set("Vary", "Origin");
    if (preflight) {
      for (const auto& [name, value] : policy->preflight_rest) header.Set(name, value);
      c.AbortWithStatus(204);
    }
  };
}

Status CheckAllowOrigins(const std::vector<std::string>& allow_origins) {
  // This comes first, as the lone "*" is valid but would be refused by the loop below.
  if (EveryOrigin(allow_origins)) return {};
  for (const std::string& entry : allow_origins) {
    if (entry == "*") return Fail("\"*\" stands beside other entries (it must be the only one)");
    if (!CanonicalOrigin(entry)) {
      return Fail("\"" + entry + "\" is not an origin (scheme://host or scheme://host:port)");
    }
  }
  return {};
}

}  // namespace kvstore::http
