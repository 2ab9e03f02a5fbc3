/*
 * Table-driven tests of ParseServerUri. The first checks host, port and TLS flag for each scheme,
 * for bracketed IPv6 and for the default ports. The second checks that each refused form fails.
 */
#include "tosk/utils/server_uri.h"

#include <gtest/gtest.h>

namespace tosk {
namespace {

TEST(ServerUriTest, ReadsTheFormsTheSettingsUse) {
  struct Case {
    const char* uri;
    std::string host;
    int port;
    bool tls;
  } cases[] = {
      {"tcp://127.0.0.1:1883", "127.0.0.1", 1883, false},
      {"tcp://broker.local", "broker.local", 1883, false},
      {"mqtt://hub:1884/", "hub", 1884, false},
      {"tcp://[::1]:18830", "::1", 18830, false},
      {"tcp://[fe80::1]", "fe80::1", 1883, false},
      {"ssl://hub", "hub", 8883, true},
      {"mqtts://hub:9000", "hub", 9000, true},
  };
  for (const Case& c : cases) {
    auto got = ParseServerUri(c.uri);
    // ASSERT returns from the test on failure, so got is never dereferenced below when it holds an
    // error.
    ASSERT_TRUE(got) << c.uri << ": " << got.error().What();
    EXPECT_EQ(got->host, c.host) << c.uri;
    EXPECT_EQ(got->port, c.port) << c.uri;
    EXPECT_EQ(got->tls, c.tls) << c.uri;
  }
}

TEST(ServerUriTest, RefusesWhatCannotBeConnectedTo) {
  for (const char* uri :
       {"", "127.0.0.1:1883", "nope://host", "ws://hub:80", "tcp://", "tcp://:1883",
        "tcp://hub:", "tcp://hub:0", "tcp://hub:65536", "tcp://hub:18x", "tcp://hub:1883/path",
        "tcp://[::1", "tcp://[::1]x", "tcp://user@hub"}) {
    auto got = ParseServerUri(uri);
    ASSERT_FALSE(got) << uri;
    // Only the shared prefix is checked, so each reason's wording can change while every failure
    // must still come from Malformed.
    EXPECT_TRUE(got.error().What().starts_with("mqtt transport: server URI \"")) << uri;
  }
}

}  // namespace
}  // namespace tosk
