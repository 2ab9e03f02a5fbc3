#include "tosk/mqtt_transport.h"

#include <fmt/ranges.h>
#include <mqtt/async_client.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tosk/log.h"
#include "tosk/utils/ascii.h"
#include "tosk/utils/panic.h"
#include "tosk/utils/topic.h"

namespace tosk {
namespace {

// Extra time over the client's own connect time-out before an attempt that
// the client never completes counts as failed.
constexpr auto kConnectSlack = std::chrono::seconds(5);
// Slices in which the resubscribe worker waits, so that it notices a stop.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string AddPrefix(const std::string& prefix, const std::string& topic) {
  if (!topic.empty() && topic.front() == '/') return prefix + topic;
  if (!TrimSpace(prefix).empty()) return prefix + "/" + topic;
  return topic;
}

// A subscription filter the broker accepts: not empty, "+" only as a whole
// level, "#" only as the whole last level. The broker drops a client that
// sends anything else (such as "pt:j1/mt:+/rt:app"), taking every other
// subscription's traffic down with it until the client is back.
bool IsValidSubscribeFilter(std::string_view filter) {
  if (filter.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = filter.find('/', start);
    std::string_view level =
        filter.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    bool last = end == std::string_view::npos;
    if (level.find_first_of("+#") != std::string_view::npos) {
      if (level == "#" && !last) return false;
      if (level != "+" && level != "#") return false;
    }
    if (last) return true;
    start = end + 1;
  }
}

Error InvalidFilter(const std::string& filter) {
  return Error::Format("mqtt transport: invalid subscription topic \"{}\"", filter);
}

// At most the first 64 bytes of a topic for an error text, quoted.
std::string TopicForError(std::string_view topic) {
  constexpr std::size_t kShown = 64;
  if (topic.size() <= kShown) return QuoteText(topic);
  return fmt::format("{}... ({} bytes)", QuoteText(topic.substr(0, kShown)), topic.size());
}

// An error when `topic` cannot go on the wire as a topic (too long, not
// UTF-8, or holding a character the broker drops the connection for).
std::optional<Error> TopicWireError(std::string_view what, std::string_view topic) {
  std::string problem = utils::TopicWireProblem(topic);
  if (problem.empty()) return std::nullopt;
  return Error::Format("mqtt transport: {} topic {} {}", what, TopicForError(topic), problem);
}

Error ClientError(const std::exception& e) { return Error(e.what()); }

// Seconds as the log lines print them: 10 for ten seconds, 0.05 for 50 ms.
std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// Waits for `tok` up to `bound`, in slices so that a stop request ends the
// wait early. True when the token completed successfully; throws the client's
// error when it completed with one; false on time-out or stop.
bool WaitToken(const mqtt::token_ptr& tok, std::chrono::milliseconds bound, std::stop_token st) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || st.stop_requested()) return false;
    auto slice = std::min<std::chrono::steady_clock::duration>(left, kWaitSlice);
    if (tok->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(slice) +
                      std::chrono::milliseconds(1))) {
      return true;
    }
  }
}

}  // namespace

// Counts a hook as running for its whole body; false when the transport is
// being destroyed (the hook must then touch nothing else).
class MqttTransport::HookGuard {
 public:
  explicit HookGuard(MqttTransport& t) : t_(t) { ++t_.hooksInFlight_; }
  ~HookGuard() { --t_.hooksInFlight_; }
  bool Active() const { return !t_.closing_.load(); }

 private:
  MqttTransport& t_;
};

const Error& ErrSubscribeTimedOut() {
  static const Error e("subscribe timed out");
  return e;
}

const Error& ErrUnsubscribeTimedOut() {
  static const Error e("unsubscribe timed out");
  return e;
}

const Error& ErrStartCancelled() {
  static const Error e("mqtt transport: start cancelled");
  return e;
}

