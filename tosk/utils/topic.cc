#include "tosk/utils/topic.h"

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

}  // namespace tosk::utils
