// Settings: the service's settings as typed values, resolved from the stored
// record (config.json) once, when it is loaded, changed or reset.
//
// Durations are stored as duration text ("24h0m0s", "1m30s"). ResolveSettings
// parses each once; an empty or invalid text gives the setting's built-in
// fall-back (the k...Fallback constants below). The config get commands
// report these values. From them it derives the values the components run
// with, replacing those they cannot work with:
//   - the prime observer's refresh interval: "prime_integrity_check_interval",
//     or its fall-back when it is zero or less (every read of the devices
//     would otherwise fetch them again, without end);
//   - the watcher's intervals: "adapter_polling_interval" and
//     "adapter_integrity_check_interval", each its fall-back when zero;
//   - the ghost detector's delay: "ghost_detection.ostrel_delay", or its
//     fall-back when it is zero or less.
// The stored texts stay as they are. LogFallbacks logs the replacements that
// operators are told of (the refresh interval's, at warning level).
//
// Thread safety: a plain value; the configuration Service hands out copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "src/internal/config/config.h"

namespace vardel::config {

using std::chrono::nanoseconds;

// Built-in fall-backs of the duration settings.
inline constexpr nanoseconds kPrimeIntegrityCheckIntervalFallback = std::chrono::hours(24);
inline constexpr nanoseconds kAdapterIntegrityCheckIntervalFallback = std::chrono::hours(12);
inline constexpr nanoseconds kAdapterPollingIntervalFallback = std::chrono::minutes(3);
inline constexpr nanoseconds kGhostDetectionOstrelDelayFallback = std::chrono::seconds(5);
inline constexpr nanoseconds kGhostDetectionInitialBackoffFallback = std::chrono::seconds(10);
inline constexpr nanoseconds kGhostDetectionRepeatedBackoffFallback = std::chrono::minutes(15);
inline constexpr nanoseconds kGhostDetectionFinalBackoffFallback = std::chrono::hours(24);

struct Settings {
  // The stored values, durations parsed (their fall-back when empty or
  // invalid); what the config get commands report.
  std::string log_level;
  nanoseconds prime_integrity_check_interval = kPrimeIntegrityCheckIntervalFallback;
  nanoseconds adapter_integrity_check_interval = kAdapterIntegrityCheckIntervalFallback;
  nanoseconds adapter_polling_interval = kAdapterPollingIntervalFallback;
  int32_t mqtt_router_buffer_size = 0;
  nanoseconds ghost_detection_ostrel_delay = kGhostDetectionOstrelDelayFallback;
  int32_t ghost_detection_workers = 0;
  nanoseconds ghost_detection_initial_backoff = kGhostDetectionInitialBackoffFallback;
  nanoseconds ghost_detection_repeated_backoff = kGhostDetectionRepeatedBackoffFallback;
  nanoseconds ghost_detection_final_backoff = kGhostDetectionFinalBackoffFallback;

  // The values the components run with (see above).
  nanoseconds prime_refresh_interval = kPrimeIntegrityCheckIntervalFallback;              // > 0
  nanoseconds watcher_polling_interval = kAdapterPollingIntervalFallback;                 // != 0
  nanoseconds watcher_integrity_check_interval = kAdapterIntegrityCheckIntervalFallback;  // != 0
  nanoseconds ghost_ostrel_delay = kGhostDetectionOstrelDelayFallback;                    // > 0
};

// The settings of `record` (see above). Logs nothing.
Settings ResolveSettings(const Config& record);

// Logs the replacements of `settings` that operators are told of: when the
// stored refresh interval is not positive, at warning level "prime observer:
// refresh interval is not positive, using the default" with the fields
// "interval" (the stored value) and "default" (the fall-back), as duration
// text.
void LogFallbacks(const Settings& settings);

}  // namespace vardel::config
