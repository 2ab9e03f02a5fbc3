/*
 * A benchmark client built on libmosquitto alone that answers requests with a fixed reply and
 * counts events. RunBareClient loads the reply text into a ReplyTemplate and hands a Bare record
 * to libmosquitto as userdata, which the three callbacks share on the loop thread. After
 * connecting, the client subscribes to three topics and reports "ready" on the stat topic once all
 * are acknowledged. From then on it answers each request with its uid put into the template,
 * counts events, and publishes the count when the control topic asks.
 */
#include "tools/loadbench/bare_client.h"

#include <fmt/format.h>
#include <mosquitto.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tools/loadbench/reply_template.h"

namespace loadbench {
namespace {

struct Bare {
  BareOptions o;
  std::optional<ReplyTemplate> reply;
  std::string stat_topic;
  std::string ctl_topic;
  // Set to 3 on every successful connect, so "ready" is published again after each reconnect.
  int pending_subs = 0;
  // Counted from the start, not reset on reconnect or by a count request.
  std::int64_t events = 0;
};

void OnConnect(mosquitto* m, void* obj, int rc) {
  auto* b = static_cast<Bare*>(obj);
  // A refused connection subscribes to nothing.
  if (rc != 0) return;
  b->pending_subs = 3;
  mosquitto_subscribe(m, nullptr, b->o.request_topic.c_str(), 1);
  mosquitto_subscribe(m, nullptr, b->o.event_topic.c_str(), 1);
  mosquitto_subscribe(m, nullptr, b->ctl_topic.c_str(), 0);
}

void OnSubscribe(mosquitto* m, void* obj, int, int, const int*) {
  auto* b = static_cast<Bare*>(obj);
  if (--b->pending_subs == 0) {
    mosquitto_publish(m, nullptr, b->stat_topic.c_str(), 5, "ready", 0, false);
  }
}

void OnMessage(mosquitto* m, void* obj, const mosquitto_message* msg) {
  auto* b = static_cast<Bare*>(obj);
  const std::string_view topic = msg->topic;
  // A negative payload length is treated as an empty payload.
  const std::string_view payload(
      static_cast<const char*>(msg->payload),
      static_cast<std::size_t>(msg->payloadlen < 0 ? 0 : msg->payloadlen));
  if (topic == b->o.event_topic) {
    ++b->events;
  } else if (topic == b->o.request_topic) {
    auto resp_to = TrailingStringMember(payload, "resp_to");
    auto uid = TrailingStringMember(payload, "uid");
    // Requests without both values, or with an empty resp_to, get no reply.
    if (!resp_to || !uid || resp_to->empty()) return;
    const std::string to(*resp_to);
    const std::string_view text = b->reply->With(*uid);
    // Published with QoS 1, not retained, to the topic the request named.
    mosquitto_publish(m, nullptr, to.c_str(), static_cast<int>(text.size()), text.data(), 1, false);
  } else if (topic == b->ctl_topic && payload == "count") {
    // The count goes out as decimal text, e.g. "1500", with QoS 0.
    const std::string n = std::to_string(b->events);
    mosquitto_publish(m, nullptr, b->stat_topic.c_str(), static_cast<int>(n.size()), n.data(), 0,
                      false);
  }
}

// Without a reply file, a built-in empty status report is used. With one, the whole file is read
// byte for byte, and nullopt means it could not be opened.
std::optional<std::string> ReadReply(const BareOptions& o) {
  if (o.reply_file.empty()) {
    // An empty status report as the service writes it.
    return std::string(
        R"({"type":"evt.device_status.report","serv":"vardel","val_t":"object","val":[],)"
        R"("tags":null,"props":null,"ver":"1","corid":"00000000-0000-0000-0000-000000000000",)"
        R"("src":"vardel","ctime":"2026-01-01T00:00:00.000+00:00",)"
        R"("uid":"00000000-0000-0000-0000-000000000000"})");
  }
  std::ifstream in(o.reply_file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int RunBareClient(const BareOptions& options) {
  Bare b;
  b.o = options;
  // For control "bench/a" the topics are bench/a/stat and bench/a/ctl.
  b.stat_topic = options.control + "/stat";
  b.ctl_topic = options.control + "/ctl";
  auto text = ReadReply(options);
  if (!text) {
    std::fprintf(stderr, "bare client: cannot read the reply %s\n", options.reply_file.c_str());
    return 1;
  }
  auto reply = ReplyTemplate::From(std::move(*text));
  if (!reply) {
    std::fprintf(stderr, "bare client: %s\n", reply.error().What().c_str());
    return 1;
  }
  b.reply.emplace(std::move(*reply));

  mosquitto_lib_init();
  // Clean session, with &b as userdata for every callback; b lives until this function returns,
  // past the loop.
  mosquitto* m = mosquitto_new(options.client_id.c_str(), true, &b);
  if (m == nullptr) {
    std::fprintf(stderr, "bare client: mosquitto_new failed\n");
    return 1;
  }
  // Disables Nagle's algorithm so small replies leave at once.
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(m, OnConnect);
  mosquitto_subscribe_callback_set(m, OnSubscribe);
  mosquitto_message_callback_set(m, OnMessage);
  if (int rc = mosquitto_connect(m, options.host.c_str(), options.port, 60);
      rc != MOSQ_ERR_SUCCESS) {
    std::fprintf(stderr, "bare client: connect: %s\n", mosquitto_strerror(rc));
    return 1;
  }
  // Reconnects by itself after a lost connection; returns only on a
  // disconnection asked for, which never comes: the benchmark signals it.
  const int rc = mosquitto_loop_forever(m, -1, 1);
  std::fprintf(stderr, "bare client: loop ended: %s\n", mosquitto_strerror(rc));
  mosquitto_destroy(m);
  mosquitto_lib_cleanup();
  return rc == MOSQ_ERR_SUCCESS ? 0 : 1;
}

}  // namespace loadbench
