// Service: the service's settings, kept in "config.json", read as one typed
// value (Current) and changed through typed setters.
//
// Files: the data file "config.json" in the working directory, its backup
// "config.json.bak" beside it, and the defaults file "config.json" in the
// configuration directory (see framework/storage/storage.h for how they
// combine).
//
// The settings are resolved (src/internal/config/settings.h: durations
// parsed, fall-backs applied) when the record is loaded, changed or reset,
// and read as one value, Current. Reset logs the fall-backs it applies
// (LogFallbacks); Load does not, as it runs before the logger is set up: the
// entry point logs them then.
//
// A setter stores the new value (a duration as its text), sets
// "configured_at" to the wall time of the service's clock (RFC 3339, to the
// second), resolves the settings again and saves the whole record. It returns the save's error; the
// new value stays in memory also then and is written by the next successful save.
//
// Thread safety: all methods may be called from any thread. Current shares
// the service's lock; a setter holds it exclusively across its change and
// save. Load and Reset also hold it exclusively and Save shares it, so they
// never race a reader or setter. Model hands out the live record without a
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
#include "src/internal/config/settings.h"
#include "tosk/clock.h"
#include "tosk/error.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"
#include "tosk/utils/time.h"

namespace vardel::config {

// The settings file's name, in the working and the configuration directory.
inline constexpr std::string_view kConfigFileName = "config.json";

struct ServiceOptions {
  // The clock whose wall time stamps "configured_at"; it must outlive the
  // service.
  const tosk::Clock* clock = &tosk::RealClock();
  // The files; null means the operating system's.
  std::shared_ptr<framework::storage::FileSystem> fs;
};

class Service {
 public:
  // See NewConfigService.
  Service(std::string_view config_dir, std::string_view work_dir, ServiceOptions options = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The storage's operations (framework/storage/storage.h), with their errors.
  tosk::Status Load();
  tosk::Status Save();
  tosk::Status Reset();
  // The live record.
  Config& Model();

  // A copy of the settings as last resolved.
  Settings Current() const;

  tosk::Status SetLogLevel(std::string level);
  tosk::Status SetPrimeIntegrityCheckInterval(nanoseconds d);
  tosk::Status SetAdapterIntegrityCheckInterval(nanoseconds d);
  tosk::Status SetAdapterPollingInterval(nanoseconds d);
  tosk::Status SetGhostDetectionOstrelDelay(nanoseconds d);
  tosk::Status SetGhostDetectionInitialBackoff(nanoseconds d);
  tosk::Status SetGhostDetectionRepeatedBackoff(nanoseconds d);
  tosk::Status SetGhostDetectionFinalBackoff(nanoseconds d);

 private:
  // Applies `change` to the record, stamps it, resolves the settings and
  // saves the record, all under the lock.
  tosk::Status Set(const std::function<void(Config&)>& change);

  mutable tosk::SharedMutex mu_;
  Config config_ VARDEL_GUARDED_BY(mu_);
  Settings settings_ VARDEL_GUARDED_BY(mu_);
  const tosk::Clock& clock_;
  std::unique_ptr<framework::storage::Storage<Config>> storage_;
};

// A Service whose record holds `work_dir` and `config_dir` (and nothing else
// yet); reads no file. Data and backup live in `work_dir`, the defaults in
// `config_dir`.
std::unique_ptr<Service> NewConfigService(std::string_view config_dir, std::string_view work_dir,
                                          ServiceOptions options = {});

}  // namespace vardel::config
