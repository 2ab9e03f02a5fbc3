// Transports for the integration tests of the messaging library, made as the
// service makes its own: QoS 1 both ways, clean session, default source
// "vardel", a client id of its own. Not started.
//
// Header only: the test support library is on the codec alone, and only the
// tests that link the transport include this.
//
// Errors: a transport that cannot be made is a test failure (EXPECT) and a
// null result.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tosk/mqtt_transport.h"
#include "tosk/utils/uuid.h"

namespace tosk {

// A client id no other test client has.
inline std::string TestClientId() { return "itest-" + utils::NewUUID().substr(0, 8); }

inline std::unique_ptr<MqttTransport> NewTestTransport(const std::string& uri,
                                                       MqttTransportOptions opts = {},
                                                       std::string id = TestClientId()) {
  auto t = NewMqttTransport(uri, id, "", "", true, 1, 1, std::move(opts));
  EXPECT_TRUE(t) << t.error().What();
  if (!t) return nullptr;
  (*t)->SetDefaultSource("vardel");
  return std::move(*t);
}

}  // namespace tosk
