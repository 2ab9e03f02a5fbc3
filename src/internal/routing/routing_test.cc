/*
 * Drives NewConfigRoutes through the router's matching and answer helpers, against a config
 * service over a temporary directory. Each test loads a conf/config.json fixture first. The tests
 * check route order, the duration texts that get routes report, what set routes save to
 * work/config.json and a fresh service reads back, and how bad values and other services are
 * turned away. They also cover log-level handling and a save that fails on a full disk. The
 * service's clock is fixed, and its file system can be made to fail writes.
 */
#include "src/internal/routing/routing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/router/testing/answer.h"
#include "framework/storage/file_system.h"
#include "testing/fake_clock.h"
#include "testing/received.h"
#include "testing/temp_dir.h"
#include "tosk/log.h"
#include "tosk/message.h"

namespace vardel::routing {
namespace {

using namespace std::chrono_literals;
using tosk::TempDir;
using tosk::log::Level;
using tosk::log::ScopedCapture;

// Every command uses the same topic, so which route matches depends on the message's type and
// service.
constexpr const char* kTopic = "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1";

const tosk::Clock& FixedClock() {
  // Created once and never freed, so the reference stays valid for every test; its offset of two
  // hours is why configured_at ends in +02:00.
  static const tosk::ManualClock* clock =
      new tosk::ManualClock(tosk::Time::FromCivil(2024, 5, 1, 12, 34, 56, 0, 2 * 3600));
  return *clock;
}

// Files whose writes fail while `full` is set.
class FullDisk : public framework::storage::OsFileSystem {
 public:
  FullDisk() : OsFileSystem(false) {}
  tosk::Status WriteFile(const std::string& path, std::string_view data, mode_t mode) override {
    // Fails with ENOSPC, which the save error reports as no space left on device.
    if (full) return tosk::Fail(framework::storage::PathError("write", path, ENOSPC));
    return OsFileSystem::WriteFile(path, data, mode);
  }
  // Off by default, so the fixture's Load and saves work until a test sets it.
  std::atomic<bool> full{false};
};

tosk::Message Command(const std::string& type, const std::string& value_type = "null",
                      const std::string& value_json = "null",
                      const std::string& service = "vardel") {
  // Every command carries correlation id u-1, which Outcome expects to see echoed in the reply.
  return tosk::ReceivedCommand(kTopic, type, value_type, value_json, service, "u-1");
}

tosk::Message SetString(const std::string& type, const std::string& value) {
  // Wraps the value in quotes so it travels as a JSON string value.
  return Command(type, "string", "\"" + value + "\"");
}

class ConfigRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ghost detection values sit in a nested object. An empty ostrel_delay makes get report
    // the built-in fall-back, and workers is held in the file but has no route.
    ASSERT_TRUE(dir_.WriteFile("conf/config.json", R"({
      "log_level": "info",
      "ghost_detection": {"ostrel_delay": "", "workers": 2},
      "adapter_polling_interval": "3m0s"
    })"));
    // The fixed clock stamps configured_at, and disk_ lets a test make saves fail; the service
    // loads from conf and saves to work.
    service_ = config::NewConfigService(dir_.Join("conf"), dir_.Join("work"),
                                        config::ServiceOptions{&FixedClock(), disk_});
    ASSERT_TRUE(service_->Load().has_value());
    routes_ = NewConfigRoutes(*service_);
  }

  // What the router would publish for `m`: the reply of the first route that
  // takes it, or nothing when none does.
  std::optional<tosk::Message> Route(const tosk::Message& m) {
    // Tries routes in list order as the router does, so a route shadowed by an earlier match would
    // show here.
    for (const auto& r : routes_) {
      if (framework::router::Matches(r, m)) return framework::router::PublishedAnswer(r, m);
    }
    return std::nullopt;
  }

  // The reply's type and value, or the error report's text.
  std::string Outcome(const tosk::Message& m) {
    auto out = Route(m);
    if (!out) return "<no route>";
    const tosk::ToskMessage& p = *out->payload;
    EXPECT_EQ(p.correlation_id, "u-1");
    // Error reports carry their text in the msg property rather than in the value.
    if (p.type == framework::router::kErrorReportType) {
      return "error: " + p.properties->GetStringValue("msg").value;
    }
    EXPECT_EQ(p.service, "vardel");
    EXPECT_EQ(p.ValueType(), "string");
    return p.type + " " + p.GetStringValue().value_or("<not a string>");
  }

  // A fresh service over the same files.
  std::unique_ptr<config::Service> Reloaded() {
    // Built without options; it is only loaded and read, so it needs neither the fixed clock nor
    // the failing disk.
    auto s = config::NewConfigService(dir_.Join("conf"), dir_.Join("work"));
    EXPECT_TRUE(s->Load().has_value());
    return s;
  }

  TempDir dir_;
  std::shared_ptr<FullDisk> disk_ = std::make_shared<FullDisk>();
  std::unique_ptr<config::Service> service_;
  std::vector<framework::router::Route> routes_;
};

