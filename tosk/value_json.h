// Writing a message value as JSON, in the form of the message codec.
//
// Thread safety: pure function; the writer is the caller's.
#pragma once

#include <type_traits>
#include <variant>

#include "tosk/json_writer.h"
#include "tosk/message.h"

namespace tosk {

// Writes `value`: none, an UnknownValue and an empty RawJson as null, a
// RawJson as its text, a Binary as a JSON string, the other alternatives as
// the JSON value of their type (maps with sorted keys). A non-finite double is left to the writer,
// whose Finish then fails.
inline void WriteMessageValue(JsonWriter& w, const MessageValue& value) {
  std::visit(
      [&w](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate> || std::is_same_v<T, UnknownValue>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(v);
        } else if constexpr (std::is_same_v<T, Binary>) {
          w.String(v.text);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(v);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(v);
        } else if constexpr (std::is_same_v<T, RawJson>) {
          if (v.Text().empty()) {
            w.Null();
          } else {
            w.Raw(v.Text());
          }
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          w.StringArray(v);
        } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
          w.IntArray(v);
        } else if constexpr (std::is_same_v<T, std::vector<double>>) {
          w.DoubleArray(v);
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          w.BoolArray(v);
        } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
          w.StringMap(v);
        } else if constexpr (std::is_same_v<T, std::map<std::string, int64_t>>) {
          w.IntMap(v);
        } else if constexpr (std::is_same_v<T, std::map<std::string, double>>) {
          w.DoubleMap(v);
        } else {
          static_assert(std::is_same_v<T, std::map<std::string, bool>>);
          w.BoolMap(v);
        }
      },
      value);
}

}  // namespace tosk
