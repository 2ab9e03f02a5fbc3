/*
 * Chooses between the two record renderings of tosk::log and ends each with a line break, so a
 * sink can write the result as it is.
 */
#include "framework/bootstrap/log_form.h"

namespace framework::bootstrap {

LogForm ParseLogForm(std::string_view name) {
  return name == "json" ? LogForm::kJson : LogForm::kText;
}

std::string FormatLogLine(const tosk::log::Record& record, LogForm form) {
  std::string line = form == LogForm::kJson ? tosk::log::FormatJson(record)
                                            : tosk::log::FormatText(record, /*color=*/true);
  line.push_back('\n');
  return line;
}

}  // namespace framework::bootstrap