TEST_F(ConfigRoutesTest, RoutesComeInTableOrderEachTakingOneCommandOfTheService) {
  std::vector<std::string> expected = {"cmd.log.set_level", "cmd.log.get_level"};
  for (const char* name : {"prime_integrity_check_interval", "adapter_integrity_check_interval",
                           "adapter_polling_interval", "ghost_detection_ostrel_delay",
                           "ghost_detection_initial_backoff", "ghost_detection_repeated_backoff",
                           "ghost_detection_final_backoff"}) {
    expected.push_back(fmt::format("cmd.config.get_{}", name));
    expected.push_back(fmt::format("cmd.config.set_{}", name));
  }
  ASSERT_EQ(routes_.size(), expected.size());
  for (size_t i = 0; i < routes_.size(); ++i) {
    // Each route must match exactly its own command and nothing else, so a wrong name or a wrong
    // position in the list fails here.
    for (size_t j = 0; j < expected.size(); ++j) {
      EXPECT_EQ(framework::router::Matches(routes_[i], Command(expected[j])), i == j)
          << i << " " << expected[j];
      // The same command sent for another service matches no route.
      EXPECT_FALSE(
          framework::router::Matches(routes_[i], Command(expected[j], "null", "null", "ostrel")));
    }
    // Settings outside the table have no route, even ghost_detection_workers, which the file
    // holds.
    EXPECT_FALSE(
        framework::router::Matches(routes_[i], Command("cmd.config.get_mqtt_router_buffer_size")));
    EXPECT_FALSE(
        framework::router::Matches(routes_[i], Command("cmd.config.get_ghost_detection_workers")));
  }
}

TEST_F(ConfigRoutesTest, GetsReportEachSettingAsDurationText) {
  // 90min is reported as 1h30m0s: durations come back in hours, minutes and seconds, from the
  // largest nonzero unit down to seconds.
  ASSERT_TRUE(service_->SetPrimeIntegrityCheckInterval(90min).has_value());
  ASSERT_TRUE(service_->SetAdapterIntegrityCheckInterval(2h).has_value());
  ASSERT_TRUE(service_->SetGhostDetectionInitialBackoff(20s).has_value());
  ASSERT_TRUE(service_->SetGhostDetectionRepeatedBackoff(30min).has_value());
  ASSERT_TRUE(service_->SetGhostDetectionFinalBackoff(48h).has_value());
  struct Case {
    const char* name;
    const char* reported;
  };
  const std::vector<Case> cases = {
      {"prime_integrity_check_interval", "1h30m0s"},
      {"adapter_integrity_check_interval", "2h0m0s"},
      {"adapter_polling_interval", "3m0s"},
      // Stored empty: the built-in fall-back.
      {"ghost_detection_ostrel_delay", "5s"},
      {"ghost_detection_initial_backoff", "20s"},
      {"ghost_detection_repeated_backoff", "30m0s"},
      {"ghost_detection_final_backoff", "48h0m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Command(fmt::format("cmd.config.get_{}", c.name))),
              fmt::format("evt.config.{}_report {}", c.name, c.reported));
  }
}

TEST_F(ConfigRoutesTest, SetsSaveTheSettingAndReportTheTextAsReceived) {
  struct Case {
    const char* name;
    const char* sent;
    const char* stored;
    std::chrono::nanoseconds config::Settings::*get;
  };
  // The reply echoes the text as sent, while get and the file hold the normalized text: 90s
  // becomes 1m30s and 0 becomes 0s. Negative durations are accepted.
  const std::vector<Case> cases = {
      {"prime_integrity_check_interval", "36h", "36h0m0s",
       &config::Settings::prime_integrity_check_interval},
      {"adapter_integrity_check_interval", "6h", "6h0m0s",
       &config::Settings::adapter_integrity_check_interval},
      {"adapter_polling_interval", "90s", "1m30s", &config::Settings::adapter_polling_interval},
      {"ghost_detection_ostrel_delay", "-5m", "-5m0s",
       &config::Settings::ghost_detection_ostrel_delay},
      {"ghost_detection_initial_backoff", "1.5s", "1.5s",
       &config::Settings::ghost_detection_initial_backoff},
      {"ghost_detection_repeated_backoff", "0", "0s",
       &config::Settings::ghost_detection_repeated_backoff},
      {"ghost_detection_final_backoff", "1h30m", "1h30m0s",
       &config::Settings::ghost_detection_final_backoff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(SetString(fmt::format("cmd.config.set_{}", c.name), c.sent)),
              fmt::format("evt.config.{}_report {}", c.name, c.sent));
    EXPECT_EQ(Outcome(Command(fmt::format("cmd.config.get_{}", c.name))),
              fmt::format("evt.config.{}_report {}", c.name, c.stored));
    // Saves go to the work directory, not to the conf file the service was loaded from.
    auto file = dir_.ReadFile("work/config.json");
    ASSERT_TRUE(file.has_value());
    // Ghost detection settings live in the nested object, under their short keys.
    std::string_view key = c.name;
    if (key.starts_with("ghost_detection_"))
      key.remove_prefix(std::string_view("ghost_detection_").size());
    EXPECT_NE(file->find(fmt::format("\"{}\": \"{}\"", key, c.stored)), std::string::npos) << *file;
    auto reloaded = Reloaded();
    // The reloaded service must read back the same value, and the stamp set from the fixed clock.
    auto want = service_->Current().*c.get;
    EXPECT_EQ(reloaded->Current().*c.get, want);
    EXPECT_EQ(reloaded->Model().configured_at, "2024-05-01T12:34:56+02:00");
  }
}

