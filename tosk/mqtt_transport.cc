#include "tosk/mqtt_transport.h"

#include <fmt/ranges.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "tosk/log.h"
#include "tosk/utils/ascii.h"
#include "tosk/utils/panic.h"
#include "tosk/utils/server_uri.h"
#include "tosk/utils/topic.h"

namespace tosk {
namespace {

// Slices in which a connection attempt of Start runs the client, so that it
// notices a stop request.
constexpr auto kStartSlice = std::chrono::milliseconds(20);
// The longest the network thread waits in the client with nothing to do; the
// client wakes earlier for its keep-alive, and at once for anything to send.
constexpr std::chrono::milliseconds kIdleWait = std::chrono::hours(1);
// CONNACK return code: the broker does not speak the protocol version asked for.
constexpr int kRefusedProtocolVersion = 1;
// The shortest keep-alive the client accepts, in seconds.
constexpr int kMinKeepAlive = 5;
// SUBACK return code of a refused subscription.
constexpr int kSubscriptionRefused = 0x80;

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
  std::string problem = TopicWireProblem(topic);
  if (problem.empty()) return std::nullopt;
  return Error::Format("mqtt transport: {} topic {} {}", what, TopicForError(topic), problem);
}

Error NotConnected() { return Error("mqtt transport: not connected"); }

// The client's error `rc`, with the system's text when it is an errno.
Error ClientError(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_NO_CONN) return NotConnected();
  if (rc == MOSQ_ERR_ERRNO) {
    return Error::Format("mqtt transport: {}",
                         std::error_code(saved_errno, std::generic_category()).message());
  }
  return Error::Format("mqtt transport: {}", mosquitto_strerror(rc));
}

void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

int Millis(std::chrono::steady_clock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, kIdleWait.count()));
}

// Runs a hook of the client, which is C: nothing may escape into it.
template <typename F>
void Hook(const char* what, F&& f) {
  RunGuarded(std::forward<F>(f), [what](const std::string& error, const std::string& stack) {
    log::Error(fmt::format("<MqttAd> {} CRASHED with error :{}", what, error),
               {log::F("stack", stack)});
  });
}

}  // namespace

void MqttTransport::ClientDeleter::operator()(mosquitto* m) const { mosquitto_destroy(m); }

MqttTransport::MqttTransport(ServerUri server, std::string client_id, std::string username,
                             std::string password, MqttTransportOptions options)
    : server_(std::move(server)),
      client_id_(std::move(client_id)),
      username_(std::move(username)),
      password_(std::move(password)),
      opts_(std::move(options)),
      protocol_(MQTT_PROTOCOL_V311),
      fanout_(FanoutOptions{.channel_wait = opts_.receive_ch_timeout,
                            .queue_capacity = opts_.main_queue_capacity}) {}

Result<std::unique_ptr<MqttTransport>> NewMqttTransport(std::string server_uri,
                                                        std::string client_id, std::string username,
                                                        std::string password,
                                                        MqttTransportOptions options) {
  auto uri = ParseServerUri(server_uri);
  if (!uri) return Fail(uri.error());
  // Each goes into the CONNECT packet behind a 16-bit length.
  for (const auto& [name, text] :
       {std::pair<std::string_view, const std::string&>{"client id", client_id},
        {"user name", username},
        {"password", password}}) {
    if (text.size() > kMaxStringBytes) {
      return Fail(
          Error::Format("mqtt transport: {} is longer than {} bytes", name, kMaxStringBytes));
    }
  }
  if (client_id.empty() && !options.clean_session) {
    return Fail(Error("mqtt transport: a client id is needed without a clean session"));
  }
  std::unique_ptr<MqttTransport> t(new MqttTransport(std::move(*uri), std::move(client_id),
                                                     std::move(username), std::move(password),
                                                     std::move(options)));
  return t;
}

MqttTransport::~MqttTransport() {
  Stop();
  // Nothing runs the client loop any more, so no hook can run.
  WriterMutexLock lk(client_mu_);
  client_.reset();
}

