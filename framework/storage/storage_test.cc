/*
 * Tests the storage layer's Load, Save and Reset against real files in a temporary directory.
 * TestRecord is the stored type, and FaultyFs wraps the operating system's file system so that
 * chosen stat, read, write, rename or remove calls fail. Each test writes the data, backup and
 * defaults files it needs, builds a storage with NewCanonical (which has a defaults directory) or
 * NewCanonicalState (which has none), runs one operation, and then checks the record, the error
 * text, the captured log lines and the files left behind. The fixture's FaultyFs reaches the
 * storage through Options, so faults must be injected before the operation runs.
 */
#include "framework/storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/config/json_fields.h"
#include "testing/temp_dir.h"
#include "tosk/json_writer.h"
#include "tosk/log.h"

namespace framework::storage {
namespace {

using tosk::TempDir;
using tosk::log::Level;
using tosk::log::ScopedCapture;

// A small record: {"name": ..., "color": ..., "count": ...}.
struct TestRecord : Record {
  std::string name;
  std::string color;
  int32_t count = 0;
  // When set, EncodeJson fails with this text.
  std::string encode_failure;

  // Decodes into a copy and assigns it back only on success, so a failed decode leaves the record
  // as it was. Keys missing from `json` keep their current values; the "partial data over
  // defaults" case relies on this.
  tosk::Status DecodeJson(std::string_view json) override {
    TestRecord next = *this;
    config::JsonFields fields{config::StringField("name", &next.name),
                              config::StringField("color", &next.color),
                              config::Int32Field("count", &next.count)};
    // The "TestRecord" name shows up in error texts such as "field TestRecord.count", which
    // DecodeErrorsDoNotCarryTheFileContent compares in full.
    if (auto st = config::DecodeJsonObject(json, "TestRecord", fields); !st) return st;
    *this = next;
    return tosk::Ok();
  }

  tosk::Result<std::string> EncodeJson() const override {
    // Set encode_failure to make Save fail at the encoding step without any file system fault.
    if (!encode_failure.empty()) return tosk::Fail(encode_failure);
    // The indented style must produce exactly the text Json() builds, because tests compare saved
    // files byte for byte.
    tosk::JsonWriter w(tosk::JsonWriter::Style::kIndented);
    w.BeginObject();
    w.Member("name", name);
    w.Member("color", color);
    w.Member("count", count);
    w.EndObject();
    return w.Finish();
  }
};

// Builds the exact text EncodeJson writes, with tab indentation and name, color, count in that
// order. For example, Json("a", "b", 1) gives an opening brace, three tab-indented members and a
// closing brace on its own line. Values are not escaped, so callers pass only plain text.
std::string Json(std::string_view name, std::string_view color, int count) {
  return fmt::format("{{\n\t\"name\": \"{}\",\n\t\"color\": \"{}\",\n\t\"count\": {}\n}}", name,
                     color, count);
}

// The error a record gives for `json`, for comparing wrapped texts.
std::string DecodeError(std::string_view json) {
  // A fresh record is used so the error text does not depend on any earlier state. If the decode
  // unexpectedly succeeds, the EXPECT records a test failure and the function returns an empty
  // string.
  TestRecord r;
  auto st = r.DecodeJson(json);
  EXPECT_FALSE(st.has_value());
  return st ? "" : st.error().What();
}

// The operating system's files, with single steps made to fail: an
// operation fails when its name and path are listed.
class FaultyFs : public OsFileSystem {
 public:
  // The key is the operation name, a space and the path. Only the key's presence matters; the
  // stored bool is always true.
  void Fail(const std::string& op, const std::string& path) { faults_[op + " " + path] = true; }
  // WriteFile on `path` writes only the first half of the data, then fails.
  void HalfWrite(const std::string& path) { half_.push_back(path); }

