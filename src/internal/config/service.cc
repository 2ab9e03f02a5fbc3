#include "src/internal/config/service.h"

#include <mutex>
#include <utility>

#include "tosk/utils/duration.h"

namespace vardel::config {

Service::Service(std::string_view configDir, std::string_view workDir, ServiceOptions options)
    : now_(options.now ? std::move(options.now) : std::function<tosk::Time()>(&tosk::Now)) {
  config_.WorkDir = std::string(workDir);
  config_.ConfigDir = std::string(configDir);
  storage_ = framework::storage::NewCanonical(config_, workDir, configDir, kConfigFileName,
                                              framework::storage::Options{std::move(options.fs)});
}

tosk::Status Service::Load() {
  std::unique_lock guard(lock_);
  return storage_->Load();
}

tosk::Status Service::Save() {
  std::shared_lock guard(lock_);
  return storage_->Save();
}

tosk::Status Service::Reset() {
  std::unique_lock guard(lock_);
  return storage_->Reset();
}

Config& Service::Model() { return storage_->Model(); }

nanoseconds Service::getDuration(std::string Config::*text, nanoseconds fallback) const {
  std::shared_lock guard(lock_);
  auto d = tosk::utils::ParseDuration(config_.*text);
  return d ? *d : fallback;
}

nanoseconds Service::getGhostDuration(std::string GhostDetection::*text,
                                      nanoseconds fallback) const {
  std::shared_lock guard(lock_);
  auto d = tosk::utils::ParseDuration(config_.GhostDetection.*text);
  return d ? *d : fallback;
}

tosk::Status Service::set(const std::function<void(Config&)>& change) {
  std::unique_lock guard(lock_);
  change(config_);
  config_.ConfiguredAt = tosk::FormatRFC3339(now_());
  return storage_->Save();
}

std::string Service::GetLogLevel() const {
  std::shared_lock guard(lock_);
  return config_.LogLevel;
}

tosk::Status Service::SetLogLevel(std::string level) {
  return set([&](Config& c) { c.LogLevel = std::move(level); });
}

nanoseconds Service::GetPrimeIntegrityCheckInterval() const {
  return getDuration(&Config::PrimeIntegrityCheckInterval, kPrimeIntegrityCheckIntervalFallback);
}

tosk::Status Service::SetPrimeIntegrityCheckInterval(nanoseconds d) {
  return set([&](Config& c) { c.PrimeIntegrityCheckInterval = tosk::utils::FormatDuration(d); });
}

nanoseconds Service::GetAdapterIntegrityCheckInterval() const {
  return getDuration(&Config::AdapterIntegrityCheckInterval,
                     kAdapterIntegrityCheckIntervalFallback);
}

tosk::Status Service::SetAdapterIntegrityCheckInterval(nanoseconds d) {
  return set([&](Config& c) { c.AdapterIntegrityCheckInterval = tosk::utils::FormatDuration(d); });
}

nanoseconds Service::GetAdapterPollingInterval() const {
  return getDuration(&Config::AdapterPollingInterval, kAdapterPollingIntervalFallback);
}

tosk::Status Service::SetAdapterPollingInterval(nanoseconds d) {
  return set([&](Config& c) { c.AdapterPollingInterval = tosk::utils::FormatDuration(d); });
}

int32_t Service::GetMQTTRouterBufferSize() const {
  std::shared_lock guard(lock_);
  return config_.MQTTRouterBufferSize;
}

tosk::Status Service::SetMQTTRouterBufferSize(int32_t size) {
  return set([&](Config& c) { c.MQTTRouterBufferSize = size; });
}

nanoseconds Service::GetGhostDetectionOstrelDelay() const {
  return getGhostDuration(&GhostDetection::OstrelDelay, kGhostDetectionOstrelDelayFallback);
}

tosk::Status Service::SetGhostDetectionOstrelDelay(nanoseconds d) {
  return set([&](Config& c) { c.GhostDetection.OstrelDelay = tosk::utils::FormatDuration(d); });
}

int32_t Service::GetGhostDetectionWorkers() const {
  std::shared_lock guard(lock_);
  return config_.GhostDetection.Workers;
}

tosk::Status Service::SetGhostDetectionWorkers(int32_t workers) {
  return set([&](Config& c) { c.GhostDetection.Workers = workers; });
}

nanoseconds Service::GetGhostDetectionInitialBackoff() const {
  return getGhostDuration(&GhostDetection::InitialBackoff, kGhostDetectionInitialBackoffFallback);
}

tosk::Status Service::SetGhostDetectionInitialBackoff(nanoseconds d) {
  return set([&](Config& c) { c.GhostDetection.InitialBackoff = tosk::utils::FormatDuration(d); });
}

nanoseconds Service::GetGhostDetectionRepeatedBackoff() const {
  return getGhostDuration(&GhostDetection::RepeatedBackoff, kGhostDetectionRepeatedBackoffFallback);
}

tosk::Status Service::SetGhostDetectionRepeatedBackoff(nanoseconds d) {
  return set([&](Config& c) { c.GhostDetection.RepeatedBackoff = tosk::utils::FormatDuration(d); });
}

nanoseconds Service::GetGhostDetectionFinalBackoff() const {
  return getGhostDuration(&GhostDetection::FinalBackoff, kGhostDetectionFinalBackoffFallback);
}

tosk::Status Service::SetGhostDetectionFinalBackoff(nanoseconds d) {
  return set([&](Config& c) { c.GhostDetection.FinalBackoff = tosk::utils::FormatDuration(d); });
}

std::unique_ptr<Service> NewConfigService(std::string_view configDir, std::string_view workDir,
                                          ServiceOptions options) {
  return std::make_unique<Service>(configDir, workDir, std::move(options));
}

}  // namespace vardel::config
