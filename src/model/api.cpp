/*
 * Builds the answer body by hand around the escaped value, and decodes a request body through the
 * JSON reader. Decoding walks the members in body order, finds each one's field by its folded name
 * and overwrites what an earlier member left there; the first matching member of a wrong kind ends
 * it with an error.
 */
#include "model/api.h"

#include <string>

#include "text/json_reader.h"
#include "text/json_text.h"
#include "text/utf8.h"

namespace kvstore::model {
namespace {

enum class Field { kNone, kKey, kValue };

// Member names match "key" and "value" ignoring letter case under Unicode simple case folding:
// ASCII letters, and the Kelvin sign that folds to K. (The long s that folds to S appears in
// neither name.)
Field MatchField(std::string_view name) {
  std::string folded;
  // Folding stops once the text is longer than the five bytes of VALUE: it can no longer match, so
  // a very long name is not folded to its end.
  for (std::size_t i = 0; i < name.size() && folded.size() <= 5;) {
    const text::DecodedRune decoded = text::DecodeRune(name.substr(i));
    char32_t rune = decoded.rune;
    if (rune >= 'a' && rune <= 'z') rune -= 'a' - 'A';
    if (rune == 0x212A) rune = 'K';
    text::AppendRune(folded, rune);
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
  // Room for the longer prefix, the value with an eighth more for escapes, and the two closing
  // bytes; a value with more escapes just makes the string grow.
  out.reserve(kFalse.size() + response.value.size() + response.value.size() / 8 + 2);
  out.append(response.success ? kTrue : kFalse);
  text::AppendJsonText(out, response.value);
  out.append("\"}");
  return out;
}

const std::string& RefusalBody() {
  static const std::string body = EncodeKVResponse({.success = false, .value = ""});
  return body;
}

Result<UpdateKVRequest> DecodeUpdateKVRequest(std::string_view body) {
  Result<text::JsonDocument> doc = text::ReadJson(body, text::JsonRest::kIgnored);
  if (!doc) return std::unexpected(doc.error());
  UpdateKVRequest request;
  // A null body has to return here, as the object check below would refuse it.
  if (doc->kind == text::JsonKind::kNull) return request;
  if (doc->kind != text::JsonKind::kObject) return Fail("request body is not a JSON object");
  for (text::JsonMember& member : doc->members) {
    const Field field = MatchField(member.name);
    // This stands before the kind check, which would otherwise fail the request for a null or for
    // an unknown member holding, say, a number.
    if (field == Field::kNone || member.value.kind == text::JsonKind::kNull) continue;
    if (member.value.kind != text::JsonKind::kString) {
      return Fail(std::string("request member \"") + (field == Field::kKey ? "key" : "value") +
                  "\" is not a text");
    }
    (field == Field::kKey ? request.key : request.value) = std::move(member.value.text);
  }
  return request;
}

}  // namespace kvstore::model