MqttTransport::MqttTransport(std::string serverUri, std::string clientId, std::string username,
                             std::string password, bool cleanSession, uint8_t subQos,
                             uint8_t pubQos, MqttTransportOptions options)
    : serverUri_(std::move(serverUri)),
      clientId_(std::move(clientId)),
      username_(std::move(username)),
      password_(std::move(password)),
      cleanSession_(cleanSession),
      subQos_(subQos),
      pubQos_(pubQos),
      opts_(std::move(options)),
      mainQueue_(opts_.mainQueueCapacity) {
  resubscriber_ = std::jthread([this](std::stop_token st) { resubscribeLoop(st); });
}

Result<std::unique_ptr<MqttTransport>> NewMqttTransport(std::string serverUri, std::string clientId,
                                                        std::string username, std::string password,
                                                        bool cleanSession, uint8_t subQos,
                                                        uint8_t pubQos,
                                                        MqttTransportOptions options) {
  // Each goes into the CONNECT packet behind a 16-bit length.
  for (const auto& [name, text] : {std::pair<std::string_view, const std::string&>{"client id", clientId},
                                   {"user name", username},
                                   {"password", password}}) {
    if (text.size() > utils::kMaxStringBytes) {
      return Fail(Error::Format("mqtt transport: {} is longer than {} bytes", name,
                                utils::kMaxStringBytes));
    }
  }
  std::unique_ptr<MqttTransport> t(
      new MqttTransport(std::move(serverUri), std::move(clientId), std::move(username),
                        std::move(password), cleanSession, subQos, pubQos, std::move(options)));
  auto client = t->MakeClient();
  if (!client) return Fail(client.error());
  t->client_ = std::move(*client);
  return t;
}

