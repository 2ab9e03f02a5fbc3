// Service: the service's settings, kept in "config.json" and read and
// changed through typed getters and setters.
//
// Files: the data file "config.json" in the working directory, its backup
// "config.json.bak" beside it, and the defaults file "config.json" in the
// configuration directory (see framework/storage/storage.h for how they
// combine).
//
// Durations are stored as duration text ("24h0m0s", "1m30s"). A duration
// getter returns the setting's built-in fall-back (the k...Fallback
// constants below) when the stored text is empty or invalid. Integers and
// the log level are returned as stored, with no fall-back.
//
// A setter stores the new value (a duration as its text), sets
// "configured_at" to the current local time (RFC 3339, to the second) and
// saves the whole record. It returns the save's error; the new value stays in
// memory also then and is written by the next successful save.
//
// Thread safety: all methods may be called from any thread. Getters share
// the service's lock; a setter holds it exclusively across its change and
// save. Load and Reset also hold it exclusively and Save shares it, so they
// never race a getter or setter. Model hands out the live record without a
// lock: read it only while nothing changes it (at start-up).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/storage/storage.h"
#include "src/internal/config/config.h"
#include "tosk/error.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"
#include "tosk/utils/time.h"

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

// The settings file's name, in the working and the configuration directory.
inline constexpr std::string_view kConfigFileName = "config.json";

struct ServiceOptions {
  // The current time for "configured_at"; default: the local time now.
  std::function<tosk::Time()> now;
  // The files; null means the operating system's.
  std::shared_ptr<framework::storage::FileSystem> fs;
};

class Service {
 public:
  // See NewConfigService.
  Service(std::string_view configDir, std::string_view workDir, ServiceOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The storage's operations (framework/storage/storage.h), with their errors.
  tosk::Status Load();
  tosk::Status Save();
  tosk::Status Reset();
  // The live record.
  Config& Model();

  std::string GetLogLevel() const;
  tosk::Status SetLogLevel(std::string level);

  nanoseconds GetPrimeIntegrityCheckInterval() const;
  tosk::Status SetPrimeIntegrityCheckInterval(nanoseconds d);
  nanoseconds GetAdapterIntegrityCheckInterval() const;
  tosk::Status SetAdapterIntegrityCheckInterval(nanoseconds d);
  nanoseconds GetAdapterPollingInterval() const;
  tosk::Status SetAdapterPollingInterval(nanoseconds d);

  int32_t GetMQTTRouterBufferSize() const;
  tosk::Status SetMQTTRouterBufferSize(int32_t size);

  nanoseconds GetGhostDetectionOstrelDelay() const;
  tosk::Status SetGhostDetectionOstrelDelay(nanoseconds d);
  int32_t GetGhostDetectionWorkers() const;
  tosk::Status SetGhostDetectionWorkers(int32_t workers);
  nanoseconds GetGhostDetectionInitialBackoff() const;
  tosk::Status SetGhostDetectionInitialBackoff(nanoseconds d);
  nanoseconds GetGhostDetectionRepeatedBackoff() const;
  tosk::Status SetGhostDetectionRepeatedBackoff(nanoseconds d);
  nanoseconds GetGhostDetectionFinalBackoff() const;
  tosk::Status SetGhostDetectionFinalBackoff(nanoseconds d);

 private:
  nanoseconds GetDuration(std::string Config::*text, nanoseconds fallback) const;
  nanoseconds GetGhostDuration(std::string GhostDetection::*text, nanoseconds fallback) const;
  // Applies `change` to the record, stamps and saves it, all under the lock.
  tosk::Status set(const std::function<void(Config&)>& change);

  mutable tosk::SharedMutex lock_;
  Config config_ VARDEL_GUARDED_BY(lock_);
  std::function<tosk::Time()> now_;
  std::unique_ptr<framework::storage::Storage<Config>> storage_;
};

// A Service whose record holds `workDir` and `configDir` (and nothing else
// yet); reads no file. Data and backup live in `workDir`, the defaults in
// `configDir`.
std::unique_ptr<Service> NewConfigService(std::string_view configDir, std::string_view workDir,
                                          ServiceOptions options = {});

}  // namespace vardel::config
