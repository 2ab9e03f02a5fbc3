// MosqClient: one MQTT client of the benchmark on mosquitto's own client
// library (libmosquitto), driven by the thread that owns it: it has no
// network thread, and every call that waits runs the client's loop for a
// bounded time. That keeps a thread hand-over out of the round trips the
// benchmark times.
//
// Every client sets TCP_NODELAY, so the benchmark's own side never holds a
// small packet back (Nagle) and a stall measured is the peer's. A lost
// connection is reconnected inside RunUntil (one attempt each loop turn).
//
// Messages are handed to the OnMessage callback from inside RunUntil/Poll on
// the calling thread; the callback's view of the payload lives for the call
// only.
//
// Errors are values: a connection, subscription or publication that fails or
// does not complete in time gives a tosk::Error naming it.
//
// Thread safety: none; one thread uses a client. Call InitLibrary once per
// process before the first client.
#pragma once

#include <mosquitto.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tosk/error.h"

namespace loadbench {

// mosquitto_lib_init, once; idempotent.
void InitLibrary();

struct MosqOptions {
  int keepalive_seconds = 300;  // the benchmark's clients sit idle through the idle window
  int send_maximum = 20;        // QoS 1 publications in flight (libmosquitto's default)
  bool clean_session = true;
};

class MosqClient {
 public:
  using MessageFn = std::function<void(std::string_view topic, std::string_view payload)>;

  // Connects to host:port and waits up to `timeout` for the broker's
  // acceptance.
  static tosk::Result<std::unique_ptr<MosqClient>> Connect(const std::string& host, int port,
                                                           const std::string& client_id,
                                                           std::chrono::milliseconds timeout,
                                                           MosqOptions options = {});
  MosqClient(const MosqClient&) = delete;
  MosqClient& operator=(const MosqClient&) = delete;
  // Disconnects and frees the client.
  ~MosqClient();

  // Subscribes and waits up to `timeout` for the acknowledgement.
  tosk::Status Subscribe(const std::string& filter, int qos, std::chrono::milliseconds timeout);
  // Hands the publication to the client (written at once when the socket
  // takes it, else in the next loop turns). Error: the client refused it.
  tosk::Status Publish(const std::string& topic, std::string_view payload, int qos);

  // Runs the loop until `done()` holds or `timeout` passes. True when done.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Reads and writes what is ready without waiting.
  void Poll();

  void OnMessage(MessageFn fn) { on_message_ = std::move(fn); }
  // QoS 1 publications the broker has acknowledged so far.
  std::int64_t Acknowledged() const { return acked_; }

 private:
  MosqClient() = default;
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessageRaw(mosquitto*, void* self, const mosquitto_message* m);
  int LoopOnce(int timeout_ms);

  mosquitto* mosq_ = nullptr;
  bool connected_ = false;
  int connect_rc_ = -1;
  int last_sub_ack_ = -1;
  bool sub_refused_ = false;
  std::int64_t acked_ = 0;
  MessageFn on_message_;
};

}  // namespace loadbench
