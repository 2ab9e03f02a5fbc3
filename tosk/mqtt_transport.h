// MqttTransport: the service's one connection to the MQTT broker.
//
// It connects with a bounded series of attempts, keeps the set of topics it is
// subscribed to and restores it after every reconnection, publishes
// ToskMessage records ("j1" JSON text, or "j1c1" gzip-compressed JSON text),
// and delivers every received message to the consumer queues ("channels")
// registered on it.
//
// The MQTT client is mosquitto's client library, driven by one network thread
// of the transport that reads, writes, keeps the connection alive and
// reconnects (growing interval up to 10 minutes). Nagle's algorithm is off on
// the connection, so a reply is not held back waiting for the broker's
// acknowledgement of an earlier packet.
//
// Reception: the network thread parses the topic, decodes the payload and
// hands the message to the fan-out (tosk/fanout.h), which offers it to every
// interested channel without waiting, queues what full channels do not take
// (100 messages, in arrival order) and has one dispatch worker, running while
// the transport does and messages are queued, deliver the queued ones waiting
// up to the channel wait (10 s) per channel.
//
// After every successful connection the recorded topics are subscribed again
// in one request; an acknowledgement that does not come within the subscribe
// bound (20 s) is logged.
//
// Log lines begin with "<MqttAd> "; values follow the text directly.
//
// Thread safety: every public method may be called from any thread. Lock
// order: the subscription lock (one subscription change at a time) or the
// start/stop lock, then the client lock, then the pending-request lock; the
// lock of the subscription table and the reconnection wait's are taken alone
// (the table's also last under the subscription lock). Publishing takes neither the fan-out's lock
// nor the subscription lock, so a consumer may publish while the dispatch waits for it.
// Registration waits while one queued message is being dispatched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tosk/address.h"
#include "tosk/bus.h"
#include "tosk/compressor.h"
#include "tosk/error.h"
#include "tosk/fanout.h"
#include "tosk/message.h"
#include "tosk/utils/mutex.h"
#include "tosk/utils/server_uri.h"
#include "tosk/utils/thread_annotations.h"

struct mosquitto;
struct mosquitto_message;

namespace tosk {

// Kinds of the transport's errors (the texts are the errors' whole texts).
inline constexpr ErrorKind kErrSubscribeTimedOut{"subscribe timed out"};
inline constexpr ErrorKind kErrUnsubscribeTimedOut{"unsubscribe timed out"};

// Bounds and client settings. The defaults are the service's; tests shorten
// the waits.
struct MqttTransportOptions {
  // The "src" given to published messages that have none.
  std::string default_source;
  // One topic level put ahead of every subscribed and published topic and
  // removed from received ones. Empty (or blank) for none.
  std::string global_topic_prefix;
  // MQTT clean session; without it the client id must not be empty.
  bool clean_session = true;
  // QoS of the subscriptions and of the publications.
  uint8_t sub_qos = 1;
  uint8_t pub_qos = 1;
  // Start makes start_fail_retry_count - 1 connection attempts.
  int start_fail_retry_count = 10;
  // Called with n x n seconds after the n-th failed attempt of Start, in
  // place of Start's own wait (tests). Empty (the default): Start waits the
  // whole time unless its stop token is requested meanwhile.
  std::function<void(std::chrono::seconds)> sleep;
  // How long the dispatch offers one message to one channel.
  std::chrono::milliseconds receive_ch_timeout = std::chrono::seconds(10);
  // Bound of every subscribe and unsubscribe round trip (also the
  // re-subscription after a reconnection).
  std::chrono::milliseconds subscribe_timeout = std::chrono::seconds(20);
  // Keep-alive: a ping goes out after one interval of silence. At least 5
  // seconds (a shorter one is taken as 5).
  std::chrono::seconds keep_alive = std::chrono::seconds(30);
  // A connection on which nothing has arrived for keep_alive + ping_timeout
  // (the kernel's count of the socket's last received data) is given up:
  // logged at warning level as "<MqttAd> The broker has been silent for too
  // long, dropping the connection" with the field "silent_ms", closed, and
  // made again as after any lost connection. A healthy broker answers the
  // ping well within this; a hung one (or a relay that swallows every byte)
  // is noticed in about 40 s by default, not after a second keep-alive.
  std::chrono::seconds ping_timeout = std::chrono::seconds(10);
  std::chrono::seconds connect_timeout = std::chrono::seconds(30);
  // Automatic reconnection: the first retry after min_reconnect_interval, each
  // further one waiting twice as long, up to max_reconnect_interval.
  std::chrono::seconds min_reconnect_interval = std::chrono::seconds(1);
  std::chrono::seconds max_reconnect_interval = std::chrono::minutes(10);
  // Time given to work in progress when Stop disconnects.
  std::chrono::milliseconds disconnect_timeout = std::chrono::milliseconds(250);
  // Received messages waiting for the dispatch worker.
  std::size_t main_queue_capacity = 100;
  // Publications with QoS 1 or 2 the broker has not yet acknowledged (bursts,
  // and publications made while the client reconnects, sent once it is
  // back). Beyond it a publish fails.
  int max_buffered_messages = 10000;
};

class MqttTransport final : public Bus {
 public:
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;
  // Stops the transport if it runs.
  ~MqttTransport() override;

