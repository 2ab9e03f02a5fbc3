/*
 * Reads the thread list and per-thread counters and names of the current process from
 * /proc/self/task, where each thread has a directory named by its id.
 */
#include "testing/threads.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tosk {

std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  std::error_code ec;
  // If the task directory cannot be opened, ec is set, the iterator is the end iterator, and the
  // set stays empty.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return ids;
}

std::size_t ThreadCount() { return ThreadIds().size(); }

std::optional<std::uint64_t> ContextSwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  if (!in) return std::nullopt;
  std::uint64_t total = 0;
  bool seen = false;
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      // A prefix test, since rfind from position 0 can match only at the start of the line; stoull
      // then skips the spaces after the colon.
      if (line.rfind(key, 0) == 0) {
        total += std::stoull(line.substr(std::string(key).size()));
        seen = true;
      }
    }
  }
  // Returns nothing also when neither counter line is present.
  if (!seen) return std::nullopt;
  return total;
}

std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  // The comm file holds the name and a newline; getline drops the newline, and a file that failed
  // to open leaves the name empty.
  std::getline(in, name);
  return name;
}

std::set<pid_t> ThreadsSince(const std::set<pid_t>& before) {
  std::set<pid_t> added;
  for (pid_t tid : ThreadIds()) {
    if (!before.contains(tid)) added.insert(tid);
  }
  return added;
}

}  // namespace tosk