  // A stat fault returns EIO, as if the path could not be checked, instead of reporting the file
  // as missing.
  tosk::Result<std::optional<FileInfo>> Stat(const std::string& path) override {
    if (Faulty("stat", path)) return tosk::Fail(PathError("stat", path, EIO));
    return OsFileSystem::Stat(path);
  }
  tosk::Result<std::string> ReadFile(const std::string& path) override {
    if (Faulty("read", path)) return tosk::Fail(PathError("read", path, EIO));
    return OsFileSystem::ReadFile(path);
  }
  tosk::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    // A half-write check comes before the Fail list, so HalfWrite wins when a path is in both. An
    // 11-byte write leaves 5 bytes on disk before reporting ENOSPC. The Save tests expect storage
    // to remove that partial temporary file.
    for (const auto& h : half_) {
      if (h == path) {
        (void)OsFileSystem::WriteFile(path, data.substr(0, data.size() / 2), mode);
        return tosk::Fail(PathError("write", path, ENOSPC));
      }
    }
    if (Faulty("write", path)) return tosk::Fail(PathError("write", path, ENOSPC));
    return OsFileSystem::WriteFile(path, data, mode);
  }
  tosk::Status Rename(const std::string& from, const std::string& to) override {
    // Rename faults are keyed by the destination path. The error names "from to", which gives
    // texts such as "rename work/test.json.tmp work/test.json: ...".
    if (Faulty("rename", to)) return tosk::Fail(PathError("rename", from + " " + to, EIO));
    return OsFileSystem::Rename(from, to);
  }
  tosk::Status Remove(const std::string& path) override {
    // EBUSY gives the "device or resource busy" text checked by ResetStopsAtTheFirstRemoveFailure.
    if (Faulty("remove", path)) return tosk::Fail(PathError("remove", path, EBUSY));
    return OsFileSystem::Remove(path);
  }

 private:
  bool Faulty(const std::string& op, const std::string& path) const {
    return faults_.count(op + " " + path) > 0;
  }
  // Faults are never cleared, so a test that needs a clean file system builds a new FaultyFs or
  // passes no Options.
  std::map<std::string, bool> faults_;
  // Paths whose WriteFile call stores only the first half of the data and then fails.
  std::vector<std::string> half_;
};

// Each test gets its own temporary directory. "work" holds the data and backup files, and "conf"
// holds the defaults.
class StorageTest : public ::testing::Test {
 protected:
  std::string Work() const { return dir_.Join("work"); }
  std::string Conf() const { return dir_.Join("conf"); }
  std::string DataPath() const { return dir_.Join("work/test.json"); }
  std::string BackupPath() const { return dir_.Join("work/test.json.bak"); }
  std::string DefaultsPath() const { return dir_.Join("conf/test.json"); }

  // Storage with a defaults file at conf/test.json, using the fixture's FaultyFs.
  std::unique_ptr<Storage<TestRecord>> Canonical(TestRecord& r) {
    return NewCanonical(r, Work(), Conf(), "test.json", Options{fs_});
  }
  // Storage with no defaults file. Load can then only use the data file and its backup.
  std::unique_ptr<Storage<TestRecord>> State(TestRecord& r) {
    return NewCanonicalState(r, Work(), "test.json", Options{fs_});
  }

