/*
 * Nearest-rank quantiles and medians over a private copy of the samples, for which an empty set
 * yields no value.
 */
#include "tools/loadbench/stats.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace loadbench {

std::optional<double> Quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  const double n = static_cast<double>(samples.size());
  // The rank is ceil(q·n), kept in 1..n: for 4 samples, q = 0.99 gives rank 4 (the largest), and q
  // = 0 gives rank 1 (the smallest).
  auto rank = static_cast<std::size_t>(std::ceil(std::clamp(q, 0.0, 1.0) * n));
  rank = std::clamp<std::size_t>(rank, 1, samples.size());
  return samples[rank - 1];
}

std::optional<double> Median(std::vector<double> samples) {
  if (samples.empty()) return std::nullopt;
  const std::size_t mid = samples.size() / 2;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid),
                   samples.end());
  const double upper = samples[mid];
  if (samples.size() % 2 == 1) return upper;
  // After nth_element, every element before mid is at or below upper, so the largest of them is
  // the lower middle: {4,1,3,2} gives 2 and 3, so 2.5.
  const double lower =
      *std::max_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2;
}

}  // namespace loadbench
