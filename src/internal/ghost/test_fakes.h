// Test doubles for the ghost detection tests (not part of the service).
//
// Thread safety: every fake may be called from any thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/event/manager.h"
#include "framework/prime/observer/observer.h"
#include "framework/prime/type.h"
#include "src/internal/config/service.h"
#include "src/internal/ghost/detector.h"
#include "src/internal/vardel/testing/fakes.h"
#include "testing/temp_dir.h"
#include "tosk/log.h"

namespace vardel::ghost::testing {

using namespace std::chrono_literals;

// A configuration service loaded from `json` (the defaults file in `dir`).
inline std::shared_ptr<config::Service> LoadConfig(const tosk::TempDir& dir,
                                                   const std::string& json) {
  EXPECT_TRUE(dir.WriteFile("conf/config.json", json));
  std::shared_ptr<config::Service> cfg =
      config::NewConfigService(dir.Join("conf"), dir.Join("work"));
  auto st = cfg->Load();
  EXPECT_TRUE(st.has_value()) << st.error().What();
  return cfg;
}

// A device whose one service "svc" has the address `addr`.
inline std::shared_ptr<const framework::prime::Device> DeviceWithAddress(int32_t id,
                                                                         std::string addr) {
  auto d = std::make_shared<framework::prime::Device>();
  d->id = id;
  framework::prime::Service s;
  s.addr = std::move(addr);
  d->services = framework::prime::ServiceMap({{"svc", s}});
  return d;
}

// A device list that starts with a null device and a device whose only
// service entry is null, as the database may hand out.
inline framework::prime::Devices DevicesWith(std::vector<std::string> addrs) {
  framework::prime::Devices devices;
  devices.push_back(nullptr);
  auto null_service = std::make_shared<framework::prime::Device>();
  null_service->id = 999;
  null_service->services = framework::prime::ServiceMap({{"gone", std::nullopt}});
  devices.push_back(null_service);
  int32_t id = 1;
  for (auto& a : addrs) devices.push_back(DeviceWithAddress(id++, std::move(a)));
  return devices;
}

using vardel::testing::FakeObserver;

// A detector whose detections wait until the test finishes them.
class FakeDetector final : public Detector {
 public:
  struct Outcome {
    tosk::Status status;
    bool panic = false;
  };

  tosk::Status DetectDevice(const DetectionInput& input, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    const std::string addr = input.service_address;
    calls_.push_back(input);
    ++running_[addr];
    max_running_[addr] = std::max(max_running_[addr], running_[addr]);
    ++total_running_;
    max_total_running_ = std::max(max_total_running_, total_running_);
    cv_.notify_all();
    const bool got = cv_.wait(lock, stop, [&] { return !outcomes_[addr].empty(); });
    --running_[addr];
    --total_running_;
    if (!got) {
      ++cancelled_;
      cv_.notify_all();
      return tosk::Fail(kErrDetectionCancelled);
    }
    Outcome o = outcomes_[addr].front();
    outcomes_[addr].pop_front();
    ++finished_;
    cv_.notify_all();
    if (o.panic) throw std::runtime_error("detector exploded");
    return o.status;
  }

  // Lets one detection of `addr` (running or future) end with `status`.
  void Finish(const std::string& addr, tosk::Status status) {
    std::lock_guard lock(mu_);
    outcomes_[addr].push_back({std::move(status), false});
    cv_.notify_all();
  }
  void FinishWithPanic(const std::string& addr) {
    std::lock_guard lock(mu_);
    outcomes_[addr].push_back({tosk::Ok(), true});
    cv_.notify_all();
  }

  // Waits until `addr` has had `n` detections.
  bool WaitForCalls(const std::string& addr, int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return CallsLocked(addr) >= n; });
  }
  // Waits until `n` detections of any addresses run at once.
  bool WaitForRunning(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return total_running_ >= n; });
  }
  bool WaitForCancelled(int n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return cancelled_ >= n; });
  }

  int Calls(const std::string& addr) {
    std::lock_guard lock(mu_);
    return CallsLocked(addr);
  }
  int TotalCalls() {
    std::lock_guard lock(mu_);
    return static_cast<int>(calls_.size());
  }
  std::vector<DetectionInput> Inputs() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Running(const std::string& addr) {
    std::lock_guard lock(mu_);
    return running_[addr];
  }
  int MaxRunning(const std::string& addr) {
    std::lock_guard lock(mu_);
    return max_running_[addr];
  }
  // Detections of any addresses running now, and the most at any time.
  int TotalRunning() {
    std::lock_guard lock(mu_);
    return total_running_;
  }
  int MaxTotalRunning() {
    std::lock_guard lock(mu_);
    return max_total_running_;
  }
  int Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  int CallsLocked(const std::string& addr) const {
    int n = 0;
    for (const auto& c : calls_) n += c.service_address == addr ? 1 : 0;
    return n;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<DetectionInput> calls_;
  std::map<std::string, std::deque<Outcome>> outcomes_;
  std::map<std::string, int> running_;
  std::map<std::string, int> max_running_;
  int total_running_ = 0;
  int max_total_running_ = 0;
  int cancelled_ = 0;
  int finished_ = 0;
};

// The event manager, recording subscriptions.
class CountingManager final : public framework::event::Manager {
 public:
  void Publish(framework::event::EventPtr event) override { inner_->Publish(std::move(event)); }
  framework::event::EventChPtr Subscribe(const std::string& id, std::size_t buffer,
                                         framework::event::Filters filters) override {
    {
      std::lock_guard lock(mu_);
      active_[id] = buffer;
      ids_.push_back(id);
    }
    return inner_->Subscribe(id, buffer, std::move(filters));
  }
  void Unsubscribe(const std::string& id) override {
    inner_->Unsubscribe(id);
    std::lock_guard lock(mu_);
    active_.erase(id);
  }
  framework::event::EventChPtr WaitFor(std::chrono::nanoseconds timeout,
                                       framework::event::Filters filters) override {
    return inner_->WaitFor(timeout, std::move(filters));
  }

  // Subscriptions made so far, and those not removed.
  std::vector<std::string> SubscriberIDs() {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::map<std::string, std::size_t> Active() {
    std::lock_guard lock(mu_);
    return active_;
  }

 private:
  std::shared_ptr<framework::event::Manager> inner_ = framework::event::NewManager();
  std::mutex mu_;
  std::map<std::string, std::size_t> active_;
  std::vector<std::string> ids_;
};

// The value of the field `key` of `r`, or nothing.
inline std::optional<std::string> FieldOf(const tosk::log::Record& r, std::string_view key) {
  for (const auto& f : r.fields) {
    if (f.key == key) return f.value;
  }
  return std::nullopt;
}

}  // namespace vardel::ghost::testing
