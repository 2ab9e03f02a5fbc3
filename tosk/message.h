// The TOSK message record and its JSON codec.
//
// A TOSK message is one JSON object, the payload of one MQTT message:
//
//   {"type":"cmd.device_status.get_report","serv":"vardel","val_t":"null",
//    "val":null,"tags":null,"props":null,"ver":"1","corid":"",
//    "ctime":"2024-05-01T12:34:56.78+02:00","uid":"..."}
//
// ToskMessage holds one message; its value is a tagged union of the value
// kinds of the value-type table (ValueType names the kind on the wire), or a
// structured record already encoded as JSON (RawJson, sent with ValueType
// "object"). A received "object" value is kept undecoded in ValueObj.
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

// A structured record already encoded as one JSON value (for example the
// discovery resource or a status report). Encoded as `text`, byte for byte.
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// The value of a message. std::monostate is "none" (encoded as null).
using MessageValue =
    std::variant<std::monostate, std::string, int64_t, double, bool, std::vector<std::string>,
                 std::vector<int64_t>, std::vector<double>, std::vector<bool>,
                 std::map<std::string, std::string>, std::map<std::string, int64_t>,
                 std::map<std::string, double>, std::map<std::string, bool>, RawJson>;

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
  StorageStrategy Strategy;  // "strategy", left out when empty
  std::string SubValue;      // "sub_value", left out when empty
  bool operator==(const Storage&) const = default;
};

struct ToskMessage {
  std::string Type;       // "type"
  std::string Service;    // "serv"
  std::string ValueType;  // "val_t"
  MessageValue Value;     // "val"; none is null
  // The undecoded "val" of a received "object" message (its exact JSON text).
  // Not encoded by itself: when ValueType is "object", Value is none and
  // ValueObj is non-empty, "val" is written as these bytes.
  std::string ValueObj;
  std::optional<tosk::Tags> Tags;         // "tags"; null when none
  std::optional<tosk::Props> Properties;  // "props"; null when none
  std::optional<tosk::Storage> Storage;   // "storage"; left out when none
  std::string Version;                    // "ver"
  std::string CorrelationID;              // "corid", always written
  std::string ResponseToTopic;            // "resp_to", left out when empty
  std::string Source;                     // "src", left out when empty
  std::string CreationTime;               // "ctime"
  std::string UID;                        // "uid"
  std::string Topic;                      // "topic", left out when empty

  // Sets Value and ValueType.
  void SetValue(MessageValue value, std::string value_type);

  // Creates Properties when there is none and sets the entry.
  ToskMessage& WithProperty(std::string name, std::string value) &;
  ToskMessage&& WithProperty(std::string name, std::string value) &&;
  // Appends to Tags (creating them when there are none).
  ToskMessage& WithTag(std::string tag) &;
  ToskMessage&& WithTag(std::string tag) &&;
  // Replaces Storage with {strategy, sub_value}.
  ToskMessage& WithStorageStrategy(StorageStrategy strategy, std::string sub_value) &;
  ToskMessage&& WithStorageStrategy(StorageStrategy strategy, std::string sub_value) &&;

  // The JSON text: members in the order type, serv, val_t, val, tags, props,
  // storage, ver, corid, resp_to, src, ctime, uid, topic; no spaces, no line
  // break; maps in ascending key order. Fails only for a non-finite floating
  // point value, with "json: unsupported value: NaN" (or +Inf, -Inf).
  Result<std::string> SerializeToJson() const;

  // Typed getters: the value when Value holds exactly that kind (no
  // conversion between kinds), else the error
  //   "wrong value type. expected <kind>, got <held value>"
  // with kind "string", "int64", "float64", "bool", "[]string", "[]int64",
  // "[]float64", "[]bool", "map[string]string", "map[string]int64",
  // "map[string]float64", "map[string]bool"; the held value printed as Go's
  // %+v does: texts and numbers as they are, lists as [a b], maps as
  // map[k:v k2:v2], none as <nil>, a record as its JSON text.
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

  // ValueObj, as received.
  const std::string& GetRawObjectValue() const { return ValueObj; }

  // Parses ValueObj and calls `decode(simdjson::ondemand::document&)`, which
  // returns a Status; returns decode's status, or the JSON reader's error
  // when ValueObj is empty or not JSON. Defined in tosk/json_reader.h
  // (include it to use this).
  template <typename F>
  Status GetObjectValue(F&& decode) const;

  // ParseTime(CreationTime): the zero time when it is not readable.
  Time GetCreationTime() const { return ParseTime(CreationTime); }
};

// A new message: the arguments as given, Version "1", CreationTime now in the
// local zone (FormatMillis), a new random UID, and CorrelationID the
// request's UID when `request` is given. Never fails.
ToskMessage NewMessage(std::string type, std::string service, std::string value_type,
                       MessageValue value, std::optional<Props> props, std::optional<Tags> tags,
                       const ToskMessage* request);
// ValueType "null", no value.
ToskMessage NewNullMessage(std::string type, std::string service, std::optional<Props> props,
                           std::optional<Tags> tags, const ToskMessage* request);
// ValueType "string".
ToskMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const ToskMessage* request);
// ValueType "object"; `value` is the record's JSON text.
ToskMessage NewObjectMessage(std::string type, std::string service, RawJson value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const ToskMessage* request);

// The outcome of NewMessageFromBytes:
// - msg set, status empty: decoded cleanly;
// - msg set, status set: a record with useful fields but an unreadable
//   type/serv/val_t or val (the transport passes it on anyway);
// - msg empty, status set: no record (val of an array/map type not of the
//   right JSON shape; props, storage or tags of the wrong shape).
struct DecodeResult {
  std::optional<ToskMessage> msg;
  std::optional<Error> status;
};

// Decodes one message. Top-level members are read by key; the first
// occurrence of a repeated key counts. Text that is not UTF-8 is read with
// U+FFFD for each byte that begins no valid sequence, as the peers' decoders
// read it (IterateRepairingUtf8 in tosk/json_reader.h); valid text is read
// without a copy of its own. Never throws; any input (truncated,
// deeply nested, huge) gives one of the outcomes above. A text
// that is not a JSON object gives an empty record and an error status.
DecodeResult NewMessageFromBytes(std::string_view data);

// A received message. Consumers share Addr and Payload read-only.
struct Message {
  std::string Topic;                           // without the global prefix
  std::shared_ptr<const Address> Addr;         // the topic parsed
  std::shared_ptr<const ToskMessage> Payload;  // null when none
  std::string RawPayload;                      // set only for payload types other than j1/j1c1
};

}  // namespace tosk
