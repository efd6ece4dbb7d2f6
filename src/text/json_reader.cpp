/*
 * Parses JSON text in one forward pass over a borrowed view, with a shared cursor `pos_` that the
 * helper methods advance as they accept input. The top level is read into a JsonDocument: scalars
 * one level down are decoded, while containers there go through an iterative checker and are
 * copied as source text. The same scalar, string and number routines serve both paths, and a null
 * output pointer means check only. The first failure is returned at once and the partly filled
 * document is dropped. Routines that peek without testing for the end rely on their caller having
 * done so.
 */
#include "text/json_reader.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "text/ascii.h"
#include "text/utf8.h"

namespace kvstore::text {
namespace {

// Counted with the top-level container as level 1, so a container directly inside it is level 2.
constexpr std::size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A string character that stands for itself: ASCII, neither a control character, '"' nor '\\'.
bool IsPlainAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

bool IsSurrogate(char32_t r) { return r >= 0xD800 && r < 0xE000; }
bool IsHighSurrogate(char32_t r) { return r >= 0xD800 && r < 0xDC00; }
bool IsLowSurrogate(char32_t r) { return r >= 0xDC00 && r < 0xE000; }

// Whether a number that the conversion reported out of range overflowed rather than underflowed:
// the decimal order of its first significant digit is positive. `number` has JSON's grammar.
bool IsHuge(std::string_view number) {
  // For 0.01e311 the fraction moves `order` to -2 at the digit 1, and -2 + 311 = 309 is positive,
  // so it overflowed. For 0.0000001e-320 the sum is -7 - 320 = -327, an underflow.
  std::size_t i = number.front() == '-' ? 1 : 0;
  std::int64_t order = 0;  // of the first significant digit, before the exponent
  bool significant = false;
  for (; i < number.size() && IsDigit(number[i]); ++i) {
    if (significant) ++order;
    significant = significant || number[i] != '0';
  }
  if (i < number.size() && number[i] == '.') {
    for (++i; i < number.size() && IsDigit(number[i]); ++i) {
      if (significant) continue;
      --order;
      significant = number[i] != '0';
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size()) {  // at 'e' or 'E'
    ++i;
    // The grammar puts a sign or digit after the 'e', so this index is in range.
    const bool negative = number[i] == '-';
    if (number[i] == '+' || number[i] == '-') ++i;
    for (; i < number.size(); ++i) {
      // Accumulation stops once the value reaches a billion, which keeps it under ten billion and
      // clear of integer overflow however many exponent digits the input has.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (number[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return order + exponent > 0;
}

// Holds the state of a single parse. `Read` moves the document out and leaves the cursor advanced,
// so a Reader serves one call.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<JsonDocument> Read(JsonRest rest) {
    SkipSpace();
    if (AtEnd()) return EndOfInput();
    if (Peek() == '{') {
      doc_.kind = JsonKind::kObject;
      if (Status read = ReadTopObject(); !read) return std::unexpected(read.error());
    } else if (Peek() == '[') {
      doc_.kind = JsonKind::kArray;
      if (Status read = ReadTopArray(); !read) return std::unexpected(read.error());
    } else {
      JsonValue value;
      if (Status read = ReadScalar(&value); !read) return std::unexpected(read.error());
      doc_.kind = value.kind;
    }
    // Under kIgnored the cursor simply stops after the value: "nullx" yields null, and the 'x' is
    // never looked at.
    if (rest == JsonRest::kWhiteSpaceOnly) {
      SkipSpace();
      if (!AtEnd()) return Invalid("after top-level value");
    }
    return std::move(doc_);
  }

 private:
  bool AtEnd() const { return pos_ == text_.size(); }
  char Peek() const { return text_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
  }

  std::unexpected<Error> EndOfInput() const { return Fail("unexpected end of JSON input"); }

  // Reports the byte at the cursor, or the end of input when there is none, so callers can use it
  // for both cases without testing first. Bytes outside printable ASCII are shown in hex, which
  // keeps raw control bytes out of the message.
  std::unexpected<Error> Invalid(std::string_view context) const {
    if (AtEnd()) return EndOfInput();
    const auto byte = static_cast<unsigned char>(Peek());
    char shown[8];
    if (byte >= 0x20 && byte < 0x7F) {
      std::snprintf(shown, sizeof shown, "'%c'", byte);
    } else {
      std::snprintf(shown, sizeof shown, "0x%02x", byte);
    }
    return Fail(std::string("invalid character ") + shown + " " + std::string(context) +
                " at offset " + std::to_string(pos_));
  }

  // Consumes `c` after optional white space.
  Status Expect(char c, std::string_view context) {
    SkipSpace();
    if (AtEnd() || Peek() != c) return Invalid(context);
    ++pos_;
    return {};
  }

  Status ReadTopObject() {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return {};
    }
    // Room for the members of a token's claims without growing.
    doc_.members.reserve(8);
    // Each round reads one name, colon and value. After a comma the loop returns to ReadString,
    // which insists on a quote, so a trailing comma as in {"a":1,} fails there.
    for (;;) {
      JsonMember member;
      SkipSpace();
      if (Status read = ReadString(&member.name); !read) return read;
      if (Status colon = Expect(':', "after object key"); !colon) return colon;
      SkipSpace();
      // ReadMemberValue peeks at once, so the end must be ruled out here; ReadString above does
      // its own check.
      if (AtEnd()) return EndOfInput();
      if (Status read = ReadMemberValue(&member.value); !read) return read;
      // Added without looking for an equal name: duplicates stay in input order, which Find
      // depends on.
      doc_.members.push_back(std::move(member));
      SkipSpace();
      if (AtEnd()) return EndOfInput();
      if (Peek() == '}') {
        ++pos_;
        return {};
      }
      if (Peek() != ',') return Invalid("after object key:value pair");
      ++pos_;
    }
  }

  Status ReadTopArray() {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      JsonValue element;
      SkipSpace();
      // A ']' after a comma reaches ReadScalar, which rejects it, so [1,2,] is an error; only the
      // test before the loop accepts an empty array.
      if (AtEnd()) return EndOfInput();
      if (Status read = ReadMemberValue(&element); !read) return read;
      doc_.elements.push_back(std::move(element));
      SkipSpace();
      if (AtEnd()) return EndOfInput();
      if (Peek() == ']') {
        ++pos_;
        return {};
      }
      if (Peek() != ',') return Invalid("after array element");
      ++pos_;
    }
  }