  TempDir dir_;
  // With no faults injected, this behaves exactly like OsFileSystem.
  std::shared_ptr<FaultyFs> fs_ = std::make_shared<FaultyFs>();
};

// An unterminated JSON object, so decoding it always fails.
const std::string kBroken = "{\"name\": \"half";

// The table shows the fallback order. Defaults, when configured, are decoded first, and the data
// file is decoded over them. A broken data file falls back to the backup and then to the defaults.
// Without a defaults path, a missing data file leaves the record untouched even if a backup
// exists. A broken defaults file is an error even when the data file is good.
TEST_F(StorageTest, LoadDecisionTable) {
  struct Case {
    const char* name;
    bool defaults_path;
    // std::nullopt means the file is not created at all.
    std::optional<std::string> data, backup, defaults;
    // Expected record after Load (starting from name "initial", count 7).
    std::string want_name, want_color;
    int want_count;
    // Expected error ("" for success); "@data", "@backup", "@defaults" stand
    // for the decoding error of that file.
    std::string want_error;
    std::string want_log;  // "" for no error-level line
  };
  const std::string data = Json("data", "red", 1);
  const std::string backup = Json("backup", "green", 2);
  const std::string defaults = Json("defaults", "blue", 3);
  const std::string partial = R"({"name": "partial"})";
  const std::string fallback_backup = "falling back to last backup";
  const std::string fallback_defaults = "falling back to defaults";
  const Case cases[] = {
      {"nothing, no defaults path", false, {}, {}, {}, "initial", "", 7, "", ""},
      {"backup only, no defaults path", false, {}, backup, {}, "initial", "", 7, "", ""},
      {"data only", false, data, {}, {}, "data", "red", 1, "", ""},
      {"data over defaults", true, data, backup, defaults, "data", "red", 1, "", ""},
      {"partial data over defaults", true, partial, {}, defaults, "partial", "blue", 3, "", ""},
      {"defaults only", true, {}, {}, defaults, "defaults", "blue", 3, "", ""},
      {"defaults path, both missing", true, {}, backup, {}, "initial", "", 7, "@none", ""},
      {"broken data, backup",
       false,
       kBroken,
       backup,
       {},
       "backup",
       "green",
       2,
       "",
       fallback_backup},
      {"broken data, backup, defaults", true, kBroken, backup, defaults, "backup", "green", 2, "",
       fallback_backup},
      {"broken data, no backup, defaults",
       true,
       kBroken,
       {},
       defaults,
       "defaults",
       "blue",
       3,
       "",
       fallback_defaults},
      {"broken data and backup, defaults", true, kBroken, "[1]", defaults, "defaults", "blue", 3,
       "", fallback_defaults},
      {"broken data, no backup", false, kBroken, {}, {}, "initial", "", 7, "@data", ""},
      {"broken data and backup", false, kBroken, "[1]", {}, "initial", "", 7, "@backup", ""},
      {"broken data, defaults path missing", true, kBroken, {}, {}, "initial", "", 7, "@data", ""},
      {"broken defaults", true, data, {}, kBroken, "initial", "", 7, "@defaults", ""},
  };
  // Each case uses its own TempDir and the default file system, so no case sees another's files or
  // the fixture's faults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string work = dir.Join("work"), conf = dir.Join("conf");
    if (c.data) {
      ASSERT_TRUE(dir.WriteFile("work/test.json", *c.data));
    }
    if (c.backup) {
      ASSERT_TRUE(dir.WriteFile("work/test.json.bak", *c.backup));
    }
    if (c.defaults) {
      ASSERT_TRUE(dir.WriteFile("conf/test.json", *c.defaults));
    }
    TestRecord r;
    r.name = "initial";
    r.count = 7;
    // The defaults directory is only passed when defaults_path is set. A case can have a defaults
    // path but no defaults file, which tests the "missing defaults" branches.
    auto s = c.defaults_path ? NewCanonical(r, work, conf, "test.json")
                             : NewCanonicalState(r, work, "test.json");
    // Capture starts just before Load, so only Load's log lines are checked.
    ScopedCapture cap;
    auto st = s->Load();

    // Placeholders are expanded here because the paths depend on this case's temporary directory
    // and the decode texts come from TestRecord itself.
    std::string want_error = c.want_error;
    const std::string data_path = work + "/test.json";
    const std::string unmarshal = "storage: cannot unmarshal a configuration file from path ";
    if (want_error == "@none") {
      // Only the data path and the defaults path are listed; the backup is not named even when it
      // exists.
      want_error = "storage: no configuration files were found at paths: " + data_path + ", " +
                   conf + "/test.json";
    } else if (want_error == "@data") {
      want_error = unmarshal + data_path + ": " + DecodeError(*c.data);
    } else if (want_error == "@backup") {
      // A broken backup is reported under the ".bak" path, not under the data file it replaced.
      want_error = unmarshal + data_path + ".bak: " + DecodeError(*c.backup);
    } else if (want_error == "@defaults") {
      want_error = unmarshal + conf + "/test.json: " + DecodeError(*c.defaults);
    }
    if (want_error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().What();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().What(), want_error);
    }
    EXPECT_EQ(r.name, c.want_name);
    EXPECT_EQ(r.color, c.want_color);
    EXPECT_EQ(r.count, c.want_count);

