/*
 * Implements the file operations on POSIX calls. Retry repeats a call interrupted by a signal, Fd
 * closes a descriptor on every return path, and PathError turns an errno into the "<op> <path>:
 * <reason>" text. The durable_ flag decides whether WriteFile and SyncDir flush to the device.
 * DefaultFileSystem hands out one shared instance.
 */
#include "framework/storage/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/storage/path.h"

namespace framework::storage {
namespace {

// The system's text for `err`, first letter in lower case ("permission denied").
std::string Reason(int err) {
  char buf[256];
  // The result is used as a text pointer, as the GNU form of strerror_r returns it, and is copied
  // into `text` before `buf` goes out of scope.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Retries a system call interrupted by a signal.
template <typename F>
auto Retry(F&& call) {
  for (;;) {
    auto r = call();
    // Only a failure with EINTR loops; a success or any other error is returned, with errno as the
    // call left it.
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Closes a descriptor once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  // Closes now; returns close's result.
  int Close() {
    int r = ::close(fd_);
    // Marking the descriptor closed keeps the destructor from closing it a second time.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

}  // namespace

tosk::Error PathError(std::string_view op, std::string_view path, int err) {
  return tosk::Error(fmt::format("{} {}: {}", op, path, Reason(err)));
}

tosk::Result<std::optional<FileInfo>> OsFileSystem::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing entry becomes an empty result; any other error, such as permission denied on
    // a parent, is a failure.
    if (errno == ENOENT) return std::optional<FileInfo>();
    return tosk::Fail(PathError("stat", path, errno));
  }
  FileInfo info;
  info.directory = S_ISDIR(st.st_mode);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return std::optional<FileInfo>(info);
}

tosk::Result<std::string> OsFileSystem::ReadFile(const std::string& path) {
  Fd fd(Retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.Get() < 0) return tosk::Fail(PathError("open", path, errno));
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = Retry([&] { return ::read(fd.Get(), buf, sizeof buf); });
    if (n < 0) return tosk::Fail(PathError("read", path, errno));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

tosk::Status OsFileSystem::MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return tosk::Ok();
    return tosk::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  // Parents first.
  const std::string parent = DirPath(dir);
  // Recursion stops at "." and "/", and when DirPath no longer shortens the path. For example,
  // "a/b" makes "a" first, and the parent of "a" is ".".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto st = MkdirAll(parent, mode); !st) return st;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    struct stat again {};
    // After mkdir fails, a directory that another process made meanwhile counts as success;
    // otherwise the errno saved from mkdir is reported.
    if (::lstat(dir.c_str(), &again) == 0 && S_ISDIR(again.st_mode)) return tosk::Ok();
    return tosk::Fail(PathError("mkdir", dir, err));
  }
  return tosk::Ok();
}

tosk::Status OsFileSystem::WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(Retry([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  }));
  if (fd.Get() < 0) return tosk::Fail(PathError("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        Retry([&] { return ::write(fd.Get(), data.data() + done, data.size() - done); });
    if (n < 0) return tosk::Fail(PathError("write", path, errno));
    done += static_cast<size_t>(n);
  }
  if (durable_ && ::fsync(fd.Get()) != 0) return tosk::Fail(PathError("sync", path, errno));
  // The result of close is checked because close can report a write error. An early return instead
  // leaves the closing to Fd's destructor.
  if (fd.Close() != 0) return tosk::Fail(PathError("close", path, errno));
  return tosk::Ok();
}

tosk::Status OsFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return tosk::Fail(PathError("rename", from + " " + to, errno));
  }
  return tosk::Ok();
}

tosk::Status OsFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return tosk::Fail(PathError("remove", path, errno));
  return tosk::Ok();
}

void OsFileSystem::SyncDir(const std::string& dir) {
  if (!durable_) return;
  Fd fd(Retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (fd.Get() < 0) return;
  (void)::fsync(fd.Get());
}

std::shared_ptr<FileSystem> DefaultFileSystem() {
  // The function-local static is built once, with thread-safe initialisation, and is durable.
  static const std::shared_ptr<FileSystem> kFs = std::make_shared<OsFileSystem>();
  return kFs;
}

}  // namespace framework::storage
