/*
 * Exercises the prime client end to end over a FakeBus. A Fixture wires the bus, a SyncClient and
 * the client together, and installs a responder that answers each published request with a message
 * built by Wire. The tests check the exact bytes of each request, how subscriptions behave, how
 * components are read, and the wording and kind of each error. Separate tests feed Response and
 * Notify values directly through ResponseFromMessage and NotifyFromMessage, including every branch
 * of ParseIntegerID.
 */
#include "framework/prime/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/fake_bus.h"
#include "tosk/sync_client.h"

namespace framework::prime {
namespace {

using namespace std::chrono_literals;

// What the responder answers a request with; nothing: no answer (the request
// times out).
using Answer = std::optional<tosk::ToskMessage>;

// A pd7 answer as it arrives on the wire, with `value` as "val" (value type
// "object", unless `value_type` says otherwise).
Answer Wire(const std::string& value, const std::string& value_type = "object") {
  // Inserts `value` into "val" as raw JSON text, so it must already be valid JSON. `value_type`
  // lets a case send a value that is not an object.
  const std::string bytes = R"({"type":"evt.pd7.response","serv":"ostrel","val_t":")" + value_type +
                            R"(","val":)" + value +
                            R"(,"tags":null,"props":null,"ver":"1","corid":"x",)"
                            R"("ctime":"2024-05-01T12:00:00Z","uid":"y"})";
  // A message that fails to decode is recorded as a test failure, and an empty message is returned
  // so the caller still has something to send.
  auto d = tosk::DecodedRecord(tosk::NewMessageFromBytes(bytes));
  EXPECT_TRUE(d.has_value()) << bytes;
  return d.value_or(tosk::ToskMessage{});
}

// The prime client over the messaging library's request client over a fake
// bus, whose responder answers every request on its "resp_to" topic with
// what `answer` gives, correlated to the request.
struct Fixture {
  explicit Fixture(std::function<Answer()> answer,
                   std::chrono::milliseconds timeout = kDefaultTimeout)
      : sync(bus), client(NewClient(sync, "vardel", timeout)) {
    // Runs once for each publication. A reply without an answer leaves the request waiting until
    // its timeout.
    bus.SetResponder([this, answer = std::move(answer)](const tosk::FakeBus::Publication& p) {
      Answer reply = answer();
      if (!reply) return;
      // Copies the request's uid into the reply's correlation id so the SyncClient can match the
      // answer to the waiting request.
      reply->correlation_id = p.message.uid;
      // Delivers the reply on the request's own "resp_to" topic, the topic the client expects its
      // answer on.
      EXPECT_TRUE(bus.Receive(p.message.response_to_topic, *reply));
    });
  }
  // Shorthand for a responder that always answers with the same value, using the default timeout.
  explicit Fixture(const std::string& value) : Fixture([value] { return Wire(value); }) {}
  // Members are constructed in declaration order, so the bus exists before `sync` uses it and
  // `sync` exists before the client.
  tosk::FakeBus bus;
  tosk::SyncClient sync;
  std::shared_ptr<Client> client;
};

// A successful empty get answer, for cases that only inspect the request.
constexpr const char* kOk = R"({"errors":null,"cmd":"get","param":{},"success":true})";

