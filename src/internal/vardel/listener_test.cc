#include "src/internal/vardel/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "framework/prime/observer/event.h"
#include "src/internal/vardel/testing/fakes.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tosk/log.h"

namespace vardel {
namespace {

using namespace std::chrono_literals;
using framework::prime::observer::ComponentEvent;
using framework::prime::observer::RefreshEvent;
using testing::FakeObserver;
using testing::ZwDevice;

using tosk::WaitUntil;

class StoreListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = NewState(dir_.Path());
    ASSERT_TRUE(state.has_value());
    store_ = NewStore(NewExtractor(), *state, observer_, manager_);
    listener_ = NewStoreListener(store_, manager_);
    ASSERT_TRUE(listener_->Start().has_value());
  }
  void TearDown() override {
    if (listener_) {
      EXPECT_TRUE(listener_->Stop().has_value());
    }
  }

  tosk::TempDir dir_;
  std::shared_ptr<FakeObserver> observer_ = std::make_shared<FakeObserver>();
  std::shared_ptr<framework::event::Manager> manager_ = framework::event::NewManager();
  std::shared_ptr<Store> store_;
  std::unique_ptr<framework::event::Listener> listener_;
};

TEST_F(StoreListenerTest, RefreshesOnDeviceChangesOnly) {
  observer_->SetDevices({ZwDevice(21, 7, "12")});
  // Not device changes: ignored.
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"room", "thing"}));
  manager_->Publish(std::make_shared<ComponentEvent>("room", "edit", 3));
  manager_->Publish(framework::event::New("vardel", ""));
  // The first device refresh makes the store ready.
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"room", "device"}));
  ASSERT_TRUE(WaitUntil([&] { return store_->IsReady(); }));
  EXPECT_EQ(observer_->Calls(), 1);
  EXPECT_EQ(store_->Things().size(), 1u);

  for (const char* command : {"add", "edit", "delete"}) {
    const int before = observer_->Calls();
    observer_->SetDevices({ZwDevice(21, 7, "12"), ZwDevice(22, 8, "13")});
    manager_->Publish(std::make_shared<ComponentEvent>("device", command, 22));
    ASSERT_TRUE(WaitUntil([&] { return observer_->Calls() == before + 1; })) << command;
  }
  EXPECT_TRUE(WaitUntil([&] { return store_->Things().size() == 2; }));
}

TEST_F(StoreListenerTest, LogsFailedRefreshes) {
  tosk::log::ScopedCapture capture;
  observer_->SetError(tosk::Error("prime client: no response"));
  manager_->Publish(std::make_shared<RefreshEvent>(std::vector<std::string>{"device"}));
  ASSERT_TRUE(WaitUntil([&] {
    return capture.Captured().Has("store: failed to refresh devices", tosk::log::Level::kError);
  }));
  bool found = false;
  for (const auto& r : capture.Captured().Records()) {
    if (r.message != "store: failed to refresh devices") continue;
    for (const auto& f : r.fields) {
      if (f.key == "error") {
        found = true;
        EXPECT_EQ(f.value,
                  "store: failed to refresh devices: store: failed to retrieve devices from the "
                  "prime observer: prime client: no response");
      }
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(store_->IsReady());
}

}  // namespace
}  // namespace vardel
