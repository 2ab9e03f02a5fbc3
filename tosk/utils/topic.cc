#include "tosk/utils/topic.h"

#include <fmt/format.h>

#include <cstdint>

namespace tosk::utils {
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

// Decodes the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF) into `cp`; returns
// its length, or 0 when `s` does not start with one.
std::size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<uint8_t>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const uint8_t c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (!cont(i)) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsRefusedCodePoint(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;
  return (cp & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string TopicWireProblem(std::string_view topic) {
  if (topic.size() > kMaxStringBytes) return fmt::format("is longer than {} bytes", kMaxStringBytes);
  for (std::size_t i = 0; i < topic.size();) {
    char32_t cp = 0;
    std::size_t n = DecodeUtf8(topic.substr(i), cp);
    if (n == 0) return "is not valid UTF-8";
    if (IsRefusedCodePoint(cp)) {
      return fmt::format("contains U+{:04X}", static_cast<uint32_t>(cp));
    }
    i += n;
  }
  return {};
}

std::size_t MaxPublishPayload(std::size_t topicBytes, int qos) {
  const std::size_t header = 2 + topicBytes + (qos > 0 ? 2 : 0);
  return header >= kMaxPacketBytes ? 0 : kMaxPacketBytes - header;
}

}  // namespace tosk::utils
