/*
 * Tests the JSON model types of the home database: Device, Thing, Room, House, Hub, Shortcut,
 * Mode, Timer and OstrelServices. Each test reads JSON text with ReadAs. ReadAs yields either a
 * value or an error whose What() names the path to the bad field. The tests then check the decoded
 * fields or the Device helpers built on them. Most Device tests share kDevice, whose services
 * include a null entry and one with null props, so the helpers meet absent data. ToJson is checked
 * by round trips and by the exact text it writes for default-built values.
 */
#include "framework/prime/model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/prime/decode.h"
#include "framework/prime/testing/read.h"

namespace framework::prime {
namespace {

// Covers each Device field once. "client.openStateType" is an empty string, "param" mixes a number
// and an array, and "supported" holds a non-string element and a non-array value. The services
// include one with null props and one null entry. Another service's props hold the int64 maximum,
// a fraction and a null.
constexpr const char* kDevice = R"({
  "id": 12,
  "thing": 7,
  "room": 3,
  "model": "zw_0086_0003_0074",
  "modelAlias": "Multisensor 6",
  "functionality": "climate",
  "lrn": true,
  "problem": false,
  "client": {"name": "Kitchen sensor", "openStateType": ""},
  "tosk": {"adapter": "zwave-ad", "address": "12", "adapter_resource": "zw",
           "adapter_address": "1", "group": "ch_0"},
  "param": {"wakeup": 3600, "list": [1, 2]},
  "changes": {},
  "type": {"type": "sensor", "subtype": "presence",
           "supported": {"sensor": ["presence", 5, "motion"], "meter": "elec"}},
  "services": {
    "sensor_temp": {"addr": "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0", "enabled": true,
                    "intf": ["cmd.sensor.get_report", "evt.sensor.report"],
                    "props": {"sup_units": ["C", "F"], "precision": 2, "unit": "C",
                              "big": 9223372036854775807, "frac": 1.5, "nothing": null}},
    "battery": {"addr": "/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0", "intf": [], "props": null},
    "broken": null
  }
})";

// Every field decodes: "thing" lands in thing_id and "modelAlias" in model_alias. The param and
// changes fields keep their JSON as compact text with the whitespace dropped.
TEST(PrimeDeviceTest, ReadsEveryField) {
  auto d = ReadAs<Device>(kDevice);
  ASSERT_TRUE(d.has_value()) << d.error().What();
  EXPECT_EQ(d->id, 12);
  EXPECT_EQ(d->thing_id, 7);
  EXPECT_EQ(d->room, 3);
  EXPECT_EQ(d->model, "zw_0086_0003_0074");
  EXPECT_EQ(d->model_alias, "Multisensor 6");
  EXPECT_EQ(d->functionality, "climate");
  EXPECT_TRUE(d->lrn);
  EXPECT_FALSE(d->problem);
  EXPECT_EQ(d->client.name, "Kitchen sensor");
  EXPECT_EQ(d->client.open_state_type, "");
  EXPECT_EQ(d->tosk.adapter, "zwave-ad");
  EXPECT_EQ(d->tosk.address, "12");
  EXPECT_EQ(d->tosk.adapter_resource, "zw");
  EXPECT_EQ(d->tosk.adapter_address, "1");
  EXPECT_EQ(d->tosk.group, "ch_0");
  EXPECT_EQ(d->param.Text(), R"({"wakeup":3600,"list":[1,2]})");
  EXPECT_EQ(d->changes.Text(), "{}");
  // The null "broken" service still counts as a map key, but Find returns nullptr for it, so size
  // is 3 while only two services are usable.
  ASSERT_EQ(d->services.size(), 3u);
  EXPECT_TRUE(d->services.Contains("broken"));
  EXPECT_EQ(d->services.Find("broken"), nullptr);
  const Service* temp = d->GetService("sensor_temp");
  ASSERT_NE(temp, nullptr);
  EXPECT_EQ(temp->addr, "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0");
  EXPECT_TRUE(temp->enabled);
  EXPECT_EQ(temp->interfaces,
            (std::vector<std::string>{"cmd.sensor.get_report", "evt.sensor.report"}));
  // A service without "enabled" reads as false, and "props": null stays a null JSON value instead
  // of failing the read.
  const Service* battery = d->GetService("battery");
  ASSERT_NE(battery, nullptr);
  EXPECT_FALSE(battery->enabled);
  EXPECT_TRUE(battery->props.IsNull());
}

