/*
 * Converts tosk messages to and from their JSON wire form and answers typed queries on their
 * values and properties. Decoding makes two passes over one padded copy of the input. A scan
 * records the first occurrence of each known top-level key, string keys as text and the rest as
 * raw views, and per-kind decoders then reparse those views as documents of their own with the
 * same borrowed parser. Failures are either fatal, returning no message, or a status, returning
 * the partly filled message with the error. Encoding writes members in a fixed order into a buffer
 * sized up front.
 */
#include "tosk/message.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <type_traits>

#include "tosk/json_members.h"
#include "tosk/json_reader.h"
#include "tosk/json_writer.h"
#include "tosk/utils/ascii.h"
#include "tosk/utils/uuid.h"
#include "tosk/value_json.h"

namespace tosk {
namespace {

namespace od = simdjson::ondemand;

// ---- Go %v text of held values -------------------------------------------

// The %v text of a float64 (strconv 'g' with the shortest precision):
// shortest digits, exponent form with at least two exponent digits when the
// decimal exponent is < -4 or >= 6 (1e+06, 1.5e-05), plain otherwise.
std::string GoFloatText(double v) {
  // NaN and the infinities come first because std::to_chars spells them differently from the
  // "NaN", "+Inf" and "-Inf" wanted here.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  int exp = 0;
  // std::from_chars refuses a leading '+', so the sign is skipped for positive exponents. Example:
  // "1e+06" has 'e' at index 1, parsing starts at index 3 and gives 6, which selects exponent
  // form.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    // Go writes at least two exponent digits: 1e+21, 1e-05.
    std::string out(sci.substr(0, e + 2));
    const std::string digits(sci.substr(e + 2));
    if (digits.size() < 2) out += '0';
    out += digits;
    return out;
  }
  // For exponents in [-4, 6) the shortest fixed form is used instead, e.g. 123.5 gives "123.5".
  const auto f = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, f.ptr);
}

// Visitor that renders any held value as text for error messages. Arrays join elements with spaces
// inside brackets, e.g. {1, 2} gives "[1 2]", and maps give "map[a:1 b:2]" in the std::map key
// order.
struct GoText {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const std::string& s) const { return s; }
  std::string operator()(int64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return GoFloatText(v); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(const Binary& b) const { return b.text; }
  // The peers hold no decoded value for these.
  std::string operator()(const RawJson&) const { return "<nil>"; }
  std::string operator()(const UnknownValue&) const { return "<nil>"; }
  template <typename T>
  std::string operator()(const std::vector<T>& v) const {
    std::string out = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      // The cast turns std::vector<bool>'s proxy reference into a plain bool so that the bool
      // overload is chosen; for other types it makes a copy of the element.
      out += (*this)(static_cast<T>(e));
    }
    return out + "]";
  }
  template <typename T>
  std::string operator()(const std::map<std::string, T>& m) const {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ' ';
      first = false;
      out += k + ":" + (*this)(v);
    }
    return out + "]";
  }
};

template <typename T>
Result<T> Get(const MessageValue& v, std::string_view kind) {
  if (const T* p = std::get_if<T>(&v)) return *p;
  return Fail(fmt::format("wrong value type. expected {}, got {}", kind, std::visit(GoText{}, v)));
}

// ---- Decoding --------------------------------------------------------------

enum Key : int {
  // The order must match kNames in KeyIndex, since a key's index selects its slot. The string keys
  // come first so that strs can be indexed by the key directly.
  kType,
  kServ,
  kValT,
  kUid,
  kCorid,
  kCtime,
  kRespTo,
  kSrc,
  kTopic,
  kVer,
  kStringKeys,  // the keys above are plain strings
  // kVal shares the value of kStringKeys, so raws is indexed by key minus kStringKeys, e.g. kProps
  // gives slot 1.
  kVal = kStringKeys,
  kProps,
  kStorage,
  kTags,
  kKeyCount
};

// Linear, case-sensitive lookup over the fourteen known keys; -1 means the member is not one the
// decoder reads, and the scan skips it.
int KeyIndex(std::string_view k) {
  static constexpr std::array<std::string_view, kKeyCount> kNames = {
      "type", "serv",  "val_t", "uid", "corid", "ctime",   "resp_to",
      "src",  "topic", "ver",   "val", "props", "storage", "tags"};
  for (int i = 0; i < kKeyCount; ++i) {
    if (kNames[static_cast<size_t>(i)] == k) return i;
  }
  return -1;
}

