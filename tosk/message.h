// The TOSK message record and its JSON codec.
//
// A TOSK message is one JSON object, the payload of one MQTT message:
//
//   {"type":"cmd.device_status.get_report","serv":"vardel","val_t":"null",
//    "val":null,"tags":null,"props":null,"ver":"1","corid":"",
//    "ctime":"2024-05-01T12:34:56.78+02:00","uid":"..."}
//
// ToskMessage holds one message; its value is a tagged union of the value
// kinds of the value-type table, and the kind on the wire ("val_t") follows
// from the alternative held (ValueTypeOf), so the two cannot disagree. A
// structured record travels as RawJson ("object"): one built here, already
// encoded, or the undecoded "val" of a received "object" message.
//
// Message is what the transport hands to its consumers: the topic, the parsed
// address and the decoded record, shared read-only between consumers.
//
// Thread safety: a ToskMessage is built and changed by one thread and shared
// read-only afterwards; const operations may run concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tosk/address.h"
#include "tosk/error.h"
#include "tosk/utils/time.h"

namespace tosk {

// Value types ("val_t").
inline constexpr std::string_view kVTypeString = "string";
inline constexpr std::string_view kVTypeInt = "int";
inline constexpr std::string_view kVTypeFloat = "float";
inline constexpr std::string_view kVTypeBool = "bool";
inline constexpr std::string_view kVTypeBinary = "bin";
inline constexpr std::string_view kVTypeObject = "object";
inline constexpr std::string_view kVTypeStrArray = "str_array";
inline constexpr std::string_view kVTypeIntArray = "int_array";
inline constexpr std::string_view kVTypeFloatArray = "float_array";
inline constexpr std::string_view kVTypeBoolArray = "bool_array";
inline constexpr std::string_view kVTypeStrMap = "str_map";
inline constexpr std::string_view kVTypeIntMap = "int_map";
inline constexpr std::string_view kVTypeFloatMap = "float_map";
inline constexpr std::string_view kVTypeBoolMap = "bool_map";
inline constexpr std::string_view kVTypeNull = "null";

// A structured record as one JSON value, val_t "object": a record built
// here already encoded (for example the discovery resource or a status
// report), or the "val" of a received "object" message kept undecoded (its
// exact JSON text). Encoded as `text`, byte for byte; empty text (a received
// "object" message without "val") is encoded as null.
//
// A record kept encoded between messages (a large answer sent again and
// again) is given as `shared` instead: the text is then *shared, never
// changed, and no message copies it; `text` is not used. Text() is the
// record's text either way, and two records are equal when their texts are.
struct RawJson {
  std::string text;
  std::shared_ptr<const std::string> shared;

  std::string_view Text() const { return shared ? std::string_view(*shared) : text; }
  bool operator==(const RawJson& other) const { return Text() == other.Text(); }
};

// The value of a received "bin" message: its text, read and written as a
// JSON string (the typed getters read it as a string).
struct Binary {
  std::string text;
  bool operator==(const Binary&) const = default;
};

// The value of a received message whose "val_t" names no value kind of this
// library (or is missing or no JSON string, read as the empty text): the
// value type as received and no value. It is encoded with that "val_t" and
// "val" null, so that such a record encodes as it was read.
struct UnknownValue {
  std::string value_type;
  bool operator==(const UnknownValue&) const = default;
};

// The value of a message. std::monostate is "none" (encoded as null, val_t
// "null").
using MessageValue =
    std::variant<std::monostate, std::string, int64_t, double, bool, std::vector<std::string>,
                 std::vector<int64_t>, std::vector<double>, std::vector<bool>,
                 std::map<std::string, std::string>, std::map<std::string, int64_t>,
                 std::map<std::string, double>, std::map<std::string, bool>, RawJson, Binary,
                 UnknownValue>;

// The "val_t" of a value: none "null", std::string "string", Binary "bin",
// int64_t "int", double "float", bool "bool", the lists "str_array",
// "int_array", "float_array", "bool_array", the maps "str_map", "int_map",
// "float_map", "bool_map", RawJson "object", UnknownValue its value_type.
// The view refers to static text, or into `value` for UnknownValue.
std::string_view ValueTypeOf(const MessageValue& value);

// A Props getter's outcome: the value (zero when absent or not convertible),
// whether the name was present, and the conversion error.
template <typename T>
struct PropValue {
  T value{};
  bool present = false;
  std::optional<Error> error;
};

// Message properties: text to text, encoded as a JSON object in ascending key
// order.
class Props {
 public:
  Props() = default;
  Props(std::map<std::string, std::string> m) : m_(std::move(m)) {}  // NOLINT
  Props(std::initializer_list<std::pair<const std::string, std::string>> l) : m_(l) {}

