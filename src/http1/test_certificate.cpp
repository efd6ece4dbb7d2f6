/*
 * Builds a self-signed P-256 certificate with OpenSSL and returns it and its private key as PEM
 * text, each written through a memory BIO. A failure in a step passed to Require aborts the
 * process.
 */
#include "http1/test_certificate.h"

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace kvstore::http1::testing {
namespace {

// Takes ownership of the BIO; the text is copied first because data points into memory that
// BIO_free releases.
std::string Drain(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

TestCertificate MakeTestCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Require(key != nullptr);
  X509* certificate = X509_new();
  Require(certificate != nullptr);
  // The field counts from zero, so 2 means X.509 v3.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  // Starting an hour back tolerates clocks that run slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  X509_set_pubkey(certificate, key);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  // Signing comes last because the signature covers the fields set above.
  Require(X509_sign(certificate, key, EVP_sha256()) > 0);

  TestCertificate made;
  BIO* out = BIO_new(BIO_s_mem());
  Require(PEM_write_bio_X509(out, certificate) == 1);
  made.certificate = Drain(out);
  out = BIO_new(BIO_s_mem());
  Require(PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
  made.key = Drain(out);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return made;
}

}  // namespace kvstore::http1::testing