// Field keys match in any letter case at every level, including the nested tosk and service
// fields.
TEST(PrimeDeviceTest, ReadsCaseFoldedKeys) {
  auto d = ReadAs<Device>(
      R"({"ID":4,"Thing":9,"MODELALIAS":"alias","Tosk":{"ADAPTER":"zigbee-ad"},
          "Services":{"out_lvl_switch":{"ADDR":"/rt:dev/rn:zigbee/ad:1/sv:out_lvl_switch/ad:4",
          "Enabled":true,"INTF":["a"]}}})");
  ASSERT_TRUE(d.has_value()) << d.error().What();
  EXPECT_EQ(d->id, 4);
  EXPECT_EQ(d->thing_id, 9);
  EXPECT_EQ(d->model_alias, "alias");
  EXPECT_EQ(d->tosk.adapter, "zigbee-ad");
  const Service* s = d->GetService("out_lvl_switch");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr, "/rt:dev/rn:zigbee/ad:1/sv:out_lvl_switch/ad:4");
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->interfaces, std::vector<std::string>{"a"});
  // Service names are map keys, matched exactly.
  EXPECT_EQ(d->GetService("OUT_LVL_SWITCH"), nullptr);
}

// Optional fields read as unset from both null and a missing key, while 0 and an empty string read
// as set. GetRoomID and GetThingID turn an unset value into 0.
TEST(PrimeDeviceTest, OptionalFieldsTellUnsetFromZero) {
  auto unset = ReadAs<Device>(R"({"room":null,"client":{"name":null}})");
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->room.has_value());
  EXPECT_FALSE(unset->thing_id.has_value());
  EXPECT_FALSE(unset->functionality.has_value());
  EXPECT_FALSE(unset->client.name.has_value());
  EXPECT_EQ(unset->GetRoomID(), 0);
  EXPECT_EQ(unset->GetThingID(), 0);
  auto zero = ReadAs<Device>(R"({"room":0,"thing":0,"functionality":"","client":{"name":""}})");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->room, 0);
  EXPECT_EQ(zero->thing_id, 0);
  EXPECT_EQ(zero->functionality, "");
  EXPECT_EQ(zero->client.name, "");
}

// Each case has one field of a wrong JSON kind, and any one of them fails the whole device.
// Integers must be whole-number literals within int32, so 12.0 and 2147483648 fail. A number is
// never accepted for a bool or a string.
TEST(PrimeDeviceTest, WrongKindsFailTheDevice) {
  const char* cases[] = {
      R"({"id":"12"})",
      R"({"id":12.0})",
      R"({"id":2147483648})",
      R"({"thing":-2147483649})",
      R"({"room":"3"})",
      R"({"model":1})",
      R"({"lrn":"true"})",
      R"({"lrn":1})",
      R"({"param":[]})",
      R"({"param":"x"})",
      R"({"type":"sensor"})",
      R"({"changes":1})",
      R"({"services":[]})",
      R"({"services":{"a":"b"}})",
      R"({"services":{"a":{"intf":"x"}}})",
      R"({"services":{"a":{"intf":[1]}}})",
      R"({"services":{"a":{"enabled":"yes"}}})",
      R"({"services":{"a":{"props":[]}}})",
      R"({"tosk":"zw"})",
      R"({"tosk":{"address":12}})",
      R"({"client":{"name":1}})",
      R"({"functionality":false})",
  };
  for (const char* c : cases) {
    auto d = ReadAs<Device>(c);
    EXPECT_FALSE(d.has_value()) << c;
  }
  // The error path names each level from the device down: the services field, the map key in
  // brackets, the service's intf field, then [1], the second element, which is the number.
  auto d = ReadAs<Device>(R"({"services":{"a":{"intf":["x",1]}}})");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().What(),
            "Device.services: [a]: Service.intf: [1]: json: cannot unmarshal number into string");
}

// GetName takes a set client name even when it is empty, else a non-empty modelAlias, else model.
// In the fourth case the null name and empty alias fall through to "M", and an empty document
// gives an empty name.
TEST(PrimeDeviceTest, GetName) {
  struct Case {
    const char* json;
    const char* name;
  };
  const Case cases[] = {
      {R"({"client":{"name":"Lamp"},"modelAlias":"A","model":"M"})", "Lamp"},
      {R"({"client":{"name":""},"modelAlias":"A","model":"M"})", ""},
      {R"({"client":{},"modelAlias":"A","model":"M"})", "A"},
      {R"({"client":{"name":null},"modelAlias":"","model":"M"})", "M"},
      {R"({})", ""},
  };
  for (const Case& c : cases) {
    auto d = ReadAs<Device>(c.json);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->GetName(), c.name) << c.json;
  }
}

