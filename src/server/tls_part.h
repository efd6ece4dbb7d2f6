#pragma once

#include <memory>

#include "config/config.h"
#include "http1/tls_context.h"
#include "server/reload.h"

namespace kvstore::server {

// The service listener's certificate and key as a part of the reload: new handshakes get the
// pair read again, connections already open keep theirs. Unchanged files (same paths, same
// bytes) keep the running context, and with it the session tickets it issued. The listener was
// opened plain or with TLS and stays so until a restart. `credentials` is null for a plain
// listener and must outlive this part.
class TlsPart final : public ReloadablePart {
 public:
  TlsPart(std::shared_ptr<http1::TlsCredentials> credentials, http1::TlsFiles in_use);

  Result<Prepared> Prepare(const config::Config& next) override;

 private:
  std::shared_ptr<http1::TlsCredentials> credentials_;
  http1::TlsFiles in_use_;
};

}  // namespace kvstore::server
