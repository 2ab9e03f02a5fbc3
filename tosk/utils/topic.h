// MQTT topic matching.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

namespace tosk::utils {

// True when the subscription pattern `route` matches `topic`. Both are split
// at every '/' and compared level by level: "+" matches any one level (the
// empty one included), "#" matches whatever remains (also nothing: "a/#"
// matches "a"), every other level must be equal byte for byte. The empty
// route matches only the empty topic; "#" matches every topic.
bool RouteIncludesTopic(std::string_view route, std::string_view topic);

// True when `topic` may be published to: it is not empty and none of its
// levels contains a wildcard character ('+' or '#').
bool IsValidPublishTopic(std::string_view topic);

}  // namespace tosk::utils
