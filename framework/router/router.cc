#include "framework/router/router.h"

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "framework/lifecycle/run_state.h"
#include "framework/task/workers.h"
#include "tosk/log.h"
#include "tosk/utils/busy.h"
#include "tosk/utils/chan.h"
#include "tosk/utils/panic.h"

namespace framework::router {
namespace {

// The JSON text of a record, for log fields; `defaultSource` as the
// transport would send it.
std::string MessageText(const tosk::ToskMessage& message, std::string_view defaultSource = {}) {
  tosk::Result<std::string> json = message.SerializeToJson(defaultSource);
  return json.has_value() ? std::move(*json) : std::string();
}

std::string AddressText(const std::shared_ptr<const tosk::Address>& addr) {
  return addr != nullptr ? addr->ToString() : std::string();
}

using Workers = task::Workers<tosk::Message>;

// How long a worker beyond the one waiting stays after its last message.
constexpr std::chrono::milliseconds kWorkerLinger = std::chrono::seconds(10);

class router final : public Router {
 public:
  router(std::shared_ptr<Transport> transport, std::string channelID, std::vector<Routing> routes)
      : channel_id_(std::move(channelID)),
        routing_(std::move(routes)),
        mqtt_(std::move(transport)),
        cfg_(std::make_shared<const Config>()) {}

  ~router() override {
    (void)run_state_.Stop([this] { StopLocked(); });
  }

  tosk::Status Start() override {
    return run_state_.Start([this] { StartLocked(); });
  }

  tosk::Status Stop() override {
    return run_state_.Stop([this]() -> tosk::Status {
      if (workers_->OnWorker()) return tosk::Fail(kErrStopFromWorker);
      StopLocked();
      return tosk::Ok();
    });
  }

  std::optional<std::chrono::steady_clock::time_point> BusySince() const override {
    std::shared_ptr<tosk::utils::BusyBoard> busy;
    {
      std::lock_guard boardLock(busy_mu_);
      busy = busy_;
    }
    return busy ? busy->OldestSince() : std::nullopt;
  }

  Router& WithOptions(std::vector<Option> options) override {
    std::lock_guard lock(cfg_mux_);
    Config next = *cfg_;
    for (const Option& option : options) {
      if (option) option(next);
    }
    cfg_ = std::make_shared<const Config>(std::move(next));
    return *this;
  }

 private:
  std::shared_ptr<const Config> config() const {
    std::lock_guard lock(cfg_mux_);
    return cfg_;
  }

  // Called by run_state_ when stopped.
  void StartLocked() {
    std::shared_ptr<const Config> cfg = config();
    int buffer = cfg->buffer >= 0 ? cfg->buffer : kDefaultBuffer;
    int concurrency = std::max(cfg->concurrency, 1);

    auto busy = std::make_shared<tosk::utils::BusyBoard>(static_cast<std::size_t>(concurrency));
    {
      std::lock_guard boardLock(busy_mu_);
      busy_ = busy;
    }
    ch_ = tosk::NewMessageCh(static_cast<std::size_t>(buffer));
    mqtt_->RegisterChannel(channel_id_, ch_);
    // One worker waits while the channel is quiet; more are started as
    // messages are taken, up to the concurrency.
    workers_ = std::make_unique<Workers>(
        Workers::Options{.name = "router",
                         .max = static_cast<std::size_t>(concurrency),
                         .keep = 1,
                         .linger = kWorkerLinger},
        [ch = ch_](std::stop_token stop, Workers::Bound bound) -> std::optional<tosk::Message> {
          std::optional<tosk::Message> m = bound ? ch->RecvFor(*bound, stop) : ch->Recv(stop);
          if (stop.stop_requested()) return std::nullopt;  // left for nobody
          return m;
        },
        [this, busy](tosk::Message& message) {
          tosk::utils::BusyBoard::Mark mark = busy->Enter();
          handle(message);
        });
    workers_->Start();
  }

  // Called by run_state_ when running.
  void StopLocked() {
    mqtt_->UnregisterChannel(channel_id_);
    workers_.reset();  // joins each worker after its current message
    ch_->Close();
    ch_.reset();
  }

  void handle(const tosk::Message& message) {
    if (message.payload == nullptr) return;  // nothing a route could read
    std::shared_ptr<const Config> cfg = config();
    for (const Routing& route : routing_) ProcessRoute(route, message, *cfg);
  }

  void ProcessRoute(const Routing& route, const tosk::Message& message, const Config& cfg) {
    tosk::utils::RunGuarded([&] { HandleRoute(route, message, cfg); },
                            [&](const std::string& what, const std::string& stack) {
                              ReportPanic(message, cfg, what, stack);
                            });
  }

  void ReportPanic(const tosk::Message& message, const Config& cfg, const std::string& what,
                   const std::string& stack) {
    LogPanic(message, what, stack);
    if (!cfg.panic_callback) return;
    tosk::utils::RunGuarded([&] { cfg.panic_callback(message, what); },
                            [&](const std::string& what2, const std::string& stack2) {
                              LogPanic(message, what2, stack2);
                            });
  }

