// Relay: a TCP forwarder on 127.0.0.1 between the service and the broker,
// which the soak suite uses to cut the link.
//
// It listens on a free port of 127.0.0.1 and forwards every accepted
// connection to 127.0.0.1:<target port>, byte for byte in both directions,
// on one thread of its own (poll() with a 50 ms tick; at most kMaxPairs
// connections, each direction holding at most one read of 64 KiB in flight,
// so a slow side slows the other instead of growing a buffer).
//
// Cuts close both sockets of every relayed connection at once, with a reset
// (SO_LINGER 0) or an orderly close, dropping whatever is in flight:
// - CutNow: at the next tick;
// - ArmCut: once `bytes` more have been forwarded in the given direction,
//   in the middle of whatever is streaming then.
//
// Thread safety: every public method may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "testing/loopback_socket.h"
#include "tosk/error.h"

namespace soak {

class Relay {
 public:
  enum class Direction { kToBroker, kToService };
  static constexpr std::size_t kMaxPairs = 16;

  // Listens on a free port and forwards to `target_port`. Error: no socket.
  static tosk::Result<std::unique_ptr<Relay>> Start(int target_port);
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Stops the thread (within a tick) and closes every socket.
  ~Relay();

  int Port() const { return listen_.Port(); }

  // Cuts every connection at the next tick; `reset` for a reset.
  void CutNow(bool reset);
  // Cuts every connection once `bytes` more have been forwarded towards
  // `direction` (counted from now). Replaces an earlier armed cut.
  void ArmCut(Direction direction, std::size_t bytes, bool reset);
  // True while an armed cut has not happened yet.
  bool Armed() const;
  // Drops an armed cut that has not happened.
  void Disarm();

  // Counters.
  std::int64_t Accepted() const { return accepted_.load(); }
  std::int64_t Cuts() const { return cuts_.load(); }
  std::int64_t BytesToBroker() const { return to_broker_.load(); }
  std::int64_t BytesToService() const { return to_service_.load(); }
  // Bytes of the armed direction forwarded between arming and the last cut.
  std::int64_t LastCutAfter() const { return last_cut_after_.load(); }

 private:
  Relay() = default;
  void Loop(std::stop_token st);

  struct Plan {
    bool now = false;
    bool reset = true;
    std::optional<Direction> direction;
    std::size_t bytes = 0;
    std::int64_t start_count = 0;
  };

  tosk::LoopbackSocket listen_{true};
  int target_port_ = 0;
  mutable std::mutex mu_;
  Plan plan_;
  std::atomic<std::int64_t> accepted_{0};
  std::atomic<std::int64_t> cuts_{0};
  std::atomic<std::int64_t> to_broker_{0};
  std::atomic<std::int64_t> to_service_{0};
  std::atomic<std::int64_t> last_cut_after_{0};
  std::jthread thread_;
};

}  // namespace soak