// The scan result for one string-valued key: ok is set only when the JSON value was a string, so
// seen without ok means a wrong type, and raw then feeds the "Value is not a string" message.
struct StringSlot {
  bool seen = false;
  bool ok = false;
  std::string value;
  std::string raw;  // the JSON text when it is not a string
};

// The scan result for val, props, storage or tags. The view points into the padded buffer, so it
// stays valid after the scan's document is gone, as long as the buffer lives.
struct RawSlot {
  bool seen = false;
  od::json_type type = od::json_type::null;
  std::string_view raw;  // inside the padded input
};

Error NotFound() { return Error("Key path not found"); }

// Parses `sub`, a part of the padded input `buf`, as a document of its own.
// The bytes that follow `sub` in `buf`, and the padding, satisfy simdjson's
// read-ahead requirement.
simdjson::error_code IterateSub(od::parser& parser, const simdjson::padded_string& buf,
                                std::string_view sub, od::document& doc) {
  // The room is every byte from the start of `sub` to the end of `buf`, plus the padding. Example:
  // with a 100-byte buffer and `sub` at offset 40, room is 60 plus SIMDJSON_PADDING.
  const size_t room =
      static_cast<size_t>(buf.data() + buf.size() - sub.data()) + simdjson::SIMDJSON_PADDING;
  return parser.iterate(sub.data(), sub.size(), room).get(doc);
}

// IterateSub, then the document's object / array.
simdjson::error_code OpenObject(od::parser& parser, const simdjson::padded_string& buf,
                                std::string_view sub, od::document& doc, od::object& obj) {
  if (auto err = IterateSub(parser, buf, sub, doc); err) return err;
  return doc.get_object().get(obj);
}

simdjson::error_code OpenArray(od::parser& parser, const simdjson::padded_string& buf,
                               std::string_view sub, od::document& doc, od::array& arr) {
  if (auto err = IterateSub(parser, buf, sub, doc); err) return err;
  return doc.get_array().get(arr);
}

// Opens the optional member `slot`, which must be an object (Container
// od::object) or an array (od::array) when present: absent or null leaves
// `present` false; another type fails with
// "json: cannot unmarshal <its text> into <what>".
template <typename Container>
std::optional<Error> OpenOptional(od::parser& parser, const simdjson::padded_string& buf,
                                  const RawSlot& slot, std::string_view what, od::document& doc,
                                  Container& out, bool& present) {
  // `doc` must outlive `out`, because the object or array iterates through that document. Example
  // failure text: a props member holding 5 gives "json: cannot unmarshal 5 into props".
  present = false;
  if (!slot.seen || slot.type == od::json_type::null) return std::nullopt;
  constexpr bool kObject = std::is_same_v<Container, od::object>;
  if (slot.type != (kObject ? od::json_type::object : od::json_type::array)) {
    return Error("json: cannot unmarshal " + std::string(slot.raw) + " into " + std::string(what));
  }
  simdjson::error_code err;
  if constexpr (kObject) {
    err = OpenObject(parser, buf, slot.raw, doc, out);
  } else {
    err = OpenArray(parser, buf, slot.raw, doc, out);
  }
  if (err) return JsonError(err);
  present = true;
  return std::nullopt;
}

// An element/member converted from its JSON text: strings give their
// content (escapes decoded), other values their JSON text.
simdjson::error_code ElementText(od::value v, std::string& out, bool& was_string) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return err;
  // Example: the element "x" gives x with was_string set, and the element 42 gives "42" with
  // was_string clear.
  was_string = type == od::json_type::string;
  if (was_string) {
    std::string_view s;
    if (auto err = v.get_string().get(s); err) return err;
    out.assign(s);
    return simdjson::SUCCESS;
  }
  std::string_view raw;
  if (auto err = RawJsonText(v).get(raw); err) return err;
  out.assign(raw);
  return simdjson::SUCCESS;
}

template <typename T>
bool Convert(const std::string& text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = text;
    return true;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    auto v = ParseInt64Text(text);
    out = v.value_or(0);
    return v.has_value();
  } else if constexpr (std::is_same_v<T, double>) {
    auto v = ParseFloatText(text);
    out = v.value_or(0.0);
    return v.has_value();
  } else {
    static_assert(std::is_same_v<T, bool>);
    out = text == "true";
    return text == "true" || text == "false";
  }
}

template <typename T>
Error ConvertError(const std::string& text) {
  if constexpr (std::is_same_v<T, int64_t>) return Error("Value is not a number: " + text);
  if constexpr (std::is_same_v<T, double>) return Error("Value is not a number: " + text);
  if constexpr (std::is_same_v<T, bool>) return Error("Value is not a boolean: " + text);
  return Error("Value is not a string: " + text);
}