  std::map<std::string, std::string>& Map() { return m_; }
  const std::map<std::string, std::string>& Map() const { return m_; }
  void Set(std::string name, std::string value) { m_[std::move(name)] = std::move(value); }
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }

  // Each getter: absent name -> zero value, present=false, no error. Present
  // but not convertible -> zero value, present=true and the error
  //   "property <name> has wrong value type, expected <int|float|bool|
  //    RFC3339 timestamp>, got <text>".
  // Int: decimal int64, optional sign, no spaces. Float: decimal or exponent
  // notation. Bool: 1 t T TRUE true True / 0 f F FALSE false False.
  // Timestamp: ParseTime; the zero time counts as not converted.
  PropValue<std::string> GetStringValue(std::string_view name) const;
  PropValue<int64_t> GetIntValue(std::string_view name) const;
  PropValue<double> GetFloatValue(std::string_view name) const;
  PropValue<bool> GetBoolValue(std::string_view name) const;
  PropValue<Time> GetTimestampValue(std::string_view name) const;

  bool operator==(const Props&) const = default;

 private:
  std::map<std::string, std::string> m_;
};

using Tags = std::vector<std::string>;

using StorageStrategy = std::string;
inline constexpr std::string_view kStorageStrategySkip = "skip";

// A storage hint carried with the message.
struct Storage {
  StorageStrategy strategy;  // "strategy", left out when empty
  std::string sub_value;     // "sub_value", left out when empty
  bool operator==(const Storage&) const = default;
};

struct ToskMessage {
  std::string type;                       // "type"
  std::string service;                    // "serv"
  MessageValue value;                     // "val", and "val_t" by its kind; none is null
  std::optional<tosk::Tags> tags;         // "tags"; null when none
  std::optional<tosk::Props> properties;  // "props"; null when none
  std::optional<tosk::Storage> storage;   // "storage"; left out when none
  std::string version;                    // "ver"
  std::string correlation_id;             // "corid", always written
  std::string response_to_topic;          // "resp_to", left out when empty
  std::string source;                     // "src", left out when empty
  std::string creation_time;              // "ctime"
  std::string uid;                        // "uid"
  std::string topic;                      // "topic", left out when empty

  // "val_t": ValueTypeOf(value). The view lives as long as value is unchanged.
  std::string_view ValueType() const { return ValueTypeOf(value); }

  // Creates properties when there are none and sets the entry.
  ToskMessage& WithProperty(std::string name, std::string value) &;
  ToskMessage&& WithProperty(std::string name, std::string value) &&;
  // Appends to tags (creating them when there are none).
  ToskMessage& WithTag(std::string tag) &;
  ToskMessage&& WithTag(std::string tag) &&;
  // Replaces storage with {strategy, sub_value}.
  ToskMessage& WithStorageStrategy(StorageStrategy strategy, std::string sub_value) &;
  ToskMessage&& WithStorageStrategy(StorageStrategy strategy, std::string sub_value) &&;

  // The JSON text: members in the order type, serv, val_t, val, tags, props,
  // storage, ver, corid, resp_to, src, ctime, uid, topic; no spaces, no line
  // break; maps in ascending key order. Fails only for a non-finite floating
  // point value, with "json: unsupported value: NaN" (or +Inf, -Inf).
  Result<std::string> SerializeToJson() const;
  // The same text with `default_source` written as "src" when source is
  // empty (left out when both are empty); the record is not changed.
  Result<std::string> SerializeToJson(std::string_view default_source) const;

