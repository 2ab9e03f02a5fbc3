/*
 * Reads per-process figures from /proc text files with small string scanners, returning an empty
 * optional instead of throwing when a file cannot be read or a field is missing. Slurp loads a
 * whole file. ParseStatusField finds a line by prefix and LeadingInt takes the integer after it;
 * the USS, RSS and thread readers reuse them. ParseCpuTicks walks the stat line field by field.
 * ReadThreadSwitches builds one count per task directory, and SwitchesBetween subtracts two such
 * maps thread by thread.
 */
#include "tools/loadbench/proc_stats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace loadbench {
namespace {

// None when the file cannot be opened or the stream reports a hard read error; an empty file gives
// an empty string.
std::optional<std::string> Slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The first integer in `text` after leading blanks; none when there is none.
std::optional<std::int64_t> LeadingInt(std::string_view text) {
  // Only spaces and tabs are skipped. from_chars stops at the first non-digit, so text after the
  // number is ignored: "  1234 kB" gives 1234.
  const auto at = text.find_first_not_of(" \t");
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data() + at, text.data() + text.size(), v);
  // No digits at the start, or a value beyond int64, gives none.
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

// Matching is by prefix only, so callers pass keys with their colon; without it, a longer name
// sharing the same start could be taken.
std::optional<std::int64_t> ParseStatusField(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    auto end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    const std::string_view line = status.substr(at, end - at);
    // The first matching line decides: if it has no number, the result is none and later lines are
    // not tried.
    if (line.starts_with(key)) return LeadingInt(line.substr(key.size()));
    // Steps past the newline; on the last line end equals size, so at passes size and the loop
    // ends.
    at = end + 1;
  }
  return std::nullopt;
}

// USS needs both lines; one missing line gives none rather than a partial sum.
std::optional<std::int64_t> ParseUssKiB(std::string_view smaps_rollup) {
  const auto clean = ParseStatusField(smaps_rollup, "Private_Clean:");
  const auto dirty = ParseStatusField(smaps_rollup, "Private_Dirty:");
  if (!clean || !dirty) return std::nullopt;
  return *clean + *dirty;
}

std::optional<std::int64_t> ParseRssKiB(std::string_view smaps_rollup) {
  return ParseStatusField(smaps_rollup, "Rss:");
}

std::optional<std::int64_t> ParseCpuTicks(std::string_view stat) {
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so the
  // fields are counted from the last ')'. utime and stime are the 14th and
  // 15th fields, the 12th and 13th after the ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  std::int64_t sum = 0;
  // Thirteen blank-separated fields are stepped over after the ')', and only fields 12 and 13 are
  // added; text with fewer fields returns none.
  for (int field = 1; field <= 13; ++field) {
    const auto from = rest.find_first_not_of(' ');
    if (from == std::string_view::npos) return std::nullopt;
    rest = rest.substr(from);
    // find gives npos for the last field, and min clamps it to the end of the text.
    const auto to = std::min(rest.find(' '), rest.size());
    if (field >= 12) {
      auto v = LeadingInt(rest.substr(0, to));
      if (!v) return std::nullopt;
      sum += *v;
    }
    rest = rest.substr(to);
  }
  return sum;
}

std::optional<std::int64_t> ReadUssKiB(pid_t pid) {
  auto text = Slurp(fmt::format("/proc/{}/smaps_rollup", pid));
  if (!text) return std::nullopt;
  return ParseUssKiB(*text);
}

std::optional<std::int64_t> ReadRssKiB(pid_t pid) {
  auto text = Slurp(fmt::format("/proc/{}/smaps_rollup", pid));
  if (!text) return std::nullopt;
  return ParseRssKiB(*text);
}

std::optional<std::int64_t> ReadCpuMs(pid_t pid) {
  auto text = Slurp(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  auto ticks = ParseCpuTicks(*text);
  // Ticks per second. With 250 ticks at hz 100, the result is 250 * 1000 / 100 = 2500 ms; integer
  // division truncates any remainder.
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  return *ticks * 1000 / hz;
}

std::optional<ThreadSwitches> ReadThreadSwitches(pid_t pid) {
  std::error_code ec;
  // The error_code form reports a missing process as ec instead of throwing.
  std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec);
  if (ec) return std::nullopt;
  ThreadSwitches out;
  for (const auto& entry : it) {
    auto text = Slurp(entry.path().string() + "/status");
    if (!text) continue;  // the thread ended meanwhile
    // The task directory's name is the thread id.
    const auto tid = LeadingInt(entry.path().filename().string());
    const auto v = ParseStatusField(*text, "voluntary_ctxt_switches:");
    // A thread whose status lacks the key, or whose directory name is not a number, is left out.
    if (tid && v) out[*tid] = *v;
  }
  // A map with no readable thread gives none, so an empty map never stands for a reading.
  if (out.empty()) return std::nullopt;
  return out;
}

// Example: before {10: 5, 11: 7} and after {10: 9, 12: 3} give (9 - 5) + (3 - 0) = 7; thread 11's
// switches are lost. Thread 10 with 20 before and 4 after counts 4.
std::int64_t SwitchesBetween(const ThreadSwitches& before, const ThreadSwitches& after) {
  std::int64_t sum = 0;
  for (const auto& [tid, n] : after) {
    auto it = before.find(tid);
    // A thread id seen with a higher count before is a new thread that
    // reuses it.
    const std::int64_t from = it != before.end() && it->second <= n ? it->second : 0;
    sum += n - from;
  }
  return sum;
}

std::optional<std::int64_t> ReadThreads(pid_t pid) {
  auto text = Slurp(fmt::format("/proc/{}/status", pid));
  if (!text) return std::nullopt;
  return ParseStatusField(*text, "Threads:");
}

}  // namespace loadbench
