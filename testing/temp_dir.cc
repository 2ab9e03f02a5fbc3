/*
 * Manages a per-test directory made by mkdtemp under the system temporary directory. Every helper
 * resolves its argument through Join, so all paths are relative to that directory. The destructor
 * restores owner permissions on the tree before deleting it, and it ignores every filesystem error
 * through error_code.
 */
#include "testing/temp_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace tosk {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vardel-test-XXXXXX").string();
  // mkdtemp rewrites the six X characters in place, so it needs a writable, NUL-terminated copy of
  // the template.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped so that permissions are not changed on whatever they point
    // to.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // The iterator never visits the root itself, so its permissions are restored separately before
  // the removal.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view relative) const {
  // An empty argument names the directory itself, which is what List() lists by default.
  if (relative.empty()) return path_;
  return path_ + "/" + std::string(relative);
}

bool TempDir::WriteFile(std::string_view relative, std::string_view content) const {
  const std::filesystem::path p = Join(relative);
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  // A parent directory that cannot be made fails the call before any file is opened.
  if (ec) return false;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // The stream state after the write reflects both a failed open and a failed write.
  return static_cast<bool>(out);
}

std::optional<std::string> TempDir::ReadFile(std::string_view relative) const {
  std::ifstream in(Join(relative), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool TempDir::Exists(std::string_view relative) const {
  struct stat st {};
  // lstat, so a symlink counts as existing even when its target does not.
  return ::lstat(Join(relative).c_str(), &st) == 0;
}

std::optional<mode_t> TempDir::Mode(std::string_view relative) const {
  struct stat st {};
  if (::lstat(Join(relative).c_str(), &st) != 0) return std::nullopt;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: a regular file
  // with st_mode 0100644 gives 0644.
  return st.st_mode & 07777;
}

std::vector<std::string> TempDir::List(std::string_view relative) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened ends the loop at once and yields an empty list.
  for (auto it = std::filesystem::directory_iterator(Join(relative), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // Sorted because directory iteration order is unspecified.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tosk
