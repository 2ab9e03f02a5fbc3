/*
 * Implements a small MQTT client over a TCP socket. Connect opens the socket, starts ReadLoop on
 * its own thread and waits for CONNACK. ReadLoop is the only reader: it files acknowledgements in
 * acks_ by (type, id), queues incoming publications in received_, answers those that need it and
 * notifies cv_. Subscribe and Publish send a packet with a fresh id and block in WaitAck, while
 * Next and Collect take from received_.
 */
#include "testing/mqtt_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testing/mqtt_wire.h"

namespace tosk {
namespace {

using mqttwire::Id16;
using mqttwire::Packet;
using mqttwire::Str16;

constexpr unsigned char kConnack = 2, kPuback = 4, kSuback = 9;

}  // namespace

Result<std::unique_ptr<MqttProbe>> MqttProbe::Connect(const std::string& uri,
                                                      const std::string& client_id) {
  constexpr std::string_view kScheme = "tcp://";
  std::size_t colon = uri.rfind(':');
  if (!uri.starts_with(kScheme) || colon == std::string::npos || colon < kScheme.size()) {
    return Fail(Error::Format("mqtt probe: bad uri {}", uri));
  }
  std::string host = uri.substr(kScheme.size(), colon - kScheme.size());
  int port = std::stoi(uri.substr(colon + 1));

  std::unique_ptr<MqttProbe> p(new MqttProbe());
  p->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->fd_ < 0) return Fail(Error::Format("mqtt probe: socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Fail(Error::Format("mqtt probe: bad host {}", host));
  }
  if (::connect(p->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return Fail(Error::Format("mqtt probe: connect {}: {}", uri, std::strerror(errno)));
  }
  // The reader starts before CONNECT is sent, so the CONNACK cannot be missed.
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });

  // CONNECT: protocol "MQTT" level 4, clean session, keep-alive off.
  std::string body = Str16("MQTT") + std::string("\x04\x02\x00\x00", 4) + Str16(client_id);
  if (auto st = p->Send(Packet(0x10, body)); !st) return Fail(st.error());
  std::unique_lock lk(p->state_mu_);
  // A refused CONNACK sets closed_ and ends the wait early; connacked_ then tells success from
  // refusal.
  if (!p->cv_.wait_for(lk, kBound, [&] { return p->connacked_ || p->closed_; }) || !p->connacked_) {
    return Fail(Error::Format("mqtt probe: no CONNACK from {}", uri));
  }
  return p;
}

MqttProbe::~MqttProbe() {
  // Sends DISCONNECT, then shuts the socket down so the reader's recv returns and its loop ends.
  if (fd_ >= 0) {
    (void)Send(Packet(0xe0, ""));  // DISCONNECT
    ::shutdown(fd_, SHUT_RDWR);
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

Status MqttProbe::Send(const std::string& bytes) {
  // Both the reader thread (acknowledgements) and callers write; the lock keeps their packets
  // whole.
  std::lock_guard lk(write_mu_);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return Fail(Error::Format("mqtt probe: send: {}", std::strerror(errno)));
    off += static_cast<std::size_t>(n);
  }
  return Ok();
}

Result<std::string> MqttProbe::WaitAck(unsigned char type, unsigned id) {
  std::unique_lock lk(state_mu_);
  auto key = std::make_pair(type, id);
  // The ack may arrive before this wait starts, since it stays in acks_ until taken; a closed
  // connection ends the wait with an error.
  if (!cv_.wait_for(lk, kBound, [&] { return acks_.count(key) > 0 || closed_; }) ||
      !acks_.count(key)) {
    return Fail(Error::Format("mqtt probe: no acknowledgement of packet {}", id));
  }
  // What follows the id: for a SUBACK, the granted codes.
  std::string rest = acks_[key];
  acks_.erase(key);
  return rest;
}

Status MqttProbe::Subscribe(const std::string& topic) {
  unsigned id;
  {
    std::lock_guard lk(state_mu_);
    id = next_id_++;
  }
  // 0x82 is SUBSCRIBE with its mandatory flag bits; the final byte requests QoS 1.
  if (auto st = Send(Packet(0x82, Id16(id) + Str16(topic) + std::string(1, '\x01'))); !st) {
    return st;
  }
  auto codes = WaitAck(kSuback, id);
  if (!codes) return Fail(codes.error());
  // One topic, so only the first code counts; 0x80 and above means refused.
  if (codes->empty() || static_cast<unsigned char>((*codes)[0]) >= 0x80) {
    return Fail(Error::Format("mqtt probe: subscription to {} refused", topic));
  }
  return Ok();
}

Status MqttProbe::Publish(const std::string& topic, std::string_view payload) {
  unsigned id;
  {
    std::lock_guard lk(state_mu_);
    id = next_id_++;
  }
  // 0x32 is PUBLISH with QoS 1 in bits 1-2, which puts the packet id after the topic.
  if (auto st = Send(Packet(0x32, Str16(topic) + Id16(id) + std::string(payload))); !st) return st;
  auto ack = WaitAck(kPuback, id);
  if (!ack) return Fail(ack.error());
  return Ok();
}

void MqttProbe::ReadLoop() {
  std::string buf;
  char chunk[8192];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    unsigned char first = 0;
    std::string body;
    while (mqttwire::TakePacket(buf, first, body)) {
      unsigned char type = first >> 4;
      std::string reply;
      {
        std::lock_guard lk(state_mu_);
        if (type == kConnack) {
          // The second body byte is the return code; anything but 0 is a refusal and marks the
          // probe closed.
          connacked_ = body.size() >= 2 && body[1] == 0;
          closed_ = !connacked_;
        } else if (type == kPuback || type == kSuback) {
          acks_[{type, mqttwire::ReadId16(body, 0)}] =
              body.substr(std::min<std::size_t>(2, body.size()));
        } else if (type == 3) {  // PUBLISH
          int qos = (first >> 1) & 3;
          std::size_t at = 0;
          std::string topic;
          if (mqttwire::ReadStr(body, at, topic)) {
            if (qos > 0) {
              // QoS 1 is answered with PUBACK and QoS 2 with PUBREC, both echoing the id; the
              // message is queued at once.
              reply = Packet(qos == 1 ? 0x40 : 0x50, body.substr(at, 2));  // PUBACK / PUBREC
              at += 2;
            }
            received_.push_back({topic, body.substr(std::min(at, body.size()))});
          }
        } else if (type == 6) {  // PUBREL (QoS 2): complete it
          reply = Packet(0x70, body.substr(0, 2));
        }
        cv_.notify_all();
      }
      if (!reply.empty()) (void)Send(reply);
    }
  }
  // Reached when the peer closed or stop_ was set; closed_ wakes every waiter so none runs to its
  // bound.
  std::lock_guard lk(state_mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<RawMqttMessage> MqttProbe::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_mu_);
  if (!cv_.wait_for(lk, timeout, [&] { return !received_.empty(); })) return std::nullopt;
  RawMqttMessage m = std::move(received_.front());
  received_.pop_front();
  return m;
}

std::vector<RawMqttMessage> MqttProbe::Collect(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(state_mu_);
  // Takes whatever arrived when the wait ends: fewer than n on timeout, or more when extra
  // messages came.
  cv_.wait_for(lk, timeout, [&] { return received_.size() >= n; });
  std::vector<RawMqttMessage> out(std::make_move_iterator(received_.begin()),
                                  std::make_move_iterator(received_.end()));
  received_.clear();
  return out;
}

std::size_t MqttProbe::Pending() const {
  std::lock_guard lk(state_mu_);
  return received_.size();
}

}  // namespace tosk