Result<MqttTransport::ClientPtr> MqttTransport::MakeClient() {
  InitClientLibrary();
  ClientPtr c(
      mosquitto_new(client_id_.empty() ? nullptr : client_id_.c_str(), opts_.clean_session, this));
  if (!c) {
    return Fail(Error::Format("mqtt transport: cannot create the client: {}",
                              std::error_code(errno, std::generic_category()).message()));
  }
  mosquitto* m = c.get();
  // Other threads publish and subscribe while the network thread runs the loop.
  mosquitto_threaded_set(m, true);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, protocol_.load());
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  if (!username_.empty() || !password_.empty()) {
    int rc = mosquitto_username_pw_set(m, username_.empty() ? nullptr : username_.c_str(),
                                       password_.empty() ? nullptr : password_.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc, errno));
  }
  if (server_.tls) {
    int rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc, errno));
  }
  mosquitto_connect_callback_set(m, &MqttTransport::OnConnectHook);
  mosquitto_disconnect_callback_set(m, &MqttTransport::OnDisconnectHook);
  mosquitto_message_callback_set(m, &MqttTransport::OnMessageHook);
  mosquitto_subscribe_callback_set(m, &MqttTransport::OnSubscribeHook);
  mosquitto_unsubscribe_callback_set(m, &MqttTransport::OnUnsubscribeHook);
  mosquitto_publish_callback_set(m, &MqttTransport::OnPublishHook);
  return c;
}

std::string MqttTransport::DefaultSource() const { return opts_.default_source; }

std::string MqttTransport::Prefix() const { return opts_.global_topic_prefix; }

std::string MqttTransport::AddGlobalPrefixToTopic(const std::string& topic) const {
  return AddPrefix(Prefix(), topic);
}

std::string MqttTransport::PublishTopic(std::string topic) const {
  std::string prefix = Prefix();
  if (TrimSpace(prefix).empty()) return topic;
  return AddPrefix(prefix, topic);
}

bool MqttTransport::IsConnected() const { return connected_.load(); }

std::map<std::string, int> MqttTransport::Subscriptions() const {
  MutexLock lk(subs_mu_);
  return subs_;
}

std::vector<std::string> MqttTransport::Channels() const { return fanout_.Channels(); }

Status MqttTransport::ConnectOnce(mosquitto* m, std::stop_token stop) {
  // The client takes no keep-alive between 0 (none) and 5 seconds.
  const int keep_alive = std::max(static_cast<int>(opts_.keep_alive.count()), kMinKeepAlive);
  bool first = true;
  for (;;) {
    connack_code_ = -1;
    int rc = first ? mosquitto_connect_async(m, server_.host.c_str(), server_.port, keep_alive)
                   : mosquitto_reconnect_async(m);
    int err = errno;
    first = false;
    if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc, err));
    const auto deadline = std::chrono::steady_clock::now() + opts_.connect_timeout;
    for (;;) {
      if (connected_) return Ok();
      if (stop.stop_requested()) return Fail(kErrStartCancelled);
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        return Fail(Error("mqtt transport: connect timed out"));
      }
      rc = mosquitto_loop(
          m, std::max(1, Millis(std::min<std::chrono::steady_clock::duration>(left, kStartSlice))),
          1);
      err = errno;
      if (connected_) return Ok();
      if (rc == MOSQ_ERR_SUCCESS) continue;
      const int code = connack_code_;
      if (code == kRefusedProtocolVersion && protocol_ == MQTT_PROTOCOL_V311) {
        // The broker speaks only MQTT 3.1: ask again in it, and keep it.
        protocol_ = MQTT_PROTOCOL_V31;
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
        break;
      }
      if (code > 0)
        return Fail(Error::Format("mqtt transport: {}", mosquitto_connack_string(code)));
      return Fail(ClientError(rc, err));
    }
  }
}

