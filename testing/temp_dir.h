// TempDir: a private temporary directory for a test, removed with everything
// in it when the object is destroyed.
//
// Thread safety: none; one test thread owns a TempDir. The file helpers may
// be called from any thread as long as the TempDir outlives the calls.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tosk {

class TempDir {
 public:
  // Creates a new directory under the system's temporary directory. Aborts
  // the test program when it cannot (tests cannot run without it).
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  // The directory's absolute path, without a trailing slash.
  const std::string& Path() const { return path_; }

  // Path() joined with `relative`.
  std::string Join(std::string_view relative) const;

  // Writes `content` to Join(relative), creating missing parent directories.
  // Returns false on failure.
  bool WriteFile(std::string_view relative, std::string_view content) const;

  // The content of Join(relative), or nothing when it cannot be read.
  std::optional<std::string> ReadFile(std::string_view relative) const;

  // True when something (file or directory) exists at Join(relative).
  bool Exists(std::string_view relative) const;

  // The permission bits of Join(relative), or nothing when it does not exist.
  std::optional<mode_t> Mode(std::string_view relative) const;

  // Names of the entries directly inside Join(relative), sorted.
  std::vector<std::string> List(std::string_view relative = "") const;

 private:
  std::string path_;
};

}  // namespace tosk
