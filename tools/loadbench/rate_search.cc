/*
 * Keeps the search state between trials: the highest lossless rate, the lowest lossy rate and the
 * next rate to try. Record updates that state from one outcome and either sets next_ or resets it
 * to end the search. Bisect picks a rounded midpoint once both bounds exist.
 */
#include "tools/loadbench/rate_search.h"

#include <algorithm>
#include <cmath>

namespace loadbench {

RateSearch::RateSearch(RateSearchOptions options) : o_(options), next_(options.start) {}

void RateSearch::Record(const TrialOutcome& t) {
  ++trials_;
  if (t.lossless) {
    lossless_ = std::max(lossless_.value_or(0), t.achieved);
    // Example: target 8000 with 7000 achieved is below 0.9 × 8000 = 7200, so the search stops as
    // publisher-limited.
    if (t.achieved < o_.reachable * t.target) {
      limited_ = true;
      next_.reset();
      return;
    }
    if (lossy_) {
      Bisect();
    } else if (t.target >= o_.ceiling) {
      next_.reset();
    } else {
      next_ = std::min(t.target * o_.factor, o_.ceiling);
    }
  } else {
    // The loss happened at the rate the publisher reached.
    const double at = t.achieved > 0 ? std::min(t.achieved, t.target) : t.target;
    lossy_ = std::min(lossy_.value_or(at), at);
    if (lossless_) {
      Bisect();
    } else if (t.target / o_.factor < o_.floor) {
      next_.reset();
    } else {
      next_ = t.target / o_.factor;
    }
  }
  if (trials_ >= o_.max_trials) next_.reset();
}

void RateSearch::Bisect() {
  // Example: lossless 10000 and lossy 10900 ≤ 11000 stop the search.
  if (*lossy_ <= *lossless_ * (1 + o_.precision)) {
    next_.reset();
    return;
  }
  double mid = (*lossless_ + *lossy_) / 2;
  if (o_.step > 0) mid = std::round(mid / o_.step) * o_.step;
  // Rounding can land on a bound: 10000 and 10100 have midpoint 10050, which rounds to 10100, so
  // the search stops.
  if (mid <= *lossless_ || mid >= *lossy_) {
    next_.reset();
    return;
  }
  next_ = mid;
}

RateResult RateSearch::Result() const { return RateResult{lossless_, limited_, trials_}; }

}  // namespace loadbench