// SupportsSubType looks up the type in "supported" and needs an array there, then matches only
// string elements. So the number 5 does not match "5", and the plain string under "meter" matches
// nothing.
TEST(PrimeDeviceTest, TypeAccessors) {
  auto d = ReadAs<Device>(kDevice);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->GetType(), "sensor");
  EXPECT_EQ(d->GetSubType(), "presence");
  EXPECT_TRUE(d->SupportsSubType("sensor", "presence"));
  EXPECT_TRUE(d->SupportsSubType("sensor", "motion"));
  EXPECT_FALSE(d->SupportsSubType("sensor", "5"));
  EXPECT_FALSE(d->SupportsSubType("meter", "elec"));  // not an array
  EXPECT_FALSE(d->SupportsSubType("light", "presence"));

  // Type fields of the wrong kind do not fail the read. The accessors just return empty strings
  // and false, as they do for a default Device.
  auto odd = ReadAs<Device>(R"({"type":{"type":1,"subtype":null,"supported":[]}})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->GetType(), "");
  EXPECT_EQ(odd->GetSubType(), "");
  EXPECT_FALSE(odd->SupportsSubType("sensor", "presence"));
  EXPECT_EQ(Device().GetType(), "");
}

// HasService is false for a null entry. HasInterfaces with no list only needs a non-null service,
// so battery with an empty intf passes. With a list, every named interface must be present, in any
// order.
TEST(PrimeDeviceTest, ServiceAndInterfaceChecks) {
  auto d = ReadAs<Device>(kDevice);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->HasService("sensor_temp"));
  EXPECT_TRUE(d->HasService("battery"));
  EXPECT_FALSE(d->HasService("broken"));
  EXPECT_FALSE(d->HasService("missing"));
  EXPECT_TRUE(d->HasInterfaces("sensor_temp"));
  EXPECT_TRUE(d->HasInterfaces("sensor_temp", {"evt.sensor.report"}));
  EXPECT_TRUE(d->HasInterfaces("sensor_temp", {"evt.sensor.report", "cmd.sensor.get_report"}));
  EXPECT_FALSE(d->HasInterfaces("sensor_temp", {"evt.sensor.report", "cmd.binary.set"}));
  EXPECT_TRUE(d->HasInterfaces("battery"));
  EXPECT_FALSE(d->HasInterfaces("battery", {"evt.battery.report"}));
  EXPECT_FALSE(d->HasInterfaces("broken"));
  EXPECT_FALSE(d->HasInterfaces("missing"));
}

// GetServiceProperty tells an absent key (no value) from a JSON null (a value that IsNull). It
// gives no value when the service is null, missing or has null props.
TEST(PrimeDeviceTest, ServiceProperties) {
  auto d = ReadAs<Device>(kDevice);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->GetServiceProperty("sensor_temp", "sup_units")->Text(), R"(["C","F"])");
  EXPECT_TRUE(d->GetServiceProperty("sensor_temp", "nothing")->IsNull());
  EXPECT_FALSE(d->GetServiceProperty("sensor_temp", "absent").has_value());
  EXPECT_FALSE(d->GetServiceProperty("battery", "unit").has_value());
  EXPECT_FALSE(d->GetServiceProperty("broken", "unit").has_value());

  // The typed getters return an empty string, an empty vector or 0 when the value has another
  // kind. For example, 1.5 is not an integer, so "frac" gives 0, while the int64 maximum comes
  // back exact.
  EXPECT_EQ(d->GetServicePropertyString("sensor_temp", "unit"), "C");
  EXPECT_EQ(d->GetServicePropertyString("sensor_temp", "precision"), "");
  EXPECT_EQ(d->GetServicePropertyStrings("sensor_temp", "sup_units"),
            (std::vector<std::string>{"C", "F"}));
  EXPECT_TRUE(d->GetServicePropertyStrings("sensor_temp", "unit").empty());
  EXPECT_EQ(d->GetServicePropertyInteger("sensor_temp", "precision"), 2);
  EXPECT_EQ(d->GetServicePropertyInteger("sensor_temp", "big"), 9223372036854775807LL);
  EXPECT_EQ(d->GetServicePropertyInteger("sensor_temp", "frac"), 0);
  EXPECT_EQ(d->GetServicePropertyInteger("sensor_temp", "unit"), 0);
  EXPECT_EQ(d->GetServicePropertyInteger("missing", "precision"), 0);

  // GetServicePropertyObject decodes into the caller's variable and returns whether it did. On a
  // null value it returns false and leaves the variable as it was.
  double frac = 0;
  EXPECT_TRUE(d->GetServicePropertyObject("sensor_temp", "frac", frac));
  EXPECT_EQ(frac, 1.5);
  std::string untouched = "x";
  EXPECT_FALSE(d->GetServicePropertyObject("sensor_temp", "nothing", untouched));
  EXPECT_EQ(untouched, "x");
  std::vector<std::string> units;
  EXPECT_TRUE(d->GetServicePropertyObject("sensor_temp", "sup_units", units));
  EXPECT_EQ(units.size(), 2u);
}

