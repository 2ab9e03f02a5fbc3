/*
 * Keeps the Config record in a canonical storage behind a shared mutex, with a resolved Settings
 * copy kept in step with it. Load, Reset and every setter change the record under the exclusive
 * lock and then resolve settings_ again, so Current sees either the settings before a change or
 * after it, never in between. Every setter goes through Set, which stamps configured_at before
 * saving.
 */
#include "src/internal/config/service.h"

#include <utility>

#include "tosk/utils/duration.h"

namespace vardel::config {

Service::Service(std::string_view config_dir, std::string_view work_dir, ServiceOptions options)
    : clock_(*options.clock) {
  // The directories are written into config_ before the storage is built from it, so the record
  // holds them from the start, before any file is read.
  config_.work_dir = std::string(work_dir);
  config_.config_dir = std::string(config_dir);
  storage_ = framework::storage::NewCanonical(config_, work_dir, config_dir, kConfigFileName,
                                              framework::storage::Options{std::move(options.fs)});
}

tosk::Status Service::Load() {
  tosk::WriterMutexLock guard(mu_);
  auto s = storage_->Load();
  // Settings are resolved even when the load fails, so Current reflects whatever the record holds
  // after the attempt; the error is still returned.
  settings_ = ResolveSettings(config_);
  return s;
}

tosk::Status Service::Save() {
  // Saving only reads the record, so the shared lock is enough; it still waits for Load, Reset and
  // setters, which hold the lock exclusively.
  tosk::ReaderMutexLock guard(mu_);
  return storage_->Save();
}

tosk::Status Service::Reset() {
  tosk::WriterMutexLock guard(mu_);
  auto s = storage_->Reset();
  settings_ = ResolveSettings(config_);
  LogFallbacks(settings_);
  return s;
}

Config& Service::Model() { return storage_->Model(); }

Settings Service::Current() const {
  tosk::ReaderMutexLock guard(mu_);
  return settings_;
}

tosk::Status Service::Set(const std::function<void(Config&)>& change) {
  tosk::WriterMutexLock guard(mu_);
  change(config_);
  // Stamped after the change and before resolving, so the saved record always carries the time of
  // its latest change.
  config_.configured_at = tosk::FormatRFC3339(clock_.Now());
  settings_ = ResolveSettings(config_);
  // The save comes after settings_ is updated, so a failed save still leaves the new value in both
  // the record and Current.
  return storage_->Save();
}

tosk::Status Service::SetLogLevel(std::string level) {
  // The lambda captures level by reference; Set calls it before returning, so moving from it is
  // valid.
  return Set([&](Config& c) { c.log_level = std::move(level); });
}

tosk::Status Service::SetPrimeIntegrityCheckInterval(nanoseconds d) {
  return Set([&](Config& c) { c.prime_integrity_check_interval = tosk::FormatDuration(d); });
}

tosk::Status Service::SetAdapterIntegrityCheckInterval(nanoseconds d) {
  return Set([&](Config& c) { c.adapter_integrity_check_interval = tosk::FormatDuration(d); });
}

tosk::Status Service::SetAdapterPollingInterval(nanoseconds d) {
  return Set([&](Config& c) { c.adapter_polling_interval = tosk::FormatDuration(d); });
}

tosk::Status Service::SetGhostDetectionOstrelDelay(nanoseconds d) {
  return Set([&](Config& c) { c.ghost_detection.ostrel_delay = tosk::FormatDuration(d); });
}

tosk::Status Service::SetGhostDetectionInitialBackoff(nanoseconds d) {
  return Set([&](Config& c) { c.ghost_detection.initial_backoff = tosk::FormatDuration(d); });
}

tosk::Status Service::SetGhostDetectionRepeatedBackoff(nanoseconds d) {
  return Set([&](Config& c) { c.ghost_detection.repeated_backoff = tosk::FormatDuration(d); });
}

tosk::Status Service::SetGhostDetectionFinalBackoff(nanoseconds d) {
  return Set([&](Config& c) { c.ghost_detection.final_backoff = tosk::FormatDuration(d); });
}

std::unique_ptr<Service> NewConfigService(std::string_view config_dir, std::string_view work_dir,
                                          ServiceOptions options) {
  return std::make_unique<Service>(config_dir, work_dir, std::move(options));
}

}  // namespace vardel::config
