#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace boost::asio::ssl {
class context;
}

namespace kvstore::http1 {

// Where a listener's certificate chain and private key are read from, and the names the errors
// give them (the settings that hold the paths).
struct TlsFiles {
  std::string certificate;
  std::string key;
  std::string certificate_name = "certificate";
  std::string key_name = "key";
};

// The TLS side of a listener, made once from its PEM files and then only read: TLS 1.2 and 1.3,
// the server's order of ciphers, ALPN "http/1.1", session tickets so that a returning client
// resumes, no renegotiation. Shared by the handshakes of many threads
// (OpenSSL locks what they share).
class TlsContext {
 public:
  // Reads both files. Fails, naming the file's setting, when one cannot be read, holds no
  // certificate or key, or the key is not the certificate's.
  static Result<std::shared_ptr<const TlsContext>> Load(const TlsFiles& files);
  // The same from the files' contents as read, `files` naming them in the errors.
  static Result<std::shared_ptr<const TlsContext>> FromPem(const std::string& chain,
                                                           std::string key, const TlsFiles& files);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  boost::asio::ssl::context& native() const { return *context_; }
  // SHA-256 of each file's bytes as read, so that a reload can tell what changed without
  // keeping the key's text.
  const std::string& certificate_digest() const { return certificate_digest_; }
  const std::string& key_digest() const { return key_digest_; }

 private:
  TlsContext();
  std::unique_ptr<boost::asio::ssl::context> context_;
  std::string certificate_digest_;
  std::string key_digest_;
};

// The context a TLS listener gives its next handshakes. A reload replaces it; connections keep the
// one they began with. Thread-safe; read once per accepted connection.
class TlsCredentials {
 public:
  explicit TlsCredentials(std::shared_ptr<const TlsContext> context)
      : context_(std::move(context)) {}

  std::shared_ptr<const TlsContext> Current() const {
    std::lock_guard lock(mu_);
    return context_;
  }
  void Replace(std::shared_ptr<const TlsContext> context) {
    std::lock_guard lock(mu_);
    context_.swap(context);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const TlsContext> context_;
};

}  // namespace kvstore::http1