Status MqttTransport::Start(std::stop_token stop) {
  MutexLock life(life_mu_);
  if (running_) return Ok();
  log::Info("<MqttAd> Connecting to MQTT broker ");
  {
    MutexLock lk(request_mu_);
    requests_.clear();
  }
  std::optional<Error> last;
  bool connected = false;
  for (int n = 1; n < opts_.start_fail_retry_count && !stop.stop_requested(); ++n) {
    // A fresh client for every attempt: nothing of a failed one lingers.
    auto fresh = MakeClient();
    if (!fresh) return Fail(fresh.error());
    mosquitto* m = nullptr;
    {
      WriterMutexLock lk(client_mu_);
      client_ = std::move(*fresh);
      m = client_.get();
    }
    unacknowledged_ = 0;
    // Nothing else replaces the client while the start/stop lock is held.
    Status st = ConnectOnce(m, stop);
    if (st) {
      connected = true;
      break;
    }
    last = st.error();
    {
      WriterMutexLock lk(client_mu_);
      client_.reset();
    }
    connected_ = false;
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
    return Fail(kErrStartCancelled);
  }
  if (!connected) {
    if (!last) last = Error("mqtt transport: no connection attempt made");
    return Fail(*last);
  }
  started_ = true;
  fanout_.Start();
  network_ = std::jthread([this](std::stop_token st) {
    pthread_setname_np(pthread_self(), "mqtt-network");
    NetworkLoop(st);
  });
  running_ = true;
  return Ok();
}

void MqttTransport::Stop() {
  MutexLock life(life_mu_);
  if (!running_) return;
  started_ = false;
  network_.request_stop();
  {
    ReaderMutexLock lk(client_mu_);
    if (client_) mosquitto_disconnect(client_.get());  // wakes the network thread
  }
  net_cv_.SignalAll();
  network_.join();
  connected_ = false;
  FailPending(Error("mqtt transport: stopped"));
  fanout_.Stop();
  running_ = false;
}

