/*
 * Tests the configuration service end to end in a temporary directory: loading from data and
 * defaults files, duration fall-backs, what setters store, stamp and save, how save errors
 * surface, reset, logging and concurrent use. Services get a fixed clock so configured_at can be
 * compared exactly, except where the real clock's stamp format is checked. Each test writes its
 * JSON files first, then builds a service, loads it and inspects Current (resolved settings) or
 * Model (the raw record). A fresh service loaded over the same directories shows what was actually
 * written.
 */
#include "src/internal/config/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "framework/storage/file_system.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "tosk/log.h"
#include "tosk/utils/time.h"

namespace vardel::config {
namespace {

using namespace std::chrono_literals;
using tosk::TempDir;

// A fixed clock: 2024-05-01 12:34:56.789 at UTC+02:00.
const tosk::Clock& FixedClock() {
  // The clock is never deleted, so the returned reference stays valid for the whole run; its
  // sub-second part lets tests check that the stamp is cut to the second.
  static const tosk::ManualClock* clock =
      new tosk::ManualClock(tosk::Time::FromCivil(2024, 5, 1, 12, 34, 56, 789000000, 2 * 3600));
  return *clock;
}

// "2006-01-02T15:04:05" followed by "Z" or "+hh:mm" / "-hh:mm".
bool IsRfc3339Seconds(const std::string& s) {
  const std::string layout = "dddd-dd-ddTdd:dd:dd";
  // The layout is 19 characters, so only 20 (ending in Z) or 25 (a sign plus dd:dd) can match.
  if (s.size() != layout.size() + 1 && s.size() != layout.size() + 6) return false;
  auto matches = [&](const std::string& pattern, size_t at) {
    for (size_t i = 0; i < pattern.size(); ++i) {
      const char c = s[at + i];
      // A 'd' in the pattern accepts any digit; every other pattern character must match exactly.
      if (pattern[i] == 'd' ? (c < '0' || c > '9') : c != pattern[i]) return false;
    }
    return true;
  };
  if (!matches(layout, 0)) return false;
  if (s.size() == layout.size() + 1) return s.back() == 'Z';
  const char sign = s[layout.size()];
  return (sign == '+' || sign == '-') && matches("dd:dd", layout.size() + 1);
}

class ServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> New(ServiceOptions options = {}) {
    // The fixed clock replaces whatever clock the caller passed, so every stamp these services
    // write is predictable.
    options.clock = &FixedClock();
    return NewConfigService(dir_.Join("conf"), dir_.Join("work"), std::move(options));
  }
  // A fresh service over the same files, loaded.
  std::unique_ptr<Service> Reloaded() {
    auto s = New();
    auto st = s->Load();
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_TRUE(st.has_value()) << st.error().What();
    return s;
  }

  TempDir dir_;
};

// Although the defaults file exists before construction, Current stays empty until Load; Model
// returns the same record on each call.
TEST_F(ServiceTest, NewReadsNoFile) {
  ASSERT_TRUE(dir_.WriteFile("conf/config.json", R"({"log_level": "debug"})"));
  auto s = New();
  EXPECT_EQ(s->Model().work_dir, dir_.Join("work"));
  EXPECT_EQ(s->Model().config_dir, dir_.Join("conf"));
  EXPECT_EQ(s->Current().log_level, "");
  ASSERT_TRUE(s->Load().has_value());
  EXPECT_EQ(s->Current().log_level, "debug");
  EXPECT_EQ(&s->Model(), &s->Model());
}

// With neither file present Load fails, and the message names the data path before the defaults
// path.
TEST_F(ServiceTest, LoadWithoutFilesFails) {
  auto s = New();
  auto st = s->Load();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "storage: no configuration files were found at paths: " +
                                   dir_.Join("work/config.json") + ", " +
                                   dir_.Join("conf/config.json"));
}

