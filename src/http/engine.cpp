/*
 * Dispatches a request that a connection has read and leaves the answer in the response. Before
 * serving, Use fills the global chain and Handle then registers routes, each with its own copy of
 * that chain plus the endpoint. Serve tries three ways in order: an exact route, a redirect to the
 * same path without its trailing slash, and the global chain with a 404 as the fallback. The
 * redirect is answered without running a chain. Serve is const and keeps its per-request state in
 * a local context, so it leaves the chain and routes unchanged.
 */
#include "http/engine.h"

#include <utility>

#include "http/client_address.h"
#include "http/debug_print.h"
#include "http/request_count.h"
#include "http/route_table.h"
#include "http/url.h"
#include "metrics/registry.h"

namespace kvstore::http {
namespace {

constexpr std::string_view kNotFoundBody = "404 page not found";

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Only letters, digits, "/" and "-" survive from a proxy-supplied prefix (already cleaned), with
// runs of "/" made one, so the header cannot point the redirect at another host.
std::string SafePrefix(std::string_view cleaned) {
  std::string out;
  for (const char c : cleaned) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '-';
    // The slash test looks at the last character kept, so slashes also merge across dropped ones:
    // "/_/a" becomes "/a".
    if (!keep || (c == '/' && !out.empty() && out.back() == '/')) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Engine>> Engine::Create(EngineOptions options) {
  // Parsed before the engine is built, so a bad entry fails before the constructor prints its
  // debug lines.
  Result<ClientAddress> client_address = ClientAddress::Parse(options.trusted_proxies);
  if (!client_address) return std::unexpected(client_address.error());
  return std::unique_ptr<Engine>(
      new Engine(options.mode, std::make_unique<ClientAddress>(std::move(*client_address))));
}

Engine::Engine(Mode mode, std::unique_ptr<ClientAddress> client_address)
    : mode_(mode), client_address_(std::move(client_address)),
      routes_(std::make_unique<RouteTable>()) {
  if (debug()) {
    DebugPrint(
        "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already "
        "attached.\n\n");
    DebugPrint(
        "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
        " - using env:\texport KVSTORE_MODE=release\n"
        " - using config:\tdebug = false\n\n");
  }
}

// Defined here because the header only forward-declares ClientAddress and RouteTable, and
// unique_ptr needs the complete types to delete them.
Engine::~Engine() = default;

Status Engine::Use(Handler member) {
  if (routed_) return Fail("http engine: a chain member was added after the first route");
  global_.push_back(std::move(member));
  return {};
}

void Engine::Handle(std::string method, std::string path, Handler endpoint,
                    std::string qualified_name) {
  routed_ = true;
  // A copy: the route's chain is fixed from here on, which is why routed_ makes Use refuse later
  // members.
  HandlerChain chain = global_;
  chain.push_back(std::move(endpoint));
  if (debug()) {
    DebugPrint(Sprintf("%-6s %-25s --> %s (%d handlers)", method.c_str(), path.c_str(),
                       qualified_name.c_str(), static_cast<int>(chain.size())));
  }
  metrics::RegisterRoute(path);
  routes_->Add(std::move(method), std::move(path), std::move(chain));
}

boost::asio::awaitable<bool> Engine::Serve(const http1::RequestHead& head,
                                           const std::string& body,
                                           http1::Response& response) const {
  RequestContext c(head, body, response);
  // Returns before the request count is set up and before a chain runs; false tells the caller
  // that the target was refused.
  if (!c.TargetOk()) co_return false;
  c.SetDebug(debug());
  RequestCount count(c);
  const std::string_view method = c.Method();
  const std::string& path = c.Path();
  if (const HandlerChain* chain = routes_->Find(method, path)) {
    count.SetRoute(path);
    c.StartChain(chain);
    co_await c.Next();
    // A chain may set a status and write no body; the header is then completed here.
    if (!c.Buffered().Written()) c.Buffered().WriteHeaderNow();
    co_return true;
  }

  // Redirects only where a route exists once the last slash is gone: "/a/" goes to "/a" if that is
  // registered for the same method.
  if (method != "CONNECT" && path != "/" && path.size() > 1 && path.back() == '/' &&
      routes_->HasMethod(method) &&
      routes_->Find(method, std::string_view(path).substr(0, path.size() - 1)) != nullptr) {
    count.SetRoute(metrics::kRedirectRoute);
    std::string new_path = path;
    // A prefix that cleans to "." adds nothing. With "/p" and "/a/" the new path is "/p//a/", then
    // "/p//a" after pop_back; the doubled slash goes in the cleaning below.
    if (const std::string prefix = CleanPath(c.Header("X-Forwarded-Prefix")); prefix != ".") {
      new_path = SafePrefix(prefix) + "/" + path;
    }
    new_path.pop_back();
    // 307 makes the client repeat the method and body, which a 301 does not ensure for methods
    // other than GET.
    const int status = method == "GET" ? 301 : 307;
    std::string location = EscapePath(new_path);
    if (!c.RawQuery().empty()) location.append("?").append(c.RawQuery());
    if (debug()) {
      DebugPrint(Sprintf("redirecting request %d: %s --> %s", status, new_path.c_str(),
                         location.c_str()));
    }
    // The location is cleaned once more, as the prefix may have brought dot segments or slashes.
    const std::size_t query = location.find('?');
    std::string cleaned = CleanPath(std::string_view(location).substr(0, query));
    // The query is appended uncleaned, since dots and slashes in it are data, not path segments.
    if (query != std::string::npos) cleaned.append(location, query);
    BufferedWriter& writer = c.Buffered();
    writer.SetStatus(status);
    writer.Header().Set("Location", cleaned);
    if (method == "GET") {
      writer.Header().Set("Content-Type", "text/html; charset=utf-8");
      writer.Write("<a href=\"" + HtmlEscape(cleaned) + "\">" +
                   (status == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n");
    }
    writer.WriteHeaderNow();
    co_return true;
  }

  // Unmatched: the global chain runs so that the access log, the cross-origin policy and the token
  // check see the request; the not-found text is the answer only if no member gave another.
  c.Buffered().SetStatus(404);
  c.StartChain(&global_);
  co_await c.Next();
  if (c.Buffered().Written()) co_return true;
  // If a member changed the status without writing, that status stands and no not-found text is
  // added.
  if (c.Buffered().Status() == 404) {
    c.Buffered().Header().Set("Content-Type", "text/plain");
    c.Writer().Write(kNotFoundBody);
    co_return true;
  }
  c.Buffered().WriteHeaderNow();
  co_return true;
}

// A request that could not be read never gets a RequestContext, so it is counted directly instead
// of through RequestCount.
void Engine::Refused(int status) const {
  metrics::CountRequest(metrics::kUnreadRoute, status, 0, 0, 0);
}

void Engine::AnnounceListening(const std::string& listen) const {
  if (!debug()) return;
  if (client_address_->TrustsAll()) {
    DebugPrint(
        "[WARNING] All proxies are trusted: X-Forwarded-For and X-Real-IP are believed from "
        "every peer. Set [server] trusted_proxies to the proxies in front of this server.");
  }
  DebugPrint("Listening and serving HTTP on " + listen);
}

void Engine::AnnounceFailure(const std::string& error) const {
  if (debug()) DebugPrintError(error);
}

}  // namespace kvstore::http
