#include "framework/backoff/backoff.h"

#include <utility>

namespace framework::backoff {
namespace {

class backoff final : public Backoff {
 public:
  backoff(std::chrono::nanoseconds initialBackoff, std::chrono::nanoseconds repeatedBackoff,
          std::chrono::nanoseconds finalBackoff, uint32_t initialFailureCount,
          uint32_t repeatedFailureCount, NowFn now)
      : initialBackoff_(initialBackoff),
        repeatedBackoff_(repeatedBackoff),
        finalBackoff_(finalBackoff),
        initialFailureCount_(initialFailureCount),
        repeatedFailureCount_(repeatedFailureCount),
        now_(now ? std::move(now) : NowFn(&Clock::now)) {}

  std::chrono::nanoseconds Delay(uint32_t failures) const override {
    if (failures <= initialFailureCount_) return initialBackoff_;
    if (failures - initialFailureCount_ > repeatedFailureCount_) return finalBackoff_;
    return repeatedBackoff_;
  }

  bool Should(Clock::time_point lastErrAt, uint32_t failures) const override {
    if (lastErrAt == Clock::time_point{}) return false;
    // now - lastErrAt < delay, which is lastErrAt + delay > now without the
    // overflow of adding a huge delay.
    return now_() - lastErrAt < Delay(failures);
  }

 private:
  const std::chrono::nanoseconds initialBackoff_;
  const std::chrono::nanoseconds repeatedBackoff_;
  const std::chrono::nanoseconds finalBackoff_;
  const uint32_t initialFailureCount_;
  const uint32_t repeatedFailureCount_;
  const NowFn now_;
};

}  // namespace

std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds initialBackoff,
                                    std::chrono::nanoseconds repeatedBackoff,
                                    std::chrono::nanoseconds finalBackoff,
                                    uint32_t initialFailureCount, uint32_t repeatedFailureCount,
                                    NowFn now) {
  return std::make_unique<backoff>(initialBackoff, repeatedBackoff, finalBackoff,
                                   initialFailureCount, repeatedFailureCount, std::move(now));
}

}  // namespace framework::backoff
