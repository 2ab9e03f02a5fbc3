#include "src/internal/config/service.h"

#include <utility>

#include "tosk/utils/duration.h"

namespace vardel::config {

Service::Service(std::string_view configDir, std::string_view workDir, ServiceOptions options)
    : now_(options.now ? std::move(options.now) : std::function<tosk::Time()>(&tosk::Now)) {
  config_.work_dir = std::string(workDir);
  config_.config_dir = std::string(configDir);
  storage_ = framework::storage::NewCanonical(config_, workDir, configDir, kConfigFileName,
                                              framework::storage::Options{std::move(options.fs)});
}

tosk::Status Service::Load() {
  tosk::WriterMutexLock guard(lock_);
  return storage_->Load();
}

tosk::Status Service::Save() {
  tosk::ReaderMutexLock guard(lock_);
  return storage_->Save();
}

tosk::Status Service::Reset() {
  tosk::WriterMutexLock guard(lock_);
  return storage_->Reset();
}

Config& Service::Model() { return storage_->Model(); }

nanoseconds Service::GetDuration(std::string Config::*text, nanoseconds fallback) const {
  tosk::ReaderMutexLock guard(lock_);
  auto d = tosk::utils::ParseDuration(config_.*text);
  return d ? *d : fallback;
}

nanoseconds Service::GetGhostDuration(std::string GhostDetection::*text,
                                      nanoseconds fallback) const {
  tosk::ReaderMutexLock guard(lock_);
  auto d = tosk::utils::ParseDuration(config_.ghost_detection.*text);
  return d ? *d : fallback;
}

tosk::Status Service::set(const std::function<void(Config&)>& change) {
  tosk::WriterMutexLock guard(lock_);
  change(config_);
  config_.configured_at = tosk::FormatRFC3339(now_());
  return storage_->Save();
}

std::string Service::GetLogLevel() const {
  tosk::ReaderMutexLock guard(lock_);
  return config_.log_level;
}

tosk::Status Service::SetLogLevel(std::string level) {
  return set([&](Config& c) { c.log_level = std::move(level); });
}

nanoseconds Service::GetPrimeIntegrityCheckInterval() const {
  return GetDuration(&Config::prime_integrity_check_interval, kPrimeIntegrityCheckIntervalFallback);
}

tosk::Status Service::SetPrimeIntegrityCheckInterval(nanoseconds d) {
  return set([&](Config& c) { c.prime_integrity_check_interval = tosk::utils::FormatDuration(d); });
}

nanoseconds Service::GetAdapterIntegrityCheckInterval() const {
  return GetDuration(&Config::adapter_integrity_check_interval,
                     kAdapterIntegrityCheckIntervalFallback);
}

tosk::Status Service::SetAdapterIntegrityCheckInterval(nanoseconds d) {
  return set(
      [&](Config& c) { c.adapter_integrity_check_interval = tosk::utils::FormatDuration(d); });
}

nanoseconds Service::GetAdapterPollingInterval() const {
  return GetDuration(&Config::adapter_polling_interval, kAdapterPollingIntervalFallback);
}

tosk::Status Service::SetAdapterPollingInterval(nanoseconds d) {
  return set([&](Config& c) { c.adapter_polling_interval = tosk::utils::FormatDuration(d); });
}

int32_t Service::GetMQTTRouterBufferSize() const {
  tosk::ReaderMutexLock guard(lock_);
  return config_.mqtt_router_buffer_size;
}

tosk::Status Service::SetMQTTRouterBufferSize(int32_t size) {
  return set([&](Config& c) { c.mqtt_router_buffer_size = size; });
}

nanoseconds Service::GetGhostDetectionOstrelDelay() const {
  return GetGhostDuration(&GhostDetection::ostrel_delay, kGhostDetectionOstrelDelayFallback);
}

tosk::Status Service::SetGhostDetectionOstrelDelay(nanoseconds d) {
  return set([&](Config& c) { c.ghost_detection.ostrel_delay = tosk::utils::FormatDuration(d); });
}

int32_t Service::GetGhostDetectionWorkers() const {
  tosk::ReaderMutexLock guard(lock_);
  return config_.ghost_detection.workers;
}

tosk::Status Service::SetGhostDetectionWorkers(int32_t workers) {
  return set([&](Config& c) { c.ghost_detection.workers = workers; });
}

nanoseconds Service::GetGhostDetectionInitialBackoff() const {
  return GetGhostDuration(&GhostDetection::initial_backoff, kGhostDetectionInitialBackoffFallback);
}

tosk::Status Service::SetGhostDetectionInitialBackoff(nanoseconds d) {
  return set(
      [&](Config& c) { c.ghost_detection.initial_backoff = tosk::utils::FormatDuration(d); });
}

nanoseconds Service::GetGhostDetectionRepeatedBackoff() const {
  return GetGhostDuration(&GhostDetection::repeated_backoff,
                          kGhostDetectionRepeatedBackoffFallback);
}

tosk::Status Service::SetGhostDetectionRepeatedBackoff(nanoseconds d) {
  return set(
      [&](Config& c) { c.ghost_detection.repeated_backoff = tosk::utils::FormatDuration(d); });
}

nanoseconds Service::GetGhostDetectionFinalBackoff() const {
  return GetGhostDuration(&GhostDetection::final_backoff, kGhostDetectionFinalBackoffFallback);
}

tosk::Status Service::SetGhostDetectionFinalBackoff(nanoseconds d) {
  return set([&](Config& c) { c.ghost_detection.final_backoff = tosk::utils::FormatDuration(d); });
}

std::unique_ptr<Service> NewConfigService(std::string_view configDir, std::string_view workDir,
                                          ServiceOptions options) {
  return std::make_unique<Service>(configDir, workDir, std::move(options));
}

}  // namespace vardel::config
