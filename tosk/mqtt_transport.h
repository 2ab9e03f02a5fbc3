// MqttTransport: the service's one connection to the MQTT broker.
//
// It connects with a bounded series of attempts, keeps the set of topics it is
// subscribed to and restores it after every reconnection, publishes
// ToskMessage records ("j1" JSON text, or "j1c1" gzip-compressed JSON text),
// and delivers every received message to the consumer queues ("channels")
// registered on it.
//
// Reception: the MQTT client hands each received message to a queue of 100
// (further ones are dropped with a warning while it is full). One dispatch
// worker takes them in order, parses the topic, decodes the payload and offers
// the message to every interested channel, waiting up to the channel wait
// (10 s) per channel; a channel that does not take it in time misses it (info
// log). Consumers therefore see messages in arrival order, and a consumer that
// does not read holds up all others by up to the channel wait per message.
//
// Reconnection is the MQTT client's own (automatic, growing interval up to
// 10 minutes). After every successful connection a resubscribe worker of the
// transport subscribes every recorded topic again in one request, waiting at
// most the subscribe bound (20 s), so a lost acknowledgement cannot hold the
// subscription lock for good.
//
// Log lines begin with "<MqttAd> "; values follow the text directly.
//
// Thread safety: every public method may be called from any thread. Lock
// order: the subscription lock before the prefix lock. Publishing takes
// neither the channel lock nor the subscription lock, so a consumer may
// publish while the dispatch waits for it. Registration waits while one
// message is being dispatched.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tosk/address.h"
#include "tosk/compressor.h"
#include "tosk/error.h"
#include "tosk/message.h"
#include "tosk/utils/chan.h"

namespace mqtt {
class async_client;
class message;
}  // namespace mqtt

namespace tosk {

// A consumer queue; its owner chooses the capacity and shares it with the
// transport while it is registered.
using MessageCh = std::shared_ptr<Chan<Message>>;

// Makes a MessageCh of the given capacity.
inline MessageCh NewMessageCh(std::size_t capacity) {
  return std::make_shared<Chan<Message>>(capacity);
}

// Interest of a channel: a route pattern with MQTT wildcards matched against
// the topic (without global prefix), and the record's service and type ("*"
// matches any). Without a decoded record only the topic is tested.
struct ToskFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// Interest of a channel decided by a function of the topic (without global
// prefix), the address and the decoded record (null when none). It runs on
// the dispatch worker; an exception escaping it counts as "not interested".
using FilterFunc =
    std::function<bool(const std::string& topic, const Address& addr, const ToskMessage* msg)>;

// Error values of the transport, recognisable with Error::Is.
const Error& ErrSubscribeTimedOut();    // "subscribe timed out"
const Error& ErrUnsubscribeTimedOut();  // "unsubscribe timed out"
const Error& ErrStartCancelled();       // "mqtt transport: start cancelled"

// Bounds and client settings. The defaults are the service's; tests shorten
// the waits.
struct MqttTransportOptions {
  // Start makes startFailRetryCount - 1 connection attempts.
  int startFailRetryCount = 10;
  // Called with n x n seconds after the n-th failed attempt of Start, in
  // place of Start's own wait (tests). Empty (the default): Start waits the
  // whole time unless its stop token is requested meanwhile.
  std::function<void(std::chrono::seconds)> sleep;
  // How long the dispatch offers one message to one channel.
  std::chrono::milliseconds receiveChTimeout = std::chrono::seconds(10);
  // Bound of every subscribe and unsubscribe round trip (also the
  // re-subscription after a reconnection).
  std::chrono::milliseconds subscribeTimeout = std::chrono::seconds(20);
  // Keep-alive: a silent broker is noticed after about 1.5 times this.
  std::chrono::seconds keepAlive = std::chrono::seconds(30);
  std::chrono::seconds connectTimeout = std::chrono::seconds(30);
  // Automatic reconnection: the first retry after minReconnectInterval, each
  // further one waiting twice as long, up to maxReconnectInterval.
  std::chrono::seconds minReconnectInterval = std::chrono::seconds(1);
  std::chrono::seconds maxReconnectInterval = std::chrono::minutes(10);
  // Time given to work in progress when Stop disconnects.
  std::chrono::milliseconds disconnectTimeout = std::chrono::milliseconds(250);
  // Received messages waiting for the dispatch worker.
  std::size_t mainQueueCapacity = 100;
  // Publications the MQTT client may hold unsent (bursts, and publications
  // made while it reconnects). Beyond it a publish fails.
  int maxBufferedMessages = 10000;
};

class MqttTransport {
 public:
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;
  // Stops the transport if it runs.
  ~MqttTransport();