  // options.default_source.
  std::string DefaultSource() const override;

  // Connects: up to start_fail_retry_count - 1 attempts, each bounded by the
  // connect time-out, the n-th failure followed by a sleep of n x n seconds.
  // An attempt the broker refuses for its protocol version is made again at
  // once with MQTT 3.1, which later connections keep. On success starts the
  // network thread and lets the dispatch worker run. Error: the last attempt's error
  // (the transport is then not running and starts no worker). Call once, or
  // again only after Stop.
  // A stop requested on `stop` before a connection is made ends the attempt
  // in progress and the retry sleeps at once (within about 20 ms) and gives
  // ErrStartCancelled; the transport is then not running. A stop requested
  // after the connection is made changes nothing.
  Status Start(std::stop_token stop = {}) override;

  // Disconnects (giving work in progress the disconnect time-out), then ends
  // the dispatch worker after the message it is dispatching. Messages still
  // queued are dropped; a subscribe or unsubscribe waiting for its answer
  // fails at once. Does nothing when not running.
  void Stop() override;

  // Subscribes to the full topic (global prefix applied) with the subscribe
  // QoS, waiting at most the subscribe bound, and records it for
  // re-subscription. A blank topic succeeds at once and records nothing.
  // Errors (nothing recorded): an invalid filter ("+" or "#" not a whole
  // level, "#" not last; or a topic MQTT cannot carry, see
  // TopicWireProblem), refused without contacting the broker, which
  // would drop the connection; the client's error (also when not connected, or
  // when the broker refused the subscription); ErrSubscribeTimedOut.
  Status Subscribe(const std::string& topic) override;

  // Unsubscribes from the full topic, waiting at most the subscribe bound, and
  // forgets it. A blank topic succeeds at once. Errors: an invalid filter (as
  // for Subscribe), the client's error, or ErrUnsubscribeTimedOut; the topic
  // then stays recorded, so the next reconnection subscribes to it again.
  Status Unsubscribe(const std::string& topic) override;

  // Registers `ch` under `name` with its filter (null: every message),
  // replacing the queue and the filter of that name (Fanout::Register).
  // Waits while a message is being dispatched.
  void RegisterChannel(const std::string& name, MessageCh ch, FilterFunc filter) override;
  // Removes the name with its filter; an unknown name does nothing. Once it
  // returns, the dispatch no longer offers anything to that queue.
  void UnregisterChannel(const std::string& name) override;

