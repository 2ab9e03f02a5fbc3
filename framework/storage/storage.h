// Storage keeps one in-memory record in step with a JSON file.
//
// Three files belong to a record:
// - the data file, <work dir>/<name>, written by Save and read by Load;
// - the backup, the data path followed by ".bak": Save copies the previous
//   data file there, and Load reads it when the data file cannot be decoded;
// - optionally the defaults, <config dir>/<name>: never written; Load decodes
//   it first and the data over it, Reset decodes it again.
// Paths are joined and cleaned lexically (dir "./" and "config.json" give
// "config.json"). A directory at a file's path counts as a missing file.
//
// The file content is the record's JSON encoding, indented with one tab per
// level, with no trailing line break. Decoding goes into the existing record:
// keys present in the file overwrite its values, absent keys keep them.
//
// Both files are written whole or not at all: the bytes go to a temporary
// file beside the target ("<target>.tmp", permission bits 0600), which is
// flushed to the device and then renamed over the target. A crash or a
// failure mid-save leaves the previous data file and backup intact. The
// backup is refreshed only from a data file that still decodes, so a broken
// data file never replaces the last good copy.
//
// Thread safety: one mutex per storage serialises Load, Save and Reset.
// Model takes no lock; the owner guards its record itself (and holds its
// own lock around Save when the record may change meanwhile).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "framework/storage/file_system.h"
#include "tosk/error.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace framework::storage {

// A record that a Storage can read and write.
class Record {
 public:
  virtual ~Record() = default;

  // Decodes the JSON text `json` into this record: keys present overwrite
  // values, absent keys keep them. On failure the record must be left as it
  // was. The error text must not contain the file's content (it may be
  // logged and secrets may live in the file).
  virtual tosk::Status DecodeJson(std::string_view json) = 0;

  // The record as JSON, indented with tabs, without a trailing line break.
  virtual tosk::Result<std::string> EncodeJson() const = 0;

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record(Record&&) = default;
  Record& operator=(const Record&) = default;
  Record& operator=(Record&&) = default;
};

// The storage of a record of type T.
template <typename T>
class Storage {
 public:
  virtual ~Storage() = default;

  // Reads the files into the record:
  // - data and defaults exist: the defaults, then the data (or its backup)
  //   over them; when neither data nor backup decodes, logs at error level
  //   "storage: failed to read the configuration file at path <data>,
  //   falling back to defaults" and succeeds with the defaults;
  // - data exists, no defaults: the data, or its backup when the data does
  //   not decode (logged at error level "storage: failed to read the
  //   configuration file at path <data>, falling back to last backup" with
  //   the data file's error); fails when neither decodes;
  // - only the defaults exist: the defaults;
  // - neither exists, defaults path set: fails with "storage: no
  //   configuration files were found at paths: <data>, <defaults>";
  // - nothing exists and there is no defaults path: succeeds; the record
  //   keeps its values.
  // A backup without a data file is ignored.
  // Errors: "storage: cannot verify existence of a configuration file at
  // path <p>: <reason>", "storage: cannot load a configuration file from
  // path <p>: <reason>", "storage: cannot unmarshal a configuration file from
  // path <p>: <decoder error>".
  virtual tosk::Status Load() = 0;

  // The live record (no lock taken).
  virtual T& Model() = 0;

  // With defaults present, or without a defaults path: removes the data file
  // and the backup, then decodes the defaults (when there are any) over the
  // record; without defaults the record keeps its values. When the data file
  // is the defaults file itself (same path or same file), only the backup is
  // removed before the defaults are decoded.
  // Errors: "storage: cannot reset as the default configuration file at path
  // <p> is not found" (nothing touched), "storage: failed to remove the
  // configuration file at path <p>: <reason>" (the first failure ends the
  // reset), and the errors of Load's existence checks and decoding.
  virtual tosk::Status Reset() = 0;

  // Creates the data file's directory (and parents, permission bits 0774),
  // copies a data file that still decodes to the backup, then writes the
  // encoded record to the data file; both files get permission bits 0600
  // when written.
  // Errors: "storage: cannot create a configuration directory at path <dir>:
  // <reason>", "storage: failed to make a configuration backup: <reason>",
  // "storage: cannot marshal a configuration file at path <p>: <reason>",
  // "storage: cannot save a configuration file at path <p>: <reason>".
  // After any error the data file and backup on disk are the previous ones.
  virtual tosk::Status Save() = 0;
};

