// The status viewer: asks vardel for the device status report at an interval
// and shows it as a table.
//
// Each round publishes "cmd.device_status.get_report" (service "vardel") to
// pt:j1/mt:cmd/rt:app/rn:vardel/ad:1 with "resp_to" the viewer's own response
// topic, waits up to the reply bound for the "evt.device_status.report" that
// answers it (its correlation id is the request's uid; other messages are
// passed over), shows the table and waits for the rest of the interval.
//
// On a terminal the screen is cleared before each table. Otherwise a table is
// printed only when it differs from the last one printed, so a log of the
// output stays readable. While no reply arrives, the viewer prints "waiting
// for vardel..." (once per stretch of silence).
//
// Thread safety: one viewer per thread; the transport is shared.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <stop_token>
#include <string>

#include "tosk/mqtt_transport.h"

namespace hubsim {

struct ViewerOptions {
  // Time between two requests.
  std::chrono::milliseconds interval = std::chrono::seconds(2);
  // How long one request waits for its reply.
  std::chrono::milliseconds replyTimeout = std::chrono::seconds(3);
  // The viewer's response topic (a full TOSK topic without wildcards).
  std::string responseTopic = "pt:j1/mt:rsp/rt:app/rn:vardel-status/ad:1";
  // Clear the screen before each table.
  bool terminal = false;
  // Stop after the first table.
  bool once = false;
  // On a terminal, a line shown under each table (for example where the logs
  // are, which the cleared screen no longer shows); none when empty.
  std::string note;
};

// Runs rounds until `stop` is requested, `out` fails (a closed pipe), or
// after the first table with `once`. The transport must be started; the viewer subscribes to the
// response topic and registers a channel of its own for the run.
// Returns 0; 1 when the response topic cannot be subscribed, or with `once`
// when no reply came within the reply bound.
int RunViewer(tosk::MqttTransport& transport, const ViewerOptions& options, std::stop_token stop,
              std::ostream& out);

}  // namespace hubsim