TEST(PrimeClientTest, RequestsAreAddressedAndWrittenExactly) {
  struct Case {
    const char* name;
    std::function<void(Client&)> call;
    const char* value;  // the request's "val"
  };
  // Each case pairs a call with the exact "val" it must publish. "all" shows the kComponents
  // order, and "mode" shows quotes escaped inside the id.
  const std::vector<Case> cases = {
      {"devices", [](Client& c) { (void)c.GetDevices(); },
       R"({"cmd":"get","component":null,"param":{"components":["device"]}})"},
      {"state", [](Client& c) { (void)c.GetState(); },
       R"({"cmd":"get","component":null,"param":{"components":["state"]}})"},
      {"no components", [](Client& c) { (void)c.GetComponents({}); },
       R"({"cmd":"get","component":null,"param":{}})"},
      {"two components",
       [](Client& c) {
         (void)c.GetComponents({"room", "device"});
       },
       R"({"cmd":"get","component":null,"param":{"components":["room","device"]}})"},
      {"all", [](Client& c) { (void)c.GetAll(); },
       R"({"cmd":"get","component":null,"param":{"components":["device","thing","room","area",)"
       R"("house","hub","shortcut","mode","timer","service","state"]}})"},
      {"shortcut", [](Client& c) { (void)c.RunShortcut(7); },
       R"({"cmd":"set","component":"shortcut","id":7})"},
      {"mode", [](Client& c) { (void)c.ChangeMode("sleep \"deep\""); },
       R"({"cmd":"set","component":"mode","id":"sleep \"deep\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case, so exactly one publication is recorded.
    Fixture f(kOk);
    c.call(*f.client);
    const auto published = f.bus.Publications();
    ASSERT_EQ(published.size(), 1u);
    const auto& call = published[0];
    EXPECT_EQ(call.topic, "pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1");
    // The answer comes on the response topic, subscribed for it.
    EXPECT_EQ(f.bus.Subscriptions(),
              std::vector<std::string>{"pt:j1/mt:rsp/rt:app/rn:vardel/ad:1"});
    // Compares the whole serialized message. creation_time and uid are copied from the message
    // itself because they differ on every run, and "corid" stays empty on a request.
    auto bytes = call.message.SerializeToJson();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, R"({"type":"cmd.pd7.request","serv":"ostrel","val_t":"object","val":)" +
                          std::string(c.value) +
                          R"(,"tags":null,"props":null,"ver":"1","corid":"",)"
                          R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:vardel/ad:1","src":"vardel",)"
                          R"("ctime":")" +
                          call.message.creation_time + R"(","uid":")" + call.message.uid + R"("})");
    // The uid is expected to have a fixed length of 36 characters.
    EXPECT_EQ(call.message.uid.size(), 36u);
  }
  // What a request waits for its answer unless the client is given another time.
  EXPECT_EQ(kDefaultTimeout, 5s);
}

// A response topic that cannot be subscribed does not stop the request: the
// answer may still come (the subscription is tried again next time).
TEST(PrimeClientTest, ASubscriptionFailureDoesNotStopTheRequest) {
  // The answer carries only "param", with no "success" or "errors", and still passes.
  Fixture f(R"({"param":{"device":[{"id":4}]}})");
  // Makes subscribing fail. The fake responder still answers, so the request succeeds even though
  // no subscription is recorded.
  f.bus.FailSubscribe(tosk::Error("refused"));
  auto devices = f.client->GetDevices();
  ASSERT_TRUE(devices.has_value()) << devices.error().What();
  EXPECT_EQ(devices->size(), 1u);
  EXPECT_TRUE(f.bus.Subscriptions().empty());
  // Once subscribing works again, the next request subscribes the response topic.
  f.bus.FailSubscribe(std::nullopt);
  ASSERT_TRUE(f.client->GetDevices().has_value());
  EXPECT_EQ(f.bus.Subscriptions(), std::vector<std::string>{"pt:j1/mt:rsp/rt:app/rn:vardel/ad:1"});
}

TEST(PrimeClientTest, InvalidComponentFailsBeforeSending) {
  Fixture f(kOk);
  // "devices" is the first invalid name and the one reported. "rooms" is never reached, and
  // nothing is published.
  auto got = f.client->GetComponents({"device", "devices", "rooms"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "prime client: invalid component devices");
  EXPECT_TRUE(f.bus.Publications().empty());
}

TEST(PrimeClientTest, ReadsTheAnsweredComponents) {
  // Covers a null list entry, an unrequested "room", null "service" and "state", and an unknown
  // member, all in one answer.
  Fixture f(R"({"errors":null,"cmd":"get","success":true,"requestId":null,"id":null,"param":{)"
            R"("device":[{"id":1,"model":"m1"},null,{"id":2}],"room":[{"id":5,"alias":"Kitchen"}],)"
            R"("hub":{"mode":{"current":"home","prev":"away"}},"service":null,"state":null,)"
            R"("unknown":42}})");
  auto devices = f.client->GetDevices();
  ASSERT_TRUE(devices.has_value()) << devices.error().What();
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0]->model, "m1");
  // A null list entry is kept as a null pointer, so the list still has three entries.
  EXPECT_EQ((*devices)[1], nullptr);
  EXPECT_EQ(devices->FindByID(2)->id, 2);

  // Only "device" is requested, yet every member of the answer is decoded into the set.
  auto set = f.client->GetComponents({"device"});
  ASSERT_TRUE(set.has_value()) << set.error().What();
  EXPECT_EQ(set->devices.size(), 3u);
  ASSERT_EQ(set->rooms.size(), 1u);  // read although not asked for
  EXPECT_EQ(set->rooms[0]->alias, "Kitchen");
  ASSERT_TRUE(set->hub.has_value());
  EXPECT_EQ(set->hub->mode.previous, "away");
  // "service" and "state" are both null but read differently: services becomes a record with
  // nothing set, while state stays unset.
  EXPECT_TRUE(set->services.has_value());  // null: a record with nothing set
  EXPECT_TRUE(set->services->fire_alarm.IsNull());
  EXPECT_FALSE(set->state.has_value());  // null: unset
  EXPECT_FALSE(set->house.has_value());  // absent: unset
  EXPECT_TRUE(set->things.empty());

  // "thing" is absent, which gives an empty list rather than an error.
  auto things = f.client->GetThings();  // absent: empty, no error
  ASSERT_TRUE(things.has_value());
  EXPECT_TRUE(things->empty());
  auto services = f.client->GetOstrelServices();
  ASSERT_TRUE(services.has_value());
  EXPECT_TRUE(services->has_value());
}