// Crosses seven duration settings with ten texts: absent, empty, unitless ("90"), garbage and bad
// units all give the fall-back, while valid texts, including zero, negative and fractional ones,
// are used as written.
TEST_F(ServiceTest, DurationsFallBack) {
  using Getter = nanoseconds Settings::*;
  struct Setting {
    const char* name;
    const char* key;  // "ghost_detection.x" for the nested ones
    Getter get;
    nanoseconds fallback;
  };
  // Each fall-back is what the setting resolves to when its text is absent or cannot be parsed.
  const Setting settings[] = {
      {"prime", "prime_integrity_check_interval", &Settings::prime_integrity_check_interval, 24h},
      {"adapter integrity", "adapter_integrity_check_interval",
       &Settings::adapter_integrity_check_interval, 12h},
      {"polling", "adapter_polling_interval", &Settings::adapter_polling_interval, 3min},
      {"ostrel", "ghost_detection.ostrel_delay", &Settings::ghost_detection_ostrel_delay, 5s},
      {"initial", "ghost_detection.initial_backoff", &Settings::ghost_detection_initial_backoff,
       10s},
      {"repeated", "ghost_detection.repeated_backoff", &Settings::ghost_detection_repeated_backoff,
       15min},
      {"final", "ghost_detection.final_backoff", &Settings::ghost_detection_final_backoff, 24h},
  };
  struct Value {
    const char* text;                 // nullptr: key absent
    std::optional<nanoseconds> want;  // nothing: the fall-back
  };
  const Value values[] = {
      {nullptr, {}},  {"", {}},         {"90", {}},   {"abc", {}}, {"5x", {}},
      {"90m", 90min}, {"1h30m", 90min}, {"-5s", -5s}, {"0", 0ns},  {"1.5s", 1500ms},
  };
  for (const auto& setting : settings) {
    for (const auto& value : values) {
      SCOPED_TRACE(std::string(setting.name) + " = " + (value.text ? value.text : "(absent)"));
      // Absent text leaves an empty object; otherwise the key part after the dot is nested under
      // ghost_detection, e.g. final_backoff "1.5s" becomes {"ghost_detection": {"final_backoff":
      // "1.5s"}}. For a key without a dot, find gives npos and npos + 1 wraps to 0, so the whole
      // key is used.
      std::string json = "{}";
      if (value.text) {
        std::string key = setting.key;
        const std::string member =
            fmt::format("\"{}\": \"{}\"", key.substr(key.find('.') + 1), value.text);
        json = key.starts_with("ghost_detection.") ? "{\"ghost_detection\": {" + member + "}}"
                                                   : "{" + member + "}";
      }
      // Only the data file is written, overwritten on each pass, and a new service is loaded for
      // each case.
      ASSERT_TRUE(dir_.WriteFile("work/config.json", json));
      auto s = New();
      ASSERT_TRUE(s->Load().has_value());
      EXPECT_EQ(s->Current().*(setting.get), value.want.value_or(setting.fallback));
    }
  }
}

// Log level and integer settings pass through as read: empty and zero when absent, and odd values
// such as an unknown level or a negative size are kept as they are.
TEST_F(ServiceTest, IntegersAndLevelHaveNoFallBack) {
  ASSERT_TRUE(dir_.WriteFile("work/config.json", "{}"));
  auto s = New();
  ASSERT_TRUE(s->Load().has_value());
  EXPECT_EQ(s->Current().log_level, "");
  EXPECT_EQ(s->Current().ghost_detection_workers, 0);
  EXPECT_EQ(s->Current().mqtt_router_buffer_size, 0);

  ASSERT_TRUE(dir_.WriteFile(
      "work/config.json",
      R"({"log_level": "Bogus", "mqtt_router_buffer_size": -3, "ghost_detection": {"workers": 9}})"));
  s = New();
  ASSERT_TRUE(s->Load().has_value());
  EXPECT_EQ(s->Current().log_level, "Bogus");
  EXPECT_EQ(s->Current().ghost_detection_workers, 9);
  EXPECT_EQ(s->Current().mqtt_router_buffer_size, -3);
}

