// What the bare client needs of TOSK text without a JSON reader: the request's
// reply topic and uid, and a pre-built reply that answers any request.
//
// The message codec writes "corid", "resp_to", "src", "ctime" and "uid"
// after the value, so TrailingStringMember searches from the end: a large
// value before them is not scanned, and a key inside the value is never
// taken for the member.
//
// ReplyTemplate holds one reply as the service sent it and hands it out with
// the correlation id of each request written in place of the original one
// (a copy only when the lengths differ).
//
// Thread safety: TrailingStringMember is pure; a ReplyTemplate is used by one
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "tosk/error.h"

namespace loadbench {

// The text of the last string member `key` ("resp_to", "uid") in `json`;
// none when there is none or it holds an escape.
std::optional<std::string_view> TrailingStringMember(std::string_view json, std::string_view key);

class ReplyTemplate {
 public:
  // Error: `reply` has no "corid" text member.
  static tosk::Result<ReplyTemplate> From(std::string reply);

  // The reply answering a request whose uid is `corid`; valid until the
  // next call.
  std::string_view With(std::string_view corid);
  std::size_t Size() const { return text_.size(); }

 private:
  ReplyTemplate() = default;
  std::string text_;
  std::size_t at_ = 0;   // where the corid text starts
  std::size_t len_ = 0;  // its length
  std::string scratch_;
};

}  // namespace loadbench
