/*
 * Validates JSON text and compacts it into JsonValue's stored form, then reads kinds and members
 * back from that stored text. Parse first checks UTF-8 with simdjson, then runs
 * AppendCompactChecked. That is a single iterative pass, with an explicit stack of open
 * containers, which checks the grammar and copies the text without whitespace between tokens. The
 * stored text is kept as an empty string for null. GetKind and Member rely on the stored text
 * being compact and already valid: they decide by its first character and skip values without
 * checking them again. The scanners signal failure by returning kNpos.
 */
#include "framework/prime/json_value.h"

#include <simdjson.h>

#include <string>
#include <vector>

namespace framework::prime {
namespace {

constexpr size_t kNpos = std::string_view::npos;

// The deepest nesting of arrays and objects accepted in a stored value.
constexpr size_t kMaxDepth = 256;

// Only the four JSON whitespace characters count; any other byte ends a run of space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// s[i] is the opening quote. Returns the index after the closing quote, or
// kNpos when the string is not terminated or holds a bad escape or a control
// character.
size_t ScanString(std::string_view s, size_t i) {
  // Steps past the opening quote.
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    // Raw control bytes must be escaped in JSON. Bytes of 0x80 and above pass through here; their
    // UTF-8 is checked separately in Parse.
    if (c < 0x20) return kNpos;
    if (c != '\\') {
      ++i;
      continue;
    }
    // A backslash as the last byte leaves the string unterminated.
    if (i + 1 >= s.size()) return kNpos;
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        break;
      case 'u':
        if (i + 5 >= s.size() || !IsHex(s[i + 2]) || !IsHex(s[i + 3]) || !IsHex(s[i + 4]) ||
            !IsHex(s[i + 5])) {
          return kNpos;
        }
        i += 6;
        break;
      default:
        return kNpos;
    }
  }
  return kNpos;
}

// A JSON number starting at s[i]: the index after it, or kNpos.
size_t ScanNumber(std::string_view s, size_t i) {
  // Only one digit is taken after a leading 0. For "01" this returns 1, and the caller then finds
  // '1' where a comma or the end should be, so the text fails. A lone "-", "1." and "1e" all
  // return kNpos.
  const size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return kNpos;
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return kNpos;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return kNpos;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return kNpos;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

// In compact, valid JSON: the index after the value starting at s[i].
size_t SkipCompactValue(std::string_view s, size_t i) {
  // Relies on compact, valid text: a scalar other than a string ends at the next comma or closing
  // bracket.
  const char c = s[i];
  if (c == '"') return ScanString(s, i);
  if (c != '{' && c != '[') {
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
    return i;
  }
  int depth = 0;
  while (i < s.size()) {
    const char d = s[i];
    // Strings are skipped whole, so brackets inside them do not change the depth.
    if (d == '"') {
      i = ScanString(s, i);
      continue;
    }
    if (d == '{' || d == '[') ++depth;
    if (d == '}' || d == ']') {
      if (--depth == 0) return i + 1;
    }
    ++i;
  }
  return kNpos;
}

// Encodes a code point as 1 to 4 bytes. For example, U+00E9 becomes 0xC3 0xA9. Callers have
// already replaced any surrogates.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Does not validate its input; ScanString has already ensured four hex digits.
uint32_t Hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (IsDigit(c)) {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    }
  }
  return v;
}

// The content of a valid JSON string body (between the quotes) with its
// escapes decoded; lone surrogates become U+FFFD.
std::string Unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out.push_back(body[i]);
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        uint32_t cp = Hex4(body.substr(i + 1));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < body.size() && body[i + 1] == '\\' &&
            body[i + 2] == 'u') {
          const uint32_t lo = Hex4(body.substr(i + 3));
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        // A surrogate that was not paired becomes U+FFFD.
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(e);
        break;
    }
  }
  return out;
}

}  // namespace

// The whole text must be one number, with nothing after it.
bool IsJsonNumberText(std::string_view text) {
  return !text.empty() && ScanNumber(text, 0) == text.size();
}

