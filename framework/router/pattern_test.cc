#include "framework/router/pattern.h"

#include <gtest/gtest.h>

namespace framework::router {
namespace {

TEST(TopicPatternTest, RendersPartsByResourceType) {
  struct Case {
    TopicPattern pattern;
    const char* want;
  };
  const Case cases[] = {
      {TopicPatternApplication("vardel"), "pt:j1/+/rt:app/rn:vardel/ad:1"},
      {{.PayloadType = "j1",
        .MsgType = "evt",
        .ResourceType = "app",
        .ResourceName = "ostrel",
        .ResourceAddress = "1"},
       "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1"},
      {{.PayloadType = "j1", .MsgType = "evt", .ResourceType = "ad"}, "pt:j1/mt:evt/rt:ad/+/+"},
      {{.PayloadType = "j1", .MsgType = "evt", .ResourceType = "dev"},
       "pt:j1/mt:evt/rt:dev/+/+/+/+"},
      {{.PayloadType = "j1", .MsgType = "cmd", .ResourceType = "discovery"},
       "pt:j1/mt:cmd/rt:discovery"},
      {{.PayloadType = "j1", .MsgType = "evt", .ResourceType = "cloud", .ResourceName = "c"},
       "pt:j1/mt:evt/rt:cloud/rn:c/+"},
      {{.PayloadType = "j1",
        .MsgType = "evt",
        .ResourceType = "dev",
        .ResourceName = "zw",
        .ResourceAddress = "1",
        .ServiceName = "dev_sys",
        .ServiceAddress = "15_0"},
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0"},
      // Resource types without a short form use all seven parts.
      {{}, "+/+/+/+/+/+/+"},
      {{.PayloadType = "j1", .ResourceType = "thing"}, "pt:j1/+/rt:thing/+/+/+/+"},
      // A wildcard given as a value stays a whole level.
      {{.PayloadType = "j1", .MsgType = "+", .ResourceType = "ad", .ResourceName = "#"},
       "pt:j1/+/rt:ad/#/+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pattern.String(), c.want);
  }
}

TEST(TopicPatternTest, ApplicationPatternParts) {
  TopicPattern p = TopicPatternApplication("vardel");
  EXPECT_EQ(p, (TopicPattern{.PayloadType = "j1",
                             .ResourceType = "app",
                             .ResourceName = "vardel",
                             .ResourceAddress = "1"}));
}

}  // namespace
}  // namespace framework::router