// "val" of an array type. Returns the error that ends the decoding.
template <typename T>
std::optional<Error> DecodeArray(od::parser& parser, const simdjson::padded_string& buf,
                                 const RawSlot& val, MessageValue& out) {
  // A missing val or one of another JSON type ends the whole decode. Elements that fail to convert
  // are kept as zero values instead, e.g. an int array [5, "a"] gives {5, 0}, because Convert's
  // result is ignored here.
  if (!val.seen) return NotFound();
  if (val.type != od::json_type::array) {
    return Error("Value is not an array: " + std::string(val.raw));
  }
  od::document doc;
  od::array arr;
  if (auto err = OpenArray(parser, buf, val.raw, doc, arr); err) return JsonError(err);
  std::vector<T> list;
  std::string text;
  for (auto el : arr) {
    od::value v;
    if (auto err = std::move(el).get(v); err) return JsonError(err);
    bool was_string = false;
    if (auto err = ElementText(v, text, was_string); err) return JsonError(err);
    T converted{};
    Convert(text, converted);
    list.push_back(std::move(converted));
  }
  out = std::move(list);
  return std::nullopt;
}

// "val" of a map type. Returns the error that ends the decoding; `status`
// gets the outcome of the last member.
template <typename T>
std::optional<Error> DecodeMap(od::parser& parser, const simdjson::padded_string& buf,
                               const RawSlot& val, MessageValue& out,
                               std::optional<Error>& status) {
  if (!val.seen) return NotFound();
  if (val.type != od::json_type::object) {
    return Error("Value is not an object: " + std::string(val.raw));
  }
  od::document doc;
  od::object obj;
  if (auto err = OpenObject(parser, buf, val.raw, doc, obj); err) return JsonError(err);
  std::map<std::string, T> map;
  std::string text;
  // Only the last member decides `status`, since each member resets or overwrites it. Example: an
  // int map {"a":"x","b":2} gives {a:0, b:2} and no error. A repeated key keeps the later value.
  auto walked = ForEachMember(obj, [&](std::string_view key, od::value& v) -> Status {
    std::string k(key);
    bool was_string = false;
    if (auto err = ElementText(v, text, was_string); err) return Fail(JsonError(err));
    T converted{};
    if (Convert(text, converted)) {
      status.reset();
    } else {
      status = ConvertError<T>(text);
    }
    map[std::move(k)] = std::move(converted);
    return Ok();
  });
  // An empty object leaves `status` as it was before the call.
  if (!walked) return std::move(walked.error());
  out = std::move(map);
  return std::nullopt;
}

std::optional<Error> DecodeProps(od::parser& parser, const simdjson::padded_string& buf,
                                 const RawSlot& slot, std::optional<Props>& out) {
  od::document doc;
  od::object obj;
  bool present = false;
  if (auto err = OpenOptional(parser, buf, slot, "props", doc, obj, present); err) return err;
  if (!present) return std::nullopt;
  Props props;
  // A null member becomes an entry with an empty value. Any other non-string member is fatal for
  // the whole message.
  auto walked = ForEachMember(obj, [&](std::string_view key, od::value& v) -> Status {
    std::string k(key);
    od::json_type type;
    if (auto err = v.type().get(type); err) return Fail(JsonError(err));
    if (type == od::json_type::null) {
      props.Map()[std::move(k)];  // null leaves the entry empty
      return Ok();
    }
    if (type != od::json_type::string) {
      return Fail("json: cannot unmarshal non-string value into property " + k);
    }
    std::string_view s;
    if (auto err = v.get_string().get(s); err) return Fail(JsonError(err));
    props.Set(std::move(k), std::string(s));
    return Ok();
  });
  if (!walked) return std::move(walked.error());
  out = std::move(props);
  return std::nullopt;
}

std::optional<Error> DecodeTags(od::parser& parser, const simdjson::padded_string& buf,
                                const RawSlot& slot, std::optional<Tags>& out) {
  od::document doc;
  od::array arr;
  bool present = false;
  if (auto err = OpenOptional(parser, buf, slot, "tags", doc, arr, present); err) return err;
  if (!present) return std::nullopt;
  Tags tags;
  // A null element adds an empty tag, so element positions are kept. Any other non-string element
  // is fatal.
  for (auto el : arr) {
    od::value v;
    od::json_type type;
    if (auto err = std::move(el).get(v); err) return JsonError(err);
    if (auto err = v.type().get(type); err) return JsonError(err);
    if (type == od::json_type::null) {
      tags.emplace_back();
      continue;
    }
    if (type != od::json_type::string) return Error("json: cannot unmarshal non-string tag");
    std::string_view s;
    if (auto err = v.get_string().get(s); err) return JsonError(err);
    tags.emplace_back(s);
  }
  out = std::move(tags);
  return std::nullopt;
}

