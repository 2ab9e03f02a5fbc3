// Malformed: the hostile and broken messages of the malformed flood, made
// deterministically from a seed. Each message goes to a topic the service
// subscribes to (its command topic under any message type, the database's
// notifications, the adapters' events, the device events, discovery):
//
// - bad JSON: truncated, unbalanced, random bytes, NUL bytes, invalid UTF-8,
//   trailing garbage, non-objects;
// - deep nesting: arrays and objects thousands of levels deep, alone or as
//   the value of a message;
// - huge values: texts of up to 1 MiB, numbers of thousands of digits or out
//   of range, report lists of thousands of entries;
// - wrong types: every member of the record with a JSON type it cannot have,
//   values that do not match their value type, reports, notifications and
//   commands whose values have the wrong shape;
// - oversized topics: topic levels of tens of KiB (under the 65,535-byte MQTT
//   limit) and replies asked for on such topics.
//
// None of them is a request that the service would carry out: no valid
// setting change, no factory reset, no valid report or database change. Device
// events name only a handful of nodes.
//
// Thread safety: a Malformed is used by one thread.
#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace soak {

struct MalformedMessage {
  std::string topic;
  std::string payload;
  int kind = 0;  // index into Malformed::kKinds
};

class Malformed {
 public:
  static constexpr const char* kKinds[] = {"bad-json", "deep-nesting", "huge-values", "wrong-types",
                                           "oversized-topics"};
  static constexpr int kKindCount = 5;

  // `reply_topic`: a topic of the peer that may receive the service's error
  // replies. With `huge_reply_topic`, a few requests ask for their reply on a
  // topic longer than MQTT allows (70,000 bytes).
  // `only_kind`: one of the kinds alone, or -1 for all of them.
  Malformed(std::uint64_t seed, std::string reply_topic, bool huge_reply_topic, int only_kind = -1);

  MalformedMessage Next();

 private:
  std::string Topic();
  std::string BadJson();
  std::string DeepNesting();
  std::string HugeValue();
  std::string WrongTypes();
  MalformedMessage OversizedTopic();
  std::string Envelope(const std::string& type, const std::string& serv, const std::string& val_t,
                       const std::string& val, const std::string& extra = "");
  std::string Filler(std::size_t n);
  std::size_t Uniform(std::size_t lo, std::size_t hi);

  std::mt19937_64 rng_;
  std::string reply_topic_;
  bool huge_reply_topic_;
  int only_kind_;
};

}  // namespace soak