// An answer whose text is not UTF-8 (a device name in Latin-1) is read with
// U+FFFD in place of each bad byte, not lost.
TEST(PrimeClientTest, AnswersThatAreNotUtf8AreRead) {
  // The single byte 0xFC is not valid UTF-8 on its own. The two bytes in the second name form a
  // valid sequence.
  Fixture f(R"({"errors":null,"cmd":"get","success":true,"param":{"device":[)"
            R"({"id":1,"client":{"name":"K)" +
            std::string("\xfc") +
            R"(che"},"model":"m1"},)"
            R"({"id":2,"client":{"name":"Bad)" +
            std::string("\xc3\xa9") + R"("}}]}})");
  auto devices = f.client->GetDevices();
  ASSERT_TRUE(devices.has_value()) << devices.error().What();
  ASSERT_EQ(devices->size(), 2u);
  // The bad byte is replaced by U+FFFD, while the rest of the record, such as the model, is still
  // read.
  EXPECT_EQ(devices->FindByID(1)->GetName(), "K\uFFFDche");
  EXPECT_EQ(devices->FindByID(1)->model, "m1");
  // The valid two-byte sequence passes through unchanged.
  EXPECT_EQ(devices->FindByID(2)->GetName(), "Bad\xc3\xa9");
}

TEST(PrimeClientTest, FailuresNameTheirStep) {
  struct Case {
    const char* name;
    std::function<Answer()> answer;
    std::function<tosk::Status(Client&)> call;
    std::string error;
    // The kind Is() finds, if any.
    const tosk::ErrorKind* kind = nullptr;
  };
  // Turns a fixed value into a responder that answers with it on the wire.
  auto from_value = [](std::string v) { return [v] { return Wire(v); }; };
  // Each adapter reduces a typed Result to a Status so the cases can share one check.
  auto devices = [](Client& c) -> tosk::Status {
    auto r = c.GetDevices();
    return r ? tosk::Ok() : tosk::Fail(r.error());
  };
  auto all = [](Client& c) -> tosk::Status {
    auto r = c.GetAll();
    return r ? tosk::Ok() : tosk::Fail(r.error());
  };
  auto shortcut = [](Client& c) -> tosk::Status {
    auto r = c.RunShortcut(3);
    return r ? tosk::Ok() : tosk::Fail(r.error());
  };
  // Each case names the expected text and the error kind, if any. Reader failures such as "device
  // not a list" arrive unwrapped, because they come from the Response getter after SendGet has
  // already succeeded.
  const std::vector<Case> cases = {
      {"time-out", [] { return Answer(); }, devices,
       "prime client: error while sending get request for components device: request timed out",
       &tosk::kErrRequestTimedOut},
      {"time-out of a set", [] { return Answer(); }, shortcut,
       "prime client: error while sending set request for component shortcut: request timed out",
       &tosk::kErrRequestTimedOut},
      {"not an object value", [] { return Wire(R"("text")", "string"); }, devices,
       "prime client: error while parsing get response for components device: response: failed "
       "to unmarshal message value: unexpected end of JSON input"},
      {"value of the wrong kind", from_value("[1]"), devices,
       "prime client: error while parsing get response for components device: response: failed "
       "to unmarshal message value: json: cannot unmarshal array into Response"},
      {"set answer of the wrong kind", from_value("[1]"), shortcut,
       "prime client: error while parsing set response for component shortcut: response: failed "
       "to unmarshal message value: json: cannot unmarshal array into Response"},
      {"device not a list", from_value(R"({"param":{"device":{"id":1}}})"), devices,
       "response: failed to unmarshal component device: json: cannot unmarshal object into list"},
      {"malformed room fails the whole set",
       from_value(R"({"param":{"device":[{"id":1}],"thing":[],"room":[{"id":"5"}]}})"), all,
       "response: failed to unmarshal component room: [0]: Room.id: json: cannot unmarshal "
       "string into int32"},
      {"success false", from_value(R"({"success":false,"param":{"device":[]}})"), devices,
       "prime client: error while parsing get response for components device: response: request "
       "failed: success is false",
       &kErrRequestFailed},
      {"errors reported", from_value(R"({"errors":["no access"],"param":{"device":[]}})"), all,
       "prime client: error while parsing get response for components device, thing, room, area, "
       "house, hub, shortcut, mode, timer, service, state: response: request failed: "
       "[\"no access\"]",
       &kErrRequestFailed},
      {"errors with success", from_value(R"({"errors":{"code":3},"success":true})"), devices,
       "prime client: error while parsing get response for components device: response: request "
       "failed: {\"code\":3}",
       &kErrRequestFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 100ms keeps the two timeout cases short; the other cases are answered at once.
    Fixture f(c.answer, 100ms);  // the answered ones come at once
    auto got = c.call(*f.client);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), c.error);
    // Is() must match exactly the expected kind and must not match the other one.
    for (const tosk::ErrorKind* kind : {&tosk::kErrRequestTimedOut, &kErrRequestFailed}) {
      EXPECT_EQ(got.error().Is(*kind), kind == c.kind) << kind->Text();
    }
  }
}