MqttTransport::~MqttTransport() {
  Stop();
  // No hook may run once the members it uses are gone: turn them off, then
  // wait for any still running on the client's threads.
  closing_ = true;
  ClientPtr c;
  {
    std::unique_lock lk(clientMux_);
    c = std::move(client_);
  }
  if (c) c->disable_callbacks();
  while (hooksInFlight_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  resubscriber_.request_stop();
  if (resubscriber_.joinable()) resubscriber_.join();
}

Result<MqttTransport::ClientPtr> MqttTransport::MakeClient() {
  // Nothing is written to disk (no persistence). Publications made while the
  // client reconnects by itself are buffered and sent once it is back; up to
  // maxBufferedMessages may wait, also while connected (the client's own
  // default of 100 refuses bursts).
  mqtt::create_options co(MQTTVERSION_DEFAULT);
  co.set_max_buffered_messages(opts_.maxBufferedMessages);
  co.set_send_while_disconnected(true, /*anyTime=*/false);
  co.set_delete_oldest_messages(false);
  co.set_restore_messages(false);
  co.set_persist_qos0(false);
  try {
    auto c = std::make_shared<mqtt::async_client>(serverUri_, clientId_, co, nullptr);
    // Every hook is registered once, before the client's first connect.
    c->set_message_callback([this](mqtt::const_message_ptr m) { onMessage(std::move(m)); });
    c->set_connected_handler([this](const std::string&) { onConnect(); });
    c->set_connection_lost_handler([this](const std::string& cause) { onConnectionLost(cause); });
    return c;
  } catch (const std::exception& e) {
    return Fail(Error::Format("mqtt transport: {}", e.what()));
  }
}

MqttTransport::ClientPtr MqttTransport::Client() const {
  std::shared_lock lk(clientMux_);
  return client_;
}

MqttTransport::ClientPtr MqttTransport::LiveClient() const {
  ClientPtr c = Client();
  if (!c) throw std::runtime_error("mqtt transport: closed");
  return c;
}

void MqttTransport::SetDefaultSource(std::string source) {
  std::unique_lock lk(defaultSourceLock_);
  defaultSource_ = std::move(source);
}

void MqttTransport::SetGlobalTopicPrefix(std::string prefix) {
  std::unique_lock lk(globalTopicPrefixMux_);
  globalTopicPrefix_ = std::move(prefix);
}

std::string MqttTransport::Prefix() const {
  std::shared_lock lk(globalTopicPrefixMux_);
  return globalTopicPrefix_;
}

std::string MqttTransport::AddGlobalPrefixToTopic(const std::string& topic) const {
  return AddPrefix(Prefix(), topic);
}

std::string MqttTransport::PublishTopic(std::string topic) const {
  std::string prefix = Prefix();
  if (TrimSpace(prefix).empty()) return topic;
  return AddPrefix(prefix, topic);
}

bool MqttTransport::IsConnected() const {
  ClientPtr c = Client();
  return c && c->is_connected();
}

std::map<std::string, int> MqttTransport::Subscriptions() const {
  std::lock_guard lk(subMutex_);
  return subs_;
}

std::vector<std::string> MqttTransport::Channels() const {
  std::lock_guard lk(channelRegMux_);
  std::vector<std::string> names;
  for (const auto& [name, ch] : subChannels_) names.push_back(name);
  return names;
}

Status MqttTransport::Start(std::stop_token stop) {
  std::lock_guard life(lifeMux_);
  if (running_) return Ok();
  log::Info("<MqttAd> Connecting to MQTT broker ");

  mqtt::connect_options co;
  co.set_mqtt_version(MQTTVERSION_DEFAULT);
  co.set_clean_session(cleanSession_);
  co.set_keep_alive_interval(opts_.keepAlive);
  co.set_connect_timeout(opts_.connectTimeout);
  co.set_automatic_reconnect(opts_.minReconnectInterval, opts_.maxReconnectInterval);
  if (!username_.empty()) co.set_user_name(username_);
  if (!password_.empty()) co.set_password(password_);
  // The client has no separate ping time-out: an unanswered keep-alive ping
  // ends the connection after about 1.5 keep-alive intervals. Nor has it a
  // write time-out; writes are bounded by the keep-alive the same way.

  std::optional<Error> last;
  bool connected = false;
  for (int n = 1; n < opts_.startFailRetryCount && !stop.stop_requested(); ++n) {
    ClientPtr c = Client();
    try {
      if (WaitToken(c->connect(co), opts_.connectTimeout + kConnectSlack, stop)) {
        connected = true;
        break;
      }
      last = Error("connect timed out");
    } catch (const std::exception& e) {
      last = ClientError(e);
    }
    // After a failed first connection the client would go on retrying by
    // itself in the background; a fresh client for the next attempt ends that
    // (the old one is destroyed with its last reference).
    auto fresh = MakeClient();
    if (!fresh) return Fail(fresh.error());
    {
      std::unique_lock lk(clientMux_);
      client_ = std::move(*fresh);
    }
    c.reset();
    if (stop.stop_requested()) break;
    log::Info(fmt::format("<MqttAd> Connection failed , retrying after {} sec.... ", n * n),
              {log::Err(*last)});
    if (opts_.sleep) {
      opts_.sleep(std::chrono::seconds(n * n));
    } else {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait_for(lk, stop, std::chrono::seconds(n * n), [] { return false; });
    }
  }
  if (!connected && stop.stop_requested()) {
    log::Info("<MqttAd> Connecting cancelled");
    return Fail(ErrStartCancelled());
  }
  if (!connected) {
    if (!last) last = Error("mqtt transport: no connection attempt made");
    return Fail(*last);
  }
  worker_ = std::jthread([this](std::stop_token st) { handleIncomingMessages(st); });
  running_ = true;
  return Ok();
}

void MqttTransport::Stop() {
  std::lock_guard life(lifeMux_);
  if (!running_) return;
  if (ClientPtr c = Client()) {
    try {
      c->disconnect(static_cast<int>(opts_.disconnectTimeout.count()))
          ->wait_for(opts_.disconnectTimeout + std::chrono::seconds(5));
    } catch (const std::exception& e) {
      log::Debug("<MqttAd> Disconnect error :" + std::string(e.what()));
    }
  }
  worker_.request_stop();
  worker_.join();
  while (mainQueue_.TryRecv()) {
  }
  running_ = false;
}

Status MqttTransport::Subscribe(const std::string& topic) {
  if (TrimSpace(topic).empty()) return Ok();
  std::lock_guard lk(subMutex_);
  std::string full = AddGlobalPrefixToTopic(topic);
  log::Debug("<MqttAd> Subscribing to topic:" + full, {log::F("topic", full)});
  std::optional<Error> refused = TopicWireError("cannot subscribe to", full);
  if (!refused && !IsValidSubscribeFilter(full)) refused = InvalidFilter(full);
  if (refused) {
    log::Error("<MqttAd> Can't subscribe. Error :" + refused->What(),
               {log::F("topic", full), log::Err(*refused)});
    return Fail(*refused);
  }
  try {
    ClientPtr c = LiveClient();
    if (!c->subscribe(full, subQos_)->wait_for(opts_.subscribeTimeout)) {
      log::Error("<MqttAd> Subscribe operation timed out", {log::F("topic", full)});
      return Fail(ErrSubscribeTimedOut());
    }
  } catch (const std::exception& e) {
    Error err = ClientError(e);
    log::Error("<MqttAd> Can't subscribe. Error :" + err.What(),
               {log::F("topic", full), log::Err(err)});
    return Fail(err);
  }
  subs_[full] = subQos_;
  return Ok();
}

Status MqttTransport::Unsubscribe(const std::string& topic) {
  if (TrimSpace(topic).empty()) return Ok();
  std::lock_guard lk(subMutex_);
  std::string full = AddGlobalPrefixToTopic(topic);
  log::Debug("<MqttAd> Unsubscribing from topic:" + full, {log::F("topic", full)});
  if (auto refused = TopicWireError("cannot unsubscribe from", full)) return Fail(*refused);
  if (!IsValidSubscribeFilter(full)) return Fail(InvalidFilter(full));
  try {
    ClientPtr c = LiveClient();
    if (!c->unsubscribe(full)->wait_for(opts_.subscribeTimeout)) {
      log::Error("<MqttAd> Unsubscribe operation timed out", {log::F("topic", full)});
      return Fail(ErrUnsubscribeTimedOut());
    }
  } catch (const std::exception& e) {
    return Fail(ClientError(e));
  }
  subs_.erase(full);
  return Ok();
}

void MqttTransport::RegisterChannel(const std::string& name, MessageCh ch) {
  std::lock_guard lk(channelRegMux_);
  subChannels_[name] = std::move(ch);
}

void MqttTransport::RegisterChannelWithFilter(const std::string& name, MessageCh ch,
                                              ToskFilter filter) {
  std::lock_guard lk(channelRegMux_);
  subChannels_[name] = std::move(ch);
  subFilters_[name] = std::move(filter);
}

void MqttTransport::RegisterChannelWithFilterFunc(const std::string& name, MessageCh ch,
                                                  FilterFunc filter) {
  std::lock_guard lk(channelRegMux_);
  subChannels_[name] = std::move(ch);
  subFilterFuncs_[name] = std::move(filter);
}

void MqttTransport::UnregisterChannel(const std::string& name) {
  std::lock_guard lk(channelRegMux_);
  subChannels_.erase(name);
  subFilters_.erase(name);
  subFilterFuncs_.erase(name);
}

Status MqttTransport::Send(const std::string& topic, const std::string& payload) {
  // The broker drops a client that publishes to a wildcard topic.
  if (auto refused = TopicWireError("cannot publish to", topic)) return Fail(*refused);
  if (!utils::IsValidPublishTopic(topic)) {
    return Fail(Error::Format("mqtt transport: cannot publish to topic \"{}\"", topic));
  }
  if (payload.size() > utils::MaxPublishPayload(topic.size(), pubQos_)) {
    return Fail(Error::Format("mqtt transport: payload of {} bytes is too large for one packet",
                              payload.size()));
  }
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("<MqttAd> Publishing msg to topic:" + topic, {log::F("topic", topic)});
  }
  try {
    ClientPtr c = LiveClient();
    c->publish(topic, payload.data(), payload.size(), pubQos_, false);
  } catch (const std::exception& e) {
    return Fail(Error::Format("mqtt transport: publish to {}: {}", topic, e.what()));
  }
  return Ok();
}