// Each setter stores its value as text (90s as "1m30s", 36h as "36h0m0s", 1500ms as "1.5s"),
// stamps configured_at and saves the whole record; a reloaded service then sees the same text and
// the parsed value.
TEST_F(ServiceTest, SettersStoreTextStampAndSave) {
  struct Case {
    const char* name;
    std::function<tosk::Status(Service&)> set;
    std::function<std::string(const Config&)> stored;
    std::string want_stored;
    std::function<bool(Service&)> read_back;  // on a reloaded service
  };
  const Case cases[] = {
      {"log level in capitals", [](Service& s) { return s.SetLogLevel("DEBUG"); },
       [](const Config& c) { return c.log_level; }, "DEBUG",
       [](Service& s) { return s.Current().log_level == "DEBUG"; }},
      {"prime interval", [](Service& s) { return s.SetPrimeIntegrityCheckInterval(90s); },
       [](const Config& c) { return c.prime_integrity_check_interval; }, "1m30s",
       [](Service& s) { return s.Current().prime_integrity_check_interval == 90s; }},
      {"adapter integrity interval",
       [](Service& s) { return s.SetAdapterIntegrityCheckInterval(36h); },
       [](const Config& c) { return c.adapter_integrity_check_interval; }, "36h0m0s",
       [](Service& s) { return s.Current().adapter_integrity_check_interval == 36h; }},
      {"polling interval", [](Service& s) { return s.SetAdapterPollingInterval(5min); },
       [](const Config& c) { return c.adapter_polling_interval; }, "5m0s",
       [](Service& s) { return s.Current().adapter_polling_interval == 5min; }},
      {"ostrel delay", [](Service& s) { return s.SetGhostDetectionOstrelDelay(1500ms); },
       [](const Config& c) { return c.ghost_detection.ostrel_delay; }, "1.5s",
       [](Service& s) { return s.Current().ghost_detection_ostrel_delay == 1500ms; }},
      {"initial backoff", [](Service& s) { return s.SetGhostDetectionInitialBackoff(0ns); },
       [](const Config& c) { return c.ghost_detection.initial_backoff; }, "0s",
       [](Service& s) { return s.Current().ghost_detection_initial_backoff == 0ns; }},
      {"negative repeated backoff",
       [](Service& s) { return s.SetGhostDetectionRepeatedBackoff(-2min); },
       [](const Config& c) { return c.ghost_detection.repeated_backoff; }, "-2m0s",
       [](Service& s) { return s.Current().ghost_detection_repeated_backoff == -2min; }},
      {"final backoff", [](Service& s) { return s.SetGhostDetectionFinalBackoff(48h); },
       [](const Config& c) { return c.ghost_detection.final_backoff; }, "48h0m0s",
       [](Service& s) { return s.Current().ghost_detection_final_backoff == 48h; }},
  };
  const std::string defaults =
      R"({"log_level": "info", "ghost_detection": {"workers": 2}, "mqtt_router_buffer_size": 10})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so each case starts with only the defaults file and no data from
    // an earlier save.
    TempDir dir;
    ASSERT_TRUE(dir.WriteFile("conf/config.json", defaults));
    auto s =
        NewConfigService(dir.Join("conf"), dir.Join("work"), ServiceOptions{&FixedClock(), {}});
    ASSERT_TRUE(s->Load().has_value());
    auto st = c.set(*s);
    ASSERT_TRUE(st.has_value()) << st.error().What();
    EXPECT_EQ(c.stored(s->Model()), c.want_stored);
    // The fixed clock's fraction of a second is dropped and its +02:00 offset kept.
    EXPECT_EQ(s->Model().configured_at, "2024-05-01T12:34:56+02:00");

    // The whole record was saved; the defaults file is untouched.
    auto again = NewConfigService(dir.Join("conf"), dir.Join("work"));
    ASSERT_TRUE(again->Load().has_value());
    EXPECT_EQ(c.stored(again->Model()), c.want_stored);
    EXPECT_EQ(again->Model().configured_at, "2024-05-01T12:34:56+02:00");
    EXPECT_TRUE(c.read_back(*again));
    EXPECT_EQ(dir.ReadFile("conf/config.json"), defaults);
    auto written = dir.ReadFile("work/config.json");
    ASSERT_TRUE(written.has_value());
    auto encoded = s->Model().EncodeJson();
    ASSERT_TRUE(encoded.has_value());
    // The data file holds exactly the record's own encoding, and that encoding leaves out the
    // directories the record was built with.
    EXPECT_EQ(*written, *encoded);
    EXPECT_EQ(written->find(dir.Path()), std::string::npos) << "directories are never stored";
  }
}

