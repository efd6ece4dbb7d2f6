// The token parser on any bytes, and on tokens whose header and claims come from the input but
// carry a valid signature, so that the claim checks behind the signature are reached too.
// Input: header JSON, a line end, claims JSON. The key set also holds an issuer and an audience
// and an Ed25519 key, so that the "kid" lookup and the claims checks are reached.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "util/base64.h"
#include "util/jwks.h"
#include "util/jwt.h"
#include "util/token_keys.h"

namespace {

constexpr std::string_view kKey = "fuzz-token-key";
constexpr std::string_view kJwks =
    R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"ed","x":"11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}]})";

const kvstore::util::TokenKeyHolder* holder = nullptr;

std::string UrlSegment(std::string_view bytes) {
  std::string text = kvstore::util::Base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string Signed(std::string_view header, std::string_view claims) {
  std::string token = UrlSegment(header) + "." + UrlSegment(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, kKey.data(), kKey.size(),
            reinterpret_cast<const unsigned char*>(token.data()), token.size(), mac, sizeof mac,
            &size);
  return token + "." + UrlSegment(std::string_view(reinterpret_cast<const char*>(mac), size));
}

void Parse(std::string_view token) {
  try {
    (void)kvstore::util::ParseJWT(token, *holder, [] { return std::int64_t{1700000000}; });
  } catch (const kvstore::Failure&) {
    // A verified token with claims of the wrong kind: raised on purpose, for the recovery layer.
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvstore::util::TokenKeySettings settings;
  settings.secrets = {std::string(kKey), "previous"};
  settings.public_keys = std::move(*kvstore::util::ReadJwks(kJwks));
  settings.issuer = "fuzz-issuer";
  settings.audience = "fuzz-audience";
  holder = new kvstore::util::TokenKeyHolder(
      std::move(*kvstore::util::TokenKeys::Make(std::move(settings))));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Parse(input);
  const std::size_t end = input.find('\n');
  if (end != std::string_view::npos) Parse(Signed(input.substr(0, end), input.substr(end + 1)));
  return 0;
}
