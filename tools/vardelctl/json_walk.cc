/*
 * Walks simdjson On Demand arrays and objects with callbacks, stopping at the first reader error
 * or callback failure and passing that status back unchanged. The text overload decodes through
 * tosk::DecodeJson, treats a top-level null as an empty list and hands a real array to the array
 * overload, which numbers the elements from zero.
 */
#include "tools/vardelctl/json_walk.h"

#include <fmt/format.h>

#include <utility>

#include "tosk/json_reader.h"

namespace vardelctl {
namespace {

namespace od = simdjson::ondemand;

}  // namespace

tosk::Status ForEachElement(od::array& arr,
                            const std::function<tosk::Status(od::value&, std::size_t)>& each) {
  std::size_t index = 0;
  // On Demand arrays are read forward only, so each element is fetched as the loop reaches it and
  // the array can be walked just once.
  for (auto element : arr) {
    od::value v;
    if (auto err = std::move(element).get(v); err) return tosk::Fail(tosk::JsonError(err));
    // index++ gives the callback the current index, so the first element gets 0; a failing
    // callback's status is returned as is and the remaining elements stay unread.
    if (auto s = each(v, index++); !s) return s;
  }
  return tosk::Ok();
}

tosk::Status ForEachElement(std::string_view json, std::string_view what,
                            const std::function<tosk::Status(od::value&, std::size_t)>& each) {
  return tosk::DecodeJson(json, [&](od::document& doc) -> tosk::Status {
    od::json_type type;
    if (auto err = doc.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
    // Null returns Ok without calling each, so the text "null" behaves like "[]".
    if (type == od::json_type::null) return tosk::Ok();
    if (type != od::json_type::array) return tosk::Fail(fmt::format("{}: not an array", what));
    od::array arr;
    if (auto err = doc.get_array().get(arr); err) return tosk::Fail(tosk::JsonError(err));
    return ForEachElement(arr, each);
  });
}

tosk::Status ForEachField(od::object& obj,
                          const std::function<tosk::Status(const std::string&, od::value&)>& each) {
  for (auto member : obj) {
    od::field field;
    if (auto err = std::move(member).get(field); err) return tosk::Fail(tosk::JsonError(err));
    std::string_view key;
    if (auto err = field.unescaped_key().get(key); err) return tosk::Fail(tosk::JsonError(err));
    // The key view points into the parser's buffer, so it is copied before the value is touched.
    const std::string name(key);
    od::value value = field.value();
    if (auto s = each(name, value); !s) return s;
  }
  return tosk::Ok();
}

tosk::Status ReadStringOrNull(od::value& v, std::string_view what, std::size_t index,
                              std::string_view key, std::string& out) {
  od::json_type type;
  if (auto err = v.type().get(type); err) return tosk::Fail(tosk::JsonError(err));
  if (type == od::json_type::null) return tosk::Ok();
  std::string_view s;
  // A value of string type whose get_string still fails gets the same error, so out is left
  // unchanged on every failure as well as on null.
  if (type != od::json_type::string || v.get_string().get(s)) {
    return tosk::Fail(fmt::format("{}: entry {}: {} is not a string", what, index, key));
  }
  out = std::string(s);
  return tosk::Ok();
}

}  // namespace vardelctl