// Uses the real clock: the stamp must be to the second, carry the local offset for that instant
// and fall between the times read around the call. before is floored because the stamp drops
// fractions, e.g. a call at x.7 s is stamped x.0 s.
TEST_F(ServiceTest, ConfiguredAtIsTheLocalTimeToTheSecond) {
  ASSERT_TRUE(dir_.WriteFile("conf/config.json", "{}"));
  auto s = NewConfigService(dir_.Join("conf"), dir_.Join("work"));
  ASSERT_TRUE(s->Load().has_value());
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(s->SetLogLevel("info").has_value());
  const auto after = std::chrono::system_clock::now();
  const std::string stamp = s->Model().configured_at;
  EXPECT_TRUE(IsRfc3339Seconds(stamp)) << stamp;
  const tosk::Time t = tosk::ParseTime(stamp);
  EXPECT_EQ(t.OffsetSeconds(), tosk::LocalOffset(t.TimePoint()));
  EXPECT_GE(t.TimePoint(), std::chrono::floor<std::chrono::seconds>(before));
  EXPECT_LE(t.TimePoint(), after);
}

// Files whose writes fail while `full` is set.
class FullDisk : public framework::storage::OsFileSystem {
 public:
  // While full is set, every write fails with ENOSPC before touching the disk; otherwise it writes
  // normally.
  tosk::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    if (full) return tosk::Fail(framework::storage::PathError("write", path, ENOSPC));
    return OsFileSystem::WriteFile(path, data, mode);
  }
  std::atomic<bool> full{false};
};

// A failed save keeps the new value and its stamp in memory and creates no data file; once writes
// work, the next setter saves both the earlier and the new change.
TEST_F(ServiceTest, FailedSaveKeepsTheValueInMemory) {
  ASSERT_TRUE(dir_.WriteFile("conf/config.json", R"({"adapter_polling_interval": "3m0s"})"));
  auto disk = std::make_shared<FullDisk>();
  auto s = New(ServiceOptions{&FixedClock(), disk});
  ASSERT_TRUE(s->Load().has_value());
  disk->full = true;
  auto st = s->SetAdapterPollingInterval(10min);
  ASSERT_FALSE(st.has_value());
  const std::string data = dir_.Join("work/config.json");
  // The storage writes to the data path with .tmp appended, so that is the path the failed write
  // names.
  EXPECT_EQ(st.error().What(), "storage: cannot save a configuration file at path " + data +
                                   ": write " + data + ".tmp: no space left on device");
  EXPECT_EQ(s->Current().adapter_polling_interval, 10min);
  EXPECT_EQ(s->Model().adapter_polling_interval, "10m0s");
  EXPECT_EQ(s->Model().configured_at, "2024-05-01T12:34:56+02:00");
  EXPECT_FALSE(dir_.Exists("work/config.json"));

  // The next successful save writes the kept value.
  disk->full = false;
  ASSERT_TRUE(s->SetGhostDetectionFinalBackoff(48h).has_value());
  auto again = Reloaded();
  EXPECT_EQ(again->Current().adapter_polling_interval, 10min);
  EXPECT_EQ(again->Current().ghost_detection_final_backoff, 48h);
}

// A file sits where the working directory's parent should be, so the directory cannot be created.
// The setter returns that error even though Load was never called, and the value is still kept in
// memory.
TEST_F(ServiceTest, SaveErrorsReachTheSetter) {
  ASSERT_TRUE(dir_.WriteFile("conf/config.json", "{}"));
  ASSERT_TRUE(dir_.WriteFile("blocker", "a file where the working directory should be"));
  auto s = NewConfigService(dir_.Join("conf"), dir_.Join("blocker/work"));
  auto st = s->SetLogLevel("debug");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "storage: cannot create a configuration directory at path " +
                                   dir_.Join("blocker/work") + ": mkdir " + dir_.Join("blocker") +
                                   ": not a directory");
  EXPECT_EQ(s->Current().log_level, "debug");
}

