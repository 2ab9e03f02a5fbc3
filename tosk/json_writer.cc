#include "tosk/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "tosk/utils/ascii.h"
#include "tosk/utils/utf8.h"

namespace tosk {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The bytes the escaping loop has to look at: controls, '"', '\\', '<',
// '>', '&' (escaped) and every byte of 0x80 and above (checked as UTF-8).
// All others are copied as they are.
constexpr std::array<bool, 256> kNeedsCare = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[static_cast<size_t>(c)] =
        c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// A word of bytes all `b`.
template <typename W>
constexpr W Bytes(unsigned b) {
  return static_cast<W>(~W{0} / 0xFF * b);
}

// The top bit of each byte of `v` that is zero, and possibly of bytes above
// one that is (the classic "haszero" test: exact as to whether any is).
template <typename W>
constexpr W ZeroBytes(W v) {
  return (v - Bytes<W>(0x01)) & ~v & Bytes<W>(0x80);
}

// True when some byte of the word `w` needs care (kNeedsCare). One test
// without branches: a byte of 0x80 and above shows in `w` itself, and as
// long as there is none, the other tests are exact.
template <typename W>
constexpr bool WordNeedsCare(W w) {
  const W below20 = (w - Bytes<W>(0x20)) & ~w;
  // '"' 0x22 and '&' 0x26 differ in bit 2 only, '<' 0x3C and '>' 0x3E in
  // bit 1 only: masking that bit makes one test of each pair.
  const W quote_amp = ZeroBytes(static_cast<W>((w ^ Bytes<W>(0x22)) & ~Bytes<W>(0x04)));
  const W angles = ZeroBytes(static_cast<W>((w ^ Bytes<W>(0x3C)) & ~Bytes<W>(0x02)));
  const W backslash = ZeroBytes(static_cast<W>(w ^ Bytes<W>(0x5C)));
  return ((w | below20 | quote_amp | angles | backslash) & Bytes<W>(0x80)) != 0;
}

template <typename W>
bool NeedsCareAt(std::string_view s, size_t i) {
  W w;
  std::memcpy(&w, s.data() + i, sizeof w);
  return WordNeedsCare(w);
}

// The index of the first byte at or after `i` that needs care; s.size()
// when there is none. Plain text is checked a word at a time; the last
// word of a text may overlap the one before it, so short texts (keys,
// ids, names) take one or two checks and no loop over their bytes.
size_t NextCareByte(std::string_view s, size_t i) {
  const size_t n = s.size();
  if (n - i >= 8) {
    while (n - i >= 8) {
      if (NeedsCareAt<uint64_t>(s, i)) break;
      i += 8;
    }
    if (n - i < 8 && (i == n || !NeedsCareAt<uint64_t>(s, n - 8))) return n;
  } else if (n - i >= 4) {
    if (!NeedsCareAt<uint32_t>(s, i) && !NeedsCareAt<uint32_t>(s, n - 4)) return n;
  }
  while (i < n && !kNeedsCare[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// As NextCareByte, for a place where the next byte that needs care is
// likely near (after a non-ASCII letter, text in most languages has another
// within a few bytes): the next sixteen bytes are looked at one by one before
// the search goes on a word at a time.
size_t NextCareByteNear(std::string_view s, size_t i) {
  const size_t near = std::min(s.size(), i + 16);
  for (; i < near; ++i) {
    if (kNeedsCare[static_cast<unsigned char>(s[i])]) return i;
  }
  return i == s.size() ? i : NextCareByte(s, i);
}

// Appends the escape of the ASCII byte `c`, one that JSON or Go's encoder
// escapes: \" \\ \n \r \t, any other as \u00XX.
void AppendEscapedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

// Appends the string body (no quotes) with JsonEscaping::kMinimal: runs of
// bytes that need no escaping are appended whole.
void AppendEscapedMinimal(std::string& out, std::string_view s) {
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    AppendEscapedAscii(out, c);
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

// Appends the string body (no quotes) escaped the way Go's encoder does with
// HTML escaping on; `i` is NextCareByte(s, 0). Runs of bytes that need no
// escaping (plain text and valid UTF-8 other than U+2028/U+2029) are
// appended whole.
void AppendEscaped(std::string& out, std::string_view s, size_t i) {
  size_t start = 0;  // first byte of the run not yet appended
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      AppendEscapedAscii(out, c);
      start = i + 1;
      i = NextCareByte(s, start);
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = i + 1;
      i = NextCareByte(s, start);
      continue;
    }
    // U+2028 / U+2029: E2 80 A8 / E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[static_cast<unsigned char>(s[i + 2]) & 0xF];
      start = i + 3;
      i = NextCareByte(s, start);
      continue;
    }
    i = NextCareByteNear(s, i + n);  // a valid sequence stays in the run
  }
  out.append(s.data() + start, s.size() - start);
}

// Length of the JSON string token starting at s[i] (a '"'), up to and
// including the closing quote (or the rest of the text when unterminated).
size_t StringTokenLen(std::string_view s, size_t i) {
  size_t j = i + 1;
  while (j < s.size()) {
    if (s[j] == '\\') {
      j += 2;
      continue;
    }
    if (s[j] == '"') return j + 1 - i;
    ++j;
  }
  return s.size() - i;
}

void AppendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth), '\t');
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
  if (escaping == JsonEscaping::kMinimal) {
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    AppendEscapedMinimal(out, s);
    out += '"';
    return;
  }
  const size_t at = out.size();
  const size_t care = NextCareByte(s, 0);
  if (care == s.size()) {
    // Plain text, the usual case: quotes around one copy. (The size the
    // operation is handed may be the grown capacity with GCC 12's library,
    // so the new length is worked out here.)
    const size_t end = at + s.size() + 2;
    out.resize_and_overwrite(end, [&](char* p, size_t) {
      p[at] = '"';
      if (!s.empty()) std::memcpy(p + at + 1, s.data(), s.size());
      p[end - 1] = '"';
      return end;
    });
    return;
  }
  out.reserve(at + s.size() + 8);
  out += '"';
  AppendEscaped(out, s, care);
  out += '"';
}

