/*
 * Checks TopicPattern::String against whole expected filter texts, one table row per resource-type
 * layout, and checks that TopicPatternApplication fills exactly the four parts the header names.
 * Both tests compare complete values, so a change to the label format, the part order or the
 * factory's defaults shows up as a mismatch.
 */
#include "framework/router/pattern.h"

#include <gtest/gtest.h>

namespace framework::router {
namespace {

// Each row pairs a pattern with its full filter text; together the rows cover the five-part,
// three-part and seven-part layouts, an empty pattern, an unknown resource type and wildcard
// values.
TEST(TopicPatternTest, RendersPartsByResourceType) {
  struct Case {
    TopicPattern pattern;
    const char* want;
  };
  const Case cases[] = {
      {TopicPatternApplication("vardel"), "pt:j1/+/rt:app/rn:vardel/ad:1"},
      {{.payload_type = "j1",
        .msg_type = "evt",
        .resource_type = "app",
        .resource_name = "ostrel",
        .resource_address = "1"},
       "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1"},
      {{.payload_type = "j1", .msg_type = "evt", .resource_type = "ad"}, "pt:j1/mt:evt/rt:ad/+/+"},
      {{.payload_type = "j1", .msg_type = "evt", .resource_type = "dev"},
       "pt:j1/mt:evt/rt:dev/+/+/+/+"},
      {{.payload_type = "j1", .msg_type = "cmd", .resource_type = "discovery"},
       "pt:j1/mt:cmd/rt:discovery"},
      {{.payload_type = "j1", .msg_type = "evt", .resource_type = "cloud", .resource_name = "c"},
       "pt:j1/mt:evt/rt:cloud/rn:c/+"},
      {{.payload_type = "j1",
        .msg_type = "evt",
        .resource_type = "dev",
        .resource_name = "zw",
        .resource_address = "1",
        .service_name = "dev_sys",
        .service_address = "15_0"},
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0"},
      // Resource types without a short form use all seven parts.
      {{}, "+/+/+/+/+/+/+"},
      {{.payload_type = "j1", .resource_type = "thing"}, "pt:j1/+/rt:thing/+/+/+/+"},
      // A wildcard given as a value stays a whole level.
      {{.payload_type = "j1", .msg_type = "+", .resource_type = "ad", .resource_name = "#"},
       "pt:j1/+/rt:ad/#/+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pattern.String(), c.want);
  }
}

// Compared with the defaulted operator==, so msg_type, service_name and service_address must stay
// empty; a filled msg_type would render as mt:value instead of "+" and narrow the filter below all
// message types.
TEST(TopicPatternTest, ApplicationPatternParts) {
  TopicPattern p = TopicPatternApplication("vardel");
  EXPECT_EQ(p, (TopicPattern{.payload_type = "j1",
                             .resource_type = "app",
                             .resource_name = "vardel",
                             .resource_address = "1"}));
}

}  // namespace
}  // namespace framework::router
