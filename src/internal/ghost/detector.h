// The ghost detector: makes sure that a device which an adapter's events
// speak of ends up in the home database.
//
// A "ghost" is a device whose service address occurs on a device event topic
// but in no service of the home database's devices. DetectDevice first gives
// the core service `ostrel` time to store the device (the settings'
// ghost_ostrel_delay, read afresh for every detection); when the device is still
// missing, it asks the adapter for the thing's inclusion report
// ("cmd.thing.get_inclusion_report") and waits up to one more delay for the
// observer to announce a device change that brings the device. At the end of
// that wait it looks once more, since a change announcement can be lost when
// its queue is full.
//
// A stored delay of zero or less (which the settings allow) is replaced by
// its fall-back of 5 seconds when the settings are resolved
// (src/internal/config/settings.h); the stored setting is left as it is.
//
// Thread safety: one Detector serves any number of detections at once, on
// any threads; it keeps no state besides its collaborators. Each detection
// has its own event subscription, removed on every way out.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "framework/event/manager.h"
#include "framework/prime/observer/observer.h"
#include "src/internal/config/service.h"
#include "tosk/address.h"
#include "tosk/bus.h"
#include "tosk/error.h"

namespace vardel::ghost {

// The inclusion-report request sent to an adapter.
inline constexpr std::string_view kInclusionReportType = "cmd.thing.get_inclusion_report";
// The Z-Wave adapter's resource name and the service name it answers to.
inline constexpr std::string_view kZWaveAdapterName = "zw";
inline constexpr std::string_view kZWaveAdapterService = "zwave-ad";
// Capacity of a detection's queue of device-change events.
inline constexpr std::size_t kDeviceChangeBuffer = 10;

// One ghost detection request, made from the topic address of a device
// event; keyed by its ServiceAddress.
struct DetectionInput {
  // "/rt:dev/rn:<resource name>/ad:<resource address>/sv:<service>/ad:<service
  // address>": the form of a database service's "addr".
  std::string service_address;
  // The adapter's resource name ("zw") and address ("1").
  std::string adapter_name;
  std::string adapter_address;
  // The service address up to its first "_" ("12" of "12_0"), or all of it
  // when it holds no "_".
  std::string thing_address;
  // The device service that sent the event; carried, not used.
  std::string device_service;

  // The adapter's service name: "zwave-ad" for the adapter "zw", otherwise
  // the adapter name itself.
  std::string AdapterService() const;

  bool operator==(const DetectionInput&) const = default;
};

// The request for the device event on the topic `address` (see the fields
// above). Never fails; fields of a topic without them are empty.
DetectionInput NewDetectionInput(const tosk::Address& address);

// Kinds of DetectDevice's errors (the texts are the errors' whole texts).
// No device within one delay after the request.
inline constexpr tosk::ErrorKind kErrInclusionReportTimeout{"inclusion report timeout"};
// The detection's stop token was triggered.
inline constexpr tosk::ErrorKind kErrDetectionCancelled{"detection cancelled"};

class Detector {
 public:
  virtual ~Detector() = default;

  // Runs one detection for `input` on the calling thread (it starts none),
  // blocking for up to about two delays.
  // Returns no error when the device is in the database after the first
  // delay, or arrives there (announced by a device change, or found at the
  // end of the wait) within one delay after the request. Errors:
  //   "failed to request inclusion report: <transport error>";
  //   kErrInclusionReportTimeout;
  //   kErrDetectionCancelled when `stop` is triggered (checked while
  //   waiting; a running observer read or publish is not interrupted).
  // A failing observer read is logged ("ghost device detector: failed to get
  // devices from prime observer") and taken as "not found".
  virtual tosk::Status DetectDevice(const DetectionInput& input, std::stop_token stop) = 0;
};

// A detector reading its delay from `cfg`, publishing through `bus`,
// waiting for device changes on `event_manager` and looking for devices in
// `prime_observer`. It shares ownership of `cfg`, `event_manager` and
// `prime_observer` (none may be null); `bus` is not owned and must outlive the
// detector and every detection it runs.
std::shared_ptr<Detector> NewDetector(
    std::shared_ptr<const config::Service> cfg, tosk::Bus& bus,
    std::shared_ptr<framework::event::Manager> event_manager,
    std::shared_ptr<framework::prime::observer::Observer> prime_observer);

}  // namespace vardel::ghost
