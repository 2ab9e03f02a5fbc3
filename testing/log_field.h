// LogField: one field of a captured log record, for tests that check what a
// log line carries.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "tosk/log.h"

namespace tosk {

// The value of the field `key` of `record`, or "<absent>" when it has none
// (the first one when a key repeats).
inline std::string LogField(const log::Record& record, std::string_view key) {
  for (const auto& f : record.fields) {
    if (f.key == key) return f.value;
  }
  return "<absent>";
}

}  // namespace tosk