std::optional<Error> DecodeStorage(od::parser& parser, const simdjson::padded_string& buf,
                                   const RawSlot& slot, std::optional<Storage>& out) {
  od::document doc;
  od::object obj;
  bool present = false;
  if (auto err = OpenOptional(parser, buf, slot, "storage", doc, obj, present); err) return err;
  if (!present) return std::nullopt;
  Storage storage;
  // Member names are compared without regard to case and unknown members are ignored. A null
  // member leaves its field empty. With repeated names the last string wins, because each one
  // assigns again.
  auto walked = ForEachMember(obj, [&](std::string_view key, od::value& v) -> Status {
    std::string* target = nullptr;
    if (EqualFold(key, "strategy")) {
      target = &storage.strategy;
    } else if (EqualFold(key, "sub_value")) {
      target = &storage.sub_value;
    } else {
      return Ok();
    }
    od::json_type type;
    if (auto err = v.type().get(type); err) return Fail(JsonError(err));
    if (type == od::json_type::null) return Ok();
    if (type != od::json_type::string) {
      return Fail("json: cannot unmarshal non-string value into storage field");
    }
    std::string_view s;
    if (auto err = v.get_string().get(s); err) return Fail(JsonError(err));
    target->assign(s);
    return Ok();
  });
  if (!walked) return std::move(walked.error());
  out = std::move(storage);
  return std::nullopt;
}

// Decodes scalar "val" kinds. Returns the status of the step.
std::optional<Error> DecodeScalar(od::parser& parser, const simdjson::padded_string& buf,
                                  const RawSlot& val, std::string_view vt, ToskMessage& m) {
  // Each branch first stores the kind's zero value, so a message returned with an error still
  // holds a value of the type named by val_t. Errors from here are a status, not fatal.
  if (vt == kVTypeString || vt == kVTypeBinary) {
    // The text, or the empty text when "val" is no string.
    auto set = [&m, binary = vt == kVTypeBinary](std::string text) {
      if (binary) {
        m.value = Binary{std::move(text)};
      } else {
        m.value = std::move(text);
      }
    };
    set(std::string());
    if (!val.seen) return NotFound();
    if (val.type != od::json_type::string) {
      return Error("Value is not a string: " + std::string(val.raw));
    }
    od::document doc;
    std::string_view s;
    if (auto err = IterateSub(parser, buf, val.raw, doc); err) return JsonError(err);
    if (auto err = doc.get_string().get(s); err) return JsonError(err);
    set(std::string(s));
    return std::nullopt;
  }
  if (vt == kVTypeInt) {
    m.value = int64_t{0};
    if (!val.seen) return NotFound();
    std::optional<int64_t> v;
    // Only a JSON number is accepted, so "val":"5" fails with the message `Value is not a number:
    // "5"`, quoting included, since raw is the JSON text.
    if (val.type == od::json_type::number) v = ParseInt64Text(val.raw);
    if (!v) return Error("Value is not a number: " + std::string(val.raw));
    m.value = *v;
    return std::nullopt;
  }
  if (vt == kVTypeFloat) {
    m.value = 0.0;
    if (!val.seen) return NotFound();
    std::optional<double> v;
    if (val.type == od::json_type::number) v = ParseFloatText(val.raw);
    if (!v) return Error("Value is not a number: " + std::string(val.raw));
    m.value = *v;
    return std::nullopt;
  }
  // bool
  m.value = false;
  if (!val.seen) return NotFound();
  if (val.type != od::json_type::boolean || (val.raw != "true" && val.raw != "false")) {
    return Error("Value is not a boolean: " + std::string(val.raw));
  }
  m.value = val.raw == "true";
  return std::nullopt;
}

}  // namespace

// ---- Props ----------------------------------------------------------------

PropValue<std::string> Props::GetStringValue(std::string_view name) const {
  // An absent name yields present false with no error. The other typed getters report an
  // unparsable text through `error` while `present` stays true.
  PropValue<std::string> r;
  if (auto it = m_.find(std::string(name)); it != m_.end()) {
    r.value = it->second;
    r.present = true;
  }
  return r;
}

