/*
 * Tests the framework's voters against one fixed device event. A table of voters with expected
 * answers checks exact comparison (prefixes, other letter case and MQTT wildcards do not match)
 * and negation. A second test drops the payload and address to show that the voters which read
 * them refuse.
 */
#include "framework/router/voter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace framework::router {
namespace {

tosk::Message DeviceMessage() {
  tosk::Message m;
  // The topic and the parsed address come from the same text, so ForTopic and ForResourceType see
  // matching fields; the table expects the resource type "dev".
  m.topic = "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0";
  m.addr = std::make_shared<const tosk::Address>(
      *tosk::NewAddressFromString("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0"));
  tosk::ToskMessage p;
  p.type = "evt.sensor.report";
  p.service = "sensor_temp";
  m.payload = std::make_shared<const tosk::ToskMessage>(p);
  return m;
}

TEST(VoterTest, FrameworkVotersCompareExactly) {
  const tosk::Message m = DeviceMessage();
  struct Case {
    const char* name;
    MessageVoterPtr voter;
    bool want;
  };
  const Case cases[] = {
      {"type equal", ForType("evt.sensor.report"), true},
      {"type prefix only", ForType("evt.sensor"), false},
      {"type other case", ForType("EVT.sensor.report"), false},
      {"service equal", ForService("sensor_temp"), true},
      {"service differs", ForService("sensor_lumin"), false},
      {"topic equal", ForTopic("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0"), true},
      {"topic pattern is not matched", ForTopic("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/+"),
       false},
      {"resource type equal", ForResourceType("dev"), true},
      {"resource type differs", ForResourceType("ad"), false},
      {"not of a refusing voter", Not(ForType("cmd.other")), true},
      {"not of an accepting voter", Not(ForService("sensor_temp")), false},
      {"not of not", Not(Not(ForResourceType("dev"))), true},
      {"function voter", MessageVoterFn([](const tosk::Message& x) { return x.topic.size() > 3; }),
       true},
      {"null function refuses", MessageVoterFn(nullptr), false},
  };
  for (const Case& c : cases) {
    // The case name is streamed into the failure message, so a failing row can be told apart from
    // the others.
    EXPECT_EQ(c.voter->Vote(m), c.want) << c.name;
  }
}

TEST(VoterTest, PayloadAndAddressVotersRefuseWhatIsMissing) {
  tosk::Message m = DeviceMessage();
  m.payload = nullptr;
  m.addr = nullptr;
  // These refuse because the payload and address are null: the null checks run before any
  // comparison.
  EXPECT_FALSE(ForType("")->Vote(m));
  EXPECT_FALSE(ForService("")->Vote(m));
  EXPECT_FALSE(ForResourceType("")->Vote(m));
  EXPECT_TRUE(Not(ForType(""))->Vote(m));
  // ForTopic reads only the topic text, so it still accepts.
  EXPECT_TRUE(ForTopic("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0")->Vote(m));
}

}  // namespace
}  // namespace framework::router
