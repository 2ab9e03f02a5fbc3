/*
 * Does the file work behind every Storage: FileStore decodes the data, backup and defaults files
 * into one Record and writes the data and backup files through a FileSystem. Load, Save and Reset
 * each hold mu_ for their whole run, and the helpers they call expect it held. Writes go to a
 * temporary file that is then renamed. The backup is refreshed from the data file only after
 * `check_` decodes that file into a scratch record.
 */
#include "framework/storage/storage.h"

#include "framework/storage/path.h"
#include "tosk/log.h"

namespace framework::storage {
namespace {

constexpr mode_t kDirMode = 0774;
// Files are readable and writable by their owner only; directories also grant the group full
// access and others read.
constexpr mode_t kFileMode = 0600;

}  // namespace

std::string CanonicalDataPath(std::string_view work_dir, std::string_view file_name) {
  // An empty directory is skipped, so ("", "config.json") gives "config.json" in the working
  // directory.
  return JoinPath({work_dir, file_name});
}

std::string CanonicalDefaultsPath(std::string_view config_dir, std::string_view file_name) {
  return JoinPath({config_dir, file_name});
}

namespace internal {

FileStore::FileStore(Record& record, std::function<tosk::Status(std::string_view)> check,
                     std::string data_path, std::string defaults_path, Options options)
    : model_(record),
      check_(std::move(check)),
      data_path_(std::move(data_path)),
      backup_path_(data_path_ + ".bak"),
      defaults_path_(std::move(defaults_path)),
      fs_(options.fs ? std::move(options.fs) : DefaultFileSystem()) {}

tosk::Result<bool> FileStore::Exists(const std::string& path) {
  auto info = fs_->Stat(path);
  if (!info) {
    return tosk::Fail(tosk::Error::Wrapf(
        info.error(),
        "storage: cannot verify existence of a configuration file at path {}: ", path));
  }
  // A directory at the path counts as missing; only a Stat failure is an error.
  return info->has_value() && !(*info)->directory;
}

tosk::Status FileStore::DecodeFile(const std::string& path) {
  auto content = fs_->ReadFile(path);
  if (!content) {
    return tosk::Fail(tosk::Error::Wrapf(
        content.error(), "storage: cannot load a configuration file from path {}: ", path));
  }
  if (auto st = model_.DecodeJson(*content); !st) {
    return tosk::Fail(tosk::Error::Wrapf(
        st.error(), "storage: cannot unmarshal a configuration file from path {}: ", path));
  }
  return tosk::Ok();
}

tosk::Status FileStore::DecodeDataWithBackup() {
  auto data = DecodeFile(data_path_);
  if (data) return tosk::Ok();
  auto backup = Exists(backup_path_);
  if (!backup) return tosk::Fail(backup.error());
  // With no backup, the data file's own error is returned.
  if (!*backup) return data;
  // If the backup fails to decode too, its own error is returned rather than the data file's.
  if (auto st = DecodeFile(backup_path_); !st) return st;
  tosk::log::Error("storage: failed to read the configuration file at path " + data_path_ +
                       ", falling back to last backup",
                   {tosk::log::Err(data.error())});
  return tosk::Ok();
}

tosk::Status FileStore::Load() {
  tosk::MutexLock guard(mu_);
  auto data = Exists(data_path_);
  if (!data) return tosk::Fail(data.error());
  bool defaults = false;
  if (!defaults_path_.empty()) {
    auto d = Exists(defaults_path_);
    if (!d) return tosk::Fail(d.error());
    defaults = *d;
  }

  if (*data) {
    if (!defaults) return DecodeDataWithBackup();
    // The defaults go in first so that the data decodes over them, and keys absent from the data
    // keep their default values.
    if (auto st = DecodeFile(defaults_path_); !st) return st;
    if (auto st = DecodeDataWithBackup(); !st) {
      // This failure is only logged. The record still holds the defaults, since DecodeJson must
      // leave it unchanged when it fails.
      tosk::log::Error("storage: failed to read the configuration file at path " + data_path_ +
                           ", falling back to defaults",
                       {tosk::log::Err(st.error())});
    }
    return tosk::Ok();
  }
  if (defaults) return DecodeFile(defaults_path_);
  // Here the data file is missing, and the defaults file is either not configured or missing; only
  // the second case is an error.
  if (!defaults_path_.empty()) {
    return tosk::Fail(tosk::Error::Format(
        "storage: no configuration files were found at paths: {}, {}", data_path_, defaults_path_));
  }
  return tosk::Ok();
}

tosk::Status FileStore::WriteAtomically(const std::string& path, std::string_view data) {
  // A fixed name: a temporary file left by a crash is replaced by the next
  // save instead of piling up. Load never looks at it.
  const std::string tmp = path + ".tmp";
  auto st = fs_->WriteFile(tmp, data, kFileMode);
  // The rename runs only after the whole file was written and flushed, so the target holds either
  // the old content or the new.
  if (st) st = fs_->Rename(tmp, path);
  if (!st) {
    // The temporary file is removed only when it is a regular file. The removal's own error is
    // dropped, so the first failure is the one reported.
    if (auto left = fs_->Stat(tmp); left && left->has_value() && !(*left)->directory) {
      (void)fs_->Remove(tmp);
    }
    return st;
  }
  fs_->SyncDir(DirPath(path));
  return tosk::Ok();
}

tosk::Status FileStore::MakeBackup() {
  auto data = Exists(data_path_);
  if (!data) return tosk::Fail(data.error());
  // With no data file yet there is nothing to back up, and any old backup stays.
  if (!*data) return tosk::Ok();
  auto content = fs_->ReadFile(data_path_);
  if (!content) return tosk::Fail(content.error());
  if (auto st = check_(*content); !st) {
    // The backup may be the only good copy left (Load fell back to it):
    // keep it rather than replace it with a file that cannot be read.
    tosk::log::Warn("storage: the configuration file at path " + data_path_ +
                        " cannot be read, keeping the last backup",
                    {tosk::log::Err(st.error())});
    return tosk::Ok();
  }
  return WriteAtomically(backup_path_, *content);
}

tosk::Status FileStore::Save() {
  tosk::MutexLock guard(mu_);
  const std::string dir = DirPath(data_path_);
  if (auto st = fs_->MkdirAll(dir, kDirMode); !st) {
    return tosk::Fail(tosk::Error::Wrapf(
        st.error(), "storage: cannot create a configuration directory at path {}: ", dir));
  }
  // The backup is taken before the new data is written, so it holds the previous data file.
  if (auto st = MakeBackup(); !st) {
    return tosk::Fail(
        tosk::Error::Wrapf(st.error(), "storage: failed to make a configuration backup: "));
  }
  auto bytes = model_.EncodeJson();
  if (!bytes) {
    return tosk::Fail(tosk::Error::Wrapf(
        bytes.error(), "storage: cannot marshal a configuration file at path {}: ", data_path_));
  }
  if (auto st = WriteAtomically(data_path_, *bytes); !st) {
    return tosk::Fail(tosk::Error::Wrapf(
        st.error(), "storage: cannot save a configuration file at path {}: ", data_path_));
  }
  return tosk::Ok();
}

tosk::Status FileStore::RemoveIfExists(const std::string& path) {
  auto there = Exists(path);
  if (!there) return tosk::Fail(there.error());
  if (!*there) return tosk::Ok();
  if (auto st = fs_->Remove(path); !st) {
    return tosk::Fail(tosk::Error::Wrapf(
        st.error(), "storage: failed to remove the configuration file at path {}: ", path));
  }
  return tosk::Ok();
}

tosk::Result<bool> FileStore::DataIsDefaults() {
  if (defaults_path_.empty()) return false;
  // Equal path strings need no Stat; for example, NewCanonical with equal work and config
  // directories gives equal paths.
  if (data_path_ == defaults_path_) return true;
  auto data = fs_->Stat(data_path_);
  if (!data) {
    return tosk::Fail(tosk::Error::Wrapf(
        data.error(),
        "storage: cannot verify existence of a configuration file at path {}: ", data_path_));
  }
  auto defaults = fs_->Stat(defaults_path_);
  if (!defaults) {
    return tosk::Fail(tosk::Error::Wrapf(
        defaults.error(),
        "storage: cannot verify existence of a configuration file at path {}: ", defaults_path_));
  }
  // When either file is missing, the two cannot be one file.
  if (!data->has_value() || !defaults->has_value()) return false;
  // Device and inode together identify a file, so a hard link, or a symbolic link (Stat follows
  // it) to the defaults, counts as the same file.
  return (*data)->device == (*defaults)->device && (*data)->inode == (*defaults)->inode;
}

tosk::Status FileStore::Reset() {
  tosk::MutexLock guard(mu_);
  bool defaults = false;
  if (!defaults_path_.empty()) {
    auto d = Exists(defaults_path_);
    if (!d) return tosk::Fail(d.error());
    defaults = *d;
    if (!defaults) {
      return tosk::Fail(tosk::Error::Format(
          "storage: cannot reset as the default configuration file at path {} is not found",
          defaults_path_));
    }
  }
  // Without a configuration directory the data file is the defaults file
  // itself; removing it would leave nothing to start from.
  auto same = DataIsDefaults();
  if (!same) return tosk::Fail(same.error());
  if (!*same) {
    // The data file is kept when it is the defaults file, so that Reset never deletes the
    // defaults.
    if (auto st = RemoveIfExists(data_path_); !st) return st;
  }
  if (auto st = RemoveIfExists(backup_path_); !st) return st;
  // Without a defaults path nothing is decoded, and the record keeps its values.
  if (defaults) return DecodeFile(defaults_path_);
  return tosk::Ok();
}

}  // namespace internal
}  // namespace framework::storage
