/*
 * Drives a libmosquitto client from the caller's thread only: every wait is a loop of bounded
 * mosquitto_loop turns. Connect creates the client with the MosqClient itself as libmosquitto's
 * user data, so the static callbacks can cast it back and record results in its fields:
 * connect_rc_, connected_, last_sub_ack_, sub_refused_ and acked_. RunUntil keeps looping until a
 * predicate over those fields holds or time runs out. Callbacks therefore fire only inside
 * LoopOnce, that is, within Connect, Subscribe, RunUntil, Poll or the destructor.
 */
#include "tools/loadbench/mosq_client.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace loadbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void InitLibrary() {
  static std::once_flag once;
  // call_once keeps library initialization to one call even when clients are first created from
  // several threads.
  std::call_once(once, [] { mosquitto_lib_init(); });
}

tosk::Result<std::unique_ptr<MosqClient>> MosqClient::Connect(const std::string& host, int port,
                                                              const std::string& client_id,
                                                              std::chrono::milliseconds timeout,
                                                              MosqOptions options) {
  InitLibrary();
  std::unique_ptr<MosqClient> c(new MosqClient());
  // The heap object's address stays fixed for its whole life, so it can serve as the callback's
  // user data.
  c->mosq_ = mosquitto_new(client_id.c_str(), options.clean_session, c.get());
  if (c->mosq_ == nullptr) return tosk::Fail("mqtt client: mosquitto_new failed");
  mosquitto_int_option(c->mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_int_option(c->mosq_, MOSQ_OPT_SEND_MAXIMUM, options.send_maximum);
  mosquitto_connect_callback_set(c->mosq_, &MosqClient::OnConnect);
  mosquitto_subscribe_callback_set(c->mosq_, &MosqClient::OnSubscribe);
  mosquitto_publish_callback_set(c->mosq_, &MosqClient::OnPublish);
  mosquitto_message_callback_set(c->mosq_, &MosqClient::OnMessageRaw);
  int rc = mosquitto_connect(c->mosq_, host.c_str(), port, options.keepalive_seconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    return tosk::Fail(tosk::Error::Format("mqtt client {}: connect to {}:{}: {}", client_id, host,
                                          port, mosquitto_strerror(rc)));
  }
  MosqClient* self = c.get();
  // connect_rc_ starts at -1, and OnConnect sets it to the broker's code, which is 0 or more, so
  // the wait ends on the first CONNACK.
  if (!c->RunUntil([self] { return self->connect_rc_ >= 0; }, timeout)) {
    return tosk::Fail(
        tosk::Error::Format("mqtt client {}: no CONNACK within {} ms", client_id, timeout.count()));
  }
  // A nonzero CONNACK code means the broker refused the connection.
  if (c->connect_rc_ != 0) {
    return tosk::Fail(tosk::Error::Format("mqtt client {}: connection refused: {}", client_id,
                                          mosquitto_connack_string(c->connect_rc_)));
  }
  return c;
}

MosqClient::~MosqClient() {
  if (mosq_ == nullptr) return;
  if (connected_) {
    mosquitto_disconnect(mosq_);
    // A zero-timeout turn writes out the queued DISCONNECT before destroy; connected_ guards it so
    // a dead socket is not touched.
    mosquitto_loop(mosq_, 0, 1);  // sends the DISCONNECT; no reconnection here
  }
  mosquitto_destroy(mosq_);
}

void MosqClient::OnConnect(mosquitto*, void* self, int rc) {
  auto* c = static_cast<MosqClient*>(self);
  c->connect_rc_ = rc;
  c->connected_ = rc == 0;
}

void MosqClient::OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
  auto* c = static_cast<MosqClient*>(self);
  // Only the first granted QoS is checked, since Subscribe sends one filter per request; a value
  // above 2 (0x80) is a refusal.
  c->sub_refused_ = count < 1 || granted[0] > 2;  // 0x80: refused
  c->last_sub_ack_ = mid;
}

void MosqClient::OnPublish(mosquitto*, void* self, int) {
  ++static_cast<MosqClient*>(self)->acked_;
}

void MosqClient::OnMessageRaw(mosquitto*, void* self, const mosquitto_message* m) {
  auto* c = static_cast<MosqClient*>(self);
  if (!c->on_message_ || m == nullptr || m->topic == nullptr) return;
  // A negative payloadlen is clamped to an empty view.
  c->on_message_(m->topic, std::string_view(static_cast<const char*>(m->payload),
                                            static_cast<std::size_t>(std::max(m->payloadlen, 0))));
}

tosk::Status MosqClient::Subscribe(const std::string& filter, int qos,
                                   std::chrono::milliseconds timeout) {
  int mid = 0;
  int rc = mosquitto_subscribe(mosq_, &mid, filter.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) {
    return tosk::Fail(tosk::Error::Format("subscribe {}: {}", filter, mosquitto_strerror(rc)));
  }
  // Waiting for this request's own mid means an earlier SUBACK does not end the wait; sub_refused_
  // then belongs to this acknowledgement.
  if (!RunUntil([&] { return last_sub_ack_ == mid; }, timeout)) {
    return tosk::Fail(
        tosk::Error::Format("subscribe {}: no SUBACK within {} ms", filter, timeout.count()));
  }
  if (sub_refused_) return tosk::Fail(tosk::Error::Format("subscribe {}: refused", filter));
  return tosk::Ok();
}

tosk::Status MosqClient::Publish(const std::string& topic, std::string_view payload, int qos) {
  // No message id is kept, and retain is off.
  int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos, false);
  if (rc != MOSQ_ERR_SUCCESS) {
    return tosk::Fail(tosk::Error::Format("publish {}: {}", topic, mosquitto_strerror(rc)));
  }
  return tosk::Ok();
}

int MosqClient::LoopOnce(int timeout_ms) {
  int rc = mosquitto_loop(mosq_, timeout_ms, 1);
  // After a lost or absent connection, one reconnect attempt is made per turn; a failed attempt
  // sleeps 50 ms so the retries do not spin.
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
    connected_ = false;
    rc = mosquitto_reconnect(mosq_);
    if (rc != MOSQ_ERR_SUCCESS) std::this_thread::sleep_for(50ms);
  }
  return rc;
}

bool MosqClient::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    // Whole milliseconds, rounded up (no spinning through the last one), at
    // most 100 a turn so that keep-alive and reconnection run.
    const auto ms = (left.count() + 999) / 1000;
    LoopOnce(static_cast<int>(std::clamp<std::int64_t>(ms, 1, 100)));
  }
}

void MosqClient::Poll() { LoopOnce(0); }

}  // namespace loadbench
