/*
 * Holds one run's figures by name, each key either in values or in missing, and sums up runs by
 * the median of each figure.
 */
#include "tools/loadbench/figures.h"

#include "tools/loadbench/stats.h"

namespace loadbench {

void Figures::Set(const std::string& key, std::optional<double> value) {
  if (value) {
    values[key] = *value;
    missing.erase(key);
  } else {
    values.erase(key);
    missing.insert(key);
  }
}

std::optional<double> Figures::Get(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

Summary Summarize(const std::vector<Figures>& runs) {
  std::map<std::string, std::vector<double>> all;
  std::set<std::string> attempted;
  for (const auto& r : runs) {
    for (const auto& [k, v] : r.values) all[k].push_back(v);
    // A figure obtained in some runs and missing in others gets its median from the runs that have
    // it; only figures no run obtained go to no_answer.
    attempted.insert(r.missing.begin(), r.missing.end());
  }
  Summary s;
  for (auto& [k, v] : all) {
    s.runs[k] = static_cast<int>(v.size());
    // Each list holds at least one value, so the median is taken without a check.
    s.medians[k] = *Median(std::move(v));
  }
  for (const auto& k : attempted) {
    if (!s.medians.contains(k)) s.no_answer.insert(k);
  }
  return s;
}

}  // namespace loadbench