// Non-space text is copied in bulk runs, appended only when whitespace or the end is reached. On
// false, `out` may hold a partial copy.
bool AppendCompactChecked(std::string_view s, std::string& out) {
  const size_t n = s.size();
  // Text is copied in runs: `run` is where the run not yet copied starts;
  // whitespace ends a run.
  size_t run = 0;
  auto skip = [&](size_t i) {
    if (i < n && IsSpace(s[i])) {
      out.append(s.substr(run, i - run));
      i = SkipSpace(s, i);
      run = i;
    }
    return i;
  };
  // A key and its colon at s[i]; the index after the colon's whitespace.
  auto key = [&](size_t i) -> size_t {
    if (i >= n || s[i] != '"') return kNpos;
    const size_t end = ScanString(s, i);
    if (end == kNpos) return kNpos;
    i = skip(end);
    if (i >= n || s[i] != ':') return kNpos;
    return skip(i + 1);
  };
  // Open containers, innermost last: '{' or '['.
  std::string stack;
  size_t i = skip(0);
  for (;;) {
    // A value starts at s[i].
    if (i >= n) return false;
    const char c = s[i];
    if (c == '{' || c == '[') {
      // The depth limit is checked before a container is opened, so at most kMaxDepth containers
      // can be open at once.
      if (stack.size() >= kMaxDepth) return false;
      i = skip(i + 1);
      const char close = c == '{' ? '}' : ']';
      // An empty container closes at once and is never pushed onto the stack.
      if (i < n && s[i] == close) {
        ++i;
      } else {
        stack.push_back(c);
        // An object's first member must start with a key.
        if (c == '{' && (i = key(i)) == kNpos) return false;
        continue;
      }
    } else if (c == '"') {
      i = ScanString(s, i);
      if (i == kNpos) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (s.substr(i, word.size()) != word) return false;
      i += word.size();
    } else {
      // Anything else must be a number.
      i = ScanNumber(s, i);
      if (i == kNpos) return false;
    }
    // After a complete value: close containers or go on to the next member.
    for (;;) {
      i = skip(i);
      if (stack.empty()) {
        // After the top-level value only whitespace may remain, which rejects input such as "1 2".
        if (i != n) return false;
        out.append(s.substr(run, i - run));
        return true;
      }
      if (i >= n) return false;
      const char top = stack.back();
      // The closing bracket must match the innermost open container.
      if (s[i] == (top == '{' ? '}' : ']')) {
        stack.pop_back();
        ++i;
        continue;
      }
      if (s[i] != ',') return false;
      // After a comma, control returns to reading a value. A closing bracket is not a value, so
      // "[1,]" fails in ScanNumber.
      i = skip(i + 1);
      if (top == '{' && (i = key(i)) == kNpos) return false;
      break;
    }
  }
}

// Gives the kind names used in error texts; the return after the switch covers values outside the
// enum.
std::string_view KindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::kNull:
      return "null";
    case JsonValue::Kind::kBool:
      return "bool";
    case JsonValue::Kind::kNumber:
      return "number";
    case JsonValue::Kind::kString:
      return "string";
    case JsonValue::Kind::kArray:
      return "array";
    case JsonValue::Kind::kObject:
      return "object";
  }
  return "null";
}

tosk::Result<JsonValue> JsonValue::Parse(std::string_view json) {
  // Blank text gets the same message as the readers give for empty input.
  if (SkipSpace(json, 0) == json.size()) return tosk::Fail("unexpected end of JSON input");
  std::string compact;
  compact.reserve(json.size());
  if (!simdjson::validate_utf8(json.data(), json.size()) || !AppendCompactChecked(json, compact)) {
    return tosk::Fail("json: invalid JSON text");
  }
  // Releases the room reserved for the uncompacted input.
  compact.shrink_to_fit();
  return FromCheckedText(std::move(compact));
}

JsonValue JsonValue::FromCheckedText(std::string compact) {
  JsonValue v;
  // "null" is stored as empty text, which GetKind reports as kNull.
  if (compact != "null") v.text_ = std::move(compact);
  return v;
}

// A stored value never starts with 'n', because null is stored empty, so any first character not
// matched here begins a number.
JsonValue::Kind JsonValue::GetKind() const {
  if (text_.empty()) return Kind::kNull;
  switch (text_[0]) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    default:
      return Kind::kNumber;
  }
}

// Scans the top-level members of the stored object and returns the first whose key matches.
// key_end + 1 skips the colon, because compact text has no space around it. Keys are unescaped
// only when they contain a backslash. An empty object never enters the loop.
std::optional<JsonValue> JsonValue::Member(std::string_view key) const {
  const std::string_view s = text_;
  if (s.empty() || s[0] != '{') return std::nullopt;
  size_t i = 1;
  while (i < s.size() && s[i] == '"') {
    const size_t key_end = ScanString(s, i);
    const std::string_view raw_key = s.substr(i + 1, key_end - i - 2);
    const size_t value_at = key_end + 1;  // after ':'
    const size_t value_end = SkipCompactValue(s, value_at);
    const bool match =
        raw_key.find('\\') == std::string_view::npos ? raw_key == key : Unescape(raw_key) == key;
    if (match) return FromCheckedText(std::string(s.substr(value_at, value_end - value_at)));
    // Without a comma after the value, the object has ended.
    if (s[value_end] != ',') break;
    i = value_end + 1;
  }
  return std::nullopt;
}

tosk::Result<JsonObject> JsonObject::Parse(std::string_view json) {
  auto v = JsonValue::Parse(json);
  if (!v) return tosk::Fail(v.error());
  const Kind k = v->GetKind();
  // Null passes, so a JsonObject may hold null as well as an object.
  if (k != Kind::kObject && k != Kind::kNull) {
    return tosk::Fail(fmt::format("json: cannot unmarshal {} into object", KindName(k)));
  }
  return JsonObject(std::move(*v));
}

}  // namespace framework::prime
