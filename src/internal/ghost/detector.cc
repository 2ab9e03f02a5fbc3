/*
 * Implements the ghost detector as a stateless DetectorImpl. Each call sleeps through the ostrel
 * delay and checks the prime observer. If the device is still missing, it subscribes to device
 * changes, publishes an inclusion-report command, and rechecks the observer on each change until a
 * deadline, then once more. The delay is read from the config service each time it is needed, so a
 * change made during a detection applies to the next read. NewDetectionInput builds the request
 * from a device event topic, and NewDetector wires the implementation to its collaborators.
 */
#include "src/internal/ghost/detector.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/prime/observer/event.h"
#include "tosk/log.h"
#include "tosk/message.h"
#include "tosk/utils/uuid.h"

namespace vardel::ghost {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// Waits longer than this are cut to it, so that adding one to the clock's
// current time cannot overflow (about 100 years).
constexpr nanoseconds kMaxWait = std::chrono::hours(24 * 365 * 100);

// ThingAddress: the service address up to its first "_".
std::string ExtractThingAddress(std::string_view service_address) {
  // find returns npos when there is no "_", so substr takes the whole text; "12_0_3" gives "12"
  // and "_5" gives an empty string.
  return std::string(service_address.substr(0, service_address.find('_')));
}

// Sleeps for `d`; false when `stop` was triggered first.
bool SleepFor(nanoseconds d, const std::stop_token& stop) {
  // The local mutex and condition variable serve only to wait. The predicate is always false, so
  // only the stop token or the timeout ends the wait, and spurious wakeups keep waiting.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Removes an event subscription when it goes out of scope.
class SubscriptionGuard {
 public:
  SubscriptionGuard(framework::event::Manager& manager, std::string id)
      : manager_(manager), id_(std::move(id)) {}
  SubscriptionGuard(const SubscriptionGuard&) = delete;
  SubscriptionGuard& operator=(const SubscriptionGuard&) = delete;
  ~SubscriptionGuard() { manager_.Unsubscribe(id_); }

 private:
  framework::event::Manager& manager_;
  const std::string id_;
};

class DetectorImpl final : public Detector {
 public:
  DetectorImpl(std::shared_ptr<const config::Service> cfg, tosk::Bus& bus,
               std::shared_ptr<framework::event::Manager> event_manager,
               std::shared_ptr<framework::prime::observer::Observer> prime_observer)
      : cfg_(std::move(cfg)),
        bus_(bus),
        event_manager_(std::move(event_manager)),
        prime_observer_(std::move(prime_observer)) {}

  tosk::Status DetectDevice(const DetectionInput& input, std::stop_token stop) override {
    // OstrelDelay reads the current settings, capped at kMaxWait so that adding it to Clock::now()
    // cannot overflow.
    if (!SleepFor(OstrelDelay(), stop)) return tosk::Fail(kErrDetectionCancelled);
    if (DeviceFound(input)) return tosk::Ok();

    // Subscribing before publishing the request means a change announced right after the request
    // is already queued. The guard unsubscribes on every return, including when an observer read
    // throws.
    const std::string subscriber_id = tosk::NewUUID();
    framework::event::EventChPtr events = event_manager_->Subscribe(
        subscriber_id, kDeviceChangeBuffer, {framework::prime::observer::WaitForDeviceChange()});
    SubscriptionGuard subscription(*event_manager_, subscriber_id);

    // The request is published before the deadline is computed, and the delay is read again for
    // it. A delay changed meanwhile, even by whatever handles the publish, therefore sets this
    // wait.
    if (auto st = RequestInclusionReport(input); !st) {
      return tosk::Fail(tosk::Error::Wrapf(st.error(), "failed to request inclusion report: "));
    }

    // The answer must come within one delay after the request, however many
    // device changes arrive meanwhile.
    const Clock::time_point deadline = Clock::now() + OstrelDelay();
    for (;;) {
      // The deadline is fixed once, so each change that does not bring the device only shortens
      // the remaining wait. A negative remainder is clamped to zero for the receive.
      const nanoseconds left = std::max(nanoseconds::zero(), deadline - Clock::now());
      std::optional<framework::event::EventPtr> change;
      // Without an event channel the loop just sleeps out the remaining time, leaves `change`
      // empty and falls through to the final look.
      if (events != nullptr) {
        change = events->RecvFor(left, stop);
      } else {
        SleepFor(left, stop);
      }
      if (stop.stop_requested()) return tosk::Fail(kErrDetectionCancelled);
      // Stop was checked just above, so an empty result here means the remaining time ran out.
      if (!change.has_value()) break;  // the delay has passed
      if (DeviceFound(input)) return tosk::Ok();
    }
    // A change announcement may have been dropped for a full queue: look once
    // more before giving up.
    if (DeviceFound(input)) return tosk::Ok();
    return tosk::Fail(kErrInclusionReportTimeout);
  }

 private:
  // The settings' delay as read now (always positive).
  nanoseconds OstrelDelay() const { return std::min(cfg_->Current().ghost_ostrel_delay, kMaxWait); }

  bool DeviceFound(const DetectionInput& input) {
    auto devices = prime_observer_->GetDevices();
    if (!devices) {
      tosk::log::Error("ghost device detector: failed to get devices from prime observer",
                       {tosk::log::Err(devices.error())});
      return false;
    }
    // Looks up the full service address, e.g. "/rt:dev/rn:zw/ad:1/sv:S/ad:7_1", in the devices
    // just read; any match counts as found.
    return devices->FindByServiceAddress(input.service_address) != nullptr;
  }

  tosk::Status RequestInclusionReport(const DetectionInput& input) {
    // These fields give the topic "pt:j1/mt:cmd/rt:ad/rn:<adapter>/ad:<address>". The message is
    // addressed to AdapterService() and carries the thing address as its string value.
    tosk::Address address;
    address.payload_type = std::string(tosk::kPayloadTypeJson);
    address.msg_type = std::string(tosk::kMsgTypeCmd);
    address.resource_type = std::string(tosk::kResourceTypeAdapter);
    address.resource_name = input.adapter_name;
    address.resource_address = input.adapter_address;
    tosk::ToskMessage message =
        tosk::NewStringMessage(std::string(kInclusionReportType), input.AdapterService(),
                               input.thing_address, std::nullopt, std::nullopt, nullptr);
    return bus_.Publish(address, message);
  }

  const std::shared_ptr<const config::Service> cfg_;
  tosk::Bus& bus_;
  const std::shared_ptr<framework::event::Manager> event_manager_;
  const std::shared_ptr<framework::prime::observer::Observer> prime_observer_;
};

}  // namespace

std::string DetectionInput::AdapterService() const {
  // The comparison is exact, so "ZW" or "zwave" pass through unchanged.
  return adapter_name == kZWaveAdapterName ? std::string(kZWaveAdapterService) : adapter_name;
}

DetectionInput NewDetectionInput(const tosk::Address& address) {
  DetectionInput input;
  // Keeps the topic's resource and service parts but drops its payload and message types. For
  // example, "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:S/ad:7_1" gives "/rt:dev/rn:zw/ad:1/sv:S/ad:7_1".
  input.service_address =
      fmt::format("/rt:dev/rn:{}/ad:{}/sv:{}/ad:{}", address.resource_name,
                  address.resource_address, address.service_name, address.service_address);
  input.adapter_name = address.resource_name;
  input.adapter_address = address.resource_address;
  input.thing_address = ExtractThingAddress(address.service_address);
  input.device_service = address.service_name;
  return input;
}

std::shared_ptr<Detector> NewDetector(
    std::shared_ptr<const config::Service> cfg, tosk::Bus& bus,
    std::shared_ptr<framework::event::Manager> event_manager,
    std::shared_ptr<framework::prime::observer::Observer> prime_observer) {
  return std::make_shared<DetectorImpl>(std::move(cfg), bus, std::move(event_manager),
                                        std::move(prime_observer));
}

}  // namespace vardel::ghost
