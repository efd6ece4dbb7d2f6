/*
 * Checks CanonicalOrigin against a single table, in which accepted spellings come first with their
 * canonical form and refused ones follow with nullptr. One loop runs both kinds, so a new case
 * needs only a new row.
 */
#include "http/origin.h"

#include <gtest/gtest.h>

namespace kvstore::http {
namespace {

TEST(CanonicalOriginTest, OneFormPerOriginAndNothingElse) {
  // A port is dropped only for its own scheme: 80 goes with http but stays with https. The rows
  // for 0 and 65536 lie just outside the valid range.
  const struct {
    const char* text;
    const char* canonical;  // nullptr: not an origin
  } cases[] = {
      {"https://app.example", "https://app.example"},
      {"HTTPS://App.Example", "https://app.example"},
      {"https://app.example:443", "https://app.example"},
      {"http://app.example:80", "http://app.example"},
      {"http://app.example:443", "http://app.example:443"},
      {"https://app.example:80", "https://app.example:80"},
      {"https://app.example:08443", "https://app.example:8443"},
      {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[2001:DB8::1]", "http://[2001:db8::1]"},
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},

      {"https://app.example/", nullptr},
      {"https://app.example/path", nullptr},
      {"https://app.example?x", nullptr},
      {"https://app.example#x", nullptr},
      {"https://user@app.example", nullptr},
      {"https://", nullptr},
      {"https://:443", nullptr},
      {"https://app.example:", nullptr},
      {"https://app.example:0", nullptr},
      {"https://app.example:65536", nullptr},
      {"https://app.example:+1", nullptr},
      {"https://app.example:99999999999999999999", nullptr},
      {"https://a:b:1", nullptr},
      {"http://[::1", nullptr},
      {"http://[::1]x", nullptr},
      {"http://[zz]", nullptr},
      {"app.example", nullptr},
      {"null", nullptr},
      {"*", nullptr},
      {"://app.example", nullptr},
      {"1http://app.example", nullptr},
      {"https://app example", nullptr},
      {"https://b\u00fccher.example", nullptr},
  };
  for (const auto& c : cases) {
    // Adds the input to each failure message, as the rows have no names.
    SCOPED_TRACE(c.text);
    const std::optional<std::string> canonical = CanonicalOrigin(c.text);
    if (c.canonical == nullptr) {
      // The message is evaluated only when the check fails, which is when a value exists to
      // dereference.
      EXPECT_FALSE(canonical.has_value()) << *canonical;
    } else {
      // The placeholder turns an unexpected nullopt into a readable mismatch.
      EXPECT_EQ(canonical.value_or("(none)"), c.canonical);
    }
  }
}

}  // namespace
}  // namespace kvstore::http
