/*
 * Tests reading Devices from JSON, including null elements, and the Devices finders and filters
 * over a fixture with duplicate ids and shared addresses. It also tests reading every other
 * component list and the fixed component names.
 */
#include "framework/prime/type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/prime/decode.h"

namespace framework::prime {
namespace {

// Shows a null element as -1, so a test can check where nulls sit in a list.
std::vector<int32_t> IDs(const Devices& devices) {
  std::vector<int32_t> out;
  for (const auto& d : devices) out.push_back(d ? d->id : -1);
  return out;
}

// EXPECT rather than ASSERT reports a failed read without stopping the calling test.
Devices ReadDevices(std::string_view json) {
  Devices devices;
  auto s = ReadJson(json, devices);
  EXPECT_TRUE(s.has_value()) << s.error().What();
  return devices;
}

// Devices 1..4 with a null element in between; 2 and 4 share thing 20, 3 has
// no thing.
constexpr const char* kDevices = R"([
  {"id":1,"thing":10,"services":{"a":{"addr":"/rt:dev/rn:zw/ad:1/sv:a/ad:1_0"},"n":null}},
  null,
  {"id":2,"thing":20,"services":{"a":{"addr":"/rt:dev/rn:zw/ad:1/sv:a/ad:2_0"}}},
  {"id":3,"services":null},
  {"id":4,"thing":20,"services":{"b":{"addr":"/rt:dev/rn:zigbee/ad:1/sv:b/ad:4"},
                                 "a":{"addr":"/rt:dev/rn:zw/ad:1/sv:a/ad:2_0"}}},
  {"id":1,"thing":11}
])";

TEST(PrimeDevicesTest, ReadKeepsNullElements) {
  Devices devices = ReadDevices(kDevices);
  EXPECT_EQ(IDs(devices), (std::vector<int32_t>{1, -1, 2, 3, 4, 1}));
  // A JSON null and an empty array both read as an empty list.
  EXPECT_TRUE(ReadDevices("null").empty());
  EXPECT_TRUE(ReadDevices("[]").empty());
  Devices bad;
  auto s = ReadJson(R"([{"id":1},{"id":"2"}])", bad);
  ASSERT_FALSE(s.has_value());
  // The error names the array index and the field that failed.
  EXPECT_EQ(s.error().What(), "[1]: Device.id: json: cannot unmarshal string into int32");
  // A single object where an array is expected fails.
  EXPECT_FALSE(ReadJson(R"({"id":1})", bad).has_value());
}

TEST(PrimeDevicesTest, FindersSkipNullElements) {
  Devices devices = ReadDevices(kDevices);
  ASSERT_NE(devices.FindByID(4), nullptr);
  EXPECT_EQ(devices.FindByID(4)->id, 4);
  // Device id 1 appears twice, and FindByID returns the first, with thing 10.
  EXPECT_EQ(devices.FindByID(1)->thing_id, 10);  // the first of two
  EXPECT_EQ(devices.FindByID(99), nullptr);

  struct Case {
    const char* topic;
    int32_t id;  // 0: none
  };
  // A topic matches a device through the service-address tail after its prefix. Devices 2 and 4
  // share an address, so list order picks 2. The empty topic matches nothing.
  const Case cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:a/ad:1_0", 1},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:a/ad:2_0", 2},  // 2 before 4
      {"pt:j1/mt:evt/rt:dev/rn:zigbee/ad:1/sv:b/ad:4", 4},
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:a/ad:3_0", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    auto d = devices.FindByTopic(c.topic);
    EXPECT_EQ(d ? d->id : 0, c.id) << c.topic;
  }
  EXPECT_EQ(devices.FindByServiceAddress("/rt:dev/rn:zigbee/ad:1/sv:b/ad:4")->id, 4);
  // Address matching is exact equality: a prefix of an address does not match.
  EXPECT_EQ(devices.FindByServiceAddress("/rt:dev/rn:zigbee/ad:1/sv:b"), nullptr);

  // A service without an address matches every topic.
  Devices with_empty = ReadDevices(R"([null,{"id":8,"services":{"x":{"enabled":true}}}])");
  // Device 8 matches a topic whose address no device has, because its only service has no address.
  EXPECT_EQ(with_empty.FindByTopic("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:a/ad:3_0")->id, 8);
}

