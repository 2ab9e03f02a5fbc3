// MQTT topic matching.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tosk {

// MQTT's bounds: a topic (name or filter) and every other string of a packet
// is at most 65,535 bytes, and a packet's remaining length (all that follows
// its fixed header) at most 268,435,455 bytes. Lengths beyond them wrap on
// the wire and corrupt the stream.
inline constexpr std::size_t kMaxStringBytes = 65535;
inline constexpr std::size_t kMaxPacketBytes = 268435455;

// True when the subscription pattern `route` matches `topic`. Both are split
// at every '/' and compared level by level: "+" matches any one level (the
// empty one included), "#" matches whatever remains (also nothing: "a/#"
// matches "a"), every other level must be equal byte for byte. The empty
// route matches only the empty topic; "#" matches every topic.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

// True when `topic` may be published to: it is not empty and none of its
// levels contains a wildcard character ('+' or '#').
bool IsValidPublishTopic(std::string_view topic);

// Why `topic` cannot travel as an MQTT topic name or filter, or empty when it
// can. It must be at most kMaxStringBytes bytes of well-formed UTF-8 without
// U+0000; nor may it hold what the broker takes for a malformed packet and
// answers by dropping the connection: the control characters U+0001-U+001F
// and U+007F-U+009F, and the Unicode non-characters (U+FDD0-U+FDEF and every
// code point ending in FFFE or FFFF). The reason reads "is longer than 65535
// bytes", "is not valid UTF-8", "contains U+0000" or "contains U+XXXX".
std::string TopicWireProblem(std::string_view topic);

// The largest payload a PUBLISH packet can carry with a topic of
// `topic_bytes` bytes at `qos` (a packet identifier from QoS 1 on); 0 when
// the topic alone fills the packet.
std::size_t MaxPublishPayload(std::size_t topic_bytes, int qos);

}  // namespace tosk
