// Set-up of the process-wide logger (tosk/log.h) from the service settings.
#pragma once

#include <string_view>

#include "tosk/log.h"

namespace framework::bootstrap {

// The level named by `name`, matched without regard to letter case against
// "panic", "fatal", "error", "warn" or "warning", "info", "debug", "trace".
// Any other text, the empty text included, gives kDebug.
tosk::log::Level ParseLogLevel(std::string_view name);

// Configures the process-wide logger, in this order:
//  1. form: JSON lines for exactly "json", the text form otherwise (log_form.h);
//  2. level: ParseLogLevel(level_name);
//  3. output: standard error when `log_file` is empty, otherwise the file
//     `log_file`, rotated by size (RotatingFileSink with its default limits).
// When the file cannot be opened, records stay on standard error in the
// chosen form and the failure is logged at error level ("failed to open the
// log file", fields `log_file` and `error`).
//
// Call on the start-up thread; records logged meanwhile by other threads go
// to either the old or the new output.
void InitializeLogger(std::string_view log_file, std::string_view level_name,
                      std::string_view form_name);

}  // namespace framework::bootstrap