// MatchesTopic asks whether any non-null service address occurs inside the topic. So the battery
// address matches a topic built on it, but not one ending in 13_0. HasServiceAddress wants an
// exact address. GetAddresses lists addresses ordered by service name and skips null services.
TEST(PrimeDeviceTest, TopicsAndAddressesSkipNullServices) {
  auto d = ReadAs<Device>(kDevice);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->MatchesTopic("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0"));
  EXPECT_FALSE(d->MatchesTopic("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:battery/ad:13_0"));
  EXPECT_TRUE(d->HasServiceAddress("/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0"));
  EXPECT_FALSE(d->HasServiceAddress("/rt:dev/rn:zw/ad:1/sv:battery/ad:12"));
  EXPECT_EQ(d->GetAddresses(), (std::vector<std::string>{
                                   "/rt:dev/rn:zw/ad:1/sv:battery/ad:12_0",
                                   "/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0",
                               }));
  // An empty address occurs in every topic.
  auto empty = ReadAs<Device>(R"({"services":{"b":{"addr":"/x"},"a":{"enabled":true},"c":null}})");
  ASSERT_TRUE(empty.has_value());
  // Service "a" has no addr, so its empty address sorts first and matches any topic. A Device with
  // no services matches nothing.
  EXPECT_TRUE(empty->MatchesTopic("anything"));
  EXPECT_EQ(empty->GetAddresses(), (std::vector<std::string>{"", "/x"}));
  EXPECT_FALSE(Device().MatchesTopic("anything"));
}

// With a repeated service name, the first entry is kept and the later one is dropped without an
// error.
TEST(PrimeDeviceTest, DuplicateServicesKeepTheFirst) {
  auto d = ReadAs<Device>(R"({"services":{"s":{"addr":"/first"},"s":{"addr":"/second"}}})");
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->services.size(), 1u);
  EXPECT_EQ(d->GetService("s")->addr, "/first");
}

// Writing, reading back and writing again yields the same text, so the ToJson output is stable
// across a round trip.
TEST(PrimeDeviceTest, WritesBackWhatItRead) {
  auto d = ReadAs<Device>(kDevice);
  ASSERT_TRUE(d.has_value());
  auto json = ToJson(*d);
  ASSERT_TRUE(json.has_value());
  auto again = ReadAs<Device>(*json);
  ASSERT_TRUE(again.has_value()) << again.error().What();
  auto json2 = ToJson(*again);
  ASSERT_TRUE(json2.has_value());
  EXPECT_EQ(*json, *json2);
  EXPECT_EQ(again->GetAddresses(), d->GetAddresses());
  EXPECT_EQ(again->param, d->param);

  // Zero "addr" and "enabled", and an unset client name, are left out.
  Device bare;
  // Service{} has an empty addr and enabled false, and both are omitted. Its empty intf and props
  // are written as null. The null "n" entry stays null and sorts before "s".
  bare.services = ServiceMap({{"s", Service{}}, {"n", std::nullopt}});
  EXPECT_EQ(*ToJson(bare),
            R"({"tosk":{"adapter":"","address":"","adapter_resource":"","adapter_address":"",)"
            R"("group":""},"client":{},"functionality":null,"services":{"n":null,)"
            R"("s":{"intf":null,"props":null}},"id":0,"lrn":false,"model":"","modelAlias":"",)"
            R"("param":null,"problem":false,"room":null,"changes":null,"thing":null,"type":null})");
}

