// The two forms of the service's log lines.
//
// Text form: "<time> LEVEL message key=value ...", the level and the field
// names in terminal colour codes whatever the output is (a file included),
// the time in local time without zone as 2024-05-01T12:34:56.78.
//
// JSON form: one object per line with the fields, "level", "msg" and "time",
// the time in local time without zone as 2024-05-01 12:34:56.78.
//
// In both the fraction of the second has at most three digits, trailing
// zeros removed, and no point when nothing remains.
#pragma once

#include <string>
#include <string_view>

#include "tosk/log.h"

namespace framework::bootstrap {

enum class LogForm { kText, kJson };

// kJson for exactly "json" (lower case); kText for anything else, the empty
// text and "JSON" included.
LogForm ParseLogForm(std::string_view name);

// One record as a complete line in `form`, ending in "\n".
std::string FormatLogLine(const tosk::log::Record& record, LogForm form);

}  // namespace framework::bootstrap
