/*
 * Reloads the certificate and key in two steps. Prepare loads and compares the new pair without
 * touching the running one, and the returned `apply` swaps it in, so a file that fails to load
 * leaves the listener as it was.
 */
#include "server/tls_part.h"

#include <string_view>
#include <utility>
#include <vector>

#include "server/settings.h"

namespace kvstore::server {

TlsPart::TlsPart(std::shared_ptr<http1::TlsCredentials> credentials, http1::TlsFiles in_use)
    : credentials_(std::move(credentials)), in_use_(std::move(in_use)) {}

Result<ReloadablePart::Prepared> TlsPart::Prepare(const config::Config& next) {
  http1::TlsFiles files = TlsFilesOf(next.server);
  // Both sides must agree: a certificate named while `credentials_` is null gives false != true
  // and is refused.
  if (files.certificate.empty() != (credentials_ == nullptr)) {
    return Fail(
        "[server] tls_certificate: TLS on the service listener is turned on or off only by a "
        "restart");
  }
  if (!credentials_) return Prepared{};
  Result<std::shared_ptr<const http1::TlsContext>> loaded = http1::TlsContext::Load(files);
  if (!loaded) return std::unexpected(loaded.error());
  const std::shared_ptr<const http1::TlsContext> running = credentials_->Current();
  std::vector<std::string_view> changed;
  // The digest catches a file rewritten under the same path.
  if (files.certificate != in_use_.certificate ||
      (*loaded)->certificate_digest() != running->certificate_digest()) {
    changed.push_back("tls_certificate");
  }
  if (files.key != in_use_.key || (*loaded)->key_digest() != running->key_digest()) {
    changed.push_back("tls_key");
  }
  if (changed.empty()) return Prepared{};
  return Prepared{
      .changed = std::move(changed),
      .apply = [this, context = std::move(*loaded), files = std::move(files)]() mutable {
        credentials_->Replace(std::move(context));
        // Updated only on apply, so the next Prepare compares with the files really in use.
        in_use_ = std::move(files);
      }};
}

}  // namespace kvstore::server
