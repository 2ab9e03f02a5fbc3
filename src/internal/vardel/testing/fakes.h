// Test doubles for the monitoring tests: a home-database observer whose
// device list (or failure) the test sets, and a builder of devices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/prime/model.h"
#include "framework/prime/observer/observer.h"
#include "framework/prime/type.h"
#include "tosk/error.h"

namespace vardel::testing {

// An observer that hands out the devices set last, or fails with the error
// set last. Only GetDevices is used by the store and the ghost detection.
class FakeObserver final : public framework::prime::observer::Observer {
 public:
  void SetDevices(framework::prime::Devices devices) {
    std::lock_guard lock(mu_);
    devices_ = std::move(devices);
    error_.reset();
  }
  // GetDevices fails with `error` until the next SetDevices or SetError.
  void SetError(std::optional<tosk::Error> error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  // Makes the next GetDevices calls throw.
  void SetThrow(bool t) { throw_ = t; }
  int Calls() const { return calls_.load(); }
  // `hook` runs at the start of every GetDevices (e.g. to block it).
  void SetHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }

  tosk::Result<framework::prime::Devices> GetDevices() override {
    ++calls_;
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook();
    if (throw_) throw std::runtime_error("observer exploded");
    std::lock_guard lock(mu_);
    if (error_) return tosk::Fail(*error_);
    return devices_;
  }
  tosk::Result<framework::prime::Areas> GetAreas() override { return framework::prime::Areas{}; }
  tosk::Result<framework::prime::Rooms> GetRooms() override { return framework::prime::Rooms{}; }
  tosk::Result<framework::prime::Things> GetThings() override { return framework::prime::Things{}; }
  tosk::Status Refresh(bool) override { return tosk::Ok(); }
  tosk::Status Update(const framework::prime::Notify&) override { return tosk::Ok(); }

 private:
  mutable std::mutex mu_;
  framework::prime::Devices devices_;
  std::optional<tosk::Error> error_;
  std::function<void()> hook_;
  std::atomic<bool> throw_{false};
  std::atomic<int> calls_{0};
};

// A device of thing `thing_id` (none when nullopt) with "tosk" adapter and
// address and one service per address, named "s0", "s1", ...; a null
// address stands for a null service entry.
inline std::shared_ptr<const framework::prime::Device> MakeDevice(
    int32_t id, std::optional<int32_t> thing_id, std::string adapter_service, std::string address,
    std::vector<std::optional<std::string>> service_addrs) {
  auto d = std::make_shared<framework::prime::Device>();
  d->id = id;
  d->thing_id = thing_id;
  d->tosk.adapter = std::move(adapter_service);
  d->tosk.address = std::move(address);
  std::vector<framework::prime::ServiceMap::Entry> entries;
  for (size_t i = 0; i < service_addrs.size(); ++i) {
    std::optional<framework::prime::Service> service;
    if (service_addrs[i]) {
      service.emplace();
      service->addr = *service_addrs[i];
    }
    entries.emplace_back("s" + std::to_string(i), std::move(service));
  }
  d->services = framework::prime::ServiceMap(std::move(entries));
  return d;
}

// A Z-Wave device of thing `thing_id` at node `address`.
inline std::shared_ptr<const framework::prime::Device> ZwDevice(int32_t id, int32_t thing_id,
                                                                std::string address) {
  return MakeDevice(id, thing_id, "zwave-ad", address,
                    {"/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:" + address + "_0"});
}

// A Zigbee device of thing `thing_id` at node `address`.
inline std::shared_ptr<const framework::prime::Device> ZigbeeDevice(int32_t id, int32_t thing_id,
                                                                    std::string address) {
  return MakeDevice(id, thing_id, "zigbee", address,
                    {"/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:" + address + "_1"});
}

}  // namespace vardel::testing