// Keys match whatever their case and unknown keys are ignored. When two keys differ only in case
// the first one wins: log_level resolves to error, not trace, and the data file's value overrides
// the defaults'.
TEST_F(ServiceTest, CaseInsensitiveKeysAndUnknownKeys) {
  ASSERT_TRUE(dir_.WriteFile("conf/config.json", R"({"LOG_LEVEL": "warning", "Extra": 1})"));
  ASSERT_TRUE(dir_.WriteFile(
      "work/config.json",
      R"({"Adapter_Polling_Interval": "7m", "GHOST_DETECTION": {"Workers": 4}, "log_level": "error", "Log_Level": "trace"})"));
  auto s = Reloaded();
  EXPECT_EQ(s->Current().adapter_polling_interval, 7min);
  EXPECT_EQ(s->Current().ghost_detection_workers, 4);
  EXPECT_EQ(s->Current().log_level, "error");
}

TEST_F(ServiceTest, ResetRestoresTheDefaults) {
  ASSERT_TRUE(dir_.WriteFile("conf/config.json", R"({"log_level": "info"})"));
  auto s = New();
  ASSERT_TRUE(s->Load().has_value());
  ASSERT_TRUE(s->SetLogLevel("debug").has_value());
  ASSERT_TRUE(s->SetAdapterPollingInterval(5min).has_value());
  // The backup exists only after a second save, so the two setters ensure Reset has a backup to
  // remove.
  ASSERT_TRUE(dir_.Exists("work/config.json.bak"));
  ASSERT_TRUE(s->Reset().has_value());
  EXPECT_FALSE(dir_.Exists("work/config.json"));
  EXPECT_FALSE(dir_.Exists("work/config.json.bak"));
  EXPECT_EQ(s->Current().log_level, "info");
  // Keys absent from the defaults keep their current values.
  EXPECT_EQ(s->Current().adapter_polling_interval, 5min);
}

// The settings in use follow every load, change and reset; a reset logs the
// fall-backs it applies, a load and a change do not.
TEST_F(ServiceTest, SettingsAreResolvedAtLoadChangeAndReset) {
  ASSERT_TRUE(dir_.WriteFile("conf/config.json", R"({"prime_integrity_check_interval": "0s"})"));
  tosk::log::ScopedCapture cap;
  const std::string warning = "prime observer: refresh interval is not positive, using the default";
  auto s = New();
  ASSERT_TRUE(s->Load().has_value());
  EXPECT_EQ(s->Current().prime_integrity_check_interval, 0s);
  // A non-positive check interval makes prime_refresh_interval fall back to 24h, while the raw
  // interval stays 0s as written.
  EXPECT_EQ(s->Current().prime_refresh_interval, 24h);
  ASSERT_TRUE(s->SetPrimeIntegrityCheckInterval(90min).has_value());
  EXPECT_EQ(s->Current().prime_integrity_check_interval, 90min);
  EXPECT_EQ(s->Current().prime_refresh_interval, 90min);
  ASSERT_TRUE(s->SetPrimeIntegrityCheckInterval(-1s).has_value());
  EXPECT_EQ(s->Current().prime_refresh_interval, 24h);
  // No warning yet, though Load and the -1s setter both hit the fall-back: only Reset logs.
  EXPECT_FALSE(cap.Captured().Has(warning, tosk::log::Level::kWarn));
  ASSERT_TRUE(s->SetPrimeIntegrityCheckInterval(2h).has_value());
  ASSERT_TRUE(s->Reset().has_value());
  EXPECT_EQ(s->Current().prime_integrity_check_interval, 0s);
  EXPECT_EQ(s->Current().prime_refresh_interval, 24h);
  EXPECT_TRUE(cap.Captured().Has(warning, tosk::log::Level::kWarn));
}

