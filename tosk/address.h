// The TOSK topic address.
//
// A TOSK topic is a list of levels of the form label:value, optionally
// preceded by one unlabelled global-prefix level:
//
//   [prefix/]pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0
//
// Address is the parsed form: eight text fields, all empty by default. A
// field whose whole value is "+" or "#" is an MQTT wildcard and is written
// bare (without its label), so an Address can also describe a subscription
// pattern. Values are not escaped; they must not contain '/' or ':'.
//
// Thread safety: Address is a plain value. Serialize() writes payload_type
// when it is empty, so an address serialised by several threads at once must
// be created with payload_type set.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tosk/error.h"

namespace tosk {

inline constexpr std::string_view kPayloadTypeJson = "j1";
inline constexpr std::string_view kPayloadTypeCompressedJson = "j1c1";

inline constexpr std::string_view kMsgTypeCmd = "cmd";
inline constexpr std::string_view kMsgTypeEvt = "evt";
inline constexpr std::string_view kMsgTypeRsp = "rsp";

inline constexpr std::string_view kResourceTypeDevice = "dev";
inline constexpr std::string_view kResourceTypeAdapter = "ad";
inline constexpr std::string_view kResourceTypeApp = "app";
inline constexpr std::string_view kResourceTypeCloud = "cloud";
inline constexpr std::string_view kResourceTypeDiscovery = "discovery";

struct Address {
  std::string global_prefix;     // unlabelled first level
  std::string payload_type;      // pt: "j1" or "j1c1"; empty is written as "j1"
  std::string msg_type;          // mt: "cmd", "evt", "rsp"
  std::string resource_type;     // rt: "dev", "ad", "app", "cloud", "discovery"
  std::string resource_name;     // rn
  std::string resource_address;  // first ad
  std::string service_name;      // sv (device topics)
  std::string service_address;   // ad after sv (device topics)

  // The topic text. Components by resource_type:
  //   "dev":                 pt, mt, rt, rn, ad, sv, ad
  //   "ad", "app", "cloud":  pt, mt, rt, rn, ad
  //   "discovery":           pt, mt, rt
  //   anything else:         none (empty text)
  // A non-empty global_prefix is written first followed by '/', also when no
  // component follows ("site7/").
  // Sets payload_type to "j1" first when it is empty (the caller sees it).
  // Never fails.
  std::string Serialize();

  // Serialize() without changing the record (an empty payload_type is still
  // written as "j1"). Safe for concurrent use on a shared address.
  std::string ToString() const;

  bool operator==(const Address&) const = default;
};

// The error of NewAddressFromString (its text is the error's whole text).
inline constexpr ErrorKind kErrIncorrectAddress{"Incorrectly formatted address"};

// Parses a topic. Levels are split at '/', empty levels kept. A first level
// without ':' is the global prefix (empty included). Every other level must
// split at ':' into exactly two pieces, else the parse fails with
// "Incorrectly formatted address" (a bare wildcard level fails too). Labels
// pt, mt, rt, rn, sv set their fields; "ad" sets ServiceAddress when
// ServiceName is already non-empty, resource_address otherwise; other labels
// are ignored. Order is not checked, repeated labels overwrite.
// The empty topic gives an all-empty address.
Result<Address> NewAddressFromString(std::string_view topic);

// Splits `topic` before its first level containing "pt:": returns the levels
// before it joined with '/' (empty when it is the first) and the rest. When no
// level contains "pt:", both texts are empty.
std::pair<std::string, std::string> DetachGlobalPrefixFromTopic(std::string_view topic);

}  // namespace tosk