TEST_F(ConfigRoutesTest, RejectedSetsChangeNothing) {
  ScopedCapture cap;
  auto before = dir_.ReadFile("work/config.json");
  // An int value is refused by its type before any parsing; a string that is not a duration text
  // is refused by the parser.
  EXPECT_EQ(Outcome(Command("cmd.config.set_adapter_polling_interval", "int", "300")),
            "error: config: message value type int does not match the expected type string");
  EXPECT_EQ(Outcome(SetString("cmd.config.set_adapter_polling_interval", "5 minutes")),
            "error: config: failed to parse duration: time: unknown unit \" minutes\" in "
            "duration \"5 minutes\"");
  // Neither rejection changes the value loaded from the fixture, or the saved file; before may be
  // none because nothing was saved yet, and it must still match.
  EXPECT_EQ(service_->Current().adapter_polling_interval, 3min);
  EXPECT_EQ(dir_.ReadFile("work/config.json"), before);
  // The right command sent for another service is not taken by any route.
  EXPECT_EQ(
      Outcome(Command("cmd.config.set_adapter_polling_interval", "string", "\"90s\"", "ostrel")),
      "<no route>");
  EXPECT_EQ(service_->Current().adapter_polling_interval, 3min);
}

TEST_F(ConfigRoutesTest, LogLevelIsStoredAsReceivedAndTheLoggerSwitched) {
  ScopedCapture cap(Level::kInfo);
  EXPECT_EQ(Outcome(Command("cmd.log.get_level")), "evt.log.level_report info");
  // The reply names the level in its normal lower-case form, but the setting keeps the text as
  // received, as the later get and reload show.
  EXPECT_EQ(Outcome(SetString("cmd.log.set_level", "Debug")), "evt.log.level_report debug");
  EXPECT_EQ(tosk::log::GetLevel(), Level::kDebug);
  EXPECT_TRUE(cap.Captured().Has("Log level updated to debug", Level::kInfo));
  EXPECT_EQ(Outcome(Command("cmd.log.get_level")), "evt.log.level_report Debug");
  EXPECT_EQ(Reloaded()->Current().log_level, "Debug");

  // WARN is reported as warning and maps to Level::kWarn.
  EXPECT_EQ(Outcome(SetString("cmd.log.set_level", "WARN")), "evt.log.level_report warning");
  EXPECT_EQ(tosk::log::GetLevel(), Level::kWarn);
  EXPECT_EQ(Reloaded()->Current().log_level, "WARN");

  // An unknown name changes neither the setting nor the logger.
  EXPECT_EQ(Outcome(SetString("cmd.log.set_level", "loud")),
            "error: not a valid log level: \"loud\"");
  EXPECT_EQ(tosk::log::GetLevel(), Level::kWarn);
  EXPECT_EQ(Reloaded()->Current().log_level, "WARN");
  EXPECT_EQ(Outcome(Command("cmd.log.get_level")), "evt.log.level_report WARN");
}

TEST_F(ConfigRoutesTest, FailedSaveIsReportedAndLeavesTheLoggerAlone) {
  ScopedCapture cap(Level::kInfo);
  // From here every write fails, so the save of each set fails too.
  disk_->full = true;
  const std::string data = dir_.Join("work/config.json");
  // The save writes a .tmp file beside the target, and that write is the one that fails.
  const std::string save_error = "storage: cannot save a configuration file at path " + data +
                                 ": write " + data + ".tmp: no space left on device";

  EXPECT_EQ(Outcome(SetString("cmd.log.set_level", "trace")), "error: " + save_error);
  // On a failed save the logger keeps its level and logs no update.
  EXPECT_EQ(tosk::log::GetLevel(), Level::kInfo);
  EXPECT_EQ(cap.Captured().CountPrefix("Log level updated"), 0u);
  // The new value stays in memory for later readers.
  EXPECT_EQ(Outcome(Command("cmd.log.get_level")), "evt.log.level_report trace");

  EXPECT_EQ(Outcome(SetString("cmd.config.set_adapter_polling_interval", "10m")),
            "error: " + save_error);
  EXPECT_EQ(Outcome(Command("cmd.config.get_adapter_polling_interval")),
            "evt.config.adapter_polling_interval_report 10m0s");
  // No save ever succeeded, so the work file was never created.
  EXPECT_FALSE(dir_.Exists("work/config.json"));
}

}  // namespace
}  // namespace vardel::routing
