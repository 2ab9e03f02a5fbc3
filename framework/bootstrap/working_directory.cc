/*
 * Returns the process's current directory, or "./" when std::filesystem reports an error or an
 * empty path.
 */
#include "framework/bootstrap/working_directory.h"

#include <filesystem>
#include <system_error>

namespace framework::bootstrap {

std::string GetWorkingDirectory() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec || dir.empty()) return "./";
  return dir.string();
}

}  // namespace framework::bootstrap