Status MqttTransport::Publish(Address& address, ToskMessage& message) {
  if (message.Source.empty()) {
    std::shared_lock lk(defaultSourceLock_);
    message.Source = defaultSource_;
  }
  if (address.PayloadType.empty()) address.PayloadType = kPayloadTypeJson;
  std::string payload;
  if (address.PayloadType == kPayloadTypeJson) {
    auto json = message.SerializeToJson();
    if (!json) return Fail(json.error());
    payload = std::move(*json);
  } else if (address.PayloadType == kPayloadTypeCompressedJson) {
    auto gz = compressor_.CompressToskMsg(message);
    if (!gz) return Fail(gz.error());
    payload = std::move(*gz);
  } else {
    log::Trace("<MqttAd> Publish - unknown binary payload :" + address.PayloadType);
  }
  return Send(PublishTopic(address.Serialize()), payload);
}

Status MqttTransport::PublishToTopic(const std::string& topic, ToskMessage& message) {
  if (message.Source.empty()) {
    std::shared_lock lk(defaultSourceLock_);
    message.Source = defaultSource_;
  }
  auto json = message.SerializeToJson();
  if (!json) return Fail(json.error());
  std::string payload = std::move(*json);
  if (auto addr = NewAddressFromString(topic);
      addr && addr->PayloadType == kPayloadTypeCompressedJson) {
    auto gz = compressor_.CompressBinMsg(payload);
    if (!gz) return Fail(gz.error());
    payload = std::move(*gz);
  }
  return Send(PublishTopic(topic), payload);
}

