// Transports for the integration tests, made as the service makes its own:
// QoS 1 both ways, clean session, default source "vardel", a client id of
// their own (the default source overrides the one in the options).
//
// Header only: the test support library is on the codec alone, and only the
// tests that link the transport include this.
//
// Errors: a transport that cannot be made or started is a test failure
// (non-fatal) and a null or false result.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/wait.h"
#include "tosk/log.h"
#include "tosk/mqtt_transport.h"
#include "tosk/utils/uuid.h"

namespace tosk {

// A client id no other test client has.
inline std::string TestClientId() { return "itest-" + NewUUID().substr(0, 8); }

// Not started.
inline std::unique_ptr<MqttTransport> NewTestTransport(const std::string& uri,
                                                       MqttTransportOptions opts = {},
                                                       std::string id = TestClientId()) {
  opts.default_source = "vardel";
  auto t = NewMqttTransport(uri, id, "", "", std::move(opts));
  EXPECT_TRUE(t) << t.error().What();
  if (!t) return nullptr;
  return std::move(*t);
}

// Starts `t` and waits until it has also handled its first connection (the
// re-subscription step), so that a test begins settled.
inline bool StartSettled(MqttTransport& t) {
  log::ScopedCapture cap;
  if (auto st = t.Start(); !st) {
    ADD_FAILURE() << st.error().What();
    return false;
  }
  return WaitUntil(
      [&] { return cap.Captured().Has("<MqttAd> Connection established with MQTT broker ."); },
      kWaitTimeout, std::chrono::milliseconds(10));
}

}  // namespace tosk