    const auto records = cap.Captured().Records();
    std::vector<tosk::log::Record> errors;
    for (const auto& rec : records) {
      // Keeps warnings and anything that compares below kWarn, so an unexpected warning also fails
      // a case that expects no log line.
      if (rec.level <= Level::kWarn) errors.push_back(rec);
    }
    if (c.want_log.empty()) {
      EXPECT_TRUE(errors.empty()) << errors.front().message;
    } else {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].level, Level::kError);
      // When the fallback succeeds, it is logged as one error line, and Load itself still returns
      // success.
      EXPECT_EQ(errors[0].message, "storage: failed to read the configuration file at path " +
                                       data_path + ", " + c.want_log);
      // The error field holds the data file's failure (to back-up) or the
      // failure of data and backup (to defaults).
      const std::string want_field =
          c.want_log == fallback_backup || !c.backup
              ? unmarshal + data_path + ": " + DecodeError(kBroken)
              : unmarshal + data_path + ".bak: " + DecodeError(*c.backup);
      ASSERT_EQ(errors[0].fields.size(), 1u);
      EXPECT_EQ(errors[0].fields[0].key, "error");
      EXPECT_EQ(errors[0].fields[0].value, want_field);
    }
    // Load never writes.
    EXPECT_EQ(dir.ReadFile("work/test.json"), c.data);
    EXPECT_EQ(dir.ReadFile("work/test.json.bak"), c.backup);
    EXPECT_EQ(dir.ReadFile("conf/test.json"), c.defaults);
  }
}

TEST_F(StorageTest, DecodeErrorsDoNotCarryTheFileContent) {
  // The bad "count" value makes the decode fail, and "s3cret" is a value that must not leak into
  // the error.
  ASSERT_TRUE(dir_.WriteFile("work/test.json", R"({"name": "s3cret", "count": "many"})"));
  TestRecord r;
  auto st = State(r)->Load();
  ASSERT_FALSE(st.has_value());
  // The error names the field and its type but quotes no value from the file.
  EXPECT_EQ(st.error().What(),
            "storage: cannot unmarshal a configuration file from path " + DataPath() +
                ": json: cannot unmarshal string into field TestRecord.count of type int32");
  EXPECT_EQ(st.error().What().find("s3cret"), std::string::npos);
  EXPECT_EQ(r.name, "") << "a failed decode leaves the record as it was";
}

// A directory at the data path counts as a missing data file, so Load goes on to the defaults
// instead of failing.
TEST_F(StorageTest, LoadTreatsDirectoriesAsMissingFiles) {
  ASSERT_EQ(::mkdir(dir_.Join("work").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(DataPath().c_str(), 0700), 0);
  ASSERT_TRUE(dir_.WriteFile("conf/test.json", Json("defaults", "blue", 3)));
  TestRecord r;
  ASSERT_TRUE(Canonical(r)->Load().has_value());
  EXPECT_EQ(r.name, "defaults");
}

// Every case starts from a broken data file, a good backup and good defaults. Each case then shows
// which failing file system call ends Load with an error instead of falling back.
TEST_F(StorageTest, LoadFileSystemFailures) {
  struct Case {
    const char* name;
    bool defaults;  // canonical storage (else state storage)
    const char* op;
    std::string path;
    std::string want;
  };
  const std::string verify = "storage: cannot verify existence of a configuration file at path ";
  const Case cases[] = {
      {"stat data", true, "stat", DataPath(),
       verify + DataPath() + ": stat " + DataPath() + ": input/output error"},
      {"stat defaults", true, "stat", DefaultsPath(),
       verify + DefaultsPath() + ": stat " + DefaultsPath() + ": input/output error"},
      {"read defaults", true, "read", DefaultsPath(),
       "storage: cannot load a configuration file from path " + DefaultsPath() + ": read " +
           DefaultsPath() + ": input/output error"},
      {"read data and backup", false, "read", DataPath(),
       "storage: cannot load a configuration file from path " + BackupPath() + ": read " +
           BackupPath() + ": input/output error"},
      {"stat backup", false, "stat", BackupPath(),
       verify + BackupPath() + ": stat " + BackupPath() + ": input/output error"},
  };
  ASSERT_TRUE(dir_.WriteFile("work/test.json", kBroken));
  ASSERT_TRUE(dir_.WriteFile("work/test.json.bak", Json("backup", "green", 2)));
  ASSERT_TRUE(dir_.WriteFile("conf/test.json", Json("defaults", "blue", 3)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new FaultyFs per case keeps each case's faults separate.
    auto fs = std::make_shared<FaultyFs>();
    fs->Fail(c.op, c.path);
    // Failing only the data read would fall back to the backup. Failing both shows that the
    // backup's read error is the one returned.
    if (c.path == DataPath() && std::string(c.op) == "read") fs->Fail("read", BackupPath());
    TestRecord r;
    auto s = c.defaults ? NewCanonical(r, Work(), Conf(), "test.json", Options{fs})
                        : NewCanonicalState(r, Work(), "test.json", Options{fs});
    auto st = s->Load();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), c.want);
    // On every failure the record stays empty, because nothing is decoded into it.
    EXPECT_EQ(r.name, "");
  }
}

