/*
 * Tests the device-event route: which messages it matches, that its handler only queues a
 * DetectionInput, how a full queue is reported, and the subscription pattern. A recording
 * scheduler captures the inputs. MessageOn builds a message whose address is parsed from its topic
 * and whose payload carries the given type and service.
 */
#include "src/internal/ghost/routing.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/internal/ghost/test_fakes.h"
#include "testing/temp_dir.h"
#include "tosk/address.h"
#include "tosk/log.h"
#include "tosk/message.h"

namespace vardel::ghost {
namespace {

using tosk::log::Level;

// Records what is scheduled.
class RecordingScheduler final : public DetectionScheduler {
 public:
  // Appends under mu_ so that Inputs can read from another thread, and never refuses an input.
  tosk::Status ScheduleDetection(DetectionInput input) override {
    std::lock_guard lock(mu_);
    inputs_.push_back(std::move(input));
    return tosk::Ok();
  }
  tosk::Status Start() override { return tosk::Ok(); }
  tosk::Status Stop() override { return tosk::Ok(); }
  std::size_t TrackedAddresses() override { return 0; }
  // Returns a copy taken under the lock, so the caller can inspect it while scheduling goes on.
  std::vector<DetectionInput> Inputs() {
    std::lock_guard lock(mu_);
    return inputs_;
  }

 private:
  std::mutex mu_;
  std::vector<DetectionInput> inputs_;
};

tosk::Message MessageOn(const std::string& topic, const std::string& type,
                        const std::string& service) {
  tosk::Message m;
  m.topic = topic;
  auto address = tosk::NewAddressFromString(topic);
  // A topic that fails to parse is reported here as a test failure.
  EXPECT_TRUE(address.has_value());
  m.addr = std::make_shared<const tosk::Address>(*address);
  m.payload = std::make_shared<const tosk::ToskMessage>(
      tosk::NewStringMessage(type, service, "on", std::nullopt, std::nullopt, nullptr));
  return m;
}

const std::string kDeviceTopic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:7_1";

TEST(RouteDeviceEventTest, Matches) {
  struct Case {
    std::string topic;
    std::string type;
    std::string service;
    bool want;
  };
  // A match needs resource type dev, a service other than dev_sys and a type other than
  // evt.error.report. The message type is not filtered, so a cmd topic matches too.
  const Case cases[] = {
      {kDeviceTopic, "evt.binary.report", "out_bin_switch", true},
      {"pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:S/ad:5", "cmd.binary.set", "S", true},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:7_0", "evt.thing.inclusion_report", "dev_sys",
       false},
      {kDeviceTopic, "evt.error.report", "out_bin_switch", false},
      {"pt:j1/mt:evt/rt:ad/rn:zw/ad:1", "evt.network.node_report", "zwave-ad", false},
      {"pt:j1/mt:evt/rt:app/rn:vardel/ad:1", "evt.binary.report", "out_bin_switch", false},
  };
  auto route = RouteDeviceEvent(std::make_shared<RecordingScheduler>());
  for (const auto& c : cases) {
    EXPECT_EQ(framework::router::Matches(route, MessageOn(c.topic, c.type, c.service)), c.want)
        << c.topic << " " << c.type << " " << c.service;
  }
}

TEST(RouteDeviceEventTest, HandlerOnlySchedules) {
  auto scheduler = std::make_shared<RecordingScheduler>();
  auto route = RouteDeviceEvent(scheduler);
  // From the topic's rn:zw/ad:1/sv:out_bin_switch/ad:7_1, the input takes adapter zw at 1, service
  // out_bin_switch, and thing 7 from the part of 7_1 before the underscore. The service "S" given
  // to MessageOn plays no part.
  auto reply = framework::router::Answer(route, MessageOn(kDeviceTopic, "evt.binary.report", "S"));
  EXPECT_FALSE(reply.has_value()) << "no reply";
  auto inputs = scheduler->Inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].service_address, "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:7_1");
  EXPECT_EQ(inputs[0].thing_address, "7");
  EXPECT_EQ(inputs[0].adapter_name, "zw");
  EXPECT_EQ(inputs[0].adapter_address, "1");
  EXPECT_EQ(inputs[0].device_service, "out_bin_switch");
}

TEST(RouteDeviceEventTest, FullQueueIsLoggedWithoutReply) {
  tosk::log::ScopedCapture cap;
  tosk::TempDir dir;
  // A router buffer of 1 leaves no room in the queue while no worker waits.
  auto cfg = testing::LoadConfig(dir, R"({"mqtt_router_buffer_size": 1})");
  // The scheduler is never started. Its queue capacity is 1 × 4 / 5, truncated to 0, and no worker
  // waits, so TrySend fails with "queue is full".
  auto scheduler = NewDetectionScheduler(cfg->Current(), std::make_shared<testing::FakeObserver>(),
                                         std::make_shared<testing::FakeDetector>());
  auto route = RouteDeviceEvent(scheduler);
  auto reply = framework::router::Answer(route, MessageOn(kDeviceTopic, "evt.binary.report", "S"));
  EXPECT_FALSE(reply.has_value()) << "neither a reply nor an error report";
  bool logged = false;
  for (const auto& r : cap.Captured().Records()) {
    if (r.message == "ghost device detector: failed to enqueue incoming device event") {
      logged = true;
      EXPECT_EQ(r.level, Level::kWarn);
      EXPECT_EQ(testing::FieldOf(r, "error"), "queue is full");
    }
  }
  EXPECT_TRUE(logged);
  // The route itself reports no failure, since the handler swallowed the error.
  EXPECT_FALSE(cap.Captured().Has("handler failed to process incoming message"));
}

TEST(RouteDeviceEventTest, TopicPatternCoversDeviceEvents) {
  const auto pattern = TopicPattern();
  EXPECT_EQ(pattern.payload_type, "j1");
  EXPECT_EQ(pattern.msg_type, "evt");
  EXPECT_EQ(pattern.resource_type, "dev");
  // The four plus signs are wildcards for the four segments after the resource type.
  EXPECT_EQ(pattern.String(), "pt:j1/mt:evt/rt:dev/+/+/+/+");
}

}  // namespace
}  // namespace vardel::ghost