  static void LogPanic(const tosk::Message& message, const std::string& what,
                       const std::string& stack) {
    const tosk::ToskMessage* req = message.payload.get();
    tosk::log::Error(std::string(kPanicLogPrefix) + what,
                     {tosk::log::F("topic", AddressText(message.addr)),
                      tosk::log::F("service", req != nullptr ? req->service : std::string()),
                      tosk::log::F("type", req != nullptr ? req->type : std::string()),
                      tosk::log::F("stack", stack)});
  }

  void HandleRoute(const Routing& route, const tosk::Message& message, const Config& cfg) {
    if (!route.Vote(message)) return;
    auto start = std::chrono::steady_clock::now();
    std::optional<tosk::Message> out;
    if (route.Handler() != nullptr) out = route.Handler()->Handle(message);
    auto duration = std::chrono::steady_clock::now() - start;

    if (out.has_value() && out->payload != nullptr) publish(message, *out, cfg);
    if (cfg.stats_callback) {
      cfg.stats_callback(Stats{message, std::move(out),
                               std::chrono::duration_cast<std::chrono::nanoseconds>(duration)});
    }
  }

  void publish(const tosk::Message& message, const tosk::Message& out, const Config& cfg) {
    std::optional<tosk::Address> addr = GetResponseAddress(message, out, cfg);
    if (!addr.has_value()) return;
    // A reply made for its request (NewMessage with the request) carries the
    // request's UID already and goes out as it is, shared with the stats
    // callback; only one without a correlation id is copied to be given it.
    const tosk::ToskMessage* payload = out.payload.get();
    std::optional<tosk::ToskMessage> answered;
    if (payload->correlation_id.empty() && !message.payload->uid.empty()) {
      answered = *payload;
      answered->correlation_id = message.payload->uid;
      payload = &*answered;
    }
    tosk::Status published = mqtt_->Publish(*addr, *payload);
    if (!published.has_value()) {
      tosk::log::Error(
          kPublishFailedLog,
          {tosk::log::Err(published.error()), tosk::log::F("topic", AddressText(out.addr)),
           tosk::log::F("message", MessageText(*payload, mqtt_->DefaultSource()))});
    }
  }

  std::optional<tosk::Address> GetResponseAddress(const tosk::Message& message,
                                                  const tosk::Message& out,
                                                  const Config& cfg) const {
    const tosk::ToskMessage& req = *message.payload;
    tosk::Address addr;
    if (!req.response_to_topic.empty()) {
      tosk::Result<tosk::Address> parsed = tosk::NewAddressFromString(req.response_to_topic);
      if (!parsed.has_value()) {
        tosk::log::Error(kRespToParseFailedLog, {tosk::log::Err(parsed.error()),
                                                 tosk::log::F("topic", AddressText(message.addr)),
                                                 tosk::log::F("message", MessageText(req))});
        return std::nullopt;
      }
      addr = std::move(*parsed);
    } else if (out.addr != nullptr) {
      addr = *out.addr;
    } else {
      return std::nullopt;
    }
    if (cfg.preserve_global_prefix) {
      addr.global_prefix = message.addr != nullptr ? message.addr->global_prefix : std::string();
    }
    return addr;
  }

  const std::string channel_id_;
  const std::vector<Routing> routing_;
  const std::shared_ptr<Transport> mqtt_;

  mutable std::mutex cfg_mux_;  // guards the cfg_ pointer; the Config itself is immutable
  std::shared_ptr<const Config> cfg_;

  // Whether the router runs; its lock serialises Start and Stop and guards
  // ch_ and workers_, which only they touch.
  framework::lifecycle::RunState run_state_{
      framework::lifecycle::RunStateErrors{&kErrAlreadyRunning, &kErrNotRunning}};
  tosk::MessageCh ch_;
  std::unique_ptr<Workers> workers_;
  // The workers' busy marks; kept after Stop (all released then), replaced
  // by each Start. The lock guards the pointer only, so that BusySince never
  // waits for Start or Stop.
  mutable std::mutex busy_mu_;
  std::shared_ptr<tosk::utils::BusyBoard> busy_;
};

}  // namespace

Option WithMessageBuffer(int n) {
  return [n](Config& c) {
    if (n >= 0) c.buffer = n;
  };
}

Option WithConcurrency(int n) {
  return [n](Config& c) {
    if (n >= 1) c.concurrency = n;
  };
}

Option WithPreserveGlobalPrefix(bool preserve) {
  return [preserve](Config& c) { c.preserve_global_prefix = preserve; };
}

Option WithPanicCallback(PanicCallback callback) {
  return [callback = std::move(callback)](Config& c) { c.panic_callback = callback; };
}

Option WithStatsCallback(StatsCallback callback) {
  return [callback = std::move(callback)](Config& c) { c.stats_callback = callback; };
}

std::unique_ptr<Router> NewRouter(std::shared_ptr<Transport> transport, std::string channelID,
                                  std::vector<Routing> routes) {
  return std::make_unique<router>(std::move(transport), std::move(channelID), std::move(routes));
}

std::unique_ptr<Router> NewRouter(tosk::MqttTransport& transport, std::string channelID,
                                  std::vector<Routing> routes) {
  return NewRouter(NewMqttTransportAdapter(transport), std::move(channelID), std::move(routes));
}

}  // namespace framework::router
