// The file operations the storage needs, behind an interface so that tests
// can inject failures between the steps of a save.
//
// Error texts name the operation and the path, then the system's reason in
// lower case: "open data/config.json: permission denied",
// "rename config.json.tmp config.json: is a directory".
//
// Thread safety: OsFileSystem holds no state; its operations may run
// concurrently (on different paths; the file system decides the rest).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tosk/error.h"

namespace framework::storage {

// What stands at a path.
struct FileInfo {
  bool directory = false;
  // Identity of the file: two paths with equal device and inode are one file.
  uint64_t device = 0;
  uint64_t inode = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The entry at `path` (symbolic links followed), or nothing when there is
  // no such entry. Error: "stat <path>: <reason>" for any other failure.
  virtual tosk::Result<std::optional<FileInfo>> Stat(const std::string& path) = 0;

  // The whole content of the file. Errors: "open <path>: <reason>",
  // "read <path>: <reason>".
  virtual tosk::Result<std::string> ReadFile(const std::string& path) = 0;

  // Creates `dir` and any missing parents with permission bits `mode`
  // (before the file-creation mask). Succeeds when `dir` already is a
  // directory. Error: "mkdir <path>: <reason>" naming the element that failed.
  virtual tosk::Status MkdirAll(const std::string& dir, mode_t mode) = 0;

  // Creates or truncates the file (never following a symbolic link there),
  // with permission bits `mode` when created, writes `data`, flushes it to
  // the device and closes the file. Errors: "open|write|sync|close <path>:
  // <reason>"; after a failure the file may hold part of `data`.
  virtual tosk::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) = 0;

  // Replaces `to` with `from` in one step. Error: "rename <from> <to>: <reason>".
  virtual tosk::Status Rename(const std::string& from, const std::string& to) = 0;

  // Removes the file. Error: "remove <path>: <reason>".
  virtual tosk::Status Remove(const std::string& path) = 0;

  // Flushes the directory's entries to the device, so that a rename in it
  // survives a power loss. Best effort: failures are ignored.
  virtual void SyncDir(const std::string& dir) = 0;
};

// The operating system's files. Tests derive from it to fail single steps.
class OsFileSystem : public FileSystem {
 public:
  // `durable` false skips flushing files and directories to the device (for
  // tests that save often; a crash may then lose recent saves).
  explicit OsFileSystem(bool durable = true) : durable_(durable) {}

  tosk::Result<std::optional<FileInfo>> Stat(const std::string& path) override;
  tosk::Result<std::string> ReadFile(const std::string& path) override;
  tosk::Status MkdirAll(const std::string& dir, mode_t mode) override;
  tosk::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override;
  tosk::Status Rename(const std::string& from, const std::string& to) override;
  tosk::Status Remove(const std::string& path) override;
  void SyncDir(const std::string& dir) override;

 private:
  const bool durable_;
};

// A shared OsFileSystem.
std::shared_ptr<FileSystem> DefaultFileSystem();

// "<op> <path>: <reason>" for the error number `err` (errno).
tosk::Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace framework::storage