TEST_F(StorageTest, SaveCreatesDirectoriesAndFiles) {
  // With a zero umask, the modes on disk are exactly the ones storage requests: 0774 for
  // directories and 0600 for files.
  const mode_t old_mask = ::umask(0);
  TestRecord r;
  r.name = "first";
  r.count = 1;
  auto s = NewCanonicalState(r, dir_.Join("a/b/work"), "test.json", Options{fs_});
  auto st = s->Save();
  ::umask(old_mask);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(dir_.Mode("a"), 0774);
  EXPECT_EQ(dir_.Mode("a/b/work"), 0774);
  EXPECT_EQ(dir_.Mode("a/b/work/test.json"), 0600);
  EXPECT_EQ(dir_.ReadFile("a/b/work/test.json"), Json("first", "", 1));
  // The first save has no previous data file to back up.
  EXPECT_EQ(dir_.List("a/b/work"), std::vector<std::string>{"test.json"});

  r.name = "second";
  // The second save first copies the previous data file to the backup, then writes the new data.
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(dir_.ReadFile("a/b/work/test.json"), Json("second", "", 1));
  EXPECT_EQ(dir_.ReadFile("a/b/work/test.json.bak"), Json("first", "", 1));
  EXPECT_EQ(dir_.Mode("a/b/work/test.json.bak"), 0600);
  EXPECT_EQ(dir_.List("a/b/work"), (std::vector<std::string>{"test.json", "test.json.bak"}));

  // What was saved loads back.
  TestRecord back;
  ASSERT_TRUE(NewCanonicalState(back, dir_.Join("a/b/work"), "test.json")->Load().has_value());
  EXPECT_EQ(back.name, "second");
  EXPECT_EQ(back.count, 1);
}

// The storage is built before chdir, yet the file appears in dir_. This shows "./" is resolved
// when Save runs.
TEST_F(StorageTest, SaveInTheCurrentDirectory) {
  TestRecord r;
  r.name = "here";
  auto s = NewCanonicalState(r, "./", "test.json");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir_.Path().c_str()), 0);
  auto st = s->Save();
  // The working directory is restored before checking the result, so a failed assertion cannot
  // leave the process inside the temporary directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(st.has_value()) << st.error().What();
  EXPECT_EQ(dir_.ReadFile("test.json"), Json("here", "", 0));
}