  // The "src" given to published messages that have none.
  void SetDefaultSource(std::string source);
  // One topic level put ahead of every subscribed and published topic and
  // removed from received ones. Empty (or blank) for none.
  void SetGlobalTopicPrefix(std::string prefix);

  // Connects: up to startFailRetryCount - 1 attempts, each bounded by the
  // connect time-out, the n-th failure followed by a sleep of n x n seconds.
  // On success starts the dispatch worker. Error: the last attempt's error
  // (the transport is then not running and starts no worker). Call once, or
  // again only after Stop.
  // A stop requested on `stop` before a connection is made ends the attempt
  // in progress and the retry sleeps at once (within about 20 ms) and gives
  // ErrStartCancelled; the transport is then not running. A stop requested
  // after the connection is made changes nothing.
  Status Start(std::stop_token stop = {});

  // Disconnects (giving work in progress the disconnect time-out), then ends
  // the dispatch worker after the message it is dispatching. Messages still
  // queued are dropped. Does nothing when not running.
  void Stop();

  // Subscribes to the full topic (global prefix applied) with the subscribe
  // QoS, waiting at most the subscribe bound, and records it for
  // re-subscription. A blank topic succeeds at once and records nothing.
  // Errors (nothing recorded): an invalid filter ("+" or "#" not a whole
  // level, "#" not last; or a topic MQTT cannot carry, see
  // utils::TopicWireProblem), refused without contacting the broker, which
  // would drop the connection; the client's error (also when not connected, or
  // when the broker refused the subscription); ErrSubscribeTimedOut.
  Status Subscribe(const std::string& topic);

  // Unsubscribes from the full topic, waiting at most the subscribe bound, and
  // forgets it. A blank topic succeeds at once. Errors: an invalid filter (as
  // for Subscribe), the client's error, or ErrUnsubscribeTimedOut; the topic
  // then stays recorded, so the next reconnection subscribes to it again.
  Status Unsubscribe(const std::string& topic);

  // Registers `ch` under `name`, replacing a queue of that name (and keeping
  // any filter of that name). Waits while a message is being dispatched.
  void RegisterChannel(const std::string& name, MessageCh ch);
  void RegisterChannelWithFilter(const std::string& name, MessageCh ch, ToskFilter filter);
  void RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch, FilterFunc filter);
  // Removes the name with its filters; an unknown name does nothing. Once it
  // returns, the dispatch no longer offers anything to that queue.
  void UnregisterChannel(const std::string& name);

  // Publishes `message` to the topic of `address` (global prefix applied)
  // with the publish QoS, not retained, without waiting for the outcome.
  // Fills message.Source with the default source when empty and
  // address.PayloadType with "j1" when empty (the caller sees both).
  // Payload: "j1" the JSON text, "j1c1" the text gzip-compressed, any other
  // type an empty payload. Errors (nothing is published): encoding or
  // compression failed; the topic is empty, has a wildcard level or cannot
  // travel in MQTT (utils::TopicWireProblem); the payload does not fit in one
  // packet with that topic (utils::MaxPublishPayload); the client refused the publication at once (not connected and not
  // reconnecting, or too many publications buffered).
  Status Publish(Address& address, ToskMessage& message);

  // Publishes `message` as JSON text to `topic` (global prefix applied),
  // compressed when the topic parses with payload type "j1c1". Fills
  // message.Source as Publish does. Errors as for Publish.
  Status PublishToTopic(const std::string& topic, ToskMessage& message);

