// ReadAs: a pd7 record read from its JSON text, for the readers' tests.
//
// Thread safety: pure function.
#pragma once

#include <string_view>

#include "framework/prime/json_read.h"
#include "tosk/error.h"

namespace framework::prime {

// `json` read into a new T by ReadJson, or its error.
template <class T>
tosk::Result<T> ReadAs(std::string_view json) {
  T out{};
  if (auto s = ReadJson(json, out); !s) return tosk::Fail(s.error());
  return out;
}

}  // namespace framework::prime