namespace {

// How long ago the socket last received data, from the kernel (the data of
// any packet, a ping's answer too); none when it cannot tell.
std::optional<std::chrono::milliseconds> SilentFor(int fd) {
  if (fd < 0) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // An emulator may pass on only the start of the record (qemu-user gives 4
  // bytes): then the time is not known, and not zero.
  if (len < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

std::chrono::steady_clock::duration MqttTransport::CheckSilence(mosquitto* m) {
  const auto limit =
      std::chrono::seconds(std::max(static_cast<int>(opts_.keep_alive.count()), kMinKeepAlive)) +
      opts_.ping_timeout;
  if (!connected_) {
    silence_check_at_ = {};
    return limit;
  }
  // Data since the last look only makes the silence shorter: until the time
  // that look gave, the link cannot be silent too long (one system call
  // saved per received packet).
  const auto now = std::chrono::steady_clock::now();
  if (now < silence_check_at_) return silence_check_at_ - now;
  const int fd = mosquitto_socket(m);
  const auto silent = SilentFor(fd);
  if (!silent) {
    silence_check_at_ = now + limit;
    return limit;
  }
  if (*silent < limit) {
    silence_check_at_ = now + (limit - *silent);
    return limit - *silent;
  }
  log::Warn("<MqttAd> The broker has been silent for too long, dropping the connection",
            {log::F("silent_ms", silent->count())});
  // The client reads the end of the stream and goes the way of any lost
  // connection: its callbacks, then the reconnection below.
  ::shutdown(fd, SHUT_RDWR);
  return limit;
}

void MqttTransport::NetworkLoop(std::stop_token st) {
  mosquitto* m = nullptr;  // replaced only while this thread does not run
  {
    ReaderMutexLock lk(client_mu_);
    m = client_.get();
  }
  auto backoff = opts_.min_reconnect_interval;
  for (;;) {
    if (st.stop_requested()) {
      // Give what is being written, the DISCONNECT last, its time.
      const auto until = std::chrono::steady_clock::now() + opts_.disconnect_timeout;
      while (mosquitto_socket(m) != -1) {
        auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        if (mosquitto_loop(m, std::max(1, Millis(left)), 1) != MOSQ_ERR_SUCCESS) break;
      }
      return;
    }
    const auto next = ExpireResubscriptions();
    // Awake again when the link would have been silent too long.
    const auto silence_left = CheckSilence(m);
    const auto wait = std::min<std::chrono::steady_clock::duration>(
        {kIdleWait, next - std::chrono::steady_clock::now(),
         silence_left + std::chrono::milliseconds(50)});
    int rc = mosquitto_loop(m, Millis(wait), 1);
    if (connected_) backoff = opts_.min_reconnect_interval;
    if (rc == MOSQ_ERR_SUCCESS || st.stop_requested()) continue;

    // Not connected (lost, refused or never made): connect again, after the
    // back-off unless the broker only asked for the older protocol.
    if (connack_code_ == kRefusedProtocolVersion && protocol_ == MQTT_PROTOCOL_V311) {
      protocol_ = MQTT_PROTOCOL_V31;
      mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V31);
    } else {
      MutexLock lk(net_mu_);
      net_cv_.WaitUntil(net_mu_, st, std::chrono::steady_clock::now() + backoff,
                        [] { return false; });
      if (st.stop_requested()) continue;
      backoff = std::min(backoff * 2, opts_.max_reconnect_interval);
    }
    connack_code_ = -1;
    {
      // The client opens the new socket before it queues CONNECT: a
      // publication queued in between would go first, and the broker drops a
      // connection that does not begin with CONNECT.
      WriterMutexLock lk(client_mu_);
      rc = mosquitto_reconnect_async(m);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      log::Debug("<MqttAd> Reconnection failed :" + ClientError(rc, errno).What());
    }
  }
}

void MqttTransport::Resubscribe(mosquitto* m) {
  std::map<int, std::vector<std::string>> by_qos;
  {
    MutexLock lk(subs_mu_);
    for (const auto& [t, q] : subs_) by_qos[q].push_back(t);
  }
  for (const auto& [qos, topics] : by_qos) {
    std::vector<char*> ptrs;
    for (const std::string& t : topics) ptrs.push_back(const_cast<char*>(t.c_str()));
    MutexLock lk(request_mu_);
    int mid = 0;
    int rc = mosquitto_subscribe_multiple(m, &mid, static_cast<int>(ptrs.size()), ptrs.data(), qos,
                                          0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      Error err = ClientError(rc, errno);
      lk.Unlock();
      log::Error("Can't subscribe. Error :" + err.What(), {log::Err(err)});
      continue;
    }
    requests_[mid] =
        PendingRequest{.kind = PendingRequest::kResubscribe,
                       .topics = topics,
                       .deadline = std::chrono::steady_clock::now() + opts_.subscribe_timeout};
  }
}

std::chrono::steady_clock::time_point MqttTransport::ExpireResubscriptions() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  int expired = 0;
  {
    MutexLock lk(request_mu_);
    for (auto it = requests_.begin(); it != requests_.end();) {
      if (it->second.kind != PendingRequest::kResubscribe) {
        ++it;
      } else if (it->second.deadline <= now) {
        it = requests_.erase(it);
        ++expired;
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
  }
  for (int i = 0; i < expired; ++i) {
    log::Error("Can't subscribe. Error :" + std::string(kErrSubscribeTimedOut.Text()),
               {log::Err(Error(kErrSubscribeTimedOut))});
  }
  return next;
}

void MqttTransport::FailPending(const Error& err) {
  MutexLock lk(request_mu_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.kind == PendingRequest::kResubscribe) {
      it = requests_.erase(it);
      continue;
    }
    if (!it->second.done) {
      it->second.done = true;
      it->second.error = err;
    }
    ++it;
  }
  request_cv_.SignalAll();
}

Status MqttTransport::Request(PendingRequest::Kind kind, const std::string& full) {
  if (!started_ || !connected_) return Fail(NotConnected());
  // The client lock is let go once the request is sent, the pending-request
  // lock is held on until the answer.
  client_mu_.ReaderLock();
  if (!client_) {
    client_mu_.ReaderUnlock();
    return Fail(NotConnected());
  }
  MutexLock lk(request_mu_);
  int mid = 0;
  int rc = kind == PendingRequest::kSubscribe
               ? mosquitto_subscribe(client_.get(), &mid, full.c_str(), opts_.sub_qos)
               : mosquitto_unsubscribe(client_.get(), &mid, full.c_str());
  const int err = errno;
  client_mu_.ReaderUnlock();
  if (rc != MOSQ_ERR_SUCCESS) return Fail(ClientError(rc, err));
  requests_[mid] = PendingRequest{.kind = kind, .topics = {full}};
  const auto deadline = std::chrono::steady_clock::now() + opts_.subscribe_timeout;
  request_cv_.WaitUntil(request_mu_, std::stop_token(), deadline,
                        [&]() VARDEL_REQUIRES(request_mu_) {
                          auto it = requests_.find(mid);
                          return it == requests_.end() || it->second.done;
                        });
  auto node = requests_.extract(mid);
  if (node.empty() || !node.mapped().done) {
    return Fail(kind == PendingRequest::kSubscribe ? kErrSubscribeTimedOut
                                                   : kErrUnsubscribeTimedOut);
  }
  if (node.mapped().error) return Fail(*node.mapped().error);
  return Ok();
}

Status MqttTransport::Subscribe(const std::string& topic) {
  if (TrimSpace(topic).empty()) return Ok();
  MutexLock lk(subscribe_mu_);
  std::string full = AddGlobalPrefixToTopic(topic);
  log::Debug("<MqttAd> Subscribing to topic:" + full, {log::F("topic", full)});
  std::optional<Error> refused = TopicWireError("cannot subscribe to", full);
  if (!refused && !IsValidSubscribeFilter(full)) refused = InvalidFilter(full);
  if (refused) {
    log::Error("<MqttAd> Can't subscribe. Error :" + refused->What(),
               {log::F("topic", full), log::Err(*refused)});
    return Fail(*refused);
  }
  Status st = Request(PendingRequest::kSubscribe, full);
  if (!st) {
    if (st.error().Is(kErrSubscribeTimedOut)) {
      log::Error("<MqttAd> Subscribe operation timed out", {log::F("topic", full)});
    } else {
      log::Error("<MqttAd> Can't subscribe. Error :" + st.error().What(),
                 {log::F("topic", full), log::Err(st.error())});
    }
    return st;
  }
  MutexLock data(subs_mu_);
  subs_[full] = opts_.sub_qos;
  return Ok();
}

Status MqttTransport::Unsubscribe(const std::string& topic) {
  if (TrimSpace(topic).empty()) return Ok();
  MutexLock lk(subscribe_mu_);
  std::string full = AddGlobalPrefixToTopic(topic);
  log::Debug("<MqttAd> Unsubscribing from topic:" + full, {log::F("topic", full)});
  if (auto refused = TopicWireError("cannot unsubscribe from", full)) return Fail(*refused);
  if (!IsValidSubscribeFilter(full)) return Fail(InvalidFilter(full));
  Status st = Request(PendingRequest::kUnsubscribe, full);
  if (!st) {
    if (st.error().Is(kErrUnsubscribeTimedOut)) {
      log::Error("<MqttAd> Unsubscribe operation timed out", {log::F("topic", full)});
    }
    return st;
  }
  MutexLock data(subs_mu_);
  subs_.erase(full);
  return Ok();
}

void MqttTransport::RegisterChannel(const std::string& name, MessageCh ch, FilterFunc filter) {
  fanout_.Register(name, std::move(ch), std::move(filter));
}

void MqttTransport::UnregisterChannel(const std::string& name) { fanout_.Unregister(name); }

Status MqttTransport::Send(const std::string& topic, const std::string& payload) {
  // The broker drops a client that publishes to a wildcard topic.
  if (auto refused = TopicWireError("cannot publish to", topic)) return Fail(*refused);
  if (!IsValidPublishTopic(topic)) {
    return Fail(Error::Format("mqtt transport: cannot publish to topic \"{}\"", topic));
  }
  if (payload.size() > MaxPublishPayload(topic.size(), opts_.pub_qos)) {
    return Fail(Error::Format("mqtt transport: payload of {} bytes is too large for one packet",
                              payload.size()));
  }
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("<MqttAd> Publishing msg to topic:" + topic, {log::F("topic", topic)});
  }
  if (!started_) {
    return Fail(Error::Format("mqtt transport: publish to {}: {}", topic, NotConnected().What()));
  }
  const bool acknowledged = opts_.pub_qos > 0;
  if (acknowledged && unacknowledged_.fetch_add(1) >= opts_.max_buffered_messages) {
    --unacknowledged_;
    return Fail(Error::Format("mqtt transport: publish to {}: {} publications wait for the broker",
                              topic, opts_.max_buffered_messages));
  }
  int rc = MOSQ_ERR_NO_CONN;
  {
    ReaderMutexLock lk(client_mu_);
    if (client_) {
      rc =
          mosquitto_publish(client_.get(), nullptr, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), opts_.pub_qos, false);
    }
  }
  // Without a connection the client keeps a QoS 1 or 2 publication queued
  // (and says so with "no connection"); it goes out once the client is back.
  if (rc == MOSQ_ERR_NO_CONN && acknowledged) rc = MOSQ_ERR_SUCCESS;
  if (rc != MOSQ_ERR_SUCCESS) {
    int err = errno;
    if (acknowledged) --unacknowledged_;
    return Fail(
        Error::Format("mqtt transport: publish to {}: {}", topic, ClientError(rc, err).What()));
  }
  return Ok();
}

