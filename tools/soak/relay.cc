#include "tools/soak/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace soak {
namespace {

// Size of the single read buffer, and so the most that one direction of one pair ever holds
// pending.
constexpr std::size_t kChunk = 64 * 1024;
// The poll timeout, which bounds how late a CutNow or a stop request is noticed.
constexpr int kTickMs = 50;

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void Close(int fd, bool reset) {
  if (fd < 0) return;
  // Linger on with a zero timeout makes close() discard unsent data and send RST instead of FIN.
  if (reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  ::close(fd);
}

// A blocking connect, made on the relay thread before the socket is set non-blocking; -1 on any
// failure, with the socket closed.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// One relayed connection: the service's socket and the broker's, and what
// has been read from one side and not yet written to the other.
struct Pair {
  int service = -1;
  int broker = -1;
  // Read from the service and not yet sent to the broker; to_broker_off counts how much of it has
  // been sent, and while it is non-empty the service is not read again.
  std::string to_broker;
  std::size_t to_broker_off = 0;
  std::string to_service;
  std::size_t to_service_off = 0;
};

}  // namespace

// Fails when the listening socket member has no descriptor, reporting errno as it stands then.
tosk::Result<std::unique_ptr<Relay>> Relay::Start(int target_port) {
  std::unique_ptr<Relay> r(new Relay());
  r->target_port_ = target_port;
  if (r->listen_.Fd() < 0) {
    return tosk::Fail(tosk::Error::Format("relay: listen: {}", std::strerror(errno)));
  }
  // Non-blocking, so an accept4 after a POLLIN whose connection has gone returns at once instead
  // of stalling the loop.
  SetNonBlocking(r->listen_.Fd());
  Relay* self = r.get();
  // The raw pointer stays valid because the destructor joins this thread before any member is
  // destroyed.
  r->thread_ = std::jthread([self](std::stop_token st) { self->Loop(st); });
  return r;
}

Relay::~Relay() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Relay::CutNow(bool reset) {
  std::lock_guard lk(mu_);
  // Replacing the whole plan also drops an armed byte cut.
  plan_ = Plan{};
  plan_.now = true;
  plan_.reset = reset;
}

void Relay::ArmCut(Direction direction, std::size_t bytes, bool reset) {
  std::lock_guard lk(mu_);
  plan_ = Plan{};
  plan_.direction = direction;
  plan_.bytes = bytes;
  plan_.reset = reset;
  // Snapshot of the current count, so the armed bytes are counted from this call on.
  plan_.start_count = direction == Direction::kToBroker ? to_broker_.load() : to_service_.load();
}

bool Relay::Armed() const {
  std::lock_guard lk(mu_);
  return plan_.now || plan_.direction.has_value();
}

void Relay::Disarm() {
  std::lock_guard lk(mu_);
  plan_ = Plan{};
}

void Relay::Loop(std::stop_token st) {
  std::vector<Pair> pairs;
  std::vector<char> buf(kChunk);

  auto cut_all = [&](bool reset) {
    for (auto& p : pairs) {
      Close(p.service, reset);
      Close(p.broker, reset);
    }
    pairs.clear();
    ++cuts_;
  };
  auto close_pair = [&](std::size_t i) {
    Close(pairs[i].service, false);
    Close(pairs[i].broker, false);
    pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // How many bytes may go towards `d` before the armed cut; SIZE_MAX when
  // no cut is armed for that direction.
  auto allowance = [&](Direction d) -> std::size_t {
    std::lock_guard lk(mu_);
    if (!plan_.direction || *plan_.direction != d) return SIZE_MAX;
    const std::int64_t done =
        (d == Direction::kToBroker ? to_broker_.load() : to_service_.load()) - plan_.start_count;
    // Example: bytes 100, start_count 1000 and a counter of 1060 give done 60 and an allowance of
    // 40.
    return done >= static_cast<std::int64_t>(plan_.bytes)
               ? 0
               : plan_.bytes - static_cast<std::size_t>(done);
  };
  // Writes what is pending from `from` to `fd`, within the allowance.
  // False when the connection broke.
  auto flush = [&](int fd, std::string& pending, std::size_t& off, Direction d) -> bool {
    while (off < pending.size()) {
      std::size_t n = std::min(pending.size() - off, allowance(d));
      // What is left stays pending, which also stops reads from the source side until the cut
      // empties everything.
      if (n == 0) return true;  // the cut happens below
      ssize_t w = ::send(fd, pending.data() + off, n, MSG_NOSIGNAL);
      // Would-block or interrupt keeps the pair, with pending and off intact so a later tick
      // resumes; any other error breaks it.
      if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      off += static_cast<std::size_t>(w);
      (d == Direction::kToBroker ? to_broker_ : to_service_) += w;
    }
    pending.clear();
    off = 0;
    return true;
  };

  while (!st.stop_requested()) {
    // Planned cuts: now, or once the armed direction has used its allowance.
    {
      bool cut = false;
      bool reset = true;
      {
        std::lock_guard lk(mu_);
        reset = plan_.reset;
        if (plan_.now) {
          cut = true;
        } else if (plan_.direction) {
          const std::int64_t done =
              (*plan_.direction == Direction::kToBroker ? to_broker_.load() : to_service_.load()) -
              plan_.start_count;
          if (done >= static_cast<std::int64_t>(plan_.bytes)) {
            cut = true;
            // Recorded only for byte cuts, not for CutNow.
            last_cut_after_ = done;
          }
        }
        // Cleared before the cut, so Armed turns false as soon as the cut is decided.
        if (cut) plan_ = Plan{};
      }
      if (cut) cut_all(reset);
    }

    std::vector<pollfd> fds;
    // At kMaxPairs the listener asks for no events, so new connections wait in its backlog.
    fds.push_back({listen_.Fd(), static_cast<short>(pairs.size() < kMaxPairs ? POLLIN : 0), 0});
    for (const auto& p : pairs) {
      short s = 0;
      short b = 0;
      // A side is read only once what it sent before has been written onward, and waited on for
      // writing only when something is pending for it.
      if (p.to_broker.empty()) s |= POLLIN;
      if (!p.to_service.empty()) s |= POLLOUT;
      if (p.to_service.empty()) b |= POLLIN;
      if (!p.to_broker.empty()) b |= POLLOUT;
      fds.push_back({p.service, s, 0});
      fds.push_back({p.broker, b, 0});
    }
    // Timeout or error, EINTR included, goes straight to the next tick, which rechecks the plan
    // and the stop request.
    int rc = ::poll(fds.data(), fds.size(), kTickMs);
    if (rc <= 0) continue;

    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listen_.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        int b = ConnectLoopback(target_port_);
        if (b < 0) {
          Close(c, true);  // broker down: refuse as it would
        } else {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
          SetNonBlocking(c);
          SetNonBlocking(b);
          // Appended past the polled range, so its sockets are first handled on the next tick.
          pairs.push_back(Pair{c, b, {}, 0, {}, 0});
          ++accepted_;
        }
      }
    }
    // Walk backwards so that closing a pair keeps the indices of the rest.
    const std::size_t polled = (fds.size() - 1) / 2;
    for (std::size_t k = polled; k-- > 0;) {
      if (k >= pairs.size()) continue;
      Pair& p = pairs[k];
      const short sre = fds[1 + 2 * k].revents;
      const short bre = fds[2 + 2 * k].revents;
      bool ok = true;
      // HUP and ERR also trigger a recv, so a closed or failed socket shows up as 0 or an error.
      if (ok && (sre & (POLLIN | POLLHUP | POLLERR)) && p.to_broker.empty()) {
        ssize_t n = ::recv(p.service, buf.data(), buf.size(), 0);
        if (n > 0) {
          p.to_broker.assign(buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ok = false;
        }
      }
      if (ok && (bre & (POLLIN | POLLHUP | POLLERR)) && p.to_service.empty()) {
        ssize_t n = ::recv(p.broker, buf.data(), buf.size(), 0);
        if (n > 0) {
          p.to_service.assign(buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ok = false;
        }
      }
      // Flushes even without POLLOUT; send reports would-block when the socket is not writable.
      if (ok) ok = flush(p.broker, p.to_broker, p.to_broker_off, Direction::kToBroker);
      if (ok) ok = flush(p.service, p.to_service, p.to_service_off, Direction::kToService);
      if (!ok) close_pair(k);
    }
  }
  // On stop, remaining pairs close in an orderly way, with no reset.
  for (auto& p : pairs) {
    Close(p.service, false);
    Close(p.broker, false);
  }
}

}  // namespace soak
