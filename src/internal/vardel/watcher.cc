#include "src/internal/vardel/watcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "src/internal/vardel/event.h"
#include "tosk/log.h"

namespace vardel {

using std::chrono::nanoseconds;

CommandContext RequestAggregatedReport(const Adapter& adapter) {
  return CommandContext{
      .topic = fmt::format("pt:j1/mt:cmd/rt:ad/rn:{}/ad:1", adapter.ResourceName()),
      .message = tosk::NewNullMessage("cmd.network.get_all_nodes", adapter.ServiceName(),
                                      std::nullopt, std::nullopt, nullptr),
      .wait_for = WaitForAdapterEvent(adapter.ResourceName(), kReportTypeAggregated),
  };
}

namespace {

// The count of time-outs as the back-off's count of failures in a row.
uint32_t FailureCount(int32_t timeouts) { return static_cast<uint32_t>(std::max(timeouts, 0)); }

class WatcherImpl final : public Watcher {
 public:
  WatcherImpl(tosk::Bus& bus, std::shared_ptr<framework::event::Manager> event_manager,
              std::shared_ptr<Store> store, WatcherConfig config, const tosk::Clock& clock)
      : bus_(bus),
        executor_(bus, std::move(event_manager)),
        store_(std::move(store)),
        config_(config),
        clock_(clock),
        backoff_(framework::backoff::NewThresholdBackoff(
            config_.initial_backoff, config_.repeated_backoff, config_.final_backoff,
            config_.backoff_threshold, clock_)) {}

  tosk::Status Watch() override {
    if (auto s = AskAdapters(); !s) {
      return tosk::Fail(
          tosk::Error::Wrapf(s.error(), "watcher: failed to refresh aggregated reports: "));
    }
    return tosk::Ok();
  }

  tosk::Status AskNewAdapters() override {
    std::optional<tosk::Error> first_error;
    for (const auto& adapter : store_->Adapters()) {
      if (!adapter || !adapter->State()) continue;
      if (!IsWorthAsking(*adapter) || !adapter->AggregatedReportAt().IsZero()) continue;
      if (!adapter->State()->MarkAsked()) continue;
      tosk::log::Debug("watcher: asking a new adapter for an aggregated report",
                       {tosk::log::F("adapter", adapter->ResourceName())});
      const CommandContext command = RequestAggregatedReport(*adapter);
      if (auto s = bus_.PublishToTopic(command.topic, command.message); !s && !first_error) {
        first_error = tosk::Error::Wrapf(
            s.error(), "watcher: failed to request an aggregated report from an adapter {}: ",
            adapter->ResourceName());
      }
    }
    if (first_error) {
      return tosk::Fail(tosk::Error::Wrapf(
          *first_error, "watcher: failed to ask new adapters for aggregated reports: "));
    }
    return tosk::Ok();
  }

 private:
  // Asks the adapters in list order; the first error other than an
  // unanswered request ends the pass.
  tosk::Status AskAdapters() {
    for (const auto& adapter : store_->Adapters()) {
      if (!adapter) continue;
      if (auto s = AskAdapter(*adapter); !s) return s;
    }
    return tosk::Ok();
  }

  // Requests an aggregated report of `adapter` when it is worth asking, due
  // and not pausing.
  tosk::Status AskAdapter(const Adapter& adapter) {
    if (!IsWorthAsking(adapter) || !IsDue(adapter) || IsPausing(adapter)) return tosk::Ok();
    if (auto s = RequestReport(adapter); !s) {
      // An unanswered request is already counted on the adapter.
      if (s.error().Is(kErrResponseTimeout)) return tosk::Ok();
      return s;
    }
    return tosk::Ok();
  }

  static bool IsWorthAsking(const Adapter& adapter) {
    return adapter.ResourceName() == "zw" || adapter.ResourceName() == "zigbee" ||
           adapter.AggregatedReport() || adapter.AsyncReport();
  }

  // Whether the adapter's last aggregated report is at least its interval
  // old on the wall clock; a zero time counts as long ago.
  bool IsDue(const Adapter& adapter) const {
    const tosk::Time at = adapter.AggregatedReportAt();
    if (at.IsZero()) return true;
    const nanoseconds interval =
        adapter.AsyncReport() ? config_.integrity_check_interval : config_.polling_interval;
    return clock_.Now().Sub(at) >= interval;
  }

  // Whether the pause after the adapter's unanswered requests lasts, on the
  // monotonic clock.
  bool IsPausing(const Adapter& adapter) const {
    return backoff_->Should(adapter.AggregatedReportTimeoutAt(),
                            FailureCount(adapter.AggregatedReportTimeouts()));
  }

  // Publishes the request and waits for the store to confirm it (the path in
  // watcher.h); counts an unanswered one on the adapter.
  tosk::Status RequestReport(const Adapter& adapter) {
    // Noted so that AskNewAdapters leaves the adapter to the passes.
    if (adapter.State()) adapter.State()->MarkAsked();
    CommandContext command = RequestAggregatedReport(adapter);
    auto s = executor_.ExecuteCommand(command, config_.adapter_timeout);
    if (s) return s;
    if (s.error().Is(kErrResponseTimeout)) {
      adapter.RecordAggregatedReportTimeout(clock_.Steady());
    }
    return tosk::Fail(tosk::Error::Wrapf(
        s.error(), "watcher: failed to refresh aggregated report for an adapter {}: ",
        adapter.ResourceName()));
  }

  tosk::Bus& bus_;
  CommandExecutor executor_;
  std::shared_ptr<Store> store_;
  const WatcherConfig config_;
  const tosk::Clock& clock_;
  const std::unique_ptr<framework::backoff::Backoff> backoff_;
};

}  // namespace

std::shared_ptr<Watcher> NewWatcher(tosk::Bus& bus,
                                    std::shared_ptr<framework::event::Manager> event_manager,
                                    std::shared_ptr<Store> store, WatcherConfig config,
                                    const tosk::Clock& clock) {
  return std::make_shared<WatcherImpl>(bus, std::move(event_manager), std::move(store), config,
                                       clock);
}

}  // namespace vardel