void MqttTransport::onMessage(MqttMsgPtr msg) {
  HookGuard g(*this);
  if (!g.Active()) return;
  if (!mainQueue_.TrySend(Received{msg->get_topic(), msg->get_payload_str()}))
    log::Warn("<MqttAd> Main message queue is full");
}

void MqttTransport::onConnect() {
  // Runs on the client's thread, which must stay free to complete tokens:
  // the re-subscription is left to the resubscribe worker.
  HookGuard g(*this);
  if (!g.Active()) return;
  {
    std::lock_guard lk(resubMux_);
    resubPending_ = true;
  }
  resubCv_.notify_one();
}

void MqttTransport::onConnectionLost(const std::string& cause) {
  HookGuard g(*this);
  if (!g.Active()) return;
  log::Error("<MqttAd> Connection lost with MQTT broker . Error : " +
             (cause.empty() ? std::string("connection lost") : cause));
}

void MqttTransport::resubscribeLoop(std::stop_token st) {
  for (;;) {
    {
      std::unique_lock lk(resubMux_);
      if (!resubCv_.wait(lk, st, [&] { return resubPending_; })) return;
      resubPending_ = false;
    }
    resubscribe(st);
  }
}

void MqttTransport::resubscribe(std::stop_token st) {
  std::lock_guard lk(subMutex_);
  log::Info("<MqttAd> Connection established with MQTT broker .");
  if (subs_.empty()) return;
  auto topics = mqtt::string_collection::create(std::vector<std::string>{});
  mqtt::iasync_client::qos_collection qos;
  for (const auto& [t, q] : subs_) {
    topics->push_back(t);
    qos.push_back(q);
  }
  std::optional<Error> err;
  try {
    ClientPtr c = LiveClient();
    mqtt::token_ptr tok = c->subscribe(topics, qos);
    if (!WaitToken(tok, opts_.subscribeTimeout, st)) {
      err = ErrSubscribeTimedOut();
    } else {
      // With several topics the broker's refusal of one shows only in its code.
      std::vector<std::string> refused;
      const mqtt::subscribe_response rsp = tok->get_subscribe_response();
      const auto& codes = rsp.get_reason_codes();
      for (std::size_t i = 0; i < codes.size() && i < topics->size(); ++i) {
        if (static_cast<int>(codes[i]) >= 0x80) refused.push_back((*topics)[i]);
      }
      if (!refused.empty()) {
        err = Error::Format("broker refused subscription to {}", fmt::join(refused, ", "));
      }
    }
  } catch (const std::exception& e) {
    err = ClientError(e);
  }
  if (err && !st.stop_requested()) {
    log::Error("Can't subscribe. Error :" + err->What(), {log::Err(*err)});
  }
}

