/*
 * Starts a bare client process and controls it over an MQTT connection of its own. Start
 * subscribes that connection to <control>/stat before it launches the process. The connection's
 * message handler turns "ready" into ready_ and any other payload into last_count_. WaitReady and
 * Events then run the connection's loop with RunUntil until one of those fields changes or the
 * bound passes.
 */
#include "tools/loadbench/bare_process.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace loadbench {

using namespace std::chrono_literals;

tosk::Result<std::unique_ptr<BareProcess>> BareProcess::Start(const std::string& binary, int port,
                                                              const std::string& name,
                                                              const std::string& reply_file,
                                                              const std::string& log_path) {
  // Built with new because the constructor is private to the class.
  std::unique_ptr<BareProcess> b(new BareProcess());
  // Topics shaped like the service's, under a name of their own.
  b->request_topic_ = fmt::format("pt:j1/mt:cmd/rt:app/rn:{}/ad:1", name);
  b->event_topic_ = fmt::format("pt:j1/mt:evt/rt:app/rn:{}/ad:1", name);
  b->control_prefix_ = "loadbench/" + name;
  // The control client listens before the process starts, so that its
  // "ready" is not missed.
  auto c = MosqClient::Connect("127.0.0.1", port, name + "-control", 5s);
  if (!c) return tosk::Fail(c.error());
  b->control_ = std::move(*c);
  BareProcess* self = b.get();
  b->control_->OnMessage([self](std::string_view, std::string_view payload) {
    if (payload == "ready") {
      self->ready_ = true;
    } else {
      // Any payload other than "ready" is read as a decimal count; text that is not a number gives
      // 0.
      self->last_count_ = std::strtoll(std::string(payload).c_str(), nullptr, 10);
    }
  });
  if (auto s = b->control_->Subscribe(b->control_prefix_ + "/stat", 0, 5s); !s) {
    return tosk::Fail(s.error());
  }
  std::vector<std::string> argv = {binary,
                                   "--port",
                                   std::to_string(port),
                                   "--id",
                                   name,
                                   "--request-topic",
                                   b->request_topic_,
                                   "--event-topic",
                                   b->event_topic_,
                                   "--control",
                                   b->control_prefix_};
  // Without a reply file the bare client answers with its small empty report.
  if (!reply_file.empty()) {
    argv.push_back("--reply-file");
    argv.push_back(reply_file);
  }
  auto p = soak::ServiceProcess::Start(
      std::move(argv), std::filesystem::path(log_path).parent_path().string(), log_path);
  if (!p) return tosk::Fail(p.error());
  b->process_ = std::move(*p);
  return b;
}

BareProcess::~BareProcess() {
  // The process gets a 2 s bound to end.
  if (process_) process_->Terminate(2s);
}

bool BareProcess::WaitReady(std::chrono::milliseconds bound) {
  // Waiting stops early when the process exits, but the result is true only when "ready" actually
  // came; a timeout or an exit both give false.
  return control_->RunUntil([this] { return ready_ || !process_->Alive(); }, bound) && ready_;
}

std::optional<std::int64_t> BareProcess::Events(std::chrono::milliseconds bound) {
  // Clearing the last count first means only an answer to this request can end the wait; a count
  // left from an earlier call cannot.
  last_count_.reset();
  if (!control_->Publish(control_prefix_ + "/ctl", "count", 0)) return std::nullopt;
  if (!control_->RunUntil([this] { return last_count_.has_value(); }, bound)) return std::nullopt;
  return last_count_;
}

}  // namespace loadbench