Result<std::string> MqttTransport::Encode(const ToskMessage& message) const {
  if (!message.source.empty()) return message.SerializeToJson();
  return message.SerializeToJson(DefaultSource());
}

Status MqttTransport::Publish(const Address& address, const ToskMessage& message) {
  // An empty payload type is "j1"; ToString writes it so too.
  const std::string_view payload_type =
      address.payload_type.empty() ? kPayloadTypeJson : std::string_view(address.payload_type);
  std::string payload;
  if (payload_type == kPayloadTypeJson || payload_type == kPayloadTypeCompressedJson) {
    auto json = Encode(message);
    if (!json) return Fail(json.error());
    payload = std::move(*json);
    if (payload_type == kPayloadTypeCompressedJson) {
      auto gz = compressor_.CompressBinMsg(payload);
      if (!gz) return Fail(gz.error());
      payload = std::move(*gz);
    }
  } else {
    log::Trace("<MqttAd> Publish - unknown binary payload :" + address.payload_type);
  }
  return Send(PublishTopic(address.ToString()), payload);
}

Status MqttTransport::PublishToTopic(const std::string& topic, const ToskMessage& message) {
  auto json = Encode(message);
  if (!json) return Fail(json.error());
  std::string payload = std::move(*json);
  if (auto addr = NewAddressFromString(topic);
      addr && addr->payload_type == kPayloadTypeCompressedJson) {
    auto gz = compressor_.CompressBinMsg(payload);
    if (!gz) return Fail(gz.error());
    payload = std::move(*gz);
  }
  return Send(PublishTopic(topic), payload);
}

