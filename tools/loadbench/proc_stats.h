// What the benchmark reads of a running process from /proc: its private
// memory (USS), its CPU time, its voluntary context switches summed over its
// threads, and its thread count.
//
// The Parse functions read the text of one /proc file and are pure; the Read
// functions open the files of a process and return none when the process is
// gone or the file cannot be read (never an exception).
//
// - USS: Private_Clean + Private_Dirty of /proc/<pid>/smaps_rollup, in KiB;
//   RSS: its Rss, in KiB (shared pages counted whole).
// - CPU: utime + stime of /proc/<pid>/stat (every thread of the process,
//   ended ones included), in clock ticks; ReadCpuMs converts with the
//   system's tick rate.
// - Voluntary context switches ("wake-ups"): voluntary_ctxt_switches of each
//   /proc/<pid>/task/<tid>/status, by thread. The kernel shows them per
//   live thread only, so the switches over a stretch of time are summed per
//   thread (SwitchesBetween): a thread that ended meanwhile takes its count
//   with it, and a difference of totals could even be negative.
// - Threads: "Threads:" of /proc/<pid>/status.
//
// Counts are 64-bit, so they do not wrap on a 32-bit board.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace loadbench {

// Private_Clean + Private_Dirty in KiB; none when either line is missing.
std::optional<std::int64_t> ParseUssKiB(std::string_view smaps_rollup);
// Rss in KiB; none when the line is missing.
std::optional<std::int64_t> ParseRssKiB(std::string_view smaps_rollup);
// utime + stime in clock ticks; none for text that is not a stat line.
std::optional<std::int64_t> ParseCpuTicks(std::string_view stat);
// The number after `key` ("voluntary_ctxt_switches:", "Threads:") in a
// status text; none when the key is missing.
std::optional<std::int64_t> ParseStatusField(std::string_view status, std::string_view key);

std::optional<std::int64_t> ReadUssKiB(pid_t pid);
std::optional<std::int64_t> ReadRssKiB(pid_t pid);
std::optional<std::int64_t> ReadCpuMs(pid_t pid);
// Voluntary context switches of each live thread, by thread id.
using ThreadSwitches = std::map<std::int64_t, std::int64_t>;
std::optional<ThreadSwitches> ReadThreadSwitches(pid_t pid);
// The switches between two readings of the threads alive at the second: a
// thread missing from the first started in between and counts from zero;
// the switches of threads that ended in between are not seen.
std::int64_t SwitchesBetween(const ThreadSwitches& before, const ThreadSwitches& after);
std::optional<std::int64_t> ReadThreads(pid_t pid);

}  // namespace loadbench