PropValue<int64_t> Props::GetIntValue(std::string_view name) const {
  PropValue<int64_t> r;
  auto it = m_.find(std::string(name));
  if (it == m_.end()) return r;
  r.present = true;
  std::string_view s = it->second;
  std::optional<int64_t> v;
  // One leading '+' is dropped before parsing. "+5" gives 5, while "+" and "+-5" leave v empty and
  // report the wrong-type error.
  if (!s.empty() && s[0] == '+') {
    if (s.size() > 1 && s[1] != '-') v = ParseInt64Text(s.substr(1));
  } else {
    v = ParseInt64Text(s);
  }
  if (v) {
    r.value = *v;
  } else {
    r.error = Error::Format("property {} has wrong value type, expected int, got {}", name, s);
  }
  return r;
}

PropValue<double> Props::GetFloatValue(std::string_view name) const {
  PropValue<double> r;
  auto it = m_.find(std::string(name));
  if (it == m_.end()) return r;
  r.present = true;
  if (auto v = ParseFloatText(it->second)) {
    r.value = *v;
  } else {
    r.error =
        Error::Format("property {} has wrong value type, expected float, got {}", name, it->second);
  }
  return r;
}

PropValue<bool> Props::GetBoolValue(std::string_view name) const {
  PropValue<bool> r;
  auto it = m_.find(std::string(name));
  if (it == m_.end()) return r;
  r.present = true;
  const std::string& s = it->second;
  // Only these twelve spellings are accepted; any other text, the empty string included, is an
  // error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    r.value = true;
  } else if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    r.value = false;
  } else {
    r.error = Error::Format("property {} has wrong value type, expected bool, got {}", name, s);
  }
  return r;
}

PropValue<Time> Props::GetTimestampValue(std::string_view name) const {
  PropValue<Time> r;
  auto it = m_.find(std::string(name));
  if (it == m_.end()) return r;
  r.present = true;
  // A text that parses to the zero time is treated as unparsable, so it is reported as an error
  // too.
  const Time t = ParseTime(it->second);
  if (t.IsZero()) {
    r.error = Error::Format("property {} has wrong value type, expected RFC3339 timestamp, got {}",
                            name, it->second);
  } else {
    r.value = t;
  }
  return r;
}

// ---- ToskMessage ------------------------------------------------------------

std::string_view ValueTypeOf(const MessageValue& value) {
  // Maps the held alternative to its val_t name. UnknownValue returns the name it was decoded
  // with, so an unrecognized val_t is written back unchanged, and RawJson reports the object type.
  return std::visit(
      [](const auto& v) -> std::string_view {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return kVTypeNull;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return kVTypeString;
        } else if constexpr (std::is_same_v<T, Binary>) {
          return kVTypeBinary;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return kVTypeInt;
        } else if constexpr (std::is_same_v<T, double>) {
          return kVTypeFloat;
        } else if constexpr (std::is_same_v<T, bool>) {
          return kVTypeBool;
        } else if constexpr (std::is_same_v<T, RawJson>) {
          return kVTypeObject;
        } else if constexpr (std::is_same_v<T, UnknownValue>) {
          return v.value_type;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return kVTypeStrArray;
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          return kVTypeIntArray;
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          return kVTypeFloatArray;
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          return kVTypeBoolArray;
        } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
          return kVTypeStrMap;
        } else if constexpr (std::is_same_v<T, std::map<std::string, int64_t>>) {
          return kVTypeIntMap;
        } else if constexpr (std::is_same_v<T, std::map<std::string, double>>) {
          return kVTypeFloatMap;
        } else {
          static_assert(std::is_same_v<T, std::map<std::string, bool>>);
          return kVTypeBoolMap;
        }
      },
      value);
}

const std::string& ToskMessage::GetRawObjectValue() const {
  // Non-object values get a reference to this static empty string, so the returned reference stays
  // valid. When the shared text is set it takes precedence over the inline text.
  static const std::string kNone;
  const auto* raw = std::get_if<RawJson>(&value);
  if (raw == nullptr) return kNone;
  return raw->shared ? *raw->shared : raw->text;
}

ToskMessage& ToskMessage::WithProperty(std::string name, std::string value) & {
  // The optional is created on first use, so a message built without properties serializes props
  // as null until a property is added.
  if (!properties) properties.emplace();
  properties->Set(std::move(name), std::move(value));
  return *this;
}
ToskMessage&& ToskMessage::WithProperty(std::string name, std::string value) && {
  // The rvalue overload lets calls chain on a temporary and still yield something that can be
  // moved into a variable.
  return std::move(WithProperty(std::move(name), std::move(value)));
}

