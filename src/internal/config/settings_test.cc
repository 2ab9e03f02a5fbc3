/*
 * Checks ResolveSettings and LogFallbacks by building a Config record with chosen duration texts,
 * resolving it, and comparing the parsed and derived fields or the captured log records. Both
 * tests are table-driven, and each case runs under SCOPED_TRACE so a failure names its case.
 */
#include "src/internal/config/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tosk/log.h"

namespace vardel::config {
namespace {

using namespace std::chrono_literals;

// What the components run with, for stored texts that they cannot use as
// they are; the stored value (what the get commands report) stays.
TEST(SettingsTest, ValuesInUseReplaceWhatTheComponentsCannotUse) {
  // Member pointers let one table cover different settings: `text` selects the Config field
  // written, while `reported` and `used` select the parsed and derived Settings fields read back.
  struct Case {
    const char* name;
    std::string Config::*text;  // a top-level duration, or null for ostrel_delay
    const char* stored;
    nanoseconds Settings::*reported;
    nanoseconds Settings::*used;
    nanoseconds want_reported;
    nanoseconds want_used;
  };
  // Zero and negative refresh or ostrel values are replaced in use, but a negative polling
  // interval is not. An unparsable or empty text already falls back at parse time, so both fields
  // hold the fall-back.
  const Case cases[] = {
      {"refresh 0", &Config::prime_integrity_check_interval, "0s",
       &Settings::prime_integrity_check_interval, &Settings::prime_refresh_interval, 0s, 24h},
      {"refresh negative", &Config::prime_integrity_check_interval, "-1m",
       &Settings::prime_integrity_check_interval, &Settings::prime_refresh_interval, -1min, 24h},
      {"refresh set", &Config::prime_integrity_check_interval, "90m",
       &Settings::prime_integrity_check_interval, &Settings::prime_refresh_interval, 90min, 90min},
      {"refresh invalid", &Config::prime_integrity_check_interval, "soon",
       &Settings::prime_integrity_check_interval, &Settings::prime_refresh_interval, 24h, 24h},
      {"polling 0", &Config::adapter_polling_interval, "0", &Settings::adapter_polling_interval,
       &Settings::watcher_polling_interval, 0s, 3min},
      {"polling negative stays", &Config::adapter_polling_interval, "-5s",
       &Settings::adapter_polling_interval, &Settings::watcher_polling_interval, -5s, -5s},
      {"polling set", &Config::adapter_polling_interval, "90s", &Settings::adapter_polling_interval,
       &Settings::watcher_polling_interval, 90s, 90s},
      {"integrity 0", &Config::adapter_integrity_check_interval, "0s",
       &Settings::adapter_integrity_check_interval, &Settings::watcher_integrity_check_interval, 0s,
       12h},
      {"integrity empty", &Config::adapter_integrity_check_interval, "",
       &Settings::adapter_integrity_check_interval, &Settings::watcher_integrity_check_interval,
       12h, 12h},
      {"integrity set", &Config::adapter_integrity_check_interval, "36h",
       &Settings::adapter_integrity_check_interval, &Settings::watcher_integrity_check_interval,
       36h, 36h},
      {"ostrel 0", nullptr, "0s", &Settings::ghost_detection_ostrel_delay,
       &Settings::ghost_ostrel_delay, 0s, 5s},
      {"ostrel negative", nullptr, "-1s", &Settings::ghost_detection_ostrel_delay,
       &Settings::ghost_ostrel_delay, -1s, 5s},
      {"ostrel set", nullptr, "50ms", &Settings::ghost_detection_ostrel_delay,
       &Settings::ghost_ostrel_delay, 50ms, 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config record;
    // ostrel_delay lives in the nested ghost_detection struct, which a Config member pointer
    // cannot reach, hence the null case.
    if (c.text != nullptr) {
      record.*c.text = c.stored;
    } else {
      record.ghost_detection.ostrel_delay = c.stored;
    }
    const Settings s = ResolveSettings(record);
    EXPECT_EQ(s.*c.reported, c.want_reported);
    EXPECT_EQ(s.*c.used, c.want_used);
  }
}

TEST(SettingsTest, OnlyANonPositiveRefreshIntervalIsLogged) {
  struct Case {
    const char* stored;
    bool logged;
    const char* interval;
  };
  // "-90s" shows the logged value as duration text ("-1m30s"). An empty text parses to the 24h
  // fall-back, which is positive and so is not logged.
  const Case cases[] = {
      {"0s", true, "0s"}, {"-90s", true, "-1m30s"}, {"", false, ""}, {"1h", false, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Each case has its own capture, so records from earlier cases do not count toward the
    // expected number.
    tosk::log::ScopedCapture cap;
    Config record;
    record.prime_integrity_check_interval = c.stored;
    // Polling and ostrel are replaced here too; expecting at most one record proves their
    // replacements stay silent.
    record.adapter_polling_interval = "0s";  // replaced silently
    record.ghost_detection.ostrel_delay = "0s";
    LogFallbacks(ResolveSettings(record));
    const auto records = cap.Captured().Records();
    ASSERT_EQ(records.size(), c.logged ? 1u : 0u);
    if (!c.logged) continue;
    const auto& r = records[0];
    EXPECT_EQ(r.message, "prime observer: refresh interval is not positive, using the default");
    EXPECT_EQ(r.level, tosk::log::Level::kWarn);
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].key, "interval");
    EXPECT_EQ(r.fields[0].value, c.interval);
    EXPECT_EQ(r.fields[1].key, "default");
    // The default field is the derived refresh interval, 24h, formatted as "24h0m0s".
    EXPECT_EQ(r.fields[1].value, "24h0m0s");
  }
}

}  // namespace
}  // namespace vardel::config
