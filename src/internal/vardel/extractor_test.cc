/*
 * Tests the extractor by rendering its output as strings, one pipe-joined line for each thing and
 * each adapter, so a whole result is checked with a single ElementsAre. The cases cover skipped
 * devices, the choice of adapter name, grouping devices by thing, and the order of adapters.
 */
#include "src/internal/vardel/extractor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/internal/vardel/testing/fakes.h"

namespace vardel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::MakeDevice;
using testing::ZigbeeDevice;
using testing::ZwDevice;

// A thing as "id|address|adapter|service|device,device".
std::string Describe(const Thing& t) {
  std::string ids;
  // Device ids are joined with commas in their stored order, so an expected "21,22,24" also checks
  // the order in which devices were grouped.
  for (const auto& id : t.DeviceIDs()) ids += (ids.empty() ? "" : ",") + id;
  return t.ThingID() + "|" + t.ThingAddress() + "|" + t.AdapterName() + "|" + t.AdapterService() +
         "|" + ids;
}

std::vector<std::string> Describe(const Things& things) {
  std::vector<std::string> out;
  for (const auto& t : things) out.push_back(Describe(*t));
  return out;
}

std::vector<std::string> Describe(const Adapters& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) out.push_back(a->ResourceName() + "|" + a->ServiceName());
  return out;
}

TEST(ExtractorTest, EmptyListGivesNothing) {
  auto [adapters, things] = NewExtractor()->Extract({});
  EXPECT_THAT(adapters, IsEmpty());
  EXPECT_THAT(things, IsEmpty());
}

TEST(ExtractorTest, DevicesThatDoNotQualifyAreSkipped) {
  // A valid service address, so each case below fails only on the one field it changes.
  const std::string addr = "/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:12_0";
  struct Case {
    const char* name;
    std::shared_ptr<const framework::prime::Device> device;
  };
  const Case cases[] = {
      {"null device", nullptr},
      {"no thing id", MakeDevice(1, std::nullopt, "zwave-ad", "12", {addr})},
      {"thing id 0", MakeDevice(1, 0, "zwave-ad", "12", {addr})},
      {"empty adapter", MakeDevice(1, 7, "", "12", {addr})},
      {"empty address", MakeDevice(1, 7, "zwave-ad", "", {addr})},
      {"no services", MakeDevice(1, 7, "zwave-ad", "12", {})},
      {"null service only", MakeDevice(1, 7, "zwave-ad", "12", {std::nullopt})},
      {"empty service address", MakeDevice(1, 7, "zwave-ad", "12", {""})},
      {"address without resource name", MakeDevice(1, 7, "zwave-ad", "12", {"/rt:dev/ad:1"})},
      {"address that does not parse", MakeDevice(1, 7, "zwave-ad", "12", {"rn:zw/garbage"})},
  };
  for (const Case& c : cases) {
    // Names the failing case, since all cases share the same expectations.
    SCOPED_TRACE(c.name);
    auto [adapters, things] = NewExtractor()->Extract({c.device});
    EXPECT_THAT(adapters, IsEmpty());
    EXPECT_THAT(things, IsEmpty());
  }
}

TEST(ExtractorTest, NameFromTheFirstUsableServiceAddress) {
  // Services are walked past null entries and addresses without a name.
  auto device = MakeDevice(5, -3, "zwave-ad", "12",
                           {std::nullopt, "rn:zw/garbage", "", "/rt:dev/rn:zw/ad:1/sv:x/ad:12_0"});
  auto [adapters, things] = NewExtractor()->Extract({device});
  EXPECT_THAT(Describe(things), ElementsAre("-3|12|zw|zwave-ad|5"));
  EXPECT_THAT(Describe(adapters), ElementsAre("zw|zwave-ad"));
}

TEST(ExtractorTest, GroupsDevicesByThing) {
  // Device 22 names another adapter and service, but it joins thing 7, whose fields come from
  // device 21, so no adapter "zw2" appears. Device 23 has no usable address and is left out of the
  // ids.
  framework::prime::Devices devices{
      ZwDevice(21, 7, "12"),
      ZigbeeDevice(30, 9, "ab"),
      MakeDevice(22, 7, "zwave-other", "13", {"/rt:dev/rn:zw2/ad:1/sv:x/ad:13_0"}),
      ZwDevice(40, 8, "14"),
      MakeDevice(23, 7, "zwave-ad", "12", {std::nullopt}),  // skipped: no address
      ZwDevice(24, 7, "12"),
  };
  auto [adapters, things] = NewExtractor()->Extract(devices);
  EXPECT_THAT(Describe(things), ElementsAre("7|12|zw|zwave-ad|21,22,24", "9|ab|zigbee|zigbee|30",
                                            "8|14|zw|zwave-ad|40"));
  EXPECT_THAT(Describe(adapters), ElementsAre("zw|zwave-ad", "zigbee|zigbee"));
  // Extraction attaches no state; the store gives the things and adapters their state later.
  for (const auto& t : things) EXPECT_EQ(t->State(), nullptr);
  for (const auto& a : adapters) EXPECT_EQ(a->State(), nullptr);
}

TEST(ExtractorTest, AdaptersInOrderOfFirstAppearance) {
  // Two adapter names each appear twice with different service names; only the first service name
  // of each is kept.
  framework::prime::Devices devices{
      MakeDevice(1, 1, "zw-first", "2", {"/rt:dev/rn:zw/ad:1/sv:x/ad:2_0"}),
      MakeDevice(2, 2, "zigbee-first", "a", {"/rt:dev/rn:zigbee/ad:1/sv:x/ad:a_0"}),
      MakeDevice(3, 3, "zw-second", "3", {"/rt:dev/rn:zw/ad:1/sv:x/ad:3_0"}),
      MakeDevice(4, 4, "zigbee-second", "b", {"/rt:dev/rn:zigbee/ad:1/sv:x/ad:b_0"}),
  };
  auto [adapters, things] = NewExtractor()->Extract(devices);
  EXPECT_THAT(Describe(adapters), ElementsAre("zw|zw-first", "zigbee|zigbee-first"));
  EXPECT_EQ(things.size(), 4u);
}

}  // namespace
}  // namespace vardel
