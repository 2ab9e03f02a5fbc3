/*
 * Runs the observer end to end against a local MQTT broker. A FakeOstrel thread answers the
 * client's pd7 get requests with scripted values. The router feeds notifications published on the
 * notify topic into the observer through RouteEvtPD7Notify. The single test checks the first fetch
 * and its RefreshEvent, the exact request the client sends, an edit applied from a notification
 * without a new fetch, and a failed forced refresh that leaves the copy in place. The probe must
 * already be subscribed to the request topic when FakeOstrel takes it, since Serve only sees what
 * the probe receives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/event/manager.h"
#include "framework/prime/client.h"
#include "framework/prime/observer/event.h"
#include "framework/prime/observer/observer.h"
#include "framework/prime/observer/routing.h"
#include "framework/router/router.h"
#include "testing/broker.h"
#include "testing/mqtt_probe.h"
#include "testing/test_transport.h"
#include "tosk/mqtt_transport.h"
#include "tosk/sync_client.h"
#include "tosk/utils/uuid.h"

namespace framework::prime::observer {
namespace {

using namespace std::chrono_literals;

// A stand-in for `ostrel` on the bus: answers each pd7 request on its
// "resp_to" topic with the next scripted value and keeps the requests.
class FakeOstrel {
 public:
  // The serving thread starts from the initializer list; thread_ is declared last, so every other
  // member is built before Serve runs.
  explicit FakeOstrel(std::unique_ptr<tosk::MqttProbe> probe)
      : probe_(std::move(probe)), thread_([this](std::stop_token st) { Serve(st); }) {}
  // Stops and joins the thread before the members are destroyed, so Serve never touches a
  // destroyed probe or queue; the stop is seen within one 50 ms poll.
  ~FakeOstrel() {
    thread_.request_stop();
    thread_.join();
  }

  // Queues one answer value; answers are used in order, one for each request received.
  void Script(std::string value) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(value));
  }
  // Returns a copy taken under the lock, so the test can inspect it while Serve keeps appending.
  std::vector<tosk::ToskMessage> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  tosk::Status Publish(const std::string& topic, const std::string& payload) {
    return probe_->Publish(topic, payload);
  }

 private:
  // Polls with a 50 ms wait so that a stop request is noticed; messages that do not decode as tosk
  // records are dropped and not recorded.
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      auto m = probe_->Next(50ms);
      if (!m) continue;
      auto request = tosk::DecodedRecord(tosk::NewMessageFromBytes(m->payload));
      if (!request) continue;
      std::string value;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(*request);
        if (answers_.empty()) continue;  // no answer: the request times out
        value = std::move(answers_.front());
        answers_.pop_front();
      }
      // Wraps the scripted value as the val of a pd7 response; corid echoes the request's uid so
      // the answer can be paired with its request, and each answer gets a fresh uid.
      const std::string answer =
          R"({"type":"evt.pd7.response","serv":"ostrel","val_t":"object","val":)" + value +
          R"(,"tags":null,"props":null,"ver":"1","corid":")" + request->uid +
          R"(","ctime":"2024-05-01T12:00:00Z","uid":")" + tosk::NewUUID() + R"("})";
      (void)probe_->Publish(request->response_to_topic, answer);
    }
  }

  std::unique_ptr<tosk::MqttProbe> probe_;
  std::mutex mu_;
  std::deque<std::string> answers_;
  std::vector<tosk::ToskMessage> requests_;
  std::jthread thread_;
};

// Builds a notify message shaped as ostrel would publish it, with an empty corid because it
// answers no request, and a fresh uid on each call.
std::string NotifyPayload(const std::string& value) {
  return R"({"type":"evt.pd7.notify","serv":"ostrel","val_t":"object","val":)" + value +
         R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":"2024-05-01T12:00:00Z",)"
         R"("uid":")" +
         tosk::NewUUID() + R"("})";
}

TEST(ObserverITest, MirrorsDevicesFetchedAndNotifiedOverTheBus) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker.has_value()) << broker.error().What();

  std::unique_ptr<tosk::MqttTransport> transport = tosk::NewTestTransport((*broker)->Uri());
  ASSERT_TRUE(transport && tosk::StartSettled(*transport));

  auto probe = tosk::MqttProbe::Connect((*broker)->Uri(), "ostrel-" + tosk::NewUUID());
  ASSERT_TRUE(probe.has_value()) << probe.error().What();
  ASSERT_TRUE((*probe)->Subscribe(std::string(kRequestTopic)).has_value());
  FakeOstrel ostrel(std::move(*probe));

  tosk::SyncClient sync(*transport);
  std::shared_ptr<Client> client = NewClient(sync, "vardel", 3s);
  std::shared_ptr<event::Manager> events = event::NewManager();
  // A one-hour interval keeps the copy fresh for the whole test, so any fetch after the first can
  // only come from the forced Refresh.
  auto made = New(client, events, 1h, {"device"});
  ASSERT_TRUE(made.has_value()) << made.error().What();
  std::shared_ptr<Observer> observer = *made;

  auto router = router::NewRouter(*transport, "main_router", {RouteEvtPD7Notify(observer)});
  ASSERT_TRUE(router->Start().has_value());
  ASSERT_TRUE(transport->Subscribe(std::string(kNotifyTopic)).has_value());

  // The first read fetches the devices from `ostrel`.
  ostrel.Script(R"({"errors":null,"cmd":"get","requestId":null,"success":true,"id":null,)"
                R"("param":{"device":[{"id":1,"model":"a"},{"id":2,"model":"b"}]}})");
  // The waiter is registered before the read that triggers the fetch, so the RefreshEvent
  // published by that fetch cannot be missed.
  auto refreshed = events->WaitFor(5s, {WaitForDeviceChange()});
  auto devices = observer->GetDevices();
  ASSERT_TRUE(devices.has_value()) << devices.error().What();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1]->model, "b");
  auto announced = refreshed->RecvFor(5s);
  ASSERT_TRUE(announced && *announced);
  EXPECT_NE(dynamic_cast<const RefreshEvent*>(announced->get()), nullptr);

  auto requests = ostrel.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, "cmd.pd7.request");
  EXPECT_EQ(requests[0].service, "ostrel");
  EXPECT_EQ(requests[0].source, "vardel");
  // The response topic carries the source name given to NewClient.
  EXPECT_EQ(requests[0].response_to_topic, "pt:j1/mt:rsp/rt:app/rn:vardel/ad:1");
  EXPECT_EQ(requests[0].GetRawObjectValue(),
            R"({"cmd":"get","component":null,"param":{"components":["device"]}})");

  // A notification of an edit reaches the observer through the router.
  auto changed = events->WaitFor(5s, {WaitForDeviceChange()});
  // Published from the probe in ostrel's place; the observer receives it only through the
  // transport subscription and the router set up above.
  ASSERT_TRUE(ostrel
                  .Publish(std::string(kNotifyTopic),
                           NotifyPayload(R"({"errors":null,"cmd":"edit","component":"device",)"
                                         R"("param":{"id":2,"model":"b2"},"changes":null,)"
                                         R"("success":true,"id":2})"))
                  .has_value());
  auto change = changed->RecvFor(5s);
  ASSERT_TRUE(change && *change);
  const auto* edit = dynamic_cast<const ComponentEvent*>(change->get());
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->command, "edit");
  EXPECT_EQ(edit->id, 2);
  devices = observer->GetDevices();
  ASSERT_TRUE(devices.has_value());
  EXPECT_EQ((*devices)[1]->model, "b2");
  EXPECT_EQ(ostrel.Requests().size(), 1u);  // no fetch for the change

  // An answer that reports a failure does not replace the copy.
  ostrel.Script(R"({"errors":"access denied","cmd":"get","success":false,"param":{}})");
  // This forced refresh consumes the failing answer; the error chain wraps the client's parse
  // error in the observer's prefix, and Is still finds kErrRequestFailed inside it.
  auto failed = observer->Refresh(true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().What(),
            "observer: error while refreshing components: prime client: error while parsing get "
            "response for components device: response: request failed: \"access denied\"");
  EXPECT_TRUE(failed.error().Is(kErrRequestFailed));
  // This read does not fetch: the failed refresh kept the age of the last good fetch, which is
  // still within the hour, so the request count stays at two.
  devices = observer->GetDevices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[1]->model, "b2");
  EXPECT_EQ(ostrel.Requests().size(), 2u);

  ASSERT_TRUE(router->Stop().has_value());
  transport->Stop();
}

}  // namespace
}  // namespace framework::prime::observer