ToskMessage& ToskMessage::WithTag(std::string tag) & {
  if (!tags) tags.emplace();
  tags->push_back(std::move(tag));
  return *this;
}
ToskMessage&& ToskMessage::WithTag(std::string tag) && {
  return std::move(WithTag(std::move(tag)));
}

ToskMessage& ToskMessage::WithStorageStrategy(StorageStrategy strategy, std::string sub_value) & {
  // Replaces any earlier storage as a whole rather than merging field by field.
  storage = tosk::Storage{std::move(strategy), std::move(sub_value)};
  return *this;
}
ToskMessage&& ToskMessage::WithStorageStrategy(StorageStrategy strategy, std::string sub_value) && {
  return std::move(WithStorageStrategy(std::move(strategy), std::move(sub_value)));
}

namespace {

// About the size of the encoded message: the texts as they are plus the
// keys and punctuation. A record or received object value (a status report
// can be hundreds of kilobytes) is counted whole, so that the text is
// written into one buffer of the right size instead of being copied as it
// grows; other values are small and may grow it.
size_t EncodedSizeHint(const ToskMessage& m, std::string_view source) {
  // The constant 160 stands for the keys, quotes and separators; the 2 added for string values
  // counts their quotes. Escaping can make the real output longer, so this is only a starting
  // capacity.
  size_t n = 160 + m.ValueType().size() + source.size();  // keys, quotes, separators, null
  for (const std::string* s : {&m.type, &m.service, &m.version, &m.correlation_id,
                               &m.response_to_topic, &m.creation_time, &m.uid, &m.topic}) {
    n += s->size();
  }
  if (const auto* raw = std::get_if<RawJson>(&m.value)) {
    n += raw->Text().size();
  } else if (const auto* text = std::get_if<std::string>(&m.value)) {
    n += text->size() + 2;
  } else if (const auto* bin = std::get_if<Binary>(&m.value)) {
    n += bin->text.size() + 2;
  }
  return n;
}

}  // namespace

Result<std::string> ToskMessage::SerializeToJson() const { return SerializeToJson({}); }

Result<std::string> ToskMessage::SerializeToJson(std::string_view default_source) const {
  // A message's own source wins; default_source fills in only when it is empty.
  const std::string_view source =
      this->source.empty() ? default_source : std::string_view(this->source);
  JsonWriter w;
  w.Reserve(EncodedSizeHint(*this, source));
  w.BeginObject();
  w.Member("type", type);
  w.Member("serv", service);
  w.Member("val_t", ValueType());
  // tags and props are always written, as null when absent, while storage is written only when
  // present and skips its empty fields.
  w.Key("val");
  WriteMessageValue(w, value);
  w.Key("tags");
  if (tags) {
    w.StringArray(*tags);
  } else {
    w.Null();
  }
  w.Key("props");
  if (properties) {
    w.StringMap(properties->Map());
  } else {
    w.Null();
  }
  if (storage) {
    w.Key("storage");
    w.BeginObject();
    if (!storage->strategy.empty()) w.Member("strategy", storage->strategy);
    if (!storage->sub_value.empty()) w.Member("sub_value", storage->sub_value);
    w.EndObject();
  }
  w.Member("ver", version);
  w.Member("corid", correlation_id);
  // resp_to, src and topic are omitted when empty, but ver, corid, ctime and uid are always
  // written. Here `source` is the local above, so a defaulted source is written too.
  if (!response_to_topic.empty()) w.Member("resp_to", response_to_topic);
  if (!source.empty()) w.Member("src", source);
  w.Member("ctime", creation_time);
  w.Member("uid", uid);
  if (!topic.empty()) w.Member("topic", topic);
  w.EndObject();
  return w.Finish();
}

Result<std::string> ToskMessage::GetStringValue() const {
  // A binary value is also readable as a string and yields its text.
  if (const auto* bin = std::get_if<Binary>(&value)) return bin->text;
  return Get<std::string>(value, "string");
}
Result<int64_t> ToskMessage::GetIntValue() const { return Get<int64_t>(value, "int64"); }
Result<double> ToskMessage::GetFloatValue() const { return Get<double>(value, "float64"); }
Result<bool> ToskMessage::GetBoolValue() const { return Get<bool>(value, "bool"); }
Result<std::vector<std::string>> ToskMessage::GetStrArrayValue() const {
  return Get<std::vector<std::string>>(value, "[]string");
}
Result<std::vector<int64_t>> ToskMessage::GetIntArrayValue() const {
  return Get<std::vector<int64_t>>(value, "[]int64");
}
Result<std::vector<double>> ToskMessage::GetFloatArrayValue() const {
  return Get<std::vector<double>>(value, "[]float64");
}
Result<std::vector<bool>> ToskMessage::GetBoolArrayValue() const {
  return Get<std::vector<bool>>(value, "[]bool");
}
Result<std::map<std::string, std::string>> ToskMessage::GetStrMapValue() const {
  return Get<std::map<std::string, std::string>>(value, "map[string]string");
}
Result<std::map<std::string, int64_t>> ToskMessage::GetIntMapValue() const {
  return Get<std::map<std::string, int64_t>>(value, "map[string]int64");
}
Result<std::map<std::string, double>> ToskMessage::GetFloatMapValue() const {
  return Get<std::map<std::string, double>>(value, "map[string]float64");
}
Result<std::map<std::string, bool>> ToskMessage::GetBoolMapValue() const {
  return Get<std::map<std::string, bool>>(value, "map[string]bool");
}

