// Threads of the test process as the kernel lists them (/proc/self/task),
// for tests that check how many threads a component starts and how often
// they wake.
//
// Linux only. Thread safety: the functions read /proc and may be called from
// any thread; what they return may be out of date at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace tosk {

// The ids of the process's threads now.
std::set<pid_t> ThreadIds();

// The number of the process's threads now.
std::size_t ThreadCount();

// The threads present now and not in `before` (a ThreadIds() taken earlier):
// what a component started, whatever other threads ended meanwhile.
std::set<pid_t> ThreadsSince(const std::set<pid_t>& before);

// Voluntary plus involuntary context switches of thread `tid` so far: each
// time it went to sleep or was preempted. Nothing when the thread has ended.
std::optional<std::uint64_t> ContextSwitches(pid_t tid);

// The name of thread `tid` (pthread_setname_np), empty when it has ended.
std::string ThreadName(pid_t tid);

}  // namespace tosk
