/*
 * Tests topic serialisation, parsing, prefix detaching and the topic helpers from the utils
 * headers, mostly as case tables. Each case's name or topic is streamed into the failure message.
 * Serialize cases check ToString first and Serialize second, because Serialize changes the record
 * it runs on. The round trip test feeds Serialize output back through NewAddressFromString and
 * compares the whole record with operator==.
 */
#include "tosk/address.h"

#include <gtest/gtest.h>

#include "tosk/utils/ascii.h"
#include "tosk/utils/topic.h"

namespace tosk {
namespace {

// Arguments follow topic order; the service fields and the prefix default to empty, so adapter and
// app cases need only five arguments.
Address Addr(std::string pt, std::string mt, std::string rt, std::string rn, std::string ad,
             std::string sv = "", std::string sad = "", std::string prefix = "") {
  Address a;
  a.global_prefix = std::move(prefix);
  a.payload_type = std::move(pt);
  a.msg_type = std::move(mt);
  a.resource_type = std::move(rt);
  a.resource_name = std::move(rn);
  a.resource_address = std::move(ad);
  a.service_name = std::move(sv);
  a.service_address = std::move(sad);
  return a;
}

TEST(AddressTest, SerializeByResourceType) {
  struct Case {
    const char* name;
    Address addr;
    std::string want;
  };
  // The empty-values case shows that every label is still written for "dev". The wildcard case
  // shows "#" and "+" written bare while the ad labels stay.
  const Case cases[] = {
      {"adapter command", Addr("", "cmd", "ad", "zw", "1"), "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1"},
      {"app event", Addr("j1", "evt", "app", "ostrel", "1"), "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1"},
      {"cloud", Addr("j1c1", "evt", "cloud", "c", "2"), "pt:j1c1/mt:evt/rt:cloud/rn:c/ad:2"},
      {"device service", Addr("j1", "evt", "dev", "zw", "1", "dev_sys", "15_0"),
       "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0"},
      {"device, empty values keep labels", Addr("", "", "dev", "", ""),
       "pt:j1/mt:/rt:dev/rn:/ad:/sv:/ad:"},
      {"device wildcards written bare", Addr("j1", "evt", "dev", "#", "1", "+", "+"),
       "pt:j1/mt:evt/rt:dev/#/ad:1/+/+"},
      {"wildcard only when the whole value", Addr("j1", "evt", "ad", "++", "#1"),
       "pt:j1/mt:evt/rt:ad/rn:++/ad:#1"},
      {"discovery drops rn and ad", Addr("j1", "cmd", "discovery", "x", "1"),
       "pt:j1/mt:cmd/rt:discovery"},
      {"unknown type", Addr("j1", "cmd", "thing", "x", "1"), ""},
      {"empty type", Addr("j1", "cmd", "", "x", "1"), ""},
      {"unknown type with prefix", Addr("j1", "cmd", "thing", "x", "1", "", "", "site7"), "site7/"},
      {"prefix", Addr("j1", "cmd", "ad", "zw", "1", "", "", "site7"),
       "site7/pt:j1/mt:cmd/rt:ad/rn:zw/ad:1"},
  };
  for (const auto& c : cases) {
    // ToString runs first so it still sees an empty payload_type; Serialize must then give the
    // same text after it stores "j1" on this copy.
    Address a = c.addr;
    EXPECT_EQ(a.ToString(), c.want) << c.name;
    EXPECT_EQ(a.Serialize(), c.want) << c.name;
  }
}

TEST(AddressTest, SerializeFillsEmptyPayloadType) {
  Address a = Addr("", "cmd", "ad", "zw", "1");
  // The whole record is kept so that the comparison after ToString catches a change to any field.
  const Address before = a;
  EXPECT_EQ(a.ToString(), "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1");
  EXPECT_EQ(a, before) << "ToString must not change the record";
  EXPECT_EQ(a.Serialize(), "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1");
  EXPECT_EQ(a.payload_type, "j1");
  // Also for a type that writes nothing.
  Address b = Addr("", "cmd", "thing", "", "");
  EXPECT_EQ(b.Serialize(), "");
  EXPECT_EQ(b.payload_type, "j1");
}

TEST(AddressTest, Parse) {
  struct Case {
    std::string topic;
    Address want;
  };
  // In the second case, ad:1 goes to the resource address because no sv has been seen yet. A
  // leading "/" gives an empty prefix. Unknown labels such as xx are skipped. A repeated rn keeps
  // the last value. "pt:" sets an empty payload type.
  const Case cases[] = {
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0",
       Addr("j1", "evt", "dev", "zw", "1", "dev_sys", "15_0")},
      // sv after both ad: the second ad overwrites the resource address.
      {"pt:j1/mt:evt/rt:dev/rn:zw/ad:1/ad:15_0/sv:dev_sys",
       Addr("j1", "evt", "dev", "zw", "15_0", "dev_sys", "")},
      {"/rt:dev/rn:zw/ad:1/sv:dev_sys/ad:15_0", Addr("", "", "dev", "zw", "1", "dev_sys", "15_0")},
      {"site7/pt:j1/mt:cmd/rt:ad/rn:zw/ad:1", Addr("j1", "cmd", "ad", "zw", "1", "", "", "site7")},
      {"pt:j1/xx:1/abc:1/mt:cmd/rt:ad/rn:zw/ad:1", Addr("j1", "cmd", "ad", "zw", "1")},
      {"rn:zw/pt:j1/rn:ostrel", Addr("j1", "", "", "ostrel", "")},
      {"pt:", Addr("", "", "", "", "")},
      {"", Addr("", "", "", "", "")},
      {"pt:j1/mt:cmd/rt:discovery", Addr("j1", "cmd", "discovery", "", "")},
  };
  for (const auto& c : cases) {
    auto got = NewAddressFromString(c.topic);
    ASSERT_TRUE(got.has_value()) << c.topic;
    EXPECT_EQ(*got, c.want) << c.topic;
  }
}

TEST(AddressTest, ParseFailures) {
  // Expected failures, in order: a second unlabelled level, a trailing bare wildcard, a value with
  // two colons, an empty middle level, a trailing empty level, and a bare "#".
  for (std::string topic :
       {"site7/extra/pt:j1", "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1/+", "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1:2",
        "pt:j1//mt:cmd", "pt:j1/", "pt:j1/mt:cmd/#"}) {
    auto got = NewAddressFromString(topic);
    ASSERT_FALSE(got.has_value()) << topic;
    EXPECT_TRUE(got.error().Is(kErrIncorrectAddress)) << topic;
    // The text is in the transport's log line for a topic it cannot parse.
    EXPECT_EQ(got.error().What(), "Incorrectly formatted address") << topic;
  }
}

TEST(AddressTest, RoundTrip) {
  // These cover each layout family and a prefix. The discovery case round-trips only because its
  // rn and ad are empty, since Build drops them for that type.
  const Address addrs[] = {
      Addr("j1", "evt", "dev", "zw", "1", "dev_sys", "15_0"),
      Addr("j1c1", "cmd", "ad", "zigbee", "1"),
      Addr("j1", "rsp", "app", "vardel", "1", "", "", "site7"),
      Addr("j1", "cmd", "discovery", "", ""),
  };
  // The loop takes a copy because Serialize is non-const. Every payload type is already set, so
  // Serialize leaves the record unchanged before the comparison.
  for (Address a : addrs) {
    auto back = NewAddressFromString(a.Serialize());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, a);
  }
}