  // A value one level down: a scalar decoded, an array or object checked and kept as its text.
  Status ReadMemberValue(JsonValue* out) {
    if (Peek() != '{' && Peek() != '[') return ReadScalar(out);
    out->kind = Peek() == '{' ? JsonKind::kObject : JsonKind::kArray;
    const std::size_t start = pos_;
    if (Status skipped = SkipContainer(2); !skipped) return skipped;
    // The copy runs from the opening bracket to just past its match, inner spacing included, and
    // does not refer to the input buffer.
    out->text.assign(text_.substr(start, pos_ - start));
    return {};
  }

  // Checks the array or object at the current position, whose nesting level is `depth`, without
  // recursion, so that deep input cannot exhaust the stack.
  Status SkipContainer(std::size_t depth) {
    std::string open;  // the opening brackets entered, innermost last
    // True when a value must start at the cursor, false when one has just ended. For [1,{"b":2}]
    // the '[' is pushed and 1 read, the comma asks for a value again, '{' is pushed and its key
    // consumed, 2 is read, then '}' and ']' pop the stack until it is empty.
    bool want_value = true;
    for (;;) {
      if (want_value) {
        SkipSpace();
        if (AtEnd()) return EndOfInput();
        const char c = Peek();
        if (c != '{' && c != '[') {
          // Nothing is stored, but the syntax is checked in full and a number too large for a
          // double still sets the document's flag.
          if (Status read = ReadScalar(nullptr); !read) return read;
          want_value = false;
          continue;
        }
        // Tested before the push, when `open.size()` counts only the enclosing brackets. Starting
        // from depth 2, 9998 open brackets give level 10000, which passes; one more is refused.
        if (depth + open.size() > kMaxDepth) return Fail("exceeded max depth");
        open.push_back(c);
        ++pos_;
        SkipSpace();
        // An empty container is closed here, because the closing bracket is otherwise accepted
        // only after a value. That is what makes a trailing comma an error in nested containers
        // too.
        if (!AtEnd() && Peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
          want_value = false;
        } else if (c == '{') {
          if (Status key = ReadKey(); !key) return key;
        }
        continue;
      }
      // Checked before skipping space, so the cursor rests right after the outermost closing
      // bracket and the caller's copy has no trailing white space.
      if (open.empty()) return {};
      SkipSpace();
      if (AtEnd()) return EndOfInput();
      const bool in_object = open.back() == '{';
      if (Peek() == (in_object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
      } else if (Peek() == ',') {
        ++pos_;
        want_value = true;
        if (in_object) {
          if (Status key = ReadKey(); !key) return key;
        }
      } else {
        return Invalid(in_object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // A nested object's member name and colon, checked only.
  Status ReadKey() {
    SkipSpace();
    if (Status read = ReadString(nullptr); !read) return read;
    return Expect(':', "after object key");
  }

  // A string, number or literal; `out` may be null to check it only.
  Status ReadScalar(JsonValue* out) {
    // The cursor must be on a character. The first one selects the reader, so a leading '+' or '.'
    // is refused here.
    const char c = Peek();
    if (c == '"') {
      if (out != nullptr) out->kind = JsonKind::kString;
      return ReadString(out != nullptr ? &out->text : nullptr);
    }
    if (c == '-' || IsDigit(c)) {
      if (out != nullptr) out->kind = JsonKind::kNumber;
      return ReadNumber(out != nullptr ? &out->number : nullptr);
    }
    if (c == 't') return ReadLiteral("true", JsonKind::kBool, true, out);
    if (c == 'f') return ReadLiteral("false", JsonKind::kBool, false, out);
    if (c == 'n') return ReadLiteral("null", JsonKind::kNull, false, out);
    return Invalid("looking for beginning of value");
  }

  // Matches byte by byte so that an error names the first differing character, and input that
  // stops midway, such as "nul", is reported as an unexpected end.
  Status ReadLiteral(std::string_view word, JsonKind kind, bool boolean, JsonValue* out) {
    for (char expected : word) {
      if (AtEnd() || Peek() != expected) return Invalid("in literal");
      ++pos_;
    }
    if (out != nullptr) {
      out->kind = kind;
      out->boolean = boolean;
    }
    return {};
  }

  // Requires at least one digit, which rejects "-", "1." and "1e".
  Status ReadDigits() {
    if (AtEnd() || !IsDigit(Peek())) return Invalid("in numeric literal");
    while (!AtEnd() && IsDigit(Peek())) ++pos_;
    return {};
  }

  Status ReadNumber(double* out) {
    const std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    // A leading zero ends the integer part. "01" therefore reads as 0 with the '1' left over,
    // which the caller rejects unless it ignores the rest.
    if (!AtEnd() && Peek() == '0') {
      ++pos_;
    } else if (Status digits = ReadDigits(); !digits) {
      return digits;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (Status digits = ReadDigits(); !digits) return digits;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (Status digits = ReadDigits(); !digits) return digits;
    }
    // The grammar is checked before converting because from_chars is more lenient: it would also
    // take forms such as "-inf".
    const std::string_view number = text_.substr(start, pos_ - start);
    double value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars reports overflow and underflow with the same code and leaves `value` untouched,
    // so IsHuge has to tell them apart. An overflow keeps 0 and sets the flag; an underflow
    // becomes a zero with the number's sign.
    if (error == std::errc::result_out_of_range) {
      if (IsHuge(number)) {
        doc_.number_out_of_range = true;
      } else {
        value = number.front() == '-' ? -0.0 : 0.0;
      }
    }
    if (out != nullptr) *out = value;
    return {};
  }

  // Reads four hex digits after "\u" at `at`; -1 when they are not there.
  std::int32_t HexEscapeAt(std::size_t at) const {
    // The escape takes six bytes, backslash and 'u' included, and the length is tested before any
    // is read. Four digits give at most 0xFFFF, so -1 cannot be mistaken for a value.
    if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return -1;
    std::int32_t value = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
      const int digit = HexDigitValue(text_[i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  Status ReadEscape(std::string* out) {
    ++pos_;  // the backslash
    if (AtEnd()) return EndOfInput();
    const char c = Peek();
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return Invalid("in string escape code");
    }
    if (c != 'u') {
      ++pos_;
      if (out != nullptr) out->push_back(plain);
      return {};
    }
    // The cursor is on the 'u', so the escape starts one byte back; the step of 5 below passes the
    // 'u' and its four digits.
    const std::int32_t first = HexEscapeAt(pos_ - 1);
    if (first < 0) return Fail("invalid \\u escape at offset " + std::to_string(pos_));
    pos_ += 5;
    char32_t rune = static_cast<char32_t>(first);
    if (IsSurrogate(rune)) {
      const std::int32_t second = HexEscapeAt(pos_);
      if (IsHighSurrogate(rune) && second >= 0 && IsLowSurrogate(static_cast<char32_t>(second))) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(second) - 0xDC00);
        pos_ += 6;
      } else {
        // A lone half; what follows is read on its own.
        rune = kReplacementChar;
      }
    }
    if (out != nullptr) AppendRune(*out, rune);
    return {};
  }

  // A quoted string; `out` may be null to check it only.
  Status ReadString(std::string* out) {
    if (AtEnd()) return EndOfInput();
    if (Peek() != '"') return Invalid("looking for beginning of object key string");
    ++pos_;
    for (;;) {
      if (AtEnd()) return EndOfInput();
      const char c = Peek();
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c == '\\') {
        if (Status escape = ReadEscape(out); !escape) return escape;
      } else if (byte < 0x20) {
        // A control character must be escaped inside a string; a raw newline or tab is an error.
        return Invalid("in string literal");
      } else if (byte < 0x80) {
        // A run of plain ASCII characters is taken at once.
        std::size_t end = pos_ + 1;
        while (end < text_.size() && IsPlainAscii(text_[end])) ++end;
        if (out != nullptr) out->append(text_, pos_, end - pos_);
        pos_ = end;
      } else {
        const DecodedRune decoded = DecodeRune(text_.substr(pos_));
        if (out != nullptr) {
          // A size of 1 marks an invalid byte. U+FFFD properly encoded in the input takes three
          // bytes and is copied like any other character.
          if (decoded.rune == kReplacementChar && decoded.size == 1) {
            AppendRune(*out, kReplacementChar);
          } else {
            out->append(text_.substr(pos_, decoded.size));
          }
        }
        pos_ += decoded.size;
      }
    }
  }

  // Borrowed: the caller's text must stay alive until Read returns.
  std::string_view text_;
  std::size_t pos_ = 0;
  JsonDocument doc_;
};

}  // namespace

const JsonValue* JsonDocument::Find(std::string_view name) const {
  // Searching from the back makes the last duplicate win. The pointer refers into `members`, so it
  // is valid only while that vector is unchanged and alive.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

Result<JsonDocument> ReadJson(std::string_view text, JsonRest rest) {
  return Reader(text).Read(rest);
}

}  // namespace kvstore::text
