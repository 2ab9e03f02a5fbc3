#include "framework/router/router.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include "framework/lifecycle/run_state.h"
#include "tosk/log.h"
#include "tosk/utils/busy.h"
#include "tosk/utils/chan.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/panic.h"
#include "tosk/utils/thread_annotations.h"
#include "tosk/utils/workers.h"

namespace framework::router {
namespace {

// The JSON text of a record, for log fields; `default_source` as the
// transport would send it.
std::string MessageText(const tosk::ToskMessage& message, std::string_view default_source = {}) {
  tosk::Result<std::string> json = message.SerializeToJson(default_source);
  return json.has_value() ? std::move(*json) : std::string();
}

std::string AddressText(const std::shared_ptr<const tosk::Address>& addr) {
  return addr != nullptr ? addr->ToString() : std::string();
}

using Workers = tosk::Workers<tosk::Message>;

// How long a worker beyond the one waiting stays after its last message.
constexpr std::chrono::milliseconds kWorkerLinger = std::chrono::seconds(10);

class RouterImpl final : public Router {
 public:
  RouterImpl(tosk::Bus& bus, std::string channel_id, std::vector<Route> routes, Config config)
      : channel_id_(std::move(channel_id)),
        routes_(std::move(routes)),
        bus_(bus),
        cfg_(std::move(config)) {}

  ~RouterImpl() override {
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
    std::shared_ptr<tosk::BusyBoard> busy;
    {
      tosk::MutexLock board_lock(mu_);
      busy = busy_;
    }
    return busy ? busy->OldestSince() : std::nullopt;
  }

 private:
  // Called by run_state_ when stopped.
  void StartLocked() {
    int buffer = cfg_.buffer >= 0 ? cfg_.buffer : kDefaultBuffer;
    int concurrency = std::max(cfg_.concurrency, 1);

    auto busy = std::make_shared<tosk::BusyBoard>(static_cast<std::size_t>(concurrency));
    {
      tosk::MutexLock board_lock(mu_);
      busy_ = busy;
    }
    ch_ = tosk::NewMessageCh(static_cast<std::size_t>(buffer));
    bus_.RegisterChannel(channel_id_, ch_, cfg_.filter);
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
          tosk::BusyBoard::Mark mark = busy->Enter();
          Deliver(message);
        });
    workers_->Start();
  }

  // Called by run_state_ when running.
  void StopLocked() {
    bus_.UnregisterChannel(channel_id_);
    workers_.reset();  // joins each worker after its current message
    ch_->Close();
    ch_.reset();
  }

  // Offers `message` to every route in order, each under the panic guard.
  void Deliver(const tosk::Message& message) {
    if (message.payload == nullptr) return;  // nothing a route could read
    for (const Route& route : routes_) {
      tosk::RunGuarded([&] { HandleRoute(route, message); },
                       [&](const std::string& what, const std::string& stack) {
                         ReportPanic(message, what, stack);
                       });
    }
  }

  void ReportPanic(const tosk::Message& message, const std::string& what,
                   const std::string& stack) {
    LogPanic(message, what, stack);
    if (!cfg_.panic_callback) return;
    tosk::RunGuarded([&] { cfg_.panic_callback(message, what); },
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

  void HandleRoute(const Route& route, const tosk::Message& message) {
    if (!Matches(route, message)) return;
    auto start = std::chrono::steady_clock::now();
    std::optional<Reply> reply = Answer(route, message, cfg_.preserve_global_prefix);
    auto duration = std::chrono::steady_clock::now() - start;

    if (reply.has_value() && reply->address.has_value()) Publish(*reply);
    if (cfg_.stats_callback) {
      std::optional<tosk::Message> out;
      if (reply.has_value()) out = std::move(reply->record);
      cfg_.stats_callback(Stats{message, std::move(out),
                                std::chrono::duration_cast<std::chrono::nanoseconds>(duration)});
    }
  }

  void Publish(const Reply& reply) {
    tosk::Status published = bus_.Publish(*reply.address, *reply.payload);
    if (!published.has_value()) {
      tosk::log::Error(
          kPublishFailedLog,
          {tosk::log::Err(published.error()), tosk::log::F("topic", AddressText(reply.record.addr)),
           tosk::log::F("message", MessageText(*reply.payload, bus_.DefaultSource()))});
    }
  }

  const std::string channel_id_;
  const std::vector<Route> routes_;
  tosk::Bus& bus_;
  const Config cfg_;

  // Whether the router runs; its lock serialises Start and Stop and guards
  // ch_ and workers_, which only they touch. That lock is RunState's own,
  // held while the work it is given runs, which the analysis cannot see:
  // ch_ and workers_ are not annotated.
  framework::lifecycle::RunState run_state_{
      framework::lifecycle::RunStateErrors{&kErrAlreadyRunning, &kErrNotRunning}};
  tosk::MessageCh ch_;
  std::unique_ptr<Workers> workers_;
  // The workers' busy marks; kept after Stop (all released then), replaced
  // by each Start. The lock guards the pointer only, so that BusySince never
  // waits for Start or Stop.
  mutable tosk::Mutex mu_;
  std::shared_ptr<tosk::BusyBoard> busy_ VARDEL_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Router> NewRouter(tosk::Bus& bus, std::string channel_id, std::vector<Route> routes,
                                  Config config) {
  return std::make_unique<RouterImpl>(bus, std::move(channel_id), std::move(routes),
                                      std::move(config));
}

}  // namespace framework::router
