/*
 * Finds a JSON string member by its last occurrence, and builds replies by splicing a new
 * correlation id into one stored reply at the offset of its "corid" text.
 */
#include "tools/loadbench/reply_template.h"

#include <string>

namespace loadbench {

std::optional<std::string_view> TrailingStringMember(std::string_view json, std::string_view key) {
  std::string pattern;
  pattern.reserve(key.size() + 5);
  pattern.append("\"").append(key).append("\":\"");
  const auto at = json.rfind(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + pattern.size();
  const auto to = json.find('"', from);
  if (to == std::string_view::npos) return std::nullopt;
  const std::string_view text = json.substr(from, to - from);
  // A value holding a backslash is refused, because its raw bytes then differ from its text.
  if (text.find('\\') != std::string_view::npos) return std::nullopt;
  return text;
}

tosk::Result<ReplyTemplate> ReplyTemplate::From(std::string reply) {
  auto corid = TrailingStringMember(reply, "corid");
  if (!corid) return tosk::Fail("reply template: no \"corid\" text in the reply");
  ReplyTemplate t;
  // The offset is kept rather than the view, since the view points into `reply`, which is about to
  // be moved.
  t.at_ = static_cast<std::size_t>(corid->data() - reply.data());
  t.len_ = corid->size();
  t.text_ = std::move(reply);
  return t;
}

std::string_view ReplyTemplate::With(std::string_view corid) {
  if (corid.size() == len_) {
    // With equal lengths, text_ is changed in place and keeps the newest id; the next call
    // overwrites the same span.
    text_.replace(at_, len_, corid);
    return text_;
  }
  // For a different length, the copy is built in scratch_ and text_ keeps its previous id.
  scratch_.assign(text_, 0, at_);
  scratch_.append(corid);
  scratch_.append(text_, at_ + len_);
  return scratch_;
}

}  // namespace loadbench
