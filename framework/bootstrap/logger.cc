/*
 * Turns the settings' names into a level and a line form, then installs the matching sink:
 * standard error for an empty path or for a file that cannot be opened, otherwise a rotating file
 * with its default limits.
 */
#include "framework/bootstrap/logger.h"

#include <memory>
#include <string>

#include "framework/bootstrap/log_form.h"
#include "framework/bootstrap/log_sinks.h"

namespace framework::bootstrap {

tosk::log::Level ParseLogLevel(std::string_view name) {
  return tosk::log::ParseLevel(name).value_or(tosk::log::Level::kDebug);
}

void InitializeLogger(std::string_view log_file, std::string_view level_name,
                      std::string_view form_name) {
  const LogForm form = ParseLogForm(form_name);
  tosk::log::SetLevel(ParseLogLevel(level_name));
  if (log_file.empty()) {
    tosk::log::SetSink(std::make_shared<StderrFormSink>(form));
    return;
  }
  auto file = RotatingFileSink::Open(std::string(log_file), form);
  if (!file) {
    // The stderr sink is installed before the error is logged, so the failure report itself
    // reaches standard error in the chosen form.
    tosk::log::SetSink(std::make_shared<StderrFormSink>(form));
    tosk::log::Error("failed to open the log file",
                     {tosk::log::F("log_file", log_file), tosk::log::Err(file.error())});
    return;
  }
  tosk::log::SetSink(*file);
}

}  // namespace framework::bootstrap
