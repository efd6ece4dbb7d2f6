/*
 * Escapes text for a JSON string by classifying each byte through a table built at compile time.
 * Bytes that need no change are not copied singly: they gather in a pending run, which is flushed
 * when an escape must be written and once more at the end.
 */
#include "text/json_text.h"

#include <array>
#include <cstdint>

#include "text/utf8.h"

namespace kvstore::text {
namespace {

enum class ByteClass : std::uint8_t { kPlain, kEscaped, kMultiByte };

// Value initialisation leaves entries at zero, which is kPlain, so that enumerator must stay
// first.
constexpr std::array<ByteClass, 256> MakeByteClasses() {
  std::array<ByteClass, 256> classes{};
  for (std::size_t b = 0; b < 256; ++b) {
    if (b >= 0x80) {
      classes[b] = ByteClass::kMultiByte;
    } else if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      classes[b] = ByteClass::kEscaped;
    }
  }
  return classes;
}

constexpr std::array<ByteClass, 256> kByteClasses = MakeByteClasses();
constexpr std::string_view kHexDigits = "0123456789abcdef";

void AppendEscapedByte(std::string& out, unsigned char byte) {
  out.push_back('\\');
  switch (byte) {
    case '"':
    case '\\':
      out.push_back(static_cast<char>(byte));
      return;
    case '\n':
      out.push_back('n');
      return;
    case '\r':
      out.push_back('r');
      return;
    case '\t':
      out.push_back('t');
      return;
    default:
      out.append("u00");
      out.push_back(kHexDigits[byte >> 4]);
      out.push_back(kHexDigits[byte & 0xF]);
  }
}

}  // namespace

void AppendJsonText(std::string& out, std::string_view text) {
  // `start` marks the first byte not yet written. For "a<b" the '<' flushes "a", its escape
  // follows, `start` moves to 2, and the final append writes "b".
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const ByteClass byte_class = kByteClasses[byte];
    if (byte_class == ByteClass::kPlain) {
      ++i;
      continue;
    }
    if (byte_class == ByteClass::kEscaped) {
      out.append(text, start, i - start);
      AppendEscapedByte(out, byte);
      start = ++i;
      continue;
    }
    const DecodedRune decoded = DecodeRune(text.substr(i));
    // A size of 1 separates a bad byte from a genuine, three-byte U+FFFD, which passes through
    // unchanged.
    const bool invalid = decoded.rune == kReplacementChar && decoded.size == 1;
    // U+2028 and U+2029 end a line in JavaScript source.
    if (invalid || decoded.rune == 0x2028 || decoded.rune == 0x2029) {
      out.append(text, start, i - start);
      out.append(invalid ? "\\ufffd" : decoded.rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + decoded.size;
    }
    i += decoded.size;
  }
  out.append(text, start, text.size() - start);
}

}  // namespace kvstore::text
