// The benchmark's table: one row per figure with the service's value, the
// bare client's, their ratio and the target, from the medians of the runs.
//
// Rows: for each home size, the status query round trips (median and p99 at
// QoS 1 and QoS 0) and the start to first answer; for the largest home, the
// node-report rate and CPU time, the change event's delay (beside the bare
// client's echo round trip), the memory figures and the idle figures.
// A figure that no run obtained reads "no answer"; one that was not
// measured "-". A rate at which the publisher, not the consumer, was the
// limit reads "≥ <rate>".
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <vector>

#include "tools/loadbench/figures.h"

namespace loadbench {

struct Row {
  std::string figure;
  std::string vardel;
  std::string bare;
  std::string ratio;
  std::string target;
};

std::vector<Row> BuildRows(const Summary& s, const std::vector<int>& homes, int largest,
                           bool idle_measured);
// A Markdown table with a header row.
std::string FormatTable(const std::vector<Row>& rows);

}  // namespace loadbench