TEST(PrimeThingTest, ReadsAndWrites) {
  auto t = ReadAs<Thing>(
      R"({"id":7,"addr":"/rt:ad/rn:zw/ad:1/ad:12","name":"Sensor","devices":[12,13],
          "props":{"is_sensor":"1"},"room":3,
          "tosk":{"address":"12","adapter_service":"zwave-ad","adapter_resource":"zw",
                  "adapter_address":"1"}})");
  ASSERT_TRUE(t.has_value()) << t.error().What();
  EXPECT_EQ(t->id, 7);
  EXPECT_EQ(t->address, "/rt:ad/rn:zw/ad:1/ad:12");
  EXPECT_EQ(t->devices, (std::vector<int32_t>{12, 13}));
  EXPECT_EQ(t->room_id, 3);
  EXPECT_EQ(t->tosk.adapter_service, "zwave-ad");
  EXPECT_EQ(*ToJson(*t),
            R"({"id":7,"tosk":{"address":"12","adapter_service":"zwave-ad",)"
            R"("adapter_resource":"zw","adapter_address":"1"},"addr":"/rt:ad/rn:zw/ad:1/ad:12",)"
            R"("name":"Sensor","devices":[12,13],"props":{"is_sensor":"1"},"room":3})");
  // An empty props object and an empty devices list are both left out of the output.
  Thing bare;
  bare.props = *JsonObject::Parse("{}");
  EXPECT_EQ(*ToJson(bare),
            R"({"id":0,"tosk":{"address":"","adapter_service":"","adapter_resource":"",)"
            R"("adapter_address":""},"addr":"","name":"","room":0})");
  EXPECT_FALSE(ReadAs<Thing>(R"({"devices":[1.5]})").has_value());
  EXPECT_FALSE(ReadAs<Thing>(R"({"room":null,"props":[]})").has_value());
}

TEST(PrimeRoomTest, ReadsParamsAndArea) {
  auto r = ReadAs<Room>(
      R"({"id":3,"alias":"Kitchen","type":"kitchen","area":null,"outside":false,
          "client":{"name":"K"},
          "param":{"heating":{"desired":21.5,"target":20,"thermostat":true,"power":"on"},
                   "lighting":[1],"security":null,"sensors":["temp"],"shading":"x",
                   "triggers":{"a":1}}})");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->alias, "Kitchen");
  EXPECT_EQ(r->type, "kitchen");
  EXPECT_FALSE(r->area.has_value());
  EXPECT_EQ(r->GetAreaID(), 0);
  EXPECT_EQ(r->param.heating.desired, 21.5);
  EXPECT_EQ(r->param.heating.target, 20);
  EXPECT_TRUE(r->param.heating.thermostat);
  EXPECT_FALSE(r->param.heating.actuator);
  EXPECT_EQ(r->param.lighting.Text(), "[1]");
  EXPECT_TRUE(r->param.security.IsNull());
  EXPECT_EQ(r->param.shading.Text(), "\"x\"");
  EXPECT_EQ(r->param.sensors, std::vector<std::string>{"temp"});
  auto with_area = ReadAs<Room>(R"({"area":4})");
  ASSERT_TRUE(with_area.has_value());
  EXPECT_EQ(with_area->GetAreaID(), 4);
  EXPECT_FALSE(ReadAs<Room>(R"({"param":{"heating":{"desired":"21"}}})").has_value());
}

// House time accepts only RFC 3339 text with a "T" separator and a zone. A space-separated form, a
// bare date, an empty string and a number all fail, while null gives a zero time.
TEST(PrimeHouseTest, TimeMustBeRFC3339) {
  auto h = ReadAs<House>(R"({"mode":"home","time":"2024-05-01T12:34:56.78+02:00","learning":{}})");
  ASSERT_TRUE(h.has_value()) << h.error().What();
  EXPECT_EQ(h->mode, "home");
  EXPECT_EQ(h->time.UnixSeconds(), 1714559696);
  EXPECT_EQ(h->learning.Text(), "{}");
  for (const char* bad : {R"({"time":"2024-05-01 12:34:56 +0200"})", R"({"time":"2024-05-01"})",
                          R"({"time":""})", R"({"time":1714559696})"}) {
    EXPECT_FALSE(ReadAs<House>(bad).has_value()) << bad;
  }
  EXPECT_TRUE(ReadAs<House>(R"({"time":null})")->time.IsZero());
}