  // Publishes `message` to the topic of `address` (global prefix applied)
  // with the publish QoS, not retained, without waiting for the outcome.
  // Neither argument is changed: a message without Source is sent with the
  // default source as "src", an address without payload_type as "j1". The
  // message is read during the call only. Payload: "j1" the JSON text, "j1c1" the text
  // gzip-compressed, any other type an empty payload. Errors (nothing is published): encoding or
  // compression failed; the topic is empty, has a wildcard level or cannot
  // travel in MQTT (TopicWireProblem); the payload does not fit in one
  // packet with that topic (MaxPublishPayload); the transport is not
  // running ("mqtt transport: not connected"); too many publications wait for
  // the broker's acknowledgement (max_buffered_messages); the client refused it.
  // While the client reconnects, publications wait and go out once it is back.
  Status Publish(const Address& address, const ToskMessage& message) override;

  // Publishes `message` as JSON text to `topic` (global prefix applied),
  // compressed when the topic parses with payload type "j1c1". The default
  // source as for Publish. Errors as for Publish.
  Status PublishToTopic(const std::string& topic, const ToskMessage& message) override;

  // The topic with the global prefix: a topic starting with "/" directly
  // after the prefix; otherwise, with a non-blank prefix, prefix "/" topic;
  // else the topic.
  std::string AddGlobalPrefixToTopic(const std::string& topic) const;

  // True while the client holds a connection to the broker.
  bool IsConnected() const override;

  // The recorded subscriptions (full topics with QoS); for diagnostics.
  std::map<std::string, int> Subscriptions() const;
  // The names of the registered channels; for diagnostics. Waits while a
  // message is being dispatched.
  std::vector<std::string> Channels() const;

  // Since when the dispatch worker has been offering the queued message it
  // is on to the channels; nothing while it waits for one (or is not
  // running). For a liveness check: a consumer that does not read keeps it
  // there up to the channel wait per channel. Never blocks.
  std::optional<std::chrono::steady_clock::time_point> DispatchBusySince() const override;

 private:
  friend class MqttTransportPeer;  // tests drive the hooks directly
  friend Result<std::unique_ptr<MqttTransport>> NewMqttTransport(std::string, std::string,
                                                                 std::string, std::string,
                                                                 MqttTransportOptions);
  MqttTransport(ServerUri server, std::string client_id, std::string username, std::string password,
                MqttTransportOptions options);

  struct ClientDeleter {
    void operator()(mosquitto* m) const;
  };
  using ClientPtr = std::unique_ptr<mosquitto, ClientDeleter>;

  // A subscribe or unsubscribe request waiting for the broker's answer.
  struct PendingRequest {
    enum Kind { kSubscribe, kUnsubscribe, kResubscribe } kind;
    std::vector<std::string> topics;
    std::chrono::steady_clock::time_point deadline;
    bool done = false;
    std::optional<Error> error;
  };

  Result<ClientPtr> MakeClient();
  std::string Prefix() const;
  std::string PublishTopic(std::string topic) const;
  // The JSON text of `message`, with the default source when it has none.
  Result<std::string> Encode(const ToskMessage& message) const;
  Status Send(const std::string& topic, const std::string& payload);
  // One subscribe (or unsubscribe) round trip, bounded by the subscribe time-out.
  Status Request(PendingRequest::Kind kind, const std::string& topic)
      VARDEL_EXCLUDES(client_mu_, request_mu_);

  // Connection handling on the thread that runs the client loop.
  Status ConnectOnce(mosquitto* m, std::stop_token stop);
  void NetworkLoop(std::stop_token st);
  void Resubscribe(mosquitto* m) VARDEL_EXCLUDES(request_mu_, subs_mu_);
  std::chrono::steady_clock::time_point ExpireResubscriptions() VARDEL_EXCLUDES(request_mu_);
  // Gives the connection up when nothing arrived on it for keep_alive +
  // ping_timeout (see MqttTransportOptions); returns how long until that
  // could next happen. Network thread only.
  std::chrono::steady_clock::duration CheckSilence(mosquitto* m);
  void FailPending(const Error& err) VARDEL_EXCLUDES(request_mu_);

