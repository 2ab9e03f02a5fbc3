/*
 * Turns a Summary of measured medians into rows that compare the service column with the bare
 * client column, and renders them as a pipe-delimited text table. Builder looks each figure up by
 * key in s.medians and formats it by unit. It fills the ratio cell with service over bare when
 * both figures exist. BuildRows emits rows in a fixed order: per home size the query and start
 * figures, then rate, CPU, change and memory figures, and idle figures when they were measured.
 * FormatTable pads every column to its widest cell, counted in UTF-8 characters.
 */
#include "tools/loadbench/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace loadbench {
namespace {

enum class Unit { kMs, kRate, kCpuMs, kMiB, kCount };

std::string Number(double v, Unit u) {
  switch (u) {
    case Unit::kMs:
      // Below 10 ms two decimals are shown, otherwise one: 3.456 gives "3.46 ms" and 12.34 gives
      // "12.3 ms".
      return v < 10 ? fmt::format("{:.2f} ms", v) : fmt::format("{:.1f} ms", v);
    case Unit::kRate:
      return fmt::format("{:.0f}/s", v);
    case Unit::kCpuMs:
      return fmt::format("{:.0f} ms", v);
    case Unit::kMiB:
      // Values are in KiB: 5120 gives "5.0 MiB".
      return fmt::format("{:.1f} MiB", v / 1024.0);
    case Unit::kCount:
      return fmt::format("{:.0f}", v);
  }
  // Reached only by a value outside the enumerators.
  return "";
}

struct Builder {
  // A reference: a Builder must not outlive the Summary it reads.
  const Summary& s;
  std::vector<Row> rows;

  std::optional<double> Get(const std::string& key) const {
    auto it = s.medians.find(key);
    if (it == s.medians.end()) return std::nullopt;
    return it->second;
  }
  std::string Cell(const std::string& key, Unit u) const {
    // An empty key marks a column that has no figure for this row.
    if (key.empty()) return "-";
    if (auto v = Get(key)) {
      // A companion "<key>.limited" median of at least 0.5 marks a rate as a lower bound, shown
      // with "≥ ".
      const bool at_least = u == Unit::kRate && Get(key + ".limited").value_or(0) >= 0.5;
      return (at_least ? "≥ " : "") + Number(*v, u);
    }
    // A missing figure shows "no answer" only when its key is listed in s.no_answer.
    return s.no_answer.contains(key) ? "no answer" : "-";
  }
  void Add(std::string figure, const std::string& svc, const std::string& bare, Unit u,
           std::string target) {
    Row r{std::move(figure), Cell(svc, u), Cell(bare, u), "-", std::move(target)};
    const auto a = svc.empty() ? std::nullopt : Get(svc);
    const auto b = bare.empty() ? std::nullopt : Get(bare);
    // A ratio needs both figures and a positive bare value, which rules out dividing by zero: 3.0
    // and 2.0 give "1.50".
    if (a && b && *b > 0) r.ratio = fmt::format("{:.2f}", *a / *b);
    rows.push_back(std::move(r));
  }
};

}  // namespace

