#include "util/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace kvstore::util {
namespace {

constexpr std::string_view kStdChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kNotInAlphabet = 0xFF;

struct Alphabet {
  std::array<std::uint8_t, 256> values;
  bool padded;
};

constexpr Alphabet MakeAlphabet(std::string_view chars, bool padded) {
  Alphabet alphabet{};
  alphabet.values.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    alphabet.values[static_cast<std::uint8_t>(chars[i])] = static_cast<std::uint8_t>(i);
  }
  alphabet.padded = padded;
  return alphabet;
}

constexpr Alphabet kStd = MakeAlphabet(kStdChars, true);
constexpr Alphabet kUrl = MakeAlphabet(kUrlChars, false);

std::unexpected<Error> Corrupt(std::size_t offset) {
  return Fail("illegal base64 data at input byte " + std::to_string(offset));
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// Decodes group after group of four characters. A group cut short by the end of the input is
// complete without padding only in the unpadded alphabet, and then only with two or three
// characters; padding ends the input. Groups of four alphabet characters, nearly all of any
// input, take a fast path; any other group (line breaks, padding, a bad byte, the end) is read
// character by character by the rules above, which alone decide errors and their offsets.
Result<std::string> Decode(std::string_view src, const Alphabet& alphabet) {
  std::string out;
  // Every four characters give at most three bytes, an unpadded tail at most two.
  out.resize(src.size() / 4 * 3 + 3);
  char* o = out.data();
  const auto finish = [&]() {
    out.resize(static_cast<std::size_t>(o - out.data()));
    return std::move(out);
  };
  const auto value_at = [&](std::size_t i) {
    return static_cast<std::uint32_t>(alphabet.values[static_cast<std::uint8_t>(src[i])]);
  };
  std::size_t si = 0;
  for (;;) {
    while (src.size() - si >= 4) {
      const std::uint32_t a = value_at(si);
      const std::uint32_t b = value_at(si + 1);
      const std::uint32_t c = value_at(si + 2);
      const std::uint32_t d = value_at(si + 3);
      // Alphabet values are below 64; kNotInAlphabet has the high bits set.
      if (((a | b | c | d) & 0xC0) != 0) break;
      const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
      o[0] = static_cast<char>(bits >> 16);
      o[1] = static_cast<char>(bits >> 8);
      o[2] = static_cast<char>(bits);
      o += 3;
      si += 4;
    }
    std::array<std::uint8_t, 4> group{};
    int length = 4;
    bool last = false;
    for (int j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return finish();
        if (j == 1 || alphabet.padded) return Corrupt(si - static_cast<std::size_t>(j));
        length = j;
        last = true;
        break;
      }
      const char in = src[si++];
      const std::uint8_t value = alphabet.values[static_cast<std::uint8_t>(in)];
      if (value != kNotInAlphabet) {
        group[static_cast<std::size_t>(j)] = value;
        continue;
      }
      if (IsLineBreak(in)) {
        --j;
        continue;
      }
      if (!alphabet.padded || in != '=' || j < 2) return Corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);
      length = j;
      last = true;
      break;
    }
    const std::uint32_t bits = static_cast<std::uint32_t>(group[0]) << 18 |
                               static_cast<std::uint32_t>(group[1]) << 12 |
                               static_cast<std::uint32_t>(group[2]) << 6 | group[3];
    *o++ = static_cast<char>(bits >> 16);
    if (length >= 3) *o++ = static_cast<char>(bits >> 8);
    if (length == 4) *o++ = static_cast<char>(bits);
    if (last) return finish();
  }
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.resize((data.size() + 2) / 3 * 4);
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(data[i]));
  };
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t bits = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out[o++] = kStdChars[bits >> 18];
    out[o++] = kStdChars[(bits >> 12) & 0x3F];
    out[o++] = kStdChars[(bits >> 6) & 0x3F];
    out[o++] = kStdChars[bits & 0x3F];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t bits = byte(i) << 16;
    if (rest == 2) bits |= byte(i + 1) << 8;
    out[o++] = kStdChars[bits >> 18];
    out[o++] = kStdChars[(bits >> 12) & 0x3F];
    out[o++] = rest == 2 ? kStdChars[(bits >> 6) & 0x3F] : '=';
    out[o++] = '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd); }

Result<std::string> Base64UrlDecode(std::string_view text) { return Decode(text, kUrl); }

}  // namespace kvstore::util