// The JSON key "prev" fills mode.previous.
TEST(PrimeHubTest, ReadsMode) {
  auto h = ReadAs<Hub>(R"({"mode":{"current":"away","prev":"home"}})");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->mode.current, "away");
  EXPECT_EQ(h->mode.previous, "home");
}

// Shortcut action keys under "attribute" (stored in device) and "room" are parsed as decimal
// integers, negatives included. A non-numeric key or a non-object value fails the shortcut.
TEST(PrimeShortcutTest, ActionsByDecimalIds) {
  auto s = ReadAs<Shortcut>(
      R"({"id":2,"client":{"name":"Night"},
          "action":{"attribute":{"12":{"power":"off"},"-1":{}},"room":{"3":{"lvl":5}}}})");
  ASSERT_TRUE(s.has_value()) << s.error().What();
  EXPECT_EQ(s->id, 2);
  ASSERT_EQ(s->action.device.size(), 2u);
  EXPECT_EQ(s->action.device.at(12).Text(), R"({"power":"off"})");
  EXPECT_EQ(s->action.device.at(-1).Text(), "{}");
  EXPECT_EQ(s->action.room.at(3).Text(), R"({"lvl":5})");
  EXPECT_FALSE(ReadAs<Shortcut>(R"({"action":{"attribute":{"lamp":{}}}})").has_value());
  EXPECT_FALSE(ReadAs<Shortcut>(R"({"action":{"attribute":{"1":[]}}})").has_value());
}

// Mode keeps its action as raw JSON, unlike Shortcut, and requires a string id.
TEST(PrimeModeTest, ReadsAction) {
  auto m = ReadAs<Mode>(R"({"id":"away","action":{"attribute":{"12":{}},"room":null}})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->id, "away");
  EXPECT_EQ(m->action.device.Text(), R"({"12":{}})");
  EXPECT_TRUE(m->action.room.IsNull());
  EXPECT_FALSE(ReadAs<Mode>(R"({"id":1})").has_value());
}

// Timer reads its action keys in either capitalisation, including those of the nested action. Both
// cases must decode to the same values.
TEST(PrimeTimerTest, ActionKeysInEitherCase) {
  const char* cases[] = {
      R"({"id":5,"enabled":true,"time":{"cron":"0 7 * * *"},
          "Action":{"Type":"shortcut","Shortcut":2,"Mode":"home",
                    "Action":{"attribute":{"12":{"power":"on"}}}}})",
      R"({"id":5,"enabled":true,"time":{"cron":"0 7 * * *"},
          "action":{"type":"shortcut","shortcut":2,"mode":"home",
                    "action":{"attribute":{"12":{"power":"on"}}}}})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto t = ReadAs<Timer>(c);
    ASSERT_TRUE(t.has_value()) << t.error().What();
    EXPECT_EQ(t->id, 5);
    EXPECT_TRUE(t->enabled);
    EXPECT_EQ(t->time.Text(), R"({"cron":"0 7 * * *"})");
    EXPECT_EQ(t->action.type, "shortcut");
    EXPECT_EQ(t->action.shortcut, 2);
    EXPECT_EQ(t->action.mode, "home");
    EXPECT_EQ(t->action.action.device.at(12).Text(), R"({"power":"on"})");
  }
  // The capitalised key wins when both are there.
  auto both = ReadAs<Timer>(R"({"action":{"type":"mode"},"Action":{"Type":"shortcut"}})");
  // When both spellings appear, the capitalised one is used. A shortcut id given as a string fails
  // the timer.
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->action.type, "shortcut");
  EXPECT_FALSE(ReadAs<Timer>(R"({"action":{"shortcut":"2"}})").has_value());
}

// fireAlarm is kept as raw JSON. A whole "null" document reads as a value with a null fire_alarm,
// while a boolean fireAlarm fails.
TEST(PrimeOstrelServicesTest, ReadsFireAlarm) {
  auto s = ReadAs<OstrelServices>(R"({"fireAlarm":{"enabled":true}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->fire_alarm.Text(), R"({"enabled":true})");
  EXPECT_TRUE(ReadAs<OstrelServices>("null")->fire_alarm.IsNull());
  EXPECT_FALSE(ReadAs<OstrelServices>(R"({"fireAlarm":true})").has_value());
}

}  // namespace
}  // namespace framework::prime