std::vector<Row> BuildRows(const Summary& s, const std::vector<int>& homes, int largest,
                           bool idle_measured) {
  Builder b{s, {}};
  for (int h : homes) {
    std::string size;
    // The reply size is added to the label only when it was recorded for this home size.
    if (auto kb = b.Get(fmt::format("reply.kb.{}", h)))
      size = fmt::format(", {:.0f} KB reply", *kb);
    for (int qos : {1, 0}) {
      for (const char* stat : {"median", "p99"}) {
        std::string target;
        if (qos == 1 && std::string(stat) == "p99") {
          // Only QoS 1 p99 rows get a target, set by home size: at least 1000 gives ≤ 1.5×, at
          // most 50 gives ≤ 1.3×, and sizes in between get none.
          target = h >= 1000 ? "≤ 1.5×" : h <= 50 ? "≤ 1.3×" : "";
        }
        b.Add(fmt::format("status query QoS {} {}, {} devices{}", qos, stat, h, size),
              fmt::format("svc.q{}.{}.{}", qos, stat, h),
              fmt::format("bare.q{}.{}.{}", qos, stat, h), Unit::kMs, target);
      }
    }
    // The bare client's start is its connect and subscribe: the service's
    // first answer is measured against it. The answer listing every device
    // also waits for the home database's answer, which the bare client
    // never asks for, so its ratio has no target.
    b.Add(fmt::format("start to first answer, {} devices", h), fmt::format("svc.answer.{}", h),
          fmt::format("bare.start.{}", h), Unit::kMs, h >= 1000 ? "≤ 1.2×" : "");
    // Uses the same bare figure as the row above, but against the service's "svc.start" key.
    b.Add(fmt::format("start to first answer listing every device, {} devices", h),
          fmt::format("svc.start.{}", h), fmt::format("bare.start.{}", h), Unit::kMs, "");
  }
  b.Add("node reports QoS 1, highest rate none dropped", "svc.rate", "bare.rate", Unit::kRate,
        "≥ 0.9×");
  b.Add("CPU per 10,000 node reports", "svc.cpu10k", "bare.cpu10k", Unit::kCpuMs, "≤ 1.5×");
  // The bare client has no change events: its column is the echo round trip
  // of a message of a change report's size.
  b.Add("status changes reported during the node reports", "svc.change.load_entries", "",
        Unit::kCount, "0 (they repeat the statuses)");
  b.Add("change event after a quiet 250 ms, median (bare: echo of its size)", "svc.change.median",
        "bare.echo.median", Unit::kMs, "");
  b.Add("change event after a quiet 250 ms, p99 (bare: echo of its size)", "svc.change.p99",
        "bare.echo.p99", Unit::kMs, "≤ 5 ms");
  b.Add("USS idle, no devices (bare: idle)", "svc.uss.empty", "bare.uss.idle", Unit::kMiB,
        "≤ 2 MiB");
  b.Add(fmt::format("USS, {} devices mirrored with statuses", largest), "svc.uss.mirrored", "",
        Unit::kMiB, "≤ 6 MiB");
  b.Add(fmt::format("RSS, {} devices mirrored with statuses", largest), "svc.rss.mirrored", "",
        Unit::kMiB, "");
  b.Add("USS after 10 status queries", "svc.uss.q10", "", Unit::kMiB, "");
  b.Add("USS after 1,000 status queries", "svc.uss.q1000", "", Unit::kMiB, "");
  b.Add("USS growth over 1,000 status queries", "svc.uss.growth", "", Unit::kMiB, "≤ 0.5 MiB");
  // Idle rows appear only when idle figures were measured; otherwise they are left out, not shown
  // as "-".
  if (idle_measured) {
    b.Add("idle CPU per minute", "svc.idle.cpu", "bare.idle.cpu", Unit::kCpuMs, "≤ 1.5×");
    b.Add("idle voluntary wake-ups per minute", "svc.idle.wakeups", "bare.idle.wakeups",
          Unit::kCount, "≤ 1.5×");
    b.Add("threads", "svc.idle.threads", "bare.idle.threads", Unit::kCount, "≤ 8");
  }
  return std::move(b.rows);
}

std::string FormatTable(const std::vector<Row>& rows) {
  const std::vector<std::string> header = {"figure", "vardel", "bare", "ratio", "target"};
  std::vector<std::size_t> width(header.size());
  auto cells = [](const Row& r) {
    return std::vector<std::string>{r.figure, r.vardel, r.bare, r.ratio, r.target};
  };
  // Display width: "≥", "≤" and "×" are one column each but three bytes.
  auto columns = [](const std::string& t) {
    std::size_t n = 0;
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx): "≥ 5" is 5 bytes but 3
    // columns.
    for (unsigned char c : t) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (std::size_t i = 0; i < header.size(); ++i) width[i] = columns(header[i]);
  for (const auto& r : rows) {
    const auto c = cells(r);
    for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], columns(c[i]));
  }
  std::string out;
  auto line = [&](const std::vector<std::string>& c) {
    out += "|";
    for (std::size_t i = 0; i < c.size(); ++i) {
      // Every width was taken as a maximum over the header and all rows, so it is never smaller
      // than a cell's width and the padding cannot underflow.
      out += " " + c[i] + std::string(width[i] - columns(c[i]), ' ') + " |";
    }
    out += "\n";
  };
  line(header);
  std::vector<std::string> rule;
  // The rule row's dashes fill each column's full width, so it lines up with the padded cells.
  for (auto w : width) rule.push_back(std::string(w, '-'));
  line(rule);
  for (const auto& r : rows) line(cells(r));
  return out;
}

}  // namespace loadbench