// ---- Constructors -------------------------------------------------------------

ToskMessage NewMessage(NewMessageOptions options) {
  // Every new message gets version "1", the current time in milliseconds as ctime and a fresh uid.
  // A reply takes the request's uid as its correlation id.
  ToskMessage m;
  m.type = std::move(options.type);
  m.service = std::move(options.service);
  m.value = std::move(options.value);
  m.properties = std::move(options.props);
  m.tags = std::move(options.tags);
  m.version = "1";
  m.creation_time = FormatMillis(Now());
  m.uid = NewUUID();
  if (options.request != nullptr) m.correlation_id = options.request->uid;
  return m;
}

ToskMessage NewNullMessage(std::string type, std::string service, std::optional<Props> props,
                           std::optional<Tags> tags, const ToskMessage* request) {
  // No value is passed, so the message keeps the default value of NewMessageOptions.
  return NewMessage({.type = std::move(type),
                     .service = std::move(service),
                     .props = std::move(props),
                     .tags = std::move(tags),
                     .request = request});
}

ToskMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const ToskMessage* request) {
  return NewMessage({.type = std::move(type),
                     .service = std::move(service),
                     .value = std::move(value),
                     .props = std::move(props),
                     .tags = std::move(tags),
                     .request = request});
}

ToskMessage NewObjectMessage(std::string type, std::string service, RawJson value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const ToskMessage* request) {
  return NewMessage({.type = std::move(type),
                     .service = std::move(service),
                     .value = std::move(value),
                     .props = std::move(props),
                     .tags = std::move(tags),
                     .request = request});
}