  // MQTT client hooks (the thread that runs the client loop).
  static void OnConnectHook(mosquitto*, void* self, int rc);
  static void OnDisconnectHook(mosquitto*, void* self, int rc);
  static void OnMessageHook(mosquitto*, void* self, const mosquitto_message* msg);
  static void OnSubscribeHook(mosquitto*, void* self, int mid, int count, const int* granted);
  static void OnUnsubscribeHook(mosquitto*, void* self, int mid);
  static void OnPublishHook(mosquitto*, void* self, int mid);
  void OnMessage(std::string_view topic, std::string_view payload);
  void OnConnect(mosquitto* m, int rc);
  void OnDisconnect(int rc);
  void OnAcknowledged(int mid, std::vector<int> granted);

  // The received message as the channels get it; nothing (after an error
  // log) when its topic is no address.
  std::optional<Message> Decode(std::string_view received, std::string_view payload);

  const ServerUri server_;
  const std::string client_id_;
  const std::string username_;
  const std::string password_;
  const MqttTransportOptions opts_;

  // The client. The pointer changes only in Start (a fresh client for each
  // attempt) and the destructor, under the exclusive lock; calls into the
  // client take the shared lock.
  mutable SharedMutex client_mu_ VARDEL_ACQUIRED_BEFORE(request_mu_);
  ClientPtr client_ VARDEL_GUARDED_BY(client_mu_);
  std::atomic<bool> connected_{false};
  std::atomic<bool> started_{false};    // from a successful Start to Stop
  std::atomic<int> protocol_;           // MQTT 3.1.1, or 3.1 once the broker refused it
  std::atomic<int> connack_code_{-1};   // the last refusal of the broker, -1 for none
  std::atomic<int> unacknowledged_{0};  // publications the broker has not acknowledged
  // Network thread only: the link cannot have been silent too long before
  // this time, so CheckSilence need not ask the kernel until then.
  std::chrono::steady_clock::time_point silence_check_at_{};

  // One subscription change at a time; held across the round trip.
  Mutex subscribe_mu_ VARDEL_ACQUIRED_BEFORE(client_mu_, subs_mu_);
  mutable Mutex subs_mu_;  // held briefly
  std::map<std::string, int> subs_ VARDEL_GUARDED_BY(subs_mu_);

  Mutex request_mu_;
  CondVar request_cv_;
  std::map<int, PendingRequest> requests_ VARDEL_GUARDED_BY(request_mu_);  // by packet id

  Fanout fanout_;  // the registered channels and the dispatch worker

  MsgCompressor compressor_;

  // Serialises Start and Stop.
  Mutex life_mu_ VARDEL_ACQUIRED_BEFORE(client_mu_, request_mu_);
  bool running_ VARDEL_GUARDED_BY(life_mu_) = false;
  std::jthread network_ VARDEL_GUARDED_BY(life_mu_);
  // Wakes the network thread from its reconnection wait; guards nothing.
  Mutex net_mu_;
  CondVar net_cv_;
};

// An unconnected transport with the given options (clean session, QoS
// values, default source and global prefix fixed for its life), MQTT 3.1.1
// (3.1 if the broker refuses it), no will, nothing persisted on disk.
// Empty client id, user name or password mean none. The server URI is
// "tcp://host:port" (or "mqtt://"; the port defaults to 1883; an IPv6 host in
// brackets). Errors: a server URI of another form (see ParseServerUri);
// a client id, user name or password longer than 65,535 bytes ("mqtt
// transport: client id is longer than 65535 bytes", "... user name ...",
// "... password ..."); an empty client id without a clean session ("mqtt
// transport: a client id is needed without a clean session").
Result<std::unique_ptr<MqttTransport>> NewMqttTransport(std::string server_uri,
                                                        std::string client_id, std::string username,
                                                        std::string password,
                                                        MqttTransportOptions options = {});

}  // namespace tosk
