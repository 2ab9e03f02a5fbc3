/*
 * Turns the stored configuration record into typed settings: each duration text is parsed once,
 * falling back to its built-in constant, and the values the components run with are then derived
 * from the parsed values. ResolveSettings only computes; LogFallbacks is called on its result
 * afterwards and reports just the refresh interval's replacement.
 */
#include "src/internal/config/settings.h"

#include "tosk/log.h"
#include "tosk/utils/duration.h"

namespace vardel::config {
namespace {

// Any text tosk::ParseDuration rejects, such as "soon" or an empty text, yields `fallback`. A
// parsed zero or negative value is kept as it is, so the derivations in ResolveSettings can judge
// it.
nanoseconds ParseOr(const std::string& text, nanoseconds fallback) {
  auto d = tosk::ParseDuration(text);
  return d ? *d : fallback;
}

}  // namespace

Settings ResolveSettings(const Config& record) {
  Settings s;
  s.log_level = record.log_level;
  s.prime_integrity_check_interval =
      ParseOr(record.prime_integrity_check_interval, kPrimeIntegrityCheckIntervalFallback);
  s.adapter_integrity_check_interval =
      ParseOr(record.adapter_integrity_check_interval, kAdapterIntegrityCheckIntervalFallback);
  s.adapter_polling_interval =
      ParseOr(record.adapter_polling_interval, kAdapterPollingIntervalFallback);
  s.mqtt_router_buffer_size = record.mqtt_router_buffer_size;
  const GhostDetection& g = record.ghost_detection;
  s.ghost_detection_ostrel_delay = ParseOr(g.ostrel_delay, kGhostDetectionOstrelDelayFallback);
  s.ghost_detection_workers = g.workers;
  s.ghost_detection_initial_backoff =
      ParseOr(g.initial_backoff, kGhostDetectionInitialBackoffFallback);
  s.ghost_detection_repeated_backoff =
      ParseOr(g.repeated_backoff, kGhostDetectionRepeatedBackoffFallback);
  s.ghost_detection_final_backoff = ParseOr(g.final_backoff, kGhostDetectionFinalBackoffFallback);

  // The refresh interval and the ostrel delay replace both zero and negative values, but the
  // watcher intervals replace only zero. So a stored "-5s" polling interval stays -5s in use,
  // while a stored "-1m" refresh interval becomes 24h.
  s.prime_refresh_interval = s.prime_integrity_check_interval > nanoseconds::zero()
                                 ? s.prime_integrity_check_interval
                                 : kPrimeIntegrityCheckIntervalFallback;
  s.watcher_polling_interval = s.adapter_polling_interval != nanoseconds::zero()
                                   ? s.adapter_polling_interval
                                   : kAdapterPollingIntervalFallback;
  s.watcher_integrity_check_interval = s.adapter_integrity_check_interval != nanoseconds::zero()
                                           ? s.adapter_integrity_check_interval
                                           : kAdapterIntegrityCheckIntervalFallback;
  s.ghost_ostrel_delay = s.ghost_detection_ostrel_delay > nanoseconds::zero()
                             ? s.ghost_detection_ostrel_delay
                             : kGhostDetectionOstrelDelayFallback;
  return s;
}

void LogFallbacks(const Settings& settings) {
  // Uses the same non-positive test as the refresh derivation, so a warning appears exactly when
  // prime_refresh_interval was replaced. The other replacements are never logged.
  if (settings.prime_integrity_check_interval <= nanoseconds::zero()) {
    tosk::log::Warn(
        "prime observer: refresh interval is not positive, using the default",
        {tosk::log::F("interval", tosk::FormatDuration(settings.prime_integrity_check_interval)),
         tosk::log::F("default", tosk::FormatDuration(settings.prime_refresh_interval))});
  }
}

}  // namespace vardel::config