void MqttTransport::OnConnectHook(mosquitto* m, void* self, int rc) {
  Hook("onConnect", [&] { static_cast<MqttTransport*>(self)->OnConnect(m, rc); });
}

void MqttTransport::OnDisconnectHook(mosquitto*, void* self, int rc) {
  Hook("onDisconnect", [&] { static_cast<MqttTransport*>(self)->OnDisconnect(rc); });
}

void MqttTransport::OnMessageHook(mosquitto*, void* self, const mosquitto_message* msg) {
  Hook("onMessage", [&] {
    static_cast<MqttTransport*>(self)->OnMessage(
        msg->topic ? std::string_view(msg->topic) : std::string_view(),
        std::string_view(static_cast<const char*>(msg->payload),
                         msg->payload ? static_cast<std::size_t>(msg->payloadlen) : 0));
  });
}

void MqttTransport::OnSubscribeHook(mosquitto*, void* self, int mid, int count,
                                    const int* granted) {
  Hook("onSubscribe", [&] {
    std::vector<int> codes(granted, granted + std::max(count, 0));
    static_cast<MqttTransport*>(self)->OnAcknowledged(mid, std::move(codes));
  });
}

void MqttTransport::OnUnsubscribeHook(mosquitto*, void* self, int mid) {
  Hook("onUnsubscribe", [&] { static_cast<MqttTransport*>(self)->OnAcknowledged(mid, {}); });
}

