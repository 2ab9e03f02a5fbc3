// The walks over JSON that vardelctl's report readers share, on simdjson's
// On Demand API: the elements of a list, the members of an object, a member
// that holds a string or null.
//
// Errors: a reader's error as tosk::JsonError (simdjson's text); the texts
// named at each function; otherwise the first failure a callback returns, as
// it returned it (the walk stops there).
//
// Thread safety: pure functions; ForEachElement over a text reads it with
// the calling thread's parser (tosk/json_reader.h).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tosk/error.h"

namespace vardelctl {

// Calls `each` with every element of `arr` and its index (0, 1, ...), in
// order.
tosk::Status ForEachElement(
    simdjson::ondemand::array& arr,
    const std::function<tosk::Status(simdjson::ondemand::value&, std::size_t)>& each);

// Reads the JSON text `json`, null (no elements) or an array, and calls
// `each` with every element and its index. Fails with "<what>: not an array"
// when the text holds another value.
tosk::Status ForEachElement(
    std::string_view json, std::string_view what,
    const std::function<tosk::Status(simdjson::ondemand::value&, std::size_t)>& each);

// Calls `each` with every member of `obj`, in order: its unescaped key,
// copied (the key's text in the parser's buffer is gone once the next string
// is read), and its value. A value `each` leaves unread is passed over.
tosk::Status ForEachField(
    simdjson::ondemand::object& obj,
    const std::function<tosk::Status(const std::string&, simdjson::ondemand::value&)>& each);

// Reads the member `key` of the list entry `index` into `out`: a string is
// copied, null leaves `out` as it is. Fails with "<what>: entry <index>:
// <key> is not a string" for any other value.
tosk::Status ReadStringOrNull(simdjson::ondemand::value& v, std::string_view what,
                              std::size_t index, std::string_view key, std::string& out);

}  // namespace vardelctl