TEST(AddressTest, DetachGlobalPrefix) {
  struct Case {
    std::string topic, prefix, rest;
  };
  // "/pt:j1" gives an empty prefix because the level before the slash is empty. A topic without
  // "pt:" returns nothing, not the input.
  const Case cases[] = {
      {"site7/pt:j1/mt:evt/rt:app/rn:ostrel/ad:1", "site7", "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1"},
      {"a/b/pt:j1/mt:evt", "a/b", "pt:j1/mt:evt"},
      {"pt:j1/mt:evt/rt:app/rn:ostrel/ad:1", "", "pt:j1/mt:evt/rt:app/rn:ostrel/ad:1"},
      {"x/zpt:j1/mt:evt", "x", "zpt:j1/mt:evt"},  // "pt:" anywhere in the level
      {"/pt:j1", "", "pt:j1"},
      {"a/b/c", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [prefix, rest] = DetachGlobalPrefixFromTopic(c.topic);
    EXPECT_EQ(prefix, c.prefix) << c.topic;
    EXPECT_EQ(rest, c.rest) << c.topic;
  }
}

TEST(TopicTest, RouteIncludesTopic) {
  struct Case {
    std::string route, topic;
    bool want;
  };
  // As these cases expect, "#" also matches its parent level and the empty topic, "+" matches an
  // empty level, comparison is case-sensitive, and an empty route matches only the empty topic.
  const Case cases[] = {
      {"pt:j1/mt:evt/rt:dev/#", "pt:j1/mt:evt/rt:dev", true},
      {"pt:j1/mt:evt/rt:dev/#", "pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:s/ad:2", true},
      {"pt:j1/mt:evt/rt:dev/#", "pt:j1/mt:evt/rt:ad/rn:zw", false},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a//c", true},
      {"a/+/c", "a/c", false},
      {"a/+/c", "a/b/c/d", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"#", "anything/at/all", true},
      {"#", "", true},
      {"", "", true},
      {"", "a", false},
      {"+", "", true},
      {"a/b", "a/B", false},
      {"pt:j1/+/rt:app/rn:vardel/ad:1", "pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", true},
      // A labelled level is never a wildcard.
      {"pt:j1/mt:+/rt:app", "pt:j1/mt:cmd/rt:app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteIncludesTopic(c.route, c.topic), c.want) << c.route << " vs " << c.topic;
  }
}

TEST(TopicTest, IsValidPublishTopic) {
  EXPECT_TRUE(IsValidPublishTopic("pt:j1/mt:evt/rt:app/rn:vardel/ad:1"));
  // Empty topics and wildcard levels are refused, and so is a '+' inside a labelled value.
  EXPECT_FALSE(IsValidPublishTopic(""));
  EXPECT_FALSE(IsValidPublishTopic("pt:j1/mt:+/rt:app"));
  EXPECT_FALSE(IsValidPublishTopic("pt:j1/#"));
  EXPECT_FALSE(IsValidPublishTopic("pt:j1/rn:a+b"));
}

TEST(TopicTest, TopicWireProblemRefusesWhatTheWireOrTheBrokerCannotTake) {
  struct Case {
    std::string topic, want;
  };
  // 65535 bytes is accepted and one byte more is refused. Each character problem names its code
  // point, and byte sequences that fail to decode all give the same UTF-8 message.
  const Case cases[] = {
      {"pt:j1/mt:evt/rt:app/rn:vardel/ad:1", ""},
      {"", ""},
      {std::string(65535, 'a'), ""},
      {std::string(65536, 'a'), "is longer than 65535 bytes"},
      {std::string(70000, 'a'), "is longer than 65535 bytes"},
      {"rn:K\xc3\xbc"
       "che/\xe2\x82\xac/\xf0\x9f\x98\x80/\xc2\xa0/\xef\xbf\xbd",
       ""},
      {std::string("a/\0b", 4), "contains U+0000"},
      {"a/\x01", "contains U+0001"},
      {"a/\x1f", "contains U+001F"},
      {"a/\x7f", "contains U+007F"},
      {"a/\xc2\x9f", "contains U+009F"},
      {"a/\xef\xb7\x90", "contains U+FDD0"},
      {"a/\xef\xbf\xbf", "contains U+FFFF"},
      {"a/\xf0\x9f\xbf\xbe", "contains U+1FFFE"},
      {"K\xfc"
       "che",
       "is not valid UTF-8"},                        // Latin-1
      {"a/\xc3", "is not valid UTF-8"},              // cut short at the end
      {"a/\xe2\x82/b", "is not valid UTF-8"},        // cut short in the middle
      {"a/\xc0\x80", "is not valid UTF-8"},          // overlong U+0000
      {"a/\xe0\x80\xaf", "is not valid UTF-8"},      // overlong '/'
      {"a/\xed\xa0\x80", "is not valid UTF-8"},      // surrogate
      {"a/\xf4\x90\x80\x80", "is not valid UTF-8"},  // above U+10FFFF
      {"a/\xff", "is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // Only the first 40 bytes are quoted, so the 70000-byte cases do not flood the failure output.
    EXPECT_EQ(TopicWireProblem(c.topic), c.want) << QuoteText(c.topic.substr(0, 40));
  }
}

TEST(TopicTest, MaxPublishPayloadLeavesRoomForTheHeaders) {
  // Remaining length: 2 (topic length) + topic + 2 (packet id from QoS 1) + payload.
  EXPECT_EQ(MaxPublishPayload(10, 0), 268435455u - 12);
  // QoS 1 adds the two-byte packet id: 2 + 10 + 2 = 14.
  EXPECT_EQ(MaxPublishPayload(10, 1), 268435455u - 14);
  // QoS 2 also carries a packet id: 2 + 65535 + 2 = 65539.
  EXPECT_EQ(MaxPublishPayload(65535, 2), 268435455u - 65539);
  // When the topic alone fills the limit, the result is 0 instead of wrapping the unsigned
  // subtraction.
  EXPECT_EQ(MaxPublishPayload(268435455, 1), 0u);
}

}  // namespace
}  // namespace tosk
