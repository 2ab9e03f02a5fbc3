// Order statistics of the benchmark's samples (round trips, figures of
// several runs): nearest-rank quantiles and medians.
//
// The functions take their samples by value (they sort a copy) and never
// fail: an empty set of samples has no statistic.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <vector>

namespace loadbench {

// The q-quantile (0 < q <= 1) by nearest rank: the smallest sample such that
// at least q of all samples are at or below it. q is clamped to (0, 1]; none
// when there are no samples.
std::optional<double> Quantile(std::vector<double> samples, double q);

// The middle sample, or the mean of the two middle ones for an even count;
// none when there are no samples.
std::optional<double> Median(std::vector<double> samples);

}  // namespace loadbench