bool AppendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  const auto r = std::to_chars(buf, buf + sizeof buf, v,
                               exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  if (exp) {
    // Go writes e-07 as e-7 (but keeps two-digit and longer exponents).
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
  }
  out.append(buf, n);
  return true;
}

void AppendCompactJson(std::string& out, std::string_view json) {
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      const size_t n = StringTokenLen(json, i);
      out.append(json.substr(i, n));
      i += n;
    } else {
      if (!IsJsonSpace(c)) out += c;
      ++i;
    }
  }
}

void AppendIndentedJson(std::string& out, std::string_view json, int depth) {
  // Pass 1 compacts (escaping <, >, & and U+2028/9 inside strings as the
  // encoder does for raw messages); pass 2 lays the tokens out.
  std::string compact;
  compact.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      const size_t n = StringTokenLen(json, i);
      const std::string_view tok = json.substr(i, n);
      for (size_t k = 0; k < tok.size(); ++k) {
        const unsigned char b = static_cast<unsigned char>(tok[k]);
        if (b == '<' || b == '>' || b == '&') {
          compact += "\\u00";
          compact += kHex[b >> 4];
          compact += kHex[b & 0xF];
        } else if (b == 0xE2 && k + 2 < tok.size() &&
                   static_cast<unsigned char>(tok[k + 1]) == 0x80 &&
                   (static_cast<unsigned char>(tok[k + 2]) & 0xFE) == 0xA8) {
          compact += "\\u202";
          compact += kHex[static_cast<unsigned char>(tok[k + 2]) & 0xF];
          k += 2;
        } else {
          compact += static_cast<char>(b);
        }
      }
      i += n;
    } else {
      if (!IsJsonSpace(c)) compact += c;
      ++i;
    }
  }
  bool need_indent = false;  // an opening bracket waits for its first content
  i = 0;
  while (i < compact.size()) {
    const char c = compact[i];
    if (need_indent && c != ']' && c != '}') {
      need_indent = false;
      ++depth;
      AppendIndent(out, depth);
    }
    if (c == '"') {
      const size_t n = StringTokenLen(compact, i);
      out.append(compact, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        AppendIndent(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: "{}" / "[]"
        } else {
          --depth;
          AppendIndent(out, depth);
        }
        out += c;
        break;
      default:
        out += c;
    }
    ++i;
  }
}

JsonWriter::JsonWriter(Style style) : style_(style) {}

void JsonWriter::Newline() {
  if (style_ == Style::kIndented) AppendIndent(out_, static_cast<int>(stack_.size()));
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  Newline();
}

void JsonWriter::Open(char c) {
  BeforeValue();
  out_ += c;
  stack_.push_back(Level{c == '{', true});
}

void JsonWriter::Close(char c) {
  if (stack_.empty()) return;
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty) Newline();
  out_ += c;
}

void JsonWriter::BeginObject() { Open('{'); }
void JsonWriter::EndObject() { Close('}'); }
void JsonWriter::BeginArray() { Open('['); }
void JsonWriter::EndArray() { Close(']'); }

void JsonWriter::Key(std::string_view key) {
  if (!stack_.empty()) {
    Level& top = stack_.back();
    if (!top.empty) out_ += ',';
    top.empty = false;
    Newline();
  }
  AppendJsonString(out_, key);
  if (style_ == Style::kIndented) {
    out_ += ": ";
  } else {
    out_ += ':';
  }
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!AppendJsonDouble(out_, v)) {
    if (!error_) {
      error_ = Error(std::string("json: unsupported value: ") +
                     (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    }
    out_ += "null";
  }
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (style_ == Style::kIndented) {
    AppendIndentedJson(out_, json, static_cast<int>(stack_.size()));
  } else {
    out_.append(json);
  }
}

void JsonWriter::StringArray(const std::vector<std::string>& v) {
  Array(v, [](JsonWriter& w, const std::string& e) { w.String(e); });
}
void JsonWriter::IntArray(const std::vector<int64_t>& v) {
  Array(v, [](JsonWriter& w, int64_t e) { w.Int(e); });
}
void JsonWriter::DoubleArray(const std::vector<double>& v) {
  Array(v, [](JsonWriter& w, double e) { w.Double(e); });
}
void JsonWriter::BoolArray(const std::vector<bool>& v) {
  BeginArray();
  for (bool e : v) Bool(e);
  EndArray();
}
void JsonWriter::StringMap(const std::map<std::string, std::string>& m) {
  Map(m, [](JsonWriter& w, const std::string& e) { w.String(e); });
}
void JsonWriter::IntMap(const std::map<std::string, int64_t>& m) {
  Map(m, [](JsonWriter& w, int64_t e) { w.Int(e); });
}
void JsonWriter::DoubleMap(const std::map<std::string, double>& m) {
  Map(m, [](JsonWriter& w, double e) { w.Double(e); });
}
void JsonWriter::BoolMap(const std::map<std::string, bool>& m) {
  Map(m, [](JsonWriter& w, bool e) { w.Bool(e); });
}

Result<std::string> JsonWriter::Finish() {
  if (error_) {
    Error e = *error_;
    error_.reset();
    out_.clear();
    stack_.clear();
    after_key_ = false;
    return Fail(std::move(e));
  }
  std::string out = std::move(out_);
  out_.clear();
  stack_.clear();
  after_key_ = false;
  return out;
}

}  // namespace tosk
