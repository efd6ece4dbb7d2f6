/*
 * Quotes text by copying printable ASCII runs whole and decoding one character at a time in
 * between. Each decoded character is copied, given a short escape or written as hex by AppendHex,
 * and the loop then looks for the next run.
 */
#include "text/quote.h"

#include <cstdint>

#include "text/printable.h"
#include "text/utf8.h"

namespace kvstore::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHex(std::string& out, char prefix, std::uint32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  // Emits the highest digit first, padded with zeros to `digits`: 0x7 with two digits gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 15]);
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of printable ASCII (nearly every logged path) are copied whole.
    std::size_t plain = pos;
    // Bytes from 0x80 up fail this test whether char is signed or not, being either negative or
    // above 0x7E.
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F && text[plain] != '"' &&
           text[plain] != '\\') {
      ++plain;
    }
    out.append(text.substr(pos, plain - pos));
    pos = plain;
    if (pos == text.size()) break;
    const DecodedRune rune = DecodeRune(text.substr(pos));
    const std::string_view bytes = text.substr(pos, rune.size);
    pos += rune.size;
    const char32_t c = rune.rune;
    // Writes the original byte, not the replacement character, so 0xFF appears as \xff.
    if (!rune.valid()) {
      AppendHex(out, 'x', static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    // `continue` here advances the enclosing loop, skipping the printable test below.
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (IsPrint(c)) {
      out.append(bytes);
    } else if (c < 0x20 || c == 0x7F) {
      AppendHex(out, 'x', c, 2);
    } else if (c < 0x10000) {
      AppendHex(out, 'u', c, 4);
    } else {
      AppendHex(out, 'U', c, 8);
    }
  }
  out.push_back('"');
}

}  // namespace kvstore::text
