#include "model/api.h"

#include <array>
#include <cstdint>

#include "util/json_reader.h"
#include "util/utf8.h"

namespace kvstore::model {
namespace {

enum class ByteClass : std::uint8_t { kPlain, kEscaped, kMultiByte };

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

// The body of a JSON string as browsers may safely embed it in HTML: runs of plain bytes are
// copied whole.
void AppendJsonText(std::string& out, std::string_view text) {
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
    const util::DecodedRune decoded = util::DecodeRune(text.substr(i));
    const bool invalid = decoded.rune == util::kReplacementChar && decoded.size == 1;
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

enum class Field { kNone, kKey, kValue };

// Member names match "key" and "value" ignoring letter case under Unicode simple case folding:
// ASCII letters, and the Kelvin sign that folds to K. (The long s that folds to S appears in
// neither name.)
Field MatchField(std::string_view name) {
  std::string folded;
  for (std::size_t i = 0; i < name.size() && folded.size() <= 5;) {
    const util::DecodedRune decoded = util::DecodeRune(name.substr(i));
    char32_t rune = decoded.rune;
    if (rune >= 'a' && rune <= 'z') rune -= 'a' - 'A';
    if (rune == 0x212A) rune = 'K';
    util::AppendRune(folded, rune);
    i += decoded.size;
  }
  if (folded == "KEY") return Field::kKey;
  if (folded == "VALUE") return Field::kValue;
  return Field::kNone;
}

}  // namespace

std::string EncodeKVResponse(const KVResponse& response) {
  constexpr std::string_view kTrue = R"({"success":true,"value":")";
  constexpr std::string_view kFalse = R"({"success":false,"value":")";
  std::string out;
  out.reserve(kFalse.size() + response.value.size() + response.value.size() / 8 + 2);
  out.append(response.success ? kTrue : kFalse);
  AppendJsonText(out, response.value);
  out.append("\"}");
  return out;
}

Result<UpdateKVRequest> DecodeUpdateKVRequest(std::string_view body) {
  Result<util::JsonDocument> doc = util::ReadJson(body, util::JsonRest::kIgnored);
  if (!doc) return std::unexpected(doc.error());
  UpdateKVRequest request;
  if (doc->kind == util::JsonKind::kNull) return request;
  if (doc->kind != util::JsonKind::kObject) return Fail("request body is not a JSON object");
  for (util::JsonMember& member : doc->members) {
    const Field field = MatchField(member.name);
    if (field == Field::kNone || member.value.kind == util::JsonKind::kNull) continue;
    if (member.value.kind != util::JsonKind::kString) {
      return Fail(std::string("request member \"") + (field == Field::kKey ? "key" : "value") +
                  "\" is not a text");
    }
    (field == Field::kKey ? request.key : request.value) = std::move(member.value.text);
  }
  return request;
}

}  // namespace kvstore::model