  // The topic with the global prefix: a topic starting with "/" directly
  // after the prefix; otherwise, with a non-blank prefix, prefix "/" topic;
  // else the topic.
  std::string AddGlobalPrefixToTopic(const std::string& topic) const;

  // True while the client holds a connection to the broker.
  bool IsConnected() const;

  // The recorded subscriptions (full topics with QoS); for diagnostics.
  std::map<std::string, int> Subscriptions() const;
  // The names of the registered channels; for diagnostics. Waits while a
  // message is being dispatched.
  std::vector<std::string> Channels() const;

 private:
  friend class MqttTransportPeer;  // tests drive the hooks directly
  friend Result<std::unique_ptr<MqttTransport>> NewMqttTransport(std::string, std::string,
                                                                 std::string, std::string, bool,
                                                                 uint8_t, uint8_t,
                                                                 MqttTransportOptions);
  MqttTransport(std::string serverUri, std::string clientId, std::string username,
                std::string password, bool cleanSession, uint8_t subQos, uint8_t pubQos,
                MqttTransportOptions options);

  class HookGuard;
  using ClientPtr = std::shared_ptr<mqtt::async_client>;
  using MqttMsgPtr = std::shared_ptr<const mqtt::message>;
  // A received message as the receive hook copied it: the client's own
  // message object never leaves the client's thread.
  struct Received {
    std::string topic;
    std::string payload;
  };

  Result<ClientPtr> MakeClient();
  ClientPtr Client() const;
  // The client, or a std::runtime_error once the transport is being destroyed.
  ClientPtr LiveClient() const;
  std::string Prefix() const;
  std::string PublishTopic(std::string topic) const;
  Status Send(const std::string& topic, const std::string& payload);

  // MQTT client hooks (the client's threads).
  void onMessage(MqttMsgPtr msg);
  void onConnect();
  void onConnectionLost(const std::string& cause);

  void resubscribeLoop(std::stop_token st);
  void resubscribe(std::stop_token st);
  void handleIncomingMessages(std::stop_token st);
  void handleIncomingMessage(const Received& msg);
  bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                           const ToskMessage* msg);

  const std::string serverUri_;
  const std::string clientId_;
  const std::string username_;
  const std::string password_;
  const bool cleanSession_;
  const int subQos_;
  const int pubQos_;
  const MqttTransportOptions opts_;

  mutable std::shared_mutex clientMux_;  // guards client_ (the pointer only)
  ClientPtr client_;

  mutable std::mutex subMutex_;  // guards subs_; one subscription change at a time
  std::map<std::string, int> subs_;

  mutable std::mutex channelRegMux_;  // guards the three channel maps; held across one dispatch
  std::map<std::string, MessageCh> subChannels_;
  std::map<std::string, ToskFilter> subFilters_;
  std::map<std::string, FilterFunc> subFilterFuncs_;

  Chan<Received> mainQueue_;

  mutable std::shared_mutex globalTopicPrefixMux_;
  std::string globalTopicPrefix_;
  mutable std::shared_mutex defaultSourceLock_;
  std::string defaultSource_;

  MsgCompressor compressor_;

  std::mutex lifeMux_;  // serialises Start and Stop
  bool running_ = false;
  std::jthread worker_;

  // Hooks running now; the destructor waits for them after turning them off.
  std::atomic<bool> closing_{false};
  std::atomic<int> hooksInFlight_{0};

  // Re-subscription requests from the on-connect hook.
  std::mutex resubMux_;
  std::condition_variable_any resubCv_;
  bool resubPending_ = false;
  std::jthread resubscriber_;
};

// An unconnected transport: clean session as given, both QoS values, MQTT
// 3.1.1 (3.1 if the broker refuses it), no will, nothing persisted on disk.
// Empty client id, user name or password mean none. Errors: a client id,
// user name or password longer than 65,535 bytes; the MQTT client refused the
// settings (for example a malformed server URI).
Result<std::unique_ptr<MqttTransport>> NewMqttTransport(std::string serverUri, std::string clientId,
                                                        std::string username, std::string password,
                                                        bool cleanSession, uint8_t subQos,
                                                        uint8_t pubQos,
                                                        MqttTransportOptions options = {});

}  // namespace tosk
