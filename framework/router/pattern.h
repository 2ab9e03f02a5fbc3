// TopicPattern: a subscription filter built from the parts of a TOSK topic.
//
// The seven parts are those of an address without the global prefix:
// payload type (pt), message type (mt), resource type (rt), resource name
// (rn), resource address (ad), service name (sv) and service address (ad).
// String() renders a part as label:value, and an empty part as the bare MQTT
// wildcard "+" (a value that is itself "+" or "#" is written bare too): MQTT
// accepts a wildcard only as a whole topic level, so "mt:+" would not be a
// valid filter. The parts used depend on the resource type:
//
//   "ad", "app", "cloud":  pt, mt, rt, rn, ad
//   "discovery":           pt, mt, rt
//   anything else:         all seven ("dev", and an empty resource type)
//
// For example {pt j1, mt evt, rt ad} renders as pt:j1/mt:evt/rt:ad/+/+ and
// TopicPatternApplication("vardel") as pt:j1/+/rt:app/rn:vardel/ad:1.
//
// Thread safety: a plain value.
#pragma once

#include <string>

namespace framework::router {

struct TopicPattern {
  std::string payload_type;      // pt
  std::string msg_type;          // mt
  std::string resource_type;     // rt
  std::string resource_name;     // rn
  std::string resource_address;  // ad
  std::string service_name;      // sv
  std::string service_address;   // ad (of the service)

  // The subscription filter text (see above). Never fails.
  std::string String() const;

  bool operator==(const TopicPattern&) const = default;
};

// All message types of the application service `name`: payload type "j1",
// resource type "app", resource name `name`, resource address "1".
TopicPattern TopicPatternApplication(std::string name);

}  // namespace framework::router
