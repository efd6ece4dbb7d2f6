/*
 * Converts between UTF-8 bytes and code points. DecodeRune holds the rules for what is well
 * formed, and IsValidUtf8 walks a text with it, one sequence at a time. AppendRune goes the other
 * way and checks nothing, so its caller must pass a scalar value.
 */
#include "text/utf8.h"

#include <cstdint>

namespace kvstore::text {
namespace {

constexpr DecodedRune kInvalid{kReplacementChar, 1};

bool IsContinuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = 0;
  // The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and values past
  // U+10FFFF (F4); later bytes are plain continuations.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t rune = 0;
  // C0 and C1 could only start overlong forms of values below 0x80, so two-byte leads begin at C2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    rune = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    rune = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    rune = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return kInvalid;
  }
  // Must come before byte(1) is read, or a cut-off sequence would be read past its end.
  if (text.size() < size) return kInvalid;
  if (byte(1) < low || byte(1) > high) return kInvalid;
  // For E2 82 AC, 0x2 becomes 0x82 here and 0x20AC after the loop.
  rune = (rune << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    if (!IsContinuation(byte(i))) return kInvalid;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, size};
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const DecodedRune rune = DecodeRune(text.substr(pos));
    if (!rune.valid()) return false;
    pos += rune.size;
  }
  return true;
}

void AppendRune(std::string& out, char32_t rune) {
  const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
  if (rune < 0x80) {
    put(rune);
  } else if (rune < 0x800) {
    put(0xC0 | (rune >> 6));
    put(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    put(0xE0 | (rune >> 12));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  } else {
    // U+1F600 has no bits above the low 18, so it gives F0 9F 98 80.
    put(0xF0 | (rune >> 18));
    put(0x80 | ((rune >> 12) & 0x3F));
    put(0x80 | ((rune >> 6) & 0x3F));
    put(0x80 | (rune & 0x3F));
  }
}

}  // namespace kvstore::text