// Each variant has "success" absent, true, or null and "errors" null or empty, so CheckSucceeded
// passes and the device is read.
TEST(PrimeClientTest, AnswersWithoutFailureAreRead) {
  // Missing "success", empty "errors", or both: read as before.
  for (const char* value : {R"({"param":{"device":[{"id":4}]}})",
                            R"({"errors":"","success":true,"param":{"device":[{"id":4}]}})",
                            R"({"errors":[],"param":{"device":[{"id":4}]}})",
                            R"({"errors":{},"success":null,"param":{"device":[{"id":4}]}})"}) {
    SCOPED_TRACE(value);
    Fixture f(value);
    auto devices = f.client->GetDevices();
    ASSERT_TRUE(devices.has_value()) << devices.error().What();
    ASSERT_EQ(devices->size(), 1u);
    EXPECT_EQ((*devices)[0]->id, 4);
  }
}

// The set answer reports failure, yet ChangeMode returns it. Only an explicit CheckSucceeded call
// rejects it.
TEST(PrimeClientTest, SetReturnsTheResponseWhateverItReports) {
  Fixture f(R"({"errors":"mode unknown","cmd":"set","success":false,"requestId":12,"id":"x"})");
  auto got = f.client->ChangeMode("x");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(got->success, std::optional<bool>(false));
  EXPECT_EQ(got->errors.Text(), R"("mode unknown")");
  EXPECT_EQ(got->cmd, "set");
  EXPECT_EQ(got->request_id.Text(), "12");
  EXPECT_EQ(got->id.Text(), R"("x")");
  EXPECT_FALSE(got->CheckSucceeded().has_value());
}

// Both "success" and "Success" are present, and the exactly matching key decides the value. Other
// keys are matched despite their letter case.
TEST(PrimeResponseTest, ReadsMembersByKeyWithCaseFallback) {
  tosk::ToskMessage m;
  m.value = tosk::RawJson{R"({"Errors":null,"CMD":"get","Param":{"device" : [ {"id" : 1} ]},)"
                          R"("success":true,"Success":false})"};
  auto r = ResponseFromMessage(m);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->cmd, "get");
  EXPECT_EQ(r->success, std::optional<bool>(true));  // the exact key wins
  ASSERT_EQ(r->param_raw.size(), 1u);
  // The spaces in the received text are gone, because RawMessage stores the compacted form.
  EXPECT_EQ(r->param_raw.at("device").text, R"([{"id":1}])");
  EXPECT_TRUE(r->CheckSucceeded().has_value());

  // A null value reads as an empty Response: no components, and "success" unset.
  m.value = tosk::RawJson{"null"};
  auto empty = ResponseFromMessage(m);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->param_raw.empty());
  EXPECT_FALSE(empty->success.has_value());

  // The list is malformed, so reading the message value fails with the "message value" prefix.
  m.value = tosk::RawJson{R"({"param":{"device":[1,}})"};
  auto bad = ResponseFromMessage(m);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().What().starts_with("response: failed to unmarshal message value: "));
}

