// The service's working directory, which holds its live data files.
#pragma once

#include <string>

namespace framework::bootstrap {

// The process's current directory, or "./" when it cannot be determined
// (for example when the directory has been removed). Thread safe.
std::string GetWorkingDirectory();

}  // namespace framework::bootstrap
