#include "tosk/utils/topic.h"

#include <fmt/format.h>

#include <cstdint>

#include "tosk/utils/utf8.h"

namespace tosk {
namespace {

// Splits off the next level of `s` (up to the next '/'); `more` tells
// whether a level was taken. A text ending in '/' yields a final empty level.
struct Levels {
  std::string_view s;
  bool more = true;

  std::string_view Next() {
    const size_t slash = s.find('/');
    std::string_view level;
    if (slash == std::string_view::npos) {
      level = s;
      s = {};
      more = false;
    } else {
      level = s.substr(0, slash);
      s.remove_prefix(slash + 1);
    }
    return level;
  }
};

}  // namespace

bool RouteIncludesTopic(std::string_view route, std::string_view topic) {
  // "Split at every '/'" yields one (empty) level for the empty text; the
  // empty route and the empty topic are handled as such single empty levels.
  Levels r{route};
  Levels t{topic};
  while (true) {
    if (!r.more) return !t.more;
    const std::string_view rl = r.Next();
    if (!t.more) return rl == "#";
    if (rl == "#") return true;
    const std::string_view tl = t.Next();
    if (rl == "+") continue;
    if (rl != tl) return false;
  }
}

bool IsValidPublishTopic(std::string_view topic) {
  if (topic.empty()) return false;
  return topic.find_first_of("+#") == std::string_view::npos;
}

namespace {

// The code point of the valid UTF-8 sequence of `n` bytes at s[i].
char32_t CodePoint(std::string_view s, std::size_t i, std::size_t n) {
  static constexpr uint8_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<uint8_t>(s[i]) & kLeadBits[n];
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

bool IsRefusedCodePoint(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  return (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string TopicWireProblem(std::string_view topic) {
  if (topic.size() > kMaxStringBytes)
    return fmt::format("is longer than {} bytes", kMaxStringBytes);
  for (std::size_t i = 0; i < topic.size();) {
    const std::size_t n = Utf8SequenceLength(topic, i);
    if (n == 0) return "is not valid UTF-8";
    const char32_t cp = CodePoint(topic, i, n);
    if (IsRefusedCodePoint(cp)) {
      return fmt::format("contains U+{:04X}", static_cast<uint32_t>(cp));
    }
    i += n;
  }
  return {};
}

std::size_t MaxPublishPayload(std::size_t topic_bytes, int qos) {
  const std::size_t header = 2 + topic_bytes + (qos > 0 ? 2 : 0);
  return header >= kMaxPacketBytes ? 0 : kMaxPacketBytes - header;
}

}  // namespace tosk