// Wraps a decoded notify message as a received tosk::Message on the notify topic, the form
// NotifyFromMessage takes.
tosk::Message NotifyMessage(const std::string& value) {
  auto d = tosk::DecodedRecord(
      tosk::NewMessageFromBytes(R"({"type":"evt.pd7.notify","serv":"ostrel",)"
                                R"("val_t":"object","val":)" +
                                value + R"(,"tags":null,"props":null,"ver":"1"})"));
  EXPECT_TRUE(d.has_value());
  tosk::Message m;
  m.topic = std::string(kNotifyTopic);
  m.payload = std::make_shared<const tosk::ToskMessage>(d.value_or(tosk::ToskMessage{}));
  return m;
}

// Records a failure to read and returns a default Notify so the test can go on.
Notify ReadNotify(const std::string& value) {
  auto n = NotifyFromMessage(NotifyMessage(value));
  EXPECT_TRUE(n.has_value()) << n.error().What();
  return n.value_or(Notify{});
}

TEST(PrimeNotifyTest, ReadsTheMessageValue) {
  Notify n =
      ReadNotify(R"({"errors":null,"cmd":"edit","component":"device",)"
                 R"("param":{"id":7, "model":"m"},"changes":["model"],"success":true,"id":7})");
  EXPECT_EQ(n.cmd, "edit");
  EXPECT_EQ(n.component, "device");
  // "param" is compacted (the space after the comma is gone), and "changes" is kept as raw text.
  EXPECT_EQ(n.param_raw.text, R"({"id":7,"model":"m"})");
  EXPECT_EQ(n.changes_raw.text, R"(["model"])");
  EXPECT_TRUE(n.success);
  EXPECT_EQ(n.id.Text(), "7");

  struct Case {
    const char* value;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"("text")",
            "notify: failed to unmarshal message value: json: cannot unmarshal "
            "string into Notify"},
           {R"({"component":3})",
            "notify: failed to unmarshal message value: Notify.component: "
            "json: cannot unmarshal number into string"},
       }) {
    SCOPED_TRACE(c.value);
    auto got = NotifyFromMessage(NotifyMessage(c.value));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), c.error);
  }
  // A message with no payload reads as empty text.
  tosk::Message no_record;
  EXPECT_EQ(NotifyFromMessage(no_record).error().What(),
            "notify: failed to unmarshal message value: unexpected end of JSON input");
}

TEST(PrimeNotifyTest, RecordReadersTakeOnlyTheirComponent) {
  // A device notification: only GetDevice decodes it, and every other reader returns a null
  // pointer.
  Notify device = ReadNotify(R"({"cmd":"add","component":"device","param":{"id":3,"thing":9}})");
  auto d = device.GetDevice();
  ASSERT_TRUE(d.has_value());
  ASSERT_NE(*d, nullptr);
  EXPECT_EQ((*d)->id, 3);
  EXPECT_EQ((*d)->GetThingID(), 9);
  // Other readers give nothing for a device notification.
  EXPECT_EQ(device.GetThing().value(), nullptr);
  EXPECT_EQ(device.GetRoom().value(), nullptr);
  EXPECT_EQ(device.GetArea().value(), nullptr);
  EXPECT_EQ(device.GetHub().value(), nullptr);
  EXPECT_EQ(device.GetService().value(), nullptr);

  // Letter case counts.
  EXPECT_EQ(ReadNotify(R"({"component":"Device","param":{"id":3}})").GetDevice().value(), nullptr);

  // A null "param" gives a record with nothing set; a missing one fails.
  auto nulled = ReadNotify(R"({"component":"device","param":null})").GetDevice();
  ASSERT_TRUE(nulled.has_value());
  ASSERT_NE(*nulled, nullptr);
  // A null "param" gives a default Device, with id 0 and thing_id unset.
  EXPECT_EQ((*nulled)->id, 0);
  EXPECT_FALSE((*nulled)->thing_id.has_value());
  // Without "param" there is no text to decode, so the read fails.
  auto missing = ReadNotify(R"({"component":"device"})").GetDevice();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(),
            "notify: failed to unmarshal component device: unexpected end of JSON input");
  // The component matches, so a bad field fails instead of being skipped.
  auto wrong = ReadNotify(R"({"component":"room","param":{"id":"x"}})").GetRoom();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().What(),
            "notify: failed to unmarshal component room: Room.id: json: cannot unmarshal string "
            "into int32");

  EXPECT_EQ(
      ReadNotify(R"({"component":"thing","param":{"id":4,"name":"T"}})").GetThing().value()->name,
      "T");
  EXPECT_EQ(
      ReadNotify(R"({"component":"area","param":{"id":2,"name":"A"}})").GetArea().value()->name,
      "A");
  EXPECT_EQ(ReadNotify(R"({"component":"mode","param":{"id":"away"}})").GetMode().value()->id,
            "away");
  EXPECT_EQ(ReadNotify(R"({"component":"shortcut","param":{"id":8}})").GetShortcut().value()->id,
            8);
  EXPECT_EQ(ReadNotify(R"({"component":"timer","param":{"id":6,"action":{"type":"mode"}}})")
                .GetTimer()
                .value()
                ->action.type,
            "mode");
  EXPECT_EQ(ReadNotify(R"({"component":"house","param":{"mode":"home"}})").GetHouse().value()->mode,
            "home");
  // The "fireAlarm" key fills fire_alarm, so it is no longer null.
  EXPECT_FALSE(ReadNotify(R"({"component":"service","param":{"fireAlarm":{"on":true}}})")
                   .GetService()
                   .value()
                   ->fire_alarm.IsNull());
}