struct Options {
  // The files; null means the operating system's.
  std::shared_ptr<FileSystem> fs;
};

namespace internal {

// The file handling shared by every record type; see Storage above.
class FileStore {
 public:
  // `check` tells whether a text would decode (without touching `record`).
  FileStore(Record& record, std::function<tosk::Status(std::string_view)> check,
            std::string data_path, std::string defaults_path, Options options);

  tosk::Status Load();
  tosk::Status Save();
  tosk::Status Reset();

  const std::string& DataPath() const { return data_path_; }
  const std::string& BackupPath() const { return backup_path_; }
  const std::string& DefaultsPath() const { return defaults_path_; }

 private:
  tosk::Result<bool> Exists(const std::string& path);
  // These read into the record or change the files: under mu_.
  tosk::Status DecodeFile(const std::string& path) VARDEL_REQUIRES(mu_);
  tosk::Status DecodeDataWithBackup() VARDEL_REQUIRES(mu_);
  tosk::Status MakeBackup() VARDEL_REQUIRES(mu_);
  tosk::Status WriteAtomically(const std::string& path, std::string_view data) VARDEL_REQUIRES(mu_);
  tosk::Status RemoveIfExists(const std::string& path) VARDEL_REQUIRES(mu_);
  tosk::Result<bool> DataIsDefaults() VARDEL_REQUIRES(mu_);

  tosk::Mutex mu_;  // serialises Load, Save and Reset
  Record& model_;
  std::function<tosk::Status(std::string_view)> check_;
  const std::string data_path_;
  const std::string backup_path_;
  const std::string defaults_path_;
  const std::shared_ptr<FileSystem> fs_;
};

template <typename T>
class TypedStorage final : public Storage<T> {
 public:
  TypedStorage(T& record, std::string data_path, std::string defaults_path, Options options)
      : record_(record),
        files_(record, &TypedStorage::Check, std::move(data_path), std::move(defaults_path),
               std::move(options)) {}

  tosk::Status Load() override { return files_.Load(); }
  T& Model() override { return record_; }
  tosk::Status Reset() override { return files_.Reset(); }
  tosk::Status Save() override { return files_.Save(); }

 private:
  // Decodes into a scratch record, leaving the live one alone.
  static tosk::Status Check(std::string_view json) {
    static_assert(std::is_default_constructible_v<T>, "records must be default constructible");
    T scratch{};
    return static_cast<Record&>(scratch).DecodeJson(json);
  }

  T& record_;
  FileStore files_;
};

}  // namespace internal

// The storage of `record` (owned by the caller, which must outlive the
// storage) with the data file and backup in `work_dir` and the defaults in
// `config_dir`, all under `file_name`.
template <typename T>
std::unique_ptr<Storage<T>> NewCanonical(T& record, std::string_view work_dir,
                                         std::string_view config_dir, std::string_view file_name,
                                         Options options = {});

// Like NewCanonical, without a defaults file.
template <typename T>
std::unique_ptr<Storage<T>> NewCanonicalState(T& record, std::string_view work_dir,
                                              std::string_view file_name, Options options = {});

// The paths NewCanonical uses: the data file and the defaults file.
std::string CanonicalDataPath(std::string_view work_dir, std::string_view file_name);
std::string CanonicalDefaultsPath(std::string_view config_dir, std::string_view file_name);

template <typename T>
std::unique_ptr<Storage<T>> NewCanonical(T& record, std::string_view work_dir,
                                         std::string_view config_dir, std::string_view file_name,
                                         Options options) {
  static_assert(std::is_base_of_v<Record, T>, "T must derive from framework::storage::Record");
  return std::make_unique<internal::TypedStorage<T>>(record, CanonicalDataPath(work_dir, file_name),
                                                     CanonicalDefaultsPath(config_dir, file_name),
                                                     std::move(options));
}

template <typename T>
std::unique_ptr<Storage<T>> NewCanonicalState(T& record, std::string_view work_dir,
                                              std::string_view file_name, Options options) {
  static_assert(std::is_base_of_v<Record, T>, "T must derive from framework::storage::Record");
  return std::make_unique<internal::TypedStorage<T>>(record, CanonicalDataPath(work_dir, file_name),
                                                     std::string(), std::move(options));
}

}  // namespace framework::storage
