/*
 * Builds an OpenSSL server context from a PEM certificate chain and private key, or returns an
 * error that names the setting at fault. Load reads both files into memory and hands the texts to
 * FromPem, which installs the chain, then the key, then the protocol settings, and last takes a
 * digest of each text. The chain has to go in before the key, because the key is checked against
 * the certificate already in the context.
 */
#include "http1/tls_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/system_reason.h"

namespace kvstore::http1 {
namespace {

namespace ssl = boost::asio::ssl;

// Far above any certificate chain or key; a path naming something endless fails instead of
// filling memory.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Modern clients' ciphers for TLS 1.2, forward-secret and authenticated, strongest first; TLS 1.3
// keeps OpenSSL's suites.
constexpr char kCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// ALPN's wire form: a length byte, 8, then the eight characters of the name. The literal's closing
// NUL is no part of it, so users pass sizeof minus 1, 9 bytes of 10.
constexpr unsigned char kAlpn[] = "\x08http/1.1";

Result<std::string> ReadFile(const std::string& path, const std::string& name) {
  if (path.empty()) return Fail(name + " is empty");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(name + ": cannot read " + path + ": " + SystemReason(errno));
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal came before any byte was read; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno and the message would then give the wrong
      // reason.
      const int error = errno;
      ::close(fd);
      return Fail(name + ": cannot read " + path + ": " + SystemReason(error));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    // Checked after each append, so the string never grows past the limit by more than one
    // 4096-byte chunk. A file of exactly 1 MiB passes.
    if (bytes.size() > kMaxFileBytes) {
      ::close(fd);
      return Fail(name + ": " + path + " is larger than 1 MiB");
    }
  }
  ::close(fd);
  return bytes;
}

// Yields the 32 raw bytes, not hex text. They may include NULs, hence the explicit size.
std::string Digest(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// A key under a passphrase is refused: nobody is there to type it in.
int NoPassphrase(char*, int, int, void*) { return 0; }

// OpenSSL calls this only for a client that sends the ALPN extension; one that sends none goes on
// without a chosen protocol.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
               unsigned int in_size, void*) {
  unsigned char* selected = nullptr;
  // The result goes to a local first: without a match this function still sets its output, to a
  // fallback that was not agreed on.
  if (SSL_select_next_proto(&selected, out_size, kAlpn, sizeof kAlpn - 1, in, in_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    // The client speaks only protocols this server does not (RFC 7301: a fatal alert).
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Status UseKey(SSL_CTX* context, const std::string& pem, const TlsFiles& files) {
  // The BIO reads pem in place without a copy, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Fail(files.key_name + ": out of memory");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    // The error queue belongs to the thread. Entries left here could make a later TLS call on this
    // thread look failed.
    ERR_clear_error();
    return Fail(files.key_name + ": " + files.key +
                " holds no PEM private key (or one under a passphrase)");
  }
  const bool used = SSL_CTX_use_PrivateKey(context, key) == 1;
  // On success the context holds its own reference, so this one is released either way.
  EVP_PKEY_free(key);
  if (!used || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    return Fail(files.key_name + ": the key in " + files.key +
                " is not the key of the certificate in " + files.certificate_name);
  }
  return {};
}

}  // namespace

TlsContext::TlsContext() : context_(std::make_unique<ssl::context>(ssl::context::tls_server)) {}

// Defined here because the header only forward-declares ssl::context, and unique_ptr needs the
// full type to delete it.
TlsContext::~TlsContext() = default;

Result<std::shared_ptr<const TlsContext>> TlsContext::Load(const TlsFiles& files) {
  Result<std::string> chain = ReadFile(files.certificate, files.certificate_name);
  if (!chain) return std::unexpected(chain.error());
  Result<std::string> key = ReadFile(files.key, files.key_name);
  if (!key) return std::unexpected(key.error());
  return FromPem(*chain, std::move(*key), files);
}

Result<std::shared_ptr<const TlsContext>> TlsContext::FromPem(const std::string& chain,
                                                              std::string key,
                                                              const TlsFiles& files) {
  std::shared_ptr<TlsContext> tls(new TlsContext());
  SSL_CTX* context = tls->context_->native_handle();
  // Serves the certificate read below; UseKey passes the callback itself. OpenSSL's default would
  // prompt on the terminal.
  SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
  boost::system::error_code ec;
  tls->context_->use_certificate_chain(boost::asio::buffer(chain), ec);
  if (ec) {
    ERR_clear_error();
    return Fail(files.certificate_name + ": " + files.certificate +
                " holds no PEM certificate chain");
  }
  if (Status used = UseKey(context, key, files); !used) {
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected(used.error());
  }

  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_options(
      context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_cipher_list(context, kCiphers);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  // Returning clients resume with session tickets (TLS 1.2 and 1.3), which the server keeps no
  // state for: no session cache to bound, and none to sweep every few hundred handshakes.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  static constexpr unsigned char kSessionContext[] = "kvstore";
  // OpenSSL stores this id in each session, those in tickets included, and resumes a session only
  // where the id is the same.
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(context, SelectAlpn, nullptr);
  tls->certificate_digest_ = Digest(chain);
  // Has to come before the cleansing, which overwrites the text: later, two keys of equal length
  // would give the same digest.
  tls->key_digest_ = Digest(key);
  OPENSSL_cleanse(key.data(), key.size());
  return tls;
}

}  // namespace kvstore::http1