void MqttTransport::handleIncomingMessages(std::stop_token st) {
  for (;;) {
    std::optional<Received> msg = mainQueue_.Recv(st);
    if (!msg || st.stop_requested()) return;
    utils::RunGuarded([&] { handleIncomingMessage(*msg); },
                      [](const std::string& what, const std::string& stack) {
                        log::Error("<MqttAd> onMessage CRASHED with error :" + what,
                                   {log::F("stack", stack)});
                      });
  }
}

void MqttTransport::handleIncomingMessage(const Received& msg) {
  const std::string& received = msg.topic;
  if (log::Enabled(log::Level::kTrace)) log::Trace("<MqttAd> New msg from TOPIC: " + received);
  std::string topic = received;
  if (!TrimSpace(Prefix()).empty()) topic = DetachGlobalPrefixFromTopic(received).second;

  auto parsed = NewAddressFromString(topic);
  if (!parsed) {
    log::Error("<MqttAd> Error processing address :" + parsed.error().What(),
               {log::F("topic", received), log::Err(parsed.error())});
    return;
  }
  auto addr = std::make_shared<const Address>(std::move(*parsed));

  // The decoding status is not consulted: a record is passed on when there is
  // one, and an undecodable payload still goes on without a record.
  std::shared_ptr<const ToskMessage> record;
  std::string raw;
  if (addr->PayloadType == kPayloadTypeJson) {
    DecodeResult d = NewMessageFromBytes(msg.payload);
    if (d.msg) record = std::make_shared<const ToskMessage>(std::move(*d.msg));
  } else if (addr->PayloadType == kPayloadTypeCompressedJson) {
    DecodeResult d = compressor_.DecompressToskMsg(msg.payload);
    if (d.msg) record = std::make_shared<const ToskMessage>(std::move(*d.msg));
  } else {
    if (log::Enabled(log::Level::kTrace)) {
      log::Trace("<MqttAd> Unknown binary payload :" + addr->PayloadType);
    }
    raw = msg.payload;
  }

  std::lock_guard lk(channelRegMux_);
  for (const auto& [name, ch] : subChannels_) {
    if (!isChannelInterested(name, topic, *addr, record.get())) continue;
    Message m{topic, addr, record, raw};
    if (!ch->SendFor(std::move(m), opts_.receiveChTimeout)) {
      log::Info("<MqttAd> Channel is not read for " + Seconds(opts_.receiveChTimeout),
                {log::F("channel", name), log::F("topic", topic)});
    }
  }
}

bool MqttTransport::isChannelInterested(const std::string& name, const std::string& topic,
                                        const Address& addr, const ToskMessage* msg) {
  if (auto f = subFilterFuncs_.find(name); f != subFilterFuncs_.end() && f->second) {
    bool interested = false;
    utils::RunGuarded([&] { interested = f->second(topic, addr, msg); },
                      [](const std::string& what, const std::string& stack) {
                        log::Error("<MqttAd> Filter CRASHED with error :" + what,
                                   {log::F("stack", stack)});
                      });
    return interested;
  }
  if (auto f = subFilters_.find(name); f != subFilters_.end()) {
    const ToskFilter& flt = f->second;
    if (!utils::RouteIncludesTopic(flt.Topic, topic)) return false;
    if (msg == nullptr) return true;
    return (msg->Service == flt.Service || flt.Service == "*") &&
           (msg->Type == flt.Interface || flt.Interface == "*");
  }
  return true;
}

}  // namespace tosk
