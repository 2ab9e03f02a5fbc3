// State: what the service has learned about the adapters, kept in
// "monitor.json" in the working directory (backup "monitor.json.bak", no
// defaults file):
//
//   {
//   	"adapter_capabilities": [
//   		{
//   			"name": "zw",
//   			"aggregated_report": true,
//   			"async_report": false
//   		}
//   	]
//   }
//
// "adapter_capabilities" is null until the first save. The capabilities
// seed the report flags of adapters the store has not seen in this run.
//
// Thread safety: every operation may be called from any thread; one
// reader-writer lock guards the record, and it is taken before the storage's
// own lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/root/app.h"
#include "framework/storage/storage.h"
#include "src/internal/vardel/model.h"
#include "tosk/error.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace vardel {

inline constexpr const char* kStateFileName = "monitor.json";

// The content of monitor.json.
struct StateModel : framework::storage::Record {
  // "adapter_capabilities"; none (null) until first set.
  std::optional<::vardel::AdapterCapabilities> adapter_capabilities;

  // Errors: the reader's text ("json: ..."); the record is then unchanged.
  tosk::Status DecodeJson(std::string_view json) override;
  // Never fails.
  tosk::Result<std::string> EncodeJson() const override;
};

class State final : public framework::root::Resetter {
 public:
  // Use NewState.
  State(std::string_view directory, framework::storage::Options options);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Deletes monitor.json and its backup (the storage's reset) under the
  // write lock; the capabilities held in memory stay. Errors: the storage's
  // ("storage: failed to remove the configuration file at path ...").
  tosk::Status Reset() override;

  // A copy of the stored capabilities (new records; null entries of the
  // file left out); empty when there are none.
  AdapterCapabilities GetAdapterCapabilities() const;

  // Stores `capabilities` and saves the file, unless they equal the stored
  // ones: as many records, and each finds a stored one of its name with
  // equal flags. A failed save keeps the new list in memory, returns the
  // storage's error ("storage: cannot save a configuration file at path
  // ...") and is retried by the next call, even when that call brings no
  // change.
  tosk::Status UpdateAdapterCapabilities(const AdapterCapabilities& capabilities);

 private:
  friend tosk::Result<std::shared_ptr<State>> NewState(std::string_view,
                                                       framework::storage::Options);

  mutable tosk::SharedMutex mu_;
  StateModel model_ VARDEL_GUARDED_BY(mu_);
  // Reads and writes model_: used with mu_ held.
  std::unique_ptr<framework::storage::Storage<StateModel>> storage_ VARDEL_PT_GUARDED_BY(mu_);
  bool unsaved_ VARDEL_GUARDED_BY(mu_) = false;  // the last save failed
};

// The state of monitor.json in `directory`, loaded. A missing file leaves
// it empty and is no error. Errors: the storage's Load errors ("storage:
// cannot unmarshal a configuration file from path ...", ...).
tosk::Result<std::shared_ptr<State>> NewState(std::string_view directory,
                                              framework::storage::Options options = {});

}  // namespace vardel