TEST(PrimeDevicesTest, FilterByIDsFollowsListOrderAndRepeats) {
  Devices devices = ReadDevices(kDevices);
  // Output follows list order (2 before 4), and 4 appears twice because it is asked for twice.
  EXPECT_EQ(IDs(devices.FilterByIDs({4, 2, 4})), (std::vector<int32_t>{2, 4, 4}));
  // Both devices with id 1 are returned.
  EXPECT_EQ(IDs(devices.FilterByIDs({1})), (std::vector<int32_t>{1, 1}));
  EXPECT_TRUE(devices.FilterByIDs({}).empty());
  EXPECT_TRUE(devices.FilterByIDs({0, 99}).empty());
}

TEST(PrimeDevicesTest, FilterByThingID) {
  Devices devices = ReadDevices(kDevices);
  EXPECT_EQ(IDs(devices.FilterByThingID(20)), (std::vector<int32_t>{2, 4}));
  EXPECT_EQ(IDs(devices.FilterByThingID(11)), (std::vector<int32_t>{1}));
  EXPECT_TRUE(devices.FilterByThingID(0).empty());  // also with device 3 having no thing
  EXPECT_TRUE(devices.FilterByThingID(99).empty());
}

TEST(PrimeListsTest, ReadEveryComponentList) {
  Things things;
  ASSERT_TRUE(ReadJson(R"([{"id":7,"name":"t"},null])", things));
  ASSERT_EQ(things.size(), 2u);
  EXPECT_EQ(things.FindByID(7)->name, "t");
  EXPECT_EQ(things.FindByID(0), nullptr);
  Rooms rooms;
  ASSERT_TRUE(ReadJson(R"([null,{"id":3,"alias":"Hall"}])", rooms));
  EXPECT_EQ(rooms.FindByID(3)->alias, "Hall");
  Areas areas;
  ASSERT_TRUE(ReadJson(R"([{"id":1,"name":"Home","props":{"hNumber":"5"}}])", areas));
  EXPECT_EQ(areas.FindByID(1)->props.h_number, "5");
  Shortcuts shortcuts;
  ASSERT_TRUE(ReadJson(R"([{"id":1}])", shortcuts));
  Modes modes;
  // Mode ids are strings, unlike the integer ids of the RecordList types.
  ASSERT_TRUE(ReadJson(R"([{"id":"home"}])", modes));
  EXPECT_EQ(modes[0]->id, "home");
  Timers timers;
  // The timer's action is read from the capitalised "Action" key.
  ASSERT_TRUE(ReadJson(R"([{"id":1,"Action":{"type":"mode","mode":"away"}}])", timers));
  EXPECT_EQ(timers[0]->action.mode, "away");
  std::optional<House> house = House{};
  // Reading null into a set optional resets it to empty.
  ASSERT_TRUE(ReadJson("null", house));
  EXPECT_FALSE(house.has_value());
  std::optional<Hub> hub;
  ASSERT_TRUE(ReadJson(R"({"mode":{"current":"home"}})", hub));
  EXPECT_EQ(hub->mode.current, "home");
}

TEST(PrimeComponentsTest, NamesInOrder) {
  EXPECT_EQ(kComponents.front(), "device");
  EXPECT_EQ(kComponents.back(), "state");
  for (std::string_view name : kComponents) EXPECT_TRUE(IsComponent(name));
  // Matching is exact: plurals, other case, the empty name and unlisted names are rejected.
  for (std::string_view name : {"devices", "Device", "", "attribute"}) {
    EXPECT_FALSE(IsComponent(name)) << name;
  }
}

}  // namespace
}  // namespace framework::prime
