// BareProcess: a running vardel-loadbench-bare (see bare_client.h) and the
// control of it from the benchmark: wait until it is subscribed, ask for the
// number of events it has counted. Its topics are named after it, so
// several may run at once without hearing each other.
//
// Every wait is bounded; the process is killed (SIGTERM, then SIGKILL) when
// the object goes.
//
// Thread safety: none; one thread uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/loadbench/mosq_client.h"
#include "tools/soak/service_process.h"
#include "tosk/error.h"

namespace loadbench {

class BareProcess {
 public:
  // Starts `binary` as client `name` against 127.0.0.1:`port`, answering with
  // the reply in `reply_file` (empty: a small empty report); output to
  // `log_path`. Does not wait for it.
  static tosk::Result<std::unique_ptr<BareProcess>> Start(const std::string& binary, int port,
                                                          const std::string& name,
                                                          const std::string& reply_file,
                                                          const std::string& log_path);
  ~BareProcess();

  pid_t Pid() const { return process_->Pid(); }
  bool Alive() { return process_->Alive(); }
  const std::string& RequestTopic() const { return request_topic_; }
  const std::string& EventTopic() const { return event_topic_; }

  // Waits until it said it is subscribed. False when it did not in time.
  bool WaitReady(std::chrono::milliseconds bound);
  // The events it counted so far; none when it did not say in time.
  std::optional<std::int64_t> Events(
      std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

 private:
  BareProcess() = default;
  std::unique_ptr<soak::ServiceProcess> process_;
  std::unique_ptr<MosqClient> control_;
  std::string request_topic_;
  std::string event_topic_;
  std::string control_prefix_;
  bool ready_ = false;
  std::optional<std::int64_t> last_count_;
};

}  // namespace loadbench