// Without -c both the settings and the defaults are ./config.json.
TEST_F(ServiceTest, ResetInTheInstallationDirectoryKeepsTheDefaults) {
  ASSERT_TRUE(dir_.WriteFile("config.json", R"({"log_level": "info"})"));
  // Settings and defaults share one file here; the trailing slash makes the two paths differ as
  // text, yet they name the same file.
  auto s = NewConfigService(dir_.Path(), dir_.Path() + "/");
  ASSERT_TRUE(s->Load().has_value());
  ASSERT_TRUE(s->SetLogLevel("debug").has_value());
  ASSERT_TRUE(s->SetLogLevel("trace").has_value());
  ASSERT_TRUE(dir_.Exists("config.json.bak"));
  ASSERT_TRUE(s->Reset().has_value());
  // Reset removes only the backup, keeps the shared file and leaves log_level at trace, and a new
  // service can still load from it.
  EXPECT_EQ(dir_.List(), std::vector<std::string>{"config.json"});
  EXPECT_EQ(s->Current().log_level, "trace");
  auto next = NewConfigService(dir_.Path(), dir_.Path());
  EXPECT_TRUE(next->Load().has_value());
}

TEST_F(ServiceTest, PasswordNeverLogged) {
  ASSERT_TRUE(dir_.WriteFile("conf/config.json", R"({"mqtt_server_password": "s3cret-d"})"));
  // The data file has a wrongly typed log_level and the backup is cut short, so Load takes the
  // defaults, whose password ends up in the model.
  ASSERT_TRUE(dir_.WriteFile("work/config.json",
                             R"({"mqtt_server_password": "s3cret-w", "log_level": 1})"));
  ASSERT_TRUE(dir_.WriteFile("work/config.json.bak",
                             R"({"mqtt_server_password": "s3cret-b", "workers": "x", )"));
  tosk::log::ScopedCapture cap;
  auto s = New();
  ASSERT_TRUE(s->Load().has_value());
  EXPECT_EQ(s->Model().mqtt_password, "s3cret-d");
  ASSERT_TRUE(s->SetLogLevel("info").has_value());
  const auto records = cap.Captured().Records();
  // Reading the bad files and saving must log something, and no message or field may contain any
  // of the password texts.
  EXPECT_FALSE(records.empty());
  for (const auto& r : records) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    for (const auto& f : r.fields) EXPECT_EQ(f.value.find("s3cret"), std::string::npos) << f.value;
  }
}

// Readers run together; setters exclude them. Run under ThreadSanitizer.
TEST_F(ServiceTest, ConcurrentGettersAndSetters) {
  ASSERT_TRUE(dir_.WriteFile("conf/config.json", "{}"));
  auto s =
      New(ServiceOptions{&FixedClock(), std::make_shared<framework::storage::OsFileSystem>(false)});
  ASSERT_TRUE(s->Load().has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 3; ++i) {
    // Each reader accepts only the initial fall-back or a value some writer sets (1 s to 20 s, 1
    // min to 20 min); any other value is counted as a torn or unresolved read.
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto d = s->Current().adapter_polling_interval;
        if (d != 3min && (d < 1s || d > 20s)) ++bad;
        const auto f = s->Current().ghost_detection_final_backoff;
        if (f != 24h && (f < 1min || f > 20min)) ++bad;
        (void)s->Current().log_level;
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::jthread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 1; n <= 20; ++n) {
        if (!s->SetAdapterPollingInterval(std::chrono::seconds(n)).has_value()) ++bad;
        if (!s->SetGhostDetectionFinalBackoff(std::chrono::minutes(n)).has_value()) ++bad;
        if (!s->SetLogLevel(i == 0 ? "debug" : "info").has_value()) ++bad;
        // Save takes the shared lock, so it also runs alongside the readers while the setters
        // exclude them.
        if (!s->Save().has_value()) ++bad;
      }
    });
  }
  // Clearing the jthread vectors joins the threads: writers finish first, then stop is raised and
  // the readers are joined.
  writers.clear();
  stop = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  auto again = Reloaded();
  // Both writers end at n = 20, so the saved file holds 20min and 20s whichever of them finished
  // last.
  EXPECT_EQ(again->Current().ghost_detection_final_backoff, 20min);
  EXPECT_EQ(again->Current().adapter_polling_interval, 20s);
}

}  // namespace
}  // namespace vardel::config