tosk::expected<ToskMessage, DecodeError> NewMessageFromBytes(std::string_view data) {
  BorrowedParser borrowed;
  od::parser& parser = *borrowed;
  // `buf` must live until decoding ends, because every RawSlot view and every reparsed
  // sub-document points into it.
  simdjson::padded_string buf(data);  // repaired in place when not UTF-8

  std::array<StringSlot, kStringKeys> strs;
  std::array<RawSlot, kKeyCount - kStringKeys> raws;

  // Pass 1: the top-level members, first occurrence of each key.
  auto scan = [&]() -> std::optional<Error> {
    od::document doc;
    od::object obj;
    if (auto err = IterateRepairingUtf8(parser, buf, doc); err) return JsonError(err);
    if (auto err = doc.get_object().get(obj); err) return JsonError(err);
    // A repeated key keeps its first occurrence, since later ones see slot.seen and are skipped.
    // Unknown keys are skipped without their value's type being read.
    auto walked = ForEachMember(obj, [&](std::string_view key, od::value& v) -> Status {
      const int k = KeyIndex(key);
      if (k < 0) return Ok();
      od::json_type type;
      if (auto err = v.type().get(type); err) return Fail(JsonError(err));
      if (k < kStringKeys) {
        StringSlot& slot = strs[static_cast<size_t>(k)];
        if (slot.seen) return Ok();
        slot.seen = true;
        if (type == od::json_type::string) {
          std::string_view s;
          if (auto err = v.get_string().get(s); err) return Fail(JsonError(err));
          slot.ok = true;
          slot.value.assign(s);
        } else {
          std::string_view raw;
          if (auto err = RawJsonText(v).get(raw); err) return Fail(JsonError(err));
          slot.raw.assign(raw);
        }
      } else {
        RawSlot& slot = raws[static_cast<size_t>(k - kStringKeys)];
        if (slot.seen) return Ok();
        slot.seen = true;
        slot.type = type;
        if (auto err = RawJsonText(v).get(slot.raw); err) return Fail(JsonError(err));
      }
      return Ok();
    });
    if (!walked) return std::move(walked.error());
    // Nothing may follow the object.
    const char* rest = nullptr;
    // After the object has been walked, a successful location read means tokens remain, e.g. a
    // second object appended to the input.
    if (doc.current_location().get(rest) == simdjson::SUCCESS) {
      return Error("json: unexpected content after the top-level object");
    }
    return std::nullopt;
  };

  ToskMessage m;
  if (auto err = scan()) {
    // A failed scan still returns a message, holding UnknownValue and otherwise empty fields.
    m.value = UnknownValue{};  // no val_t read
    return tosk::unexpected(DecodeError{std::move(*err), std::move(m)});
  }

  std::optional<Error> status;
  // Only type, serv and val_t affect `status`, and each call resets or overwrites it, so after
  // these three it reflects val_t alone. Example: a missing type but valid serv and val_t leaves
  // no error. The other keys are copied only when they were strings.
  auto take = [&](Key k, std::string& field, bool with_status) {
    StringSlot& slot = strs[static_cast<size_t>(k)];
    if (slot.ok) {
      field = std::move(slot.value);
      if (with_status) status.reset();
    } else if (with_status) {
      status = slot.seen ? Error("Value is not a string: " + slot.raw) : NotFound();
    }
  };
  take(kType, m.type, true);
  take(kServ, m.service, true);
  std::string vt;
  take(kValT, vt, true);
  take(kUid, m.uid, false);
  take(kCorid, m.correlation_id, false);
  take(kCtime, m.creation_time, false);
  take(kRespTo, m.response_to_topic, false);
  take(kSrc, m.source, false);
  take(kTopic, m.topic, false);
  take(kVer, m.version, false);

  const RawSlot& val = raws[kVal - kStringKeys];
  std::optional<Error> fatal;
  if (vt == kVTypeString || vt == kVTypeBinary || vt == kVTypeInt || vt == kVTypeFloat ||
      vt == kVTypeBool) {
    // Scalar, object and map decoding replace the status left by val_t. Array and null kinds keep
    // it, which is clear because val_t was read for vt to match.
    status = DecodeScalar(parser, buf, val, vt, m);
  } else if (vt == kVTypeObject) {
    m.value = RawJson{};
    if (val.seen) {
      std::get<RawJson>(m.value).text.assign(val.raw);
      status.reset();
    } else {
      status = NotFound();
    }
  } else if (vt == kVTypeStrArray) {
    fatal = DecodeArray<std::string>(parser, buf, val, m.value);
  } else if (vt == kVTypeIntArray) {
    fatal = DecodeArray<int64_t>(parser, buf, val, m.value);
  } else if (vt == kVTypeFloatArray) {
    fatal = DecodeArray<double>(parser, buf, val, m.value);
  } else if (vt == kVTypeBoolArray) {
    fatal = DecodeArray<bool>(parser, buf, val, m.value);
  } else if (vt == kVTypeStrMap) {
    fatal = DecodeMap<std::string>(parser, buf, val, m.value, status);
  } else if (vt == kVTypeIntMap) {
    fatal = DecodeMap<int64_t>(parser, buf, val, m.value, status);
  } else if (vt == kVTypeFloatMap) {
    fatal = DecodeMap<double>(parser, buf, val, m.value, status);
  } else if (vt == kVTypeBoolMap) {
    fatal = DecodeMap<bool>(parser, buf, val, m.value, status);
  } else if (vt != kVTypeNull) {
    // Includes an empty vt when val_t was missing or not a string; the value is then kept as
    // UnknownValue with that name.
    m.value = UnknownValue{std::move(vt)};
  }
  // props, storage and tags are decoded only while nothing fatal has happened. A fatal error
  // returns no partial message, while a status returns the filled message with the error.
  if (!fatal) fatal = DecodeProps(parser, buf, raws[kProps - kStringKeys], m.properties);
  if (!fatal) fatal = DecodeStorage(parser, buf, raws[kStorage - kStringKeys], m.storage);
  if (!fatal) fatal = DecodeTags(parser, buf, raws[kTags - kStringKeys], m.tags);
  if (fatal) return tosk::unexpected(DecodeError{std::move(*fatal), std::nullopt});
  if (status) return tosk::unexpected(DecodeError{std::move(*status), std::move(m)});
  return m;
}

std::optional<ToskMessage> DecodedRecord(tosk::expected<ToskMessage, DecodeError> decoded) {
  // Returns the message when decoding succeeded, or the partial message a status error carries;
  // fatal errors give nullopt.
  if (decoded) return std::move(*decoded);
  return std::move(decoded.error().partial);
}

}  // namespace tosk
