#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvstore::text {

// A reader for the two JSON inputs of the service, the token's header and claims and the body of
// `set` and `del`. It follows the rules their issuers and clients were written against rather
// than a strict reader's: each invalid UTF-8 byte and each lone surrogate escape becomes U+FFFD
// instead of an error, duplicate names are all kept (the last one counts), and nesting goes
// 10000 levels deep. Only the members of a top-level object and the elements of a top-level
// array are decoded; a nested array or object is checked and kept as its source text, which a
// second read decodes in turn.

enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

struct JsonValue {
  JsonKind kind = JsonKind::kNull;
  bool boolean = false;  // kBool
  double number = 0;     // kNumber; an underflow reads as zero
  std::string text;      // kString, unescaped; kArray and kObject nested: the source text
};

struct JsonMember {
  std::string name;  // unescaped
  JsonValue value;
};

struct JsonDocument {
  JsonKind kind = JsonKind::kNull;
  std::vector<JsonMember> members;  // of a top-level object, in input order
  std::vector<JsonValue> elements;  // of a top-level array, in input order
  // Some number anywhere in the value lies beyond the range of a double.
  bool number_out_of_range = false;

  // The last member named exactly `name`, or null.
  const JsonValue* Find(std::string_view name) const;
};

enum class JsonRest {
  kWhiteSpaceOnly,  // the text must be one value (a whole document)
  kIgnored,         // the first value counts, whatever follows it (a stream's first value)
};

// Reads the first JSON value of `text` after leading white space. Fails on a syntax error, an
// input that ends inside the value, no value at all, or non-space after it under kWhiteSpaceOnly.
Result<JsonDocument> ReadJson(std::string_view text, JsonRest rest);

}  // namespace kvstore::text
