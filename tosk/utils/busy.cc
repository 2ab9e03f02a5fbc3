/*
 * Each slot holds a start time in nanoseconds or kFree. Enter claims the first free slot by
 * compare-and-swap, a Mark returns its slot to kFree when released, and OldestSince scans every
 * slot for the smallest count.
 */
#include "tosk/utils/busy.h"

#include <algorithm>

namespace tosk {

BusyBoard::Mark& BusyBoard::Mark::operator=(Mark&& other) noexcept {
  // Self-assignment skips the release, which would otherwise free the slot this mark still owns.
  if (this != &other) {
    Release();
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

void BusyBoard::Mark::Release() {
  if (slot_ == nullptr) return;
  slot_->store(kFree, std::memory_order_release);
  slot_ = nullptr;
}

BusyBoard::BusyBoard(std::size_t slots)
    : size_(std::max<std::size_t>(slots, 1)),
      slots_(std::make_unique<std::atomic<std::int64_t>[]>(size_)) {
  for (std::size_t i = 0; i < size_; ++i) slots_[i].store(kFree, std::memory_order_relaxed);
}

BusyBoard::Mark BusyBoard::Enter(Clock::time_point since) {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  for (std::size_t i = 0; i < size_; ++i) {
    std::int64_t expected = kFree;
    // The exchange succeeds only on a free slot, so two marks never share one; when every slot is
    // taken the loop ends and an empty mark is returned.
    if (slots_[i].compare_exchange_strong(expected, ns, std::memory_order_acq_rel)) {
      return Mark(&slots_[i]);
    }
  }
  return Mark();
}

std::optional<BusyBoard::Clock::time_point> BusyBoard::OldestSince() const {
  std::optional<std::int64_t> oldest;
  for (std::size_t i = 0; i < size_; ++i) {
    const std::int64_t v = slots_[i].load(std::memory_order_acquire);
    if (v == kFree) continue;
    if (!oldest || v < *oldest) oldest = v;
  }
  if (!oldest) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(*oldest)));
}

}  // namespace tosk
