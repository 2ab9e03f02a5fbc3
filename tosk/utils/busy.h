// BusyBoard: where long-lived workers note since when they hold the piece of
// work they are on, so that a watchdog can tell a busy worker from a stuck
// one.
//
// A worker calls Enter when it takes a piece of work and keeps the returned
// Mark until it is done with it; an idle worker (waiting for work) holds no
// mark and counts as alive. OldestSince gives the earliest start among the
// marks held now: a caller that finds it older than its limit knows that some
// worker has held one piece of work that long.
//
// The board has a fixed number of slots (one per worker of the pool it
// watches). A mark is one atomic store in a free slot and one store when it
// ends: no lock, no allocation. Should more workers hold marks than there are
// slots, the extra marks are empty (not recorded): the board under-reports
// then and never blocks.
//
// Times are std::chrono::steady_clock's, kept as 64-bit nanosecond counts
// (lock-free on 32-bit ARM as well).
//
// Thread safety: Enter, the marks' destructors and OldestSince may be called
// from any thread at once. A Mark must not outlive its board.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tosk {

class BusyBoard {
 public:
  using Clock = std::chrono::steady_clock;

  // Ends the mark's record when destroyed.
  class Mark {
   public:
    Mark() = default;
    Mark(Mark&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    Mark& operator=(Mark&& other) noexcept;
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
    ~Mark() { Release(); }
    // Ends the record now (idempotent).
    void Release();
    // Whether the mark was recorded (false when the board was full).
    bool Recorded() const { return slot_ != nullptr; }

   private:
    friend class BusyBoard;
    explicit Mark(std::atomic<std::int64_t>* slot) : slot_(slot) {}
    std::atomic<std::int64_t>* slot_ = nullptr;
  };

  // A board of `slots` slots (at least one).
  explicit BusyBoard(std::size_t slots);
  BusyBoard(const BusyBoard&) = delete;
  BusyBoard& operator=(const BusyBoard&) = delete;

  // Records that the calling worker holds a piece of work since `since`
  // (now by default).
  Mark Enter(Clock::time_point since = Clock::now());

  // The earliest start among the marks held now; nothing when none is held.
  std::optional<Clock::time_point> OldestSince() const;

 private:
  static constexpr std::int64_t kFree = INT64_MIN;
  std::size_t size_;
  std::unique_ptr<std::atomic<std::int64_t>[]> slots_;
};

}  // namespace tosk
