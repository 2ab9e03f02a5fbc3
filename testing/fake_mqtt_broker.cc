/*
 * Serves MQTT to tests over loopback TCP. Start binds a listening socket and starts the accept
 * thread, which gives each client its own Serve thread. Serve splits the byte stream into packets
 * and records each request under state_mu_. It builds the answer the settings allow and notifies
 * cv_, so WaitUntil rechecks. Answers and SendPublish go out through Write, and write_mu_
 * serializes Write across all sockets.
 */
#include "testing/fake_mqtt_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "testing/mqtt_wire.h"

namespace tosk {
namespace {

// Poll timeout of the accept and serve loops: it bounds how long they take to notice stop_.
constexpr int kPollMs = 20;

using mqttwire::Packet;
using mqttwire::ReadStr;
using mqttwire::Str16;

}  // namespace

Result<std::unique_ptr<FakeMqttBroker>> FakeMqttBroker::Start() {
  std::unique_ptr<FakeMqttBroker> b(new FakeMqttBroker());
  b->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (b->listen_fd_ < 0)
    return Fail(Error::Format("fake broker: socket: {}", std::strerror(errno)));
  int one = 1;
  ::setsockopt(b->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The port stays zero, so bind picks a free one; getsockname then reads it back into addr for
  // port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(b->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(b->listen_fd_, 16) != 0 ||
      ::getsockname(b->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Error::Format("fake broker: listen: {}", std::strerror(errno)));
  }
  b->port_ = ntohs(addr.sin_port);
  b->acceptor_ = std::thread([p = b.get()] { p->AcceptLoop(); });
  return b;
}

FakeMqttBroker::~FakeMqttBroker() {
  // Order matters: the accept loop must end before servers_ is swapped out, or a connection
  // accepted meanwhile would add a thread nobody joins; shutting the sockets down then makes each
  // Serve's recv return, so its join finishes.
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  DropConnections();
  std::vector<std::thread> servers;
  {
    std::lock_guard lk(state_mu_);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string FakeMqttBroker::Uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

void FakeMqttBroker::SetAckSubscribe(bool on) {
  std::lock_guard lk(state_mu_);
  ack_sub_ = on;
}

void FakeMqttBroker::SetAckUnsubscribe(bool on) {
  std::lock_guard lk(state_mu_);
  ack_unsub_ = on;
}

void FakeMqttBroker::SetSilent(bool on) {
  std::lock_guard lk(state_mu_);
  silent_ = on;
}

void FakeMqttBroker::RefuseTopic(std::string topic) {
  std::lock_guard lk(state_mu_);
  refused_.insert(std::move(topic));
}

std::vector<std::vector<FakeMqttBroker::TopicQos>> FakeMqttBroker::Subscribes() const {
  std::lock_guard lk(state_mu_);
  return subscribes_;
}

std::vector<std::vector<std::string>> FakeMqttBroker::Unsubscribes() const {
  std::lock_guard lk(state_mu_);
  return unsubscribes_;
}

std::vector<RawMqttMessage> FakeMqttBroker::Publishes() const {
  std::lock_guard lk(state_mu_);
  return publishes_;
}

void FakeMqttBroker::SetOnlyMqtt31(bool on) {
  std::lock_guard lk(state_mu_);
  only_mqtt31_ = on;
}

std::vector<int> FakeMqttBroker::ProtocolLevels() const {
  std::lock_guard lk(state_mu_);
  return protocol_levels_;
}

int FakeMqttBroker::Connects() const {
  std::lock_guard lk(state_mu_);
  return connects_;
}

bool FakeMqttBroker::WaitUntil(const std::function<bool(const View&)>& pred,
                               std::chrono::milliseconds bound) {
  std::unique_lock lk(state_mu_);
  return cv_.wait_for(lk, bound, [&] {
    return pred(View{subscribes_, unsubscribes_, publishes_, connects_});
  });
}

void FakeMqttBroker::DropConnections() {
  std::lock_guard lk(state_mu_);
  // shutdown, not close: the Serve thread still owns the descriptor, sees recv return 0, removes
  // it from conns_ and closes it.
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
}

void FakeMqttBroker::SendPublish(const std::string& topic, std::string_view payload) {
  std::string pkt = Packet(0x30, Str16(topic) + std::string(payload));
  std::lock_guard lk(state_mu_);
  // Writing under state_mu_ keeps each fd open meanwhile, since Serve erases it from conns_ under
  // the same lock before closing it.
  for (int fd : conns_) Write(fd, pkt);
}

void FakeMqttBroker::Write(int fd, const std::string& bytes) {
  // One lock for all sockets, so a reply from Serve and a SendPublish never interleave their bytes
  // on a connection.
  std::lock_guard lk(write_mu_);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // A failed or closed socket ends the write silently; MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE.
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void FakeMqttBroker::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(state_mu_);
    conns_.push_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FakeMqttBroker::Serve(int fd) {
  std::string buf;
  char chunk[4096];
  bool open = true;
  while (open && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    // TCP may split or merge packets, so bytes accumulate in buf and TakePacket leaves any
    // incomplete tail for the next recv.
    buf.append(chunk, static_cast<std::size_t>(n));
    // Handle every complete packet in the buffer.
    unsigned char first = 0;
    std::string body;
    while (mqttwire::TakePacket(buf, first, body)) {
      std::string reply;
      std::unique_lock lk(state_mu_);
      switch (first >> 4) {
        case 1: {  // CONNECT
          ++connects_;
          std::size_t at = 0;
          std::string name;
          // The body starts with the protocol name string and then the level byte, e.g. "MQTT"
          // then 4; a body too short for that records -1.
          int level = ReadStr(body, at, name) && at < body.size()
                          ? static_cast<unsigned char>(body[at])
                          : -1;
          protocol_levels_.push_back(level);
          // The second byte is the CONNACK return code: 1 refuses a level-4 client while
          // only_mqtt31_ is on, and 0 accepts every other client.
          reply =
              Packet(0x20, std::string(only_mqtt31_ && level == 4 ? "\x00\x01" : "\x00\x00", 2));
          break;
        }
        case 3: {  // PUBLISH
          // QoS sits in bits 1-2 of the first byte; only QoS 1 and 2 publications carry a two-byte
          // packet id after the topic.
          int qos = (first >> 1) & 3;
          std::size_t at = 0;
          std::string topic;
          if (!ReadStr(body, at, topic)) break;
          std::string id;
          if (qos > 0) {
            id = body.substr(at, 2);
            at += 2;
          }
          publishes_.push_back({topic, body.substr(std::min(at, body.size()))});
          if (qos == 1) reply = Packet(0x40, id);
          break;
        }
        case 8: {  // SUBSCRIBE
          std::string id = body.substr(0, 2);
          std::size_t at = 2;
          std::vector<TopicQos> topics;
          std::string codes;
          std::string t;
          // Each entry is a topic string followed by one requested-QoS byte; parsing stops at the
          // first entry that does not fit.
          while (at < body.size() && ReadStr(body, at, t) && at < body.size()) {
            int q = static_cast<unsigned char>(body[at++]);
            topics.emplace_back(t, q);
            // The granted code echoes the requested QoS, or is 0x80 for a topic in refused_.
            codes.push_back(refused_.count(t) ? '\x80' : static_cast<char>(q));
          }
          subscribes_.push_back(std::move(topics));
          if (ack_sub_) reply = Packet(0x90, id + codes);
          break;
        }
        case 10: {  // UNSUBSCRIBE
          std::string id = body.substr(0, 2);
          std::size_t at = 2;
          std::vector<std::string> topics;
          std::string t;
          while (at < body.size() && ReadStr(body, at, t)) topics.push_back(t);
          unsubscribes_.push_back(std::move(topics));
          if (ack_unsub_) reply = Packet(0xb0, id);
          break;
        }
        case 12:  // PINGREQ
          reply = Packet(0xd0, "");
          break;
        case 14:  // DISCONNECT
          open = false;
          break;
        default:
          break;
      }
      // Silence drops only the answer: the request is already recorded and waiters are still
      // notified.
      if (silent_) reply.clear();
      cv_.notify_all();
      // The socket write happens after state_mu_ is released, so getters and WaitUntil do not wait
      // on a slow send.
      lk.unlock();
      if (!reply.empty()) Write(fd, reply);
    }
  }
  {
    std::lock_guard lk(state_mu_);
    // Removed under the lock before close, so no other thread writes to a descriptor number that
    // may be reused.
    conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
  }
  ::close(fd);
}

}  // namespace tosk