TEST(PrimeNotifyTest, HubModeNeedsTheModeID) {
  // The same hub-mode "param" is reused with different ids and components.
  const char* param = R"("param":{"current":"away","prev":"home"})";
  auto mode = ReadNotify(std::string(R"({"component":"hub","id":"mode",)") + param + "}");
  auto got = mode.GetHubMode();
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ((*got)->current, "away");
  EXPECT_EQ((*got)->previous, "home");
  // Each id fails the string-equals-"mode" test: a number, a different letter case, and null.
  for (const char* id : {R"(1)", R"("Mode")", "null"}) {
    SCOPED_TRACE(id);
    auto n = ReadNotify(std::string(R"({"component":"hub","id":)") + id + "," + param + "}");
    EXPECT_EQ(n.GetHubMode().value(), nullptr);
  }
  // The id is "mode", but the component is "room", so nothing is read.
  auto room = ReadNotify(std::string(R"({"component":"room","id":"mode",)") + param + "}");
  EXPECT_EQ(room.GetHubMode().value(), nullptr);
  // Once both gates pass, a "param" that is a list fails to decode as a HubMode.
  auto bad = ReadNotify(R"({"component":"hub","id":"mode","param":[]})").GetHubMode();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().What().starts_with("notify: failed to unmarshal component hub: "));
}

TEST(PrimeNotifyTest, ParseIntegerID) {
  struct Case {
    const char* id;  // JSON text of "id"; nullptr: absent
    int32_t want;
    const char* error;
  };
  // Numbers are truncated (42.9 to 42, -3.5 to -3). "-2147483648" fits only because the sign is
  // applied after parsing. Twenty digits overflow int64, and 4294967296 exceeds int32, so both
  // fail.
  const std::vector<Case> cases = {
      {"42", 42, nullptr},
      {"42.9", 42, nullptr},
      {"-3.5", -3, nullptr},
      {"1e3", 1000, nullptr},
      {R"("17")", 17, nullptr},
      {R"("-17")", -17, nullptr},
      {R"("+17")", 17, nullptr},
      {R"("-2147483648")", -2147483648, nullptr},
      {nullptr, 0, "notify: id is nil"},
      {"null", 0, "notify: id is nil"},
      {R"("12a")", 0, R"(parsing "12a": invalid syntax)"},
      {R"(" 12")", 0, R"(parsing " 12": invalid syntax)"},
      {R"("")", 0, R"(parsing "": invalid syntax)"},
      {R"("+-1")", 0, R"(parsing "+-1": invalid syntax)"},
      {R"("abc")", 0, R"(parsing "abc": invalid syntax)"},
      {R"("2147483648")", 0, R"(parsing "2147483648": value out of range)"},
      {R"("99999999999999999999")", 0, R"(parsing "99999999999999999999": value out of range)"},
      {"4294967296", 0, "notify: id 4294967296 is out of range"},
      {"true", 0, "notify: id is of unsupported type bool"},
      {"[1]", 0, "notify: id is of unsupported type array"},
      {R"({"id":1})", 0, "notify: id is of unsupported type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id ? c.id : "absent");
    // With no id, the object has only "component", so the id is absent and reported as nil.
    Notify n = ReadNotify(c.id ? std::string(R"({"component":"device","id":)") + c.id + "}"
                               : std::string(R"({"component":"device"})"));
    auto got = n.ParseIntegerID();
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

}  // namespace
}  // namespace framework::prime