// The expected texts show the save order. First the backup is made: stat the data file, read it,
// write the ".bak.tmp" file, and rename it. Then the record is encoded, and the data ".tmp" file
// is written and renamed. Failures during the backup step carry the backup prefix.
TEST_F(StorageTest, SaveFailures) {
  struct Case {
    const char* name;
    std::function<void(FaultyFs&, TestRecord&)> inject;
    std::string want;
    // If true, the backup already holds the old data file when the failure happens.
    bool backup_refreshed;  // the failure came after the backup was made
  };
  const std::string save = "storage: cannot save a configuration file at path " + DataPath() + ": ";
  const std::string backup = "storage: failed to make a configuration backup: ";
  const Case cases[] = {
      {"write data", [&](FaultyFs& fs, TestRecord&) { fs.Fail("write", DataPath() + ".tmp"); },
       save + "write " + DataPath() + ".tmp: no space left on device", true},
      {"half-written data", [&](FaultyFs& fs, TestRecord&) { fs.HalfWrite(DataPath() + ".tmp"); },
       save + "write " + DataPath() + ".tmp: no space left on device", true},
      {"rename data", [&](FaultyFs& fs, TestRecord&) { fs.Fail("rename", DataPath()); },
       save + "rename " + DataPath() + ".tmp " + DataPath() + ": input/output error", true},
      {"read data for backup", [&](FaultyFs& fs, TestRecord&) { fs.Fail("read", DataPath()); },
       backup + "read " + DataPath() + ": input/output error", false},
      {"write backup", [&](FaultyFs& fs, TestRecord&) { fs.Fail("write", BackupPath() + ".tmp"); },
       backup + "write " + BackupPath() + ".tmp: no space left on device", false},
      {"half-written backup",
       [&](FaultyFs& fs, TestRecord&) { fs.HalfWrite(BackupPath() + ".tmp"); },
       backup + "write " + BackupPath() + ".tmp: no space left on device", false},
      {"rename backup", [&](FaultyFs& fs, TestRecord&) { fs.Fail("rename", BackupPath()); },
       backup + "rename " + BackupPath() + ".tmp " + BackupPath() + ": input/output error", false},
      {"stat data", [&](FaultyFs& fs, TestRecord&) { fs.Fail("stat", DataPath()); },
       backup + "storage: cannot verify existence of a configuration file at path " + DataPath() +
           ": stat " + DataPath() + ": input/output error",
       false},
      {"encode",
       [&](FaultyFs&, TestRecord& r) { r.encode_failure = "json: unsupported value: NaN"; },
       "storage: cannot marshal a configuration file at path " + DataPath() +
           ": json: unsupported value: NaN",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same two files, so the expected contents afterwards can be
    // compared directly.
    const std::string old_data = Json("old", "red", 1), old_backup = Json("older", "red", 0);
    ASSERT_TRUE(dir_.WriteFile("work/test.json", old_data));
    ASSERT_TRUE(dir_.WriteFile("work/test.json.bak", old_backup));
    auto fs = std::make_shared<FaultyFs>();
    TestRecord r;
    r.name = "new";
    // Faults and the encode failure are injected before the storage is built and saved.
    c.inject(*fs, r);
    auto s = NewCanonicalState(r, Work(), "test.json", Options{fs});
    auto st = s->Save();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().What(), c.want);
    // The previous files are intact and no temporary file is left.
    EXPECT_EQ(dir_.ReadFile("work/test.json"), old_data);
    // When the failure comes after the backup step, the backup already equals the old data file.
    // Otherwise it keeps the older backup.
    EXPECT_EQ(dir_.ReadFile("work/test.json.bak"), c.backup_refreshed ? old_data : old_backup);
    // No ".tmp" file is left, even after a half-written or failed rename.
    EXPECT_EQ(dir_.List("work"), (std::vector<std::string>{"test.json", "test.json.bak"}));
    // The next save without faults writes everything.
    TestRecord r2;
    r2.name = "new";
    // A fault-free save afterwards must succeed, which shows the failed attempt left nothing that
    // blocks later saves.
    ASSERT_TRUE(NewCanonicalState(r2, Work(), "test.json")->Save().has_value());
    EXPECT_EQ(dir_.ReadFile("work/test.json"), Json("new", "", 0));
    // Both files are removed; the ASSERTs also confirm that both existed.
    ASSERT_EQ(::unlink(DataPath().c_str()), 0);
    ASSERT_EQ(::unlink(BackupPath().c_str()), 0);
  }
}

TEST_F(StorageTest, SaveFailsWhenTheDirectoryCannotBeMade) {
  ASSERT_TRUE(dir_.WriteFile("blocker", "not a directory"));
  TestRecord r;
  auto st = NewCanonicalState(r, dir_.Join("blocker/work"), "test.json")->Save();
  ASSERT_FALSE(st.has_value());
  // The outer text names the wanted directory, while the mkdir text names the first path component
  // that could not be created.
  EXPECT_EQ(st.error().What(), "storage: cannot create a configuration directory at path " +
                                   dir_.Join("blocker/work") + ": mkdir " + dir_.Join("blocker") +
                                   ": not a directory");
}

// A directory in place of the data file makes the final rename fail with "is a directory". No
// backup or temporary file is left beside it.
TEST_F(StorageTest, SaveOverADirectoryFails) {
  ASSERT_EQ(::mkdir(dir_.Join("work").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(DataPath().c_str(), 0700), 0);
  TestRecord r;
  auto st = State(r)->Save();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "storage: cannot save a configuration file at path " + DataPath() +
                                   ": rename " + DataPath() + ".tmp " + DataPath() +
                                   ": is a directory");
  EXPECT_EQ(dir_.List("work"), std::vector<std::string>{"test.json"});
}

