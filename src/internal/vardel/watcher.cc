#include "src/internal/vardel/watcher.h"

#include <fmt/format.h>

#include <utility>

#include "src/internal/vardel/event.h"

namespace vardel {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

void WatcherConfig::setDefaults() {
  auto orDefault = [](nanoseconds& d, nanoseconds def) {
    if (d == nanoseconds::zero()) d = def;
  };
  orDefault(AdapterTimeout, seconds(30));
  orDefault(PollingInterval, minutes(3));
  orDefault(IntegrityCheckInterval, hours(12));
  orDefault(InitialBackoff, minutes(5));
  orDefault(RepeatedBackoff, minutes(45));
  orDefault(FinalBackoff, hours(24));
  if (BackoffThreshold == 0) BackoffThreshold = 3;
}

commandContext requestAggregatedReport(const Adapter& adapter) {
  return commandContext{
      .topic = fmt::format("pt:j1/mt:cmd/rt:ad/rn:{}/ad:1", adapter.ResourceName()),
      .message = tosk::NewNullMessage("cmd.network.get_all_nodes", adapter.ServiceName(),
                                      std::nullopt, std::nullopt, nullptr),
      .waitFor = WaitForAdapterEvent(adapter.ResourceName(), kReportTypeAggregated),
  };
}

namespace {

class watcher final : public Watcher {
 public:
  watcher(TopicPublisher publish, std::shared_ptr<framework::event::Manager> eventManager,
          std::shared_ptr<Store> store, WatcherConfig config, Clock clock)
      : executor_(std::move(publish), std::move(eventManager)),
        store_(std::move(store)),
        config_(config),
        clock_(clock ? std::move(clock) : Clock(tosk::Now)) {
    config_.setDefaults();
  }

  tosk::Status Watch() override {
    if (auto s = watchAggregatedReports(); !s) {
      return tosk::Fail(
          tosk::Error::Wrapf(s.error(), "watcher: failed to refresh aggregated reports: "));
    }
    return tosk::Ok();
  }

 private:
  tosk::Status watchAggregatedReports() {
    for (const auto& adapter : store_->Adapters()) {
      if (!adapter) continue;
      if (auto s = watchAggregatedReport(*adapter); !s) return s;
    }
    return tosk::Ok();
  }

  tosk::Status watchAggregatedReport(const Adapter& adapter) {
    if (!shouldWatch(adapter)) return tosk::Ok();
    const nanoseconds interval =
        adapter.AsyncReport() ? config_.IntegrityCheckInterval : config_.PollingInterval;
    if (!shouldRefresh(adapter, interval)) return tosk::Ok();
    if (auto s = refreshAggregatedReport(adapter); !s) {
      // An unanswered request is already counted on the adapter.
      if (s.error().Is(kErrResponseTimeout)) return tosk::Ok();
      return s;
    }
    return tosk::Ok();
  }

  static bool shouldWatch(const Adapter& adapter) {
    return adapter.ResourceName() == "zw" || adapter.ResourceName() == "zigbee" ||
           adapter.AggregatedReport() || adapter.AsyncReport();
  }

  // The time since `at`; a zero time counts as long ago.
  bool lessThanSince(tosk::Time at, nanoseconds d) const {
    if (at.IsZero()) return false;
    return clock_().Sub(at) < d;
  }

  bool shouldRefresh(const Adapter& adapter, nanoseconds interval) const {
    if (lessThanSince(adapter.AggregatedReportAt(), interval)) return false;
    return !shouldBackoff(adapter);
  }

  bool shouldBackoff(const Adapter& adapter) const {
    const tosk::Time timeoutAt = adapter.AggregatedReportTimeoutAt();
    if (timeoutAt.IsZero()) return false;
    const int64_t n = adapter.AggregatedReportTimeouts();
    const int64_t t = config_.BackoffThreshold;
    nanoseconds pause = config_.FinalBackoff;
    if (n < t) {
      pause = config_.InitialBackoff;
    } else if (n < 2 * t) {
      pause = config_.RepeatedBackoff;
    }
    return lessThanSince(timeoutAt, pause);
  }

  tosk::Status refreshAggregatedReport(const Adapter& adapter) {
    commandContext command = requestAggregatedReport(adapter);
    auto s = executor_.executeCommand(command, config_.AdapterTimeout);
    if (s) return s;
    if (s.error().Is(kErrResponseTimeout)) adapter.recordAggregatedReportTimeout(clock_());
    return tosk::Fail(tosk::Error::Wrapf(
        s.error(), "watcher: failed to refresh aggregated report for an adapter {}: ",
        adapter.ResourceName()));
  }

  commandExecutor executor_;
  std::shared_ptr<Store> store_;
  WatcherConfig config_;
  Clock clock_;
};

}  // namespace

std::shared_ptr<Watcher> NewWatcher(TopicPublisher publish,
                                    std::shared_ptr<framework::event::Manager> eventManager,
                                    std::shared_ptr<Store> store, WatcherConfig config,
                                    Clock clock) {
  return std::make_shared<watcher>(std::move(publish), std::move(eventManager), std::move(store),
                                   config, std::move(clock));
}

}  // namespace vardel
