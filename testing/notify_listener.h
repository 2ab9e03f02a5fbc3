// NotifyListener: the service manager's end of the notification protocol,
// for tests: an AF_UNIX datagram socket bound to a fresh filesystem path (in
// a private temporary directory) or to a fresh abstract name, whose address
// is what a service gets in NOTIFY_SOCKET.
//
// Thread safety: none; one test thread owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/temp_dir.h"

namespace tosk {

class NotifyListener {
 public:
  enum class Kind { kPath, kAbstract };

  // A bound socket of that kind; aborts the test program when it cannot
  // make one (the tests cannot run without it).
  explicit NotifyListener(Kind kind = Kind::kPath);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // The value for NOTIFY_SOCKET: the path, or '@' and the abstract name.
  const std::string& Address() const { return address_; }

  // The next datagram, waiting at most `timeout`.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout);

  // Receives until a datagram holds the line `line` (kept in Seen()), at most
  // `timeout`. Returns whether it came.
  bool WaitForLine(std::string_view line, std::chrono::milliseconds timeout);

  // Receives everything for `duration`.
  void Collect(std::chrono::milliseconds duration);

  // Every datagram received so far, in order.
  const std::vector<std::string>& Seen() const { return seen_; }
  // The lines of every datagram received so far, in order.
  std::vector<std::string> Lines() const;
  // How many received lines equal `line`.
  std::size_t Count(std::string_view line) const;

 private:
  std::optional<TempDir> dir_;
  std::string address_;
  int fd_ = -1;
  std::vector<std::string> seen_;
};

}  // namespace tosk