// A crash between writing the temporary file and renaming it: the temporary
// file stays behind, the data file is the previous one.
TEST_F(StorageTest, CrashBeforeRenameKeepsTheDataFile) {
  TestRecord r;
  r.name = "saved";
  ASSERT_TRUE(State(r)->Save().has_value());

  fs_->Fail("rename", DataPath());
  // Failing the cleanup of the temporary file leaves it in place, as a crash before the rename
  // would.
  fs_->Fail("remove", DataPath() + ".tmp");  // the process died: no clean-up
  r.name = "lost";
  // A new storage on the same fs_ gets both faults, so this Save fails after writing the temporary
  // file.
  ASSERT_FALSE(State(r)->Save().has_value());
  ASSERT_TRUE(dir_.Exists("work/test.json.tmp"));

  // The next start reads the previous data; the temporary file is ignored.
  TestRecord next;
  ScopedCapture cap;
  // A storage with no faults, which stands for the next process start.
  ASSERT_TRUE(NewCanonicalState(next, Work(), "test.json")->Load().has_value());
  EXPECT_EQ(next.name, "saved");
  // The leftover temporary file does not make Load treat the data file as broken.
  EXPECT_FALSE(cap.Captured().Has("storage: failed to read the configuration file at path " +
                                      DataPath() + ", falling back to last backup",
                                  Level::kError));
  // The next save replaces the leftover.
  next.name = "again";
  // This save overwrites the stale temporary file instead of failing on it.
  ASSERT_TRUE(NewCanonicalState(next, Work(), "test.json")->Save().has_value());
  EXPECT_EQ(dir_.List("work"), (std::vector<std::string>{"test.json", "test.json.bak"}));
  EXPECT_EQ(dir_.ReadFile("work/test.json"), Json("again", "", 0));
  EXPECT_EQ(dir_.ReadFile("work/test.json.bak"), Json("saved", "", 0));
}

// After Load fell back to the backup, saving must not replace the only good
// copy with the broken data file.
TEST_F(StorageTest, BrokenDataNeverReplacesTheBackup) {
  const std::string good = Json("good", "green", 2);
  ASSERT_TRUE(dir_.WriteFile("work/test.json", kBroken));
  ASSERT_TRUE(dir_.WriteFile("work/test.json.bak", good));
  TestRecord r;
  auto s = State(r);
  // Load falls back to the backup because the data file is broken.
  ASSERT_TRUE(s->Load().has_value());
  ASSERT_EQ(r.name, "good");

  r.count = 3;
  ScopedCapture cap;
  // Save re-reads the data file for its backup. It finds the data file undecodable, keeps the
  // backup, and logs exactly one warning.
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(dir_.ReadFile("work/test.json.bak"), good);
  EXPECT_EQ(dir_.ReadFile("work/test.json"), Json("good", "green", 3));
  ASSERT_EQ(cap.Captured().Records().size(), 1u);
  EXPECT_TRUE(cap.Captured().Has("storage: the configuration file at path " + DataPath() +
                                     " cannot be read, keeping the last backup",
                                 Level::kWarn));

  // Once the data file decodes again, saves refresh the backup as usual.
  r.count = 4;
  // The data file now decodes, so the backup is refreshed with the count-3 version.
  ASSERT_TRUE(s->Save().has_value());
  EXPECT_EQ(dir_.ReadFile("work/test.json.bak"), Json("good", "green", 3));
}

TEST_F(StorageTest, ResetWithDefaults) {
  ASSERT_TRUE(dir_.WriteFile("work/test.json", Json("data", "red", 1)));
  ASSERT_TRUE(dir_.WriteFile("work/test.json.bak", Json("backup", "red", 1)));
  // The defaults file leaves out "color" on purpose.
  ASSERT_TRUE(dir_.WriteFile("conf/test.json", R"({"name": "defaults", "count": 3})"));
  TestRecord r;
  auto s = Canonical(r);
  ASSERT_TRUE(s->Load().has_value());
  ASSERT_EQ(r.color, "red");
  // Reset removes the data and backup files, leaves the defaults file, and decodes the defaults
  // into the record.
  ASSERT_TRUE(s->Reset().has_value());
  // The work directory stays but is empty.
  EXPECT_EQ(dir_.List("work"), std::vector<std::string>{});
  EXPECT_TRUE(dir_.Exists("conf/test.json"));
  // Keys absent from the defaults keep their current values.
  EXPECT_EQ(r.name, "defaults");
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.color, "red");
}

