#include "framework/storage/storage.h"

#include "framework/storage/path.h"
#include "tosk/log.h"

namespace framework::storage {
namespace {

constexpr mode_t kDirMode = 0774;
constexpr mode_t kFileMode = 0600;

}  // namespace

std::string CanonicalDataPath(std::string_view workDir, std::string_view fileName) {
  return JoinPath({workDir, fileName});
}

std::string CanonicalDefaultsPath(std::string_view configDir, std::string_view fileName) {
  return JoinPath({configDir, fileName});
}

namespace internal {

FileStore::FileStore(Record& record, std::function<tosk::Status(std::string_view)> check,
                     std::string dataPath, std::string defaultsPath, Options options)
    : model_(record),
      check_(std::move(check)),
      dataPath_(std::move(dataPath)),
      backupPath_(dataPath_ + ".bak"),
      defaultsPath_(std::move(defaultsPath)),
      fs_(options.fs ? std::move(options.fs) : DefaultFileSystem()) {}

tosk::Result<bool> FileStore::exists(const std::string& path) {
  auto info = fs_->Stat(path);
  if (!info) {
    return tosk::Fail(tosk::Error::Wrapf(
        info.error(),
        "storage: cannot verify existence of a configuration file at path {}: ", path));
  }
  return info->has_value() && !(*info)->directory;
}

tosk::Status FileStore::decodeFile(const std::string& path) {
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

tosk::Status FileStore::decodeDataWithBackup() {
  auto data = decodeFile(dataPath_);
  if (data) return tosk::Ok();
  auto backup = exists(backupPath_);
  if (!backup) return tosk::Fail(backup.error());
  if (!*backup) return data;
  if (auto st = decodeFile(backupPath_); !st) return st;
  tosk::log::Error("storage: failed to read the configuration file at path " + dataPath_ +
                       ", falling back to last backup",
                   {tosk::log::Err(data.error())});
  return tosk::Ok();
}

tosk::Status FileStore::Load() {
  std::lock_guard<std::mutex> guard(lock_);
  auto data = exists(dataPath_);
  if (!data) return tosk::Fail(data.error());
  bool defaults = false;
  if (!defaultsPath_.empty()) {
    auto d = exists(defaultsPath_);
    if (!d) return tosk::Fail(d.error());
    defaults = *d;
  }

  if (*data) {
    if (!defaults) return decodeDataWithBackup();
    if (auto st = decodeFile(defaultsPath_); !st) return st;
    if (auto st = decodeDataWithBackup(); !st) {
      tosk::log::Error("storage: failed to read the configuration file at path " + dataPath_ +
                           ", falling back to defaults",
                       {tosk::log::Err(st.error())});
    }
    return tosk::Ok();
  }
  if (defaults) return decodeFile(defaultsPath_);
  if (!defaultsPath_.empty()) {
    return tosk::Fail(tosk::Error::Format(
        "storage: no configuration files were found at paths: {}, {}", dataPath_, defaultsPath_));
  }
  return tosk::Ok();
}

tosk::Status FileStore::writeAtomically(const std::string& path, std::string_view data) {
  // A fixed name: a temporary file left by a crash is replaced by the next
  // save instead of piling up. Load never looks at it.
  const std::string tmp = path + ".tmp";
  auto st = fs_->WriteFile(tmp, data, kFileMode);
  if (st) st = fs_->Rename(tmp, path);
  if (!st) {
    if (auto left = fs_->Stat(tmp); left && left->has_value() && !(*left)->directory) {
      (void)fs_->Remove(tmp);
    }
    return st;
  }
  fs_->SyncDir(DirPath(path));
  return tosk::Ok();
}

tosk::Status FileStore::makeBackup() {
  auto data = exists(dataPath_);
  if (!data) return tosk::Fail(data.error());
  if (!*data) return tosk::Ok();
  auto content = fs_->ReadFile(dataPath_);
  if (!content) return tosk::Fail(content.error());
  if (auto st = check_(*content); !st) {
    // The backup may be the only good copy left (Load fell back to it):
    // keep it rather than replace it with a file that cannot be read.
    tosk::log::Warn("storage: the configuration file at path " + dataPath_ +
                        " cannot be read, keeping the last backup",
                    {tosk::log::Err(st.error())});
    return tosk::Ok();
  }
  return writeAtomically(backupPath_, *content);
}

tosk::Status FileStore::Save() {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string dir = DirPath(dataPath_);
  if (auto st = fs_->MkdirAll(dir, kDirMode); !st) {
    return tosk::Fail(tosk::Error::Wrapf(
        st.error(), "storage: cannot create a configuration directory at path {}: ", dir));
  }
  if (auto st = makeBackup(); !st) {
    return tosk::Fail(
        tosk::Error::Wrapf(st.error(), "storage: failed to make a configuration backup: "));
  }
  auto bytes = model_.EncodeJson();
  if (!bytes) {
    return tosk::Fail(tosk::Error::Wrapf(
        bytes.error(), "storage: cannot marshal a configuration file at path {}: ", dataPath_));
  }
  if (auto st = writeAtomically(dataPath_, *bytes); !st) {
    return tosk::Fail(tosk::Error::Wrapf(
        st.error(), "storage: cannot save a configuration file at path {}: ", dataPath_));
  }
  return tosk::Ok();
}

tosk::Status FileStore::removeIfExists(const std::string& path) {
  auto there = exists(path);
  if (!there) return tosk::Fail(there.error());
  if (!*there) return tosk::Ok();
  if (auto st = fs_->Remove(path); !st) {
    return tosk::Fail(tosk::Error::Wrapf(
        st.error(), "storage: failed to remove the configuration file at path {}: ", path));
  }
  return tosk::Ok();
}

tosk::Result<bool> FileStore::dataIsDefaults() {
  if (defaultsPath_.empty()) return false;
  if (dataPath_ == defaultsPath_) return true;
  auto data = fs_->Stat(dataPath_);
  if (!data) {
    return tosk::Fail(tosk::Error::Wrapf(
        data.error(),
        "storage: cannot verify existence of a configuration file at path {}: ", dataPath_));
  }
  auto defaults = fs_->Stat(defaultsPath_);
  if (!defaults) {
    return tosk::Fail(tosk::Error::Wrapf(
        defaults.error(),
        "storage: cannot verify existence of a configuration file at path {}: ", defaultsPath_));
  }
  if (!data->has_value() || !defaults->has_value()) return false;
  return (*data)->device == (*defaults)->device && (*data)->inode == (*defaults)->inode;
}

tosk::Status FileStore::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  bool defaults = false;
  if (!defaultsPath_.empty()) {
    auto d = exists(defaultsPath_);
    if (!d) return tosk::Fail(d.error());
    defaults = *d;
    if (!defaults) {
      return tosk::Fail(tosk::Error::Format(
          "storage: cannot reset as the default configuration file at path {} is not found",
          defaultsPath_));
    }
  }
  // Without a configuration directory the data file is the defaults file
  // itself; removing it would leave nothing to start from.
  auto same = dataIsDefaults();
  if (!same) return tosk::Fail(same.error());
  if (!*same) {
    if (auto st = removeIfExists(dataPath_); !st) return st;
  }
  if (auto st = removeIfExists(backupPath_); !st) return st;
  if (defaults) return decodeFile(defaultsPath_);
  return tosk::Ok();
}

}  // namespace internal
}  // namespace framework::storage