  // Typed getters: the value when `value` holds exactly that kind (no
  // conversion between kinds), else the error
  //   "wrong value type. expected <kind>, got <held value>"
  // with kind "string", "int64", "float64", "bool", "[]string", "[]int64",
  // "[]float64", "[]bool", "map[string]string", "map[string]int64",
  // "map[string]float64", "map[string]bool"; the held value printed as Go's
  // %+v does: texts and numbers as they are, lists as [a b], maps as
  // map[k:v k2:v2]; none, a RawJson record and an UnknownValue as <nil> (the
  // peers hold no decoded value for an "object" message either).
  // GetStringValue also gives the text of a Binary value.
  Result<std::string> GetStringValue() const;
  Result<int64_t> GetIntValue() const;
  Result<double> GetFloatValue() const;
  Result<bool> GetBoolValue() const;
  Result<std::vector<std::string>> GetStrArrayValue() const;
  Result<std::vector<int64_t>> GetIntArrayValue() const;
  Result<std::vector<double>> GetFloatArrayValue() const;
  Result<std::vector<bool>> GetBoolArrayValue() const;
  Result<std::map<std::string, std::string>> GetStrMapValue() const;
  Result<std::map<std::string, int64_t>> GetIntMapValue() const;
  Result<std::map<std::string, double>> GetFloatMapValue() const;
  Result<std::map<std::string, bool>> GetBoolMapValue() const;

  // The text of a RawJson value (a received "object" value as received, or
  // the shared text of one kept encoded); the empty text for any other value.
  const std::string& GetRawObjectValue() const;

  // Parses GetRawObjectValue() and calls
  // `decode(simdjson::ondemand::document&)`, which returns a Status; returns
  // decode's status, or the JSON reader's error when the text is empty or
  // not JSON. Defined in tosk/message_json.h (include it to use this).
  template <typename F>
  Status GetObjectValue(F&& decode) const;

  // ParseTime(creation_time): the zero time when it is not readable.
  Time GetCreationTime() const { return ParseTime(creation_time); }
};

// What NewMessage is made of; meant for designated initialisers:
//   NewMessage({.type = "evt.x.report", .service = "vardel", .value = "on"})
struct NewMessageOptions {
  std::string type;
  std::string service;
  MessageValue value;  // none gives val_t "null"
  std::optional<Props> props;
  std::optional<Tags> tags;
  // The message answered, if any; not kept (read during the call only).
  const ToskMessage* request = nullptr;
};

// A new message: the options as given, Version "1", creation_time now in the
// local zone (FormatMillis), a new random UID, and correlation_id the
// request's UID when `request` is given. Never fails.
ToskMessage NewMessage(NewMessageOptions options);
// No value (val_t "null").
ToskMessage NewNullMessage(std::string type, std::string service, std::optional<Props> props,
                           std::optional<Tags> tags, const ToskMessage* request);
// A string value.
ToskMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const ToskMessage* request);
// A record (val_t "object"); `value` is the record's JSON text.
ToskMessage NewObjectMessage(std::string type, std::string service, RawJson value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const ToskMessage* request);

// Why NewMessageFromBytes gave no clean record. `error` is the decoder's
// text. Two cases, told apart by `partial`:
// - partial set: a record with useful fields but an unreadable type, serv,
//   val_t or val, or a text that is not a JSON object (then an empty record
//   whose value is UnknownValue{""}); the transport passes it on anyway;
// - partial empty: no record (val of an array/map type not of the right
//   JSON shape; props, storage or tags of the wrong shape; or, for
//   compressed payloads, the decompression's error).
struct DecodeError {
  Error error;
  std::optional<ToskMessage> partial;
};

// Decodes one message. Top-level members are read by key; the first
// occurrence of a repeated key counts. The value kind follows "val_t": an
// unknown val_t gives an UnknownValue, "object" a RawJson of the exact "val"
// text, "bin" a Binary, "null" none (whatever "val" holds). Text that is not
// UTF-8 is read with U+FFFD for each byte that begins no valid sequence, as
// the peers' decoders read it (IterateRepairingUtf8 in tosk/json_reader.h);
// valid text is read without a copy of its own. Never throws; any input
// (truncated, deeply nested, huge) gives the record or a DecodeError.
tosk::expected<ToskMessage, DecodeError> NewMessageFromBytes(std::string_view data);

// The record of a decoding: the clean one, else the partial one; none when
// there is no record.
std::optional<ToskMessage> DecodedRecord(tosk::expected<ToskMessage, DecodeError> decoded);

// A received message. Consumers share Addr and Payload read-only.
struct Message {
  std::string topic;                           // without the global prefix
  std::shared_ptr<const Address> addr;         // the topic parsed
  std::shared_ptr<const ToskMessage> payload;  // null when none
  std::string raw_payload;                     // set only for payload types other than j1/j1c1
};

}  // namespace tosk