void MqttTransport::OnPublishHook(mosquitto*, void* self, int) {
  auto* t = static_cast<MqttTransport*>(self);
  if (t->opts_.pub_qos > 0 && t->unacknowledged_.load() > 0) --t->unacknowledged_;
}

void MqttTransport::OnConnect(mosquitto* m, int rc) {
  connack_code_ = rc;
  if (rc != 0) return;
  connected_ = true;
  log::Info("<MqttAd> Connection established with MQTT broker .");
  Resubscribe(m);
}

void MqttTransport::OnDisconnect(int rc) {
  const bool was = connected_.exchange(false);
  // Requests in flight get no answer on the next connection.
  FailPending(Error("mqtt transport: connection lost"));
  if (was && rc != MOSQ_ERR_SUCCESS) {
    log::Error("<MqttAd> Connection lost with MQTT broker . Error : " +
               ClientError(rc, errno).What());
  }
}

void MqttTransport::OnAcknowledged(int mid, std::vector<int> granted) {
  std::optional<Error> resubscribe_refused;
  {
    MutexLock lk(request_mu_);
    auto it = requests_.find(mid);
    if (it == requests_.end()) return;
    PendingRequest& r = it->second;
    std::vector<std::string> refused;
    for (std::size_t i = 0; i < granted.size() && i < r.topics.size(); ++i) {
      if (granted[i] >= kSubscriptionRefused) refused.push_back(r.topics[i]);
    }
    std::optional<Error> err;
    if (!refused.empty()) {
      err = Error::Format("broker refused subscription to {}", fmt::join(refused, ", "));
    }
    if (r.kind == PendingRequest::kResubscribe) {
      resubscribe_refused = std::move(err);
      requests_.erase(it);
    } else {
      r.done = true;
      r.error = std::move(err);
      request_cv_.SignalAll();
    }
  }
  // A refused re-subscription has no caller to tell: it is logged.
  if (resubscribe_refused) {
    log::Error("Can't subscribe. Error :" + resubscribe_refused->What(),
               {log::Err(*resubscribe_refused)});
  }
}

void MqttTransport::OnMessage(std::string_view topic, std::string_view payload) {
  std::optional<Message> m = Decode(topic, payload);
  if (m) fanout_.Offer(std::move(*m));
}

std::optional<std::chrono::steady_clock::time_point> MqttTransport::DispatchBusySince() const {
  return fanout_.BusySince();
}

std::optional<Message> MqttTransport::Decode(std::string_view received, std::string_view payload) {
  if (log::Enabled(log::Level::kTrace)) {
    log::Trace("<MqttAd> New msg from TOPIC: " + std::string(received));
  }
  std::string topic(received);
  if (!TrimSpace(Prefix()).empty()) topic = DetachGlobalPrefixFromTopic(topic).second;

  auto parsed = NewAddressFromString(topic);
  if (!parsed) {
    log::Error("<MqttAd> Error processing address :" + parsed.error().What(),
               {log::F("topic", std::string(received)), log::Err(parsed.error())});
    return std::nullopt;
  }
  Message m;
  m.addr = std::make_shared<const Address>(std::move(*parsed));
  // The decoding status is not consulted: a record is passed on when there is
  // one, and an undecodable payload still goes on without a record.
  if (m.addr->payload_type == kPayloadTypeJson) {
    std::optional<ToskMessage> r = DecodedRecord(NewMessageFromBytes(payload));
    if (r) m.payload = std::make_shared<const ToskMessage>(std::move(*r));
  } else if (m.addr->payload_type == kPayloadTypeCompressedJson) {
    std::optional<ToskMessage> r = DecodedRecord(compressor_.DecompressToskMsg(payload));
    if (r) m.payload = std::make_shared<const ToskMessage>(std::move(*r));
  } else {
    if (log::Enabled(log::Level::kTrace)) {
      log::Trace("<MqttAd> Unknown binary payload :" + m.addr->payload_type);
    }
    m.raw_payload = std::string(payload);
  }
  m.topic = std::move(topic);
  return m;
}

}  // namespace tosk