TEST_F(StorageTest, ResetWithoutDefaults) {
  ASSERT_TRUE(dir_.WriteFile("work/test.json", Json("data", "red", 1)));
  ASSERT_TRUE(dir_.WriteFile("work/test.json.bak", Json("backup", "red", 1)));
  TestRecord r;
  auto s = State(r);
  ASSERT_TRUE(s->Load().has_value());
  // Without defaults, Reset only removes the files and leaves the record as it was.
  ASSERT_TRUE(s->Reset().has_value());
  EXPECT_EQ(dir_.List("work"), std::vector<std::string>{});
  EXPECT_EQ(r.name, "data") << "the record keeps what it had";
  // Nothing to remove is no failure.
  EXPECT_TRUE(s->Reset().has_value());
}

TEST_F(StorageTest, ResetWithMissingDefaultsTouchesNothing) {
  ASSERT_TRUE(dir_.WriteFile("work/test.json", Json("data", "red", 1)));
  ASSERT_TRUE(dir_.WriteFile("work/test.json.bak", Json("backup", "red", 1)));
  TestRecord r;
  // The defaults file is checked before anything is removed, so a missing one ends Reset with both
  // work files still in place.
  auto st = Canonical(r)->Reset();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "storage: cannot reset as the default configuration file at path " +
                                   DefaultsPath() + " is not found");
  EXPECT_EQ(dir_.List("work"), (std::vector<std::string>{"test.json", "test.json.bak"}));
}

TEST_F(StorageTest, ResetStopsAtTheFirstRemoveFailure) {
  ASSERT_TRUE(dir_.WriteFile("work/test.json", Json("data", "red", 1)));
  ASSERT_TRUE(dir_.WriteFile("work/test.json.bak", Json("backup", "red", 1)));
  ASSERT_TRUE(dir_.WriteFile("conf/test.json", Json("defaults", "blue", 3)));
  fs_->Fail("remove", DataPath());
  TestRecord r;
  // Removing the data file fails, so the backup is not removed either and the defaults are not
  // loaded into the record.
  auto st = Canonical(r)->Reset();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "storage: failed to remove the configuration file at path " +
                                   DataPath() + ": remove " + DataPath() +
                                   ": device or resource busy");
  EXPECT_EQ(dir_.List("work"), (std::vector<std::string>{"test.json", "test.json.bak"}));
  EXPECT_EQ(r.name, "");
}

// Without a configuration directory of its own the data file and the
// defaults file are one file: saving writes it, resetting keeps it.
TEST_F(StorageTest, DataFileIsTheDefaultsFile) {
  ASSERT_TRUE(dir_.WriteFile("work/test.json", Json("defaults", "blue", 3)));
  // The link points at the work directory, so conf names the same file under another path.
  ASSERT_EQ(::symlink(Work().c_str(), dir_.Join("link").c_str()), 0);
  struct Case {
    const char* name;
    std::string conf;
  };
  // The three cases cover paths that are equal as written, equal after cleaning, and equal only
  // after following the link.
  const Case cases[] = {
      {"same path", Work()},
      {"same path after cleaning", Work() + "/./"},
      {"same file through a link", dir_.Join("link")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case because the previous case changed the file.
    ASSERT_TRUE(dir_.WriteFile("work/test.json", Json("defaults", "blue", 3)));
    TestRecord r;
    auto s = NewCanonical(r, Work(), c.conf, "test.json");
    ASSERT_TRUE(s->Load().has_value());
    EXPECT_EQ(r.name, "defaults");

    r.name = "changed";
    ASSERT_TRUE(s->Save().has_value());
    EXPECT_EQ(dir_.ReadFile("work/test.json"), Json("changed", "blue", 3));
    // Save still makes a backup when the data file is also the defaults file.
    EXPECT_TRUE(dir_.Exists("work/test.json.bak"));

    ASSERT_TRUE(s->Reset().has_value());
    // Reset removes only the backup and keeps the shared file, since it is also the defaults.
    EXPECT_EQ(dir_.List("work"), std::vector<std::string>{"test.json"});
    EXPECT_EQ(r.name, "changed");

    // The next start still finds its settings.
    TestRecord next;
    // A new storage loads the saved values, so the changes survived the Reset.
    ASSERT_TRUE(NewCanonical(next, Work(), c.conf, "test.json")->Load().has_value());
    EXPECT_EQ(next.name, "changed");
  }
}

}  // namespace
}  // namespace framework::storage
