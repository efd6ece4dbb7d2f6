/*
 * Takes request targets apart and cleans, encodes and searches their pieces, as plain string
 * functions without shared state. Paths and query components are both decoded by Unescape, which
 * differs between them only in its treatment of "+". Splitting comes before decoding throughout,
 * so an escaped delimiter stays data: "%3F" in a path does not start a query.
 */
#include "http/url.h"

#include <algorithm>
#include <vector>

#include "text/ascii.h"

namespace kvstore::http {
namespace {

bool StaysInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool Unescape(std::string_view text, bool plus_is_blank, std::string& out) {
  if (text.find_first_of(plus_is_blank ? "%+" : "%") == std::string_view::npos) {
    out.assign(text);
    return true;
  }
  // `text` must not view into `out`, which is emptied before `text` is read. After a false return
  // `out` holds the part decoded so far.
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "/a%4" the "%" is at 2 and the size is 4, so 2 +
      // 2 fails.
      if (i + 2 >= text.size()) return false;
      const int hi = text::HexDigitValue(text[i + 1]);
      const int lo = text::HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

bool ParseTarget(std::string_view target, std::string& path, std::string_view& raw_query) {
  std::string_view rest = target;
  if (const std::size_t scheme = rest.find("://");
      scheme != std::string_view::npos && !rest.starts_with("/")) {
    rest.remove_prefix(scheme + 3);
    const std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  raw_query = {};
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    raw_query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  return Unescape(rest, false, path);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the part before it. With none left, a rooted path drops it ("/../a" gives
      // "/a"), while a relative one keeps it ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // Unsigned, because a negative char shifted right would give a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (StaysInPath(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view part = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A part containing ";" is skipped whole, not split there: "key=a;b&key=c" yields "c".
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const std::size_t eq = part.find('=');
    std::string key;
    std::string value;
    // Names are compared after decoding, so "k%65y" matches "key". A malformed escape drops this
    // part only, and the search goes on.
    if (!Unescape(part.substr(0, eq), true, key)) continue;
    if (!Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true,
                  value)) {
      continue;
    }
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace kvstore::http
