/*
 * Checks GetWorkingDirectory inside a fresh temporary directory and again after that directory is
 * removed while current, then restores the previous directory.
 */
#include "framework/bootstrap/working_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace framework::bootstrap {
namespace {

TEST(WorkingDirectoryTest, CurrentDirectoryOrDotSlashWhenGone) {
  namespace fs = std::filesystem;
  const fs::path before = fs::current_path();
  std::string tmpl = (fs::temp_directory_path() / "vardel_wd_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  // canonical resolves symbolic links in the temporary path, as the reported current directory
  // already has them resolved.
  EXPECT_EQ(fs::path(GetWorkingDirectory()), fs::canonical(dir));
  // A removed current directory cannot be named.
  fs::remove(dir);
  EXPECT_EQ(GetWorkingDirectory(), "./");
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

}  // namespace
}  // namespace framework::bootstrap
