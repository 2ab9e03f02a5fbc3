// The bare client: a plain MQTT client doing the service's work with nothing
// else, which the benchmark starts as a process of its own (its hidden
// "bare" mode) so that its memory, threads, wake-ups and CPU time are read
// the same way as the service's.
//
// It runs on libmosquitto with TCP_NODELAY and one thread, the main thread
// running the client's loop (mosquitto_loop_forever), and subscribes with
// QoS 1 as the service does. It
// - answers every message on its request topic with a pre-built reply (a
//   status report the service sent, read from a file; a small empty report
//   when there is none) on the request's "resp_to" at QoS 1, its "corid" set
//   to the request's "uid";
// - counts the messages on its event topic;
// - on "count" at <control>/ctl publishes the count on <control>/stat;
// - publishes "ready" on <control>/stat once its subscriptions are
//   acknowledged (after every connection).
// It runs until it is signalled; a failed start (no reply file, no broker)
// ends it with a message on standard error and status 1.
//
// Thread safety: RunBareClient takes over the calling thread.
#pragma once

#include <string>

namespace loadbench {

struct BareOptions {
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id = "vardel-loadbench-bare";
  std::string request_topic;
  std::string event_topic;
  std::string control;     // prefix of the control topics
  std::string reply_file;  // empty: a small empty report
};

// Runs the bare client; returns the process's exit status.
int RunBareClient(const BareOptions& options);

}  // namespace loadbench
