// Figures: what one benchmark run measured, by name, and how the runs are
// summed up: the median of each figure over the runs that obtained it.
//
// A figure that a run attempted but could not obtain (the peer did not
// answer in time, the process was gone) is marked missing; a figure missing
// in every run is "no answer" in the summary.
//
// Thread safety: plain values.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace loadbench {

struct Figures {
  std::map<std::string, double> values;
  std::set<std::string> missing;
  std::vector<std::string> notes;  // what went wrong, for the report

  // Sets `key`, or marks it missing when `value` is none.
  void Set(const std::string& key, std::optional<double> value);
  std::optional<double> Get(const std::string& key) const;
};

struct Summary {
  std::map<std::string, double> medians;  // over the runs that have the figure
  std::set<std::string> no_answer;        // attempted, obtained by no run
  std::map<std::string, int> runs;        // how many runs obtained each figure
};

Summary Summarize(const std::vector<Figures>& runs);

}  // namespace loadbench
