// RateSearch: the search for the highest message rate a consumer takes
// without losing a message, as a sequence of trials at set rates.
//
// The caller asks Next() for the rate of the next trial, runs it and
// Record()s what happened: the rate it aimed at, the rate the publisher
// reached, and whether every message arrived. The search
// - starts at `start` and multiplies by `factor` while trials are lossless;
// - after a loss at the first rates, divides by `factor` until a lossless
//   trial or below `floor`;
// - once it has a lossless and a lossy rate, bisects between them until they
//   are within `precision` of each other;
// - stops when the publisher could not reach `reachable` of the rate it aimed
//   at in a lossless trial (the consumer kept up with all the publisher
//   could send: the result is a lower bound, marked publisherLimited), at
//   `ceiling`, and after `max_trials` trials.
// The result is the highest rate reached by a lossless trial.
//
// Thread safety: none; one thread drives a search. Pure logic, no clock.
#pragma once

#include <optional>

namespace loadbench {

struct RateSearchOptions {
  double start = 4000;  // messages a second
  double factor = 2;
  double floor = 250;
  double ceiling = 200000;
  double precision = 0.1;  // stop when the lossy rate is within 10 % of the lossless one
  double reachable = 0.9;  // a publisher below 90 % of its aim is at its limit
  int max_trials = 8;
  double step = 100;  // bisected rates are rounded to this
};

struct TrialOutcome {
  double target = 0;    // the rate aimed at
  double achieved = 0;  // the rate the publisher reached
  bool lossless = false;
};

struct RateResult {
  std::optional<double> rate;  // the highest lossless rate reached; none when every trial lost
  bool publisher_limited = false;
  int trials = 0;
};

class RateSearch {
 public:
  explicit RateSearch(RateSearchOptions options = {});

  // The rate of the next trial; none when the search is over.
  std::optional<double> Next() const { return next_; }
  // Records the outcome of the trial at Next().
  void Record(const TrialOutcome& outcome);
  RateResult Result() const;

 private:
  void Bisect();

  RateSearchOptions o_;
  std::optional<double> next_;
  std::optional<double> lossless_;  // highest lossless rate reached
  std::optional<double> lossy_;     // lowest rate that lost
  bool limited_ = false;
  int trials_ = 0;
};

}  // namespace loadbench
