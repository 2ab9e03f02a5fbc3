/*
 * Implements a test-side listener for service notifications. The constructor binds a datagram
 * socket either to a path inside its own TempDir or to an abstract name. Every datagram later read
 * through Receive is appended to seen_. WaitForLine and Collect are both loops over Receive with a
 * steady-clock deadline, so whatever they read stays in seen_. Lines and Count only split that
 * record at newlines and never touch the socket.
 */
#include "testing/notify_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tosk {
namespace {

// Prints errno's message for `what`, then aborts the whole process; used where no socket or
// address can be made.
[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

NotifyListener::NotifyListener(Kind kind) {
  // Shared by every listener in the process, so two abstract listeners made within the same clock
  // tick still get different names.
  static std::atomic<int> counter{0};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (kind == Kind::kPath) {
    dir_.emplace();
    address_ = dir_->Join("notify");
    // Leaves room for the terminating NUL, which the zero-initialised addr supplies and the bound
    // length below counts.
    if (address_.size() >= sizeof(addr.sun_path)) Die("notify listener: path too long");
    std::memcpy(addr.sun_path, address_.data(), address_.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + 1);
  } else {
    std::string name = "vardel-test-notify-" + std::to_string(::getpid()) + "-" +
                       std::to_string(counter.fetch_add(1)) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    address_ = "@" + name;
    // sun_path[0] stays zero, which on Linux puts the name in the abstract namespace; the '@' in
    // address_ is only the NOTIFY_SOCKET spelling of that byte.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length counts the leading zero byte and the name with no terminator, because an abstract
    // name is taken byte for byte up to the given length.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  }
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Die("notify listener: socket");
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
    Die("notify listener: bind");
  }
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> NotifyListener::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A poll time-out (0) and an error (-1) both give nothing, so callers cannot tell them apart.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  // MSG_DONTWAIT because poll has already reported data; at most 4096 bytes of the datagram are
  // kept.
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  seen_.emplace_back(buf, static_cast<std::size_t>(n));
  return seen_.back();
}

bool NotifyListener::WaitForLine(std::string_view line, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Each pass waits only for the time still left, so the whole call stays within `timeout`.
    if (left.count() <= 0) return false;
    std::optional<std::string> d = Receive(left);
    // One Receive that returns nothing ends the wait with false, since it already waited out the
    // remaining time.
    if (!d) return false;
    std::size_t from = 0;
    // Splits at each '\n'; because the test is <=, a datagram ending in a newline also yields an
    // empty last line, e.g. "READY=1\n" gives "READY=1" and "".
    while (from <= d->size()) {
      std::size_t to = d->find('\n', from);
      if (to == std::string::npos) to = d->size();
      if (std::string_view(*d).substr(from, to - from) == line) return true;
      from = to + 1;
    }
  }
}

void NotifyListener::Collect(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // The result is dropped here; Receive has already stored the datagram in seen_.
    Receive(left);
  }
}

std::vector<std::string> NotifyListener::Lines() const {
  std::vector<std::string> out;
  for (const std::string& d : seen_) {
    std::size_t from = 0;
    while (from <= d.size()) {
      std::size_t to = d.find('\n', from);
      if (to == std::string::npos) to = d.size();
      out.push_back(d.substr(from, to - from));
      from = to + 1;
    }
  }
  return out;
}

std::size_t NotifyListener::Count(std::string_view line) const {
  std::size_t n = 0;
  // Rebuilds Lines on every call.
  for (const std::string& l : Lines()) n += l == line ? 1 : 0;
  return n;
}

}  // namespace tosk
