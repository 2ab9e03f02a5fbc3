// ServiceProcess: one run of the built vardel binary for the soak suite, in a
// directory of its own, and ProcessWatch, which samples its memory and thread
// count while it runs.
//
// ServiceDir lays out <root>/conf/config.json (the settings the service
// starts with; the broker address points at 127.0.0.1) and <root>/work (the
// service's working directory, where it keeps config.json and monitor.json).
//
// ServiceProcess::Start runs the binary with "-c <root>/conf" in <root>/work,
// its standard output and error going to a file, with this process's
// environment plus the variables given to Start (a variable given there
// replaces one of the same name). Kill, Terminate and the
// destructor end it; every wait for its end is bounded. The process is tied
// to the starting thread's life (parent-death signal SIGKILL), so a soak run
// that dies leaves no service behind.
//
// ProcessWatch reads /proc/<pid>/status (VmRSS, VmHWM, Threads) on a thread
// of its own every sampling period and keeps the peaks over every process it
// has watched.
//
// Thread safety: ServiceDir and ServiceProcess are driven by one thread.
// ProcessWatch's methods may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tosk/error.h"

namespace soak {

// Figures of one process from /proc/<pid>/status, in KiB and threads.
struct ProcStatus {
  std::int64_t rss_ki_b = 0;
  std::int64_t hwm_ki_b = 0;
  int threads = 0;
};

// The figures of `pid` now; none when the process is gone.
std::optional<ProcStatus> ReadProcStatus(pid_t pid);

class ServiceDir {
 public:
  // Creates a fresh directory under the system's temporary directory whose
  // name starts with `name`. Error: it could not be made.
  static tosk::Result<ServiceDir> Make(const std::string& name);
  ServiceDir(ServiceDir&&) noexcept;
  ServiceDir& operator=(ServiceDir&&) noexcept;
  ServiceDir(const ServiceDir&) = delete;
  ServiceDir& operator=(const ServiceDir&) = delete;
  // Removes the directory unless Keep() was called.
  ~ServiceDir();

  const std::string& Root() const { return root_; }
  std::string ConfDir() const { return root_ + "/conf"; }
  std::string WorkDir() const { return root_ + "/work"; }
  // Leaves the directory in place (for a failed scenario's inspection).
  void Keep() { keep_ = true; }

  // Writes conf/config.json: broker `uri`, the given log level, the router
  // buffer, and `extra` (members with a leading comma) appended verbatim.
  tosk::Status WriteDefaults(const std::string& uri, const std::string& extra = "") const;

 private:
  ServiceDir() = default;
  std::string root_;
  bool keep_ = false;
};

class ServiceProcess {
 public:
  // Starts `binary` for `dir`, output to `log_path` (truncated), with `env`
  // ("NAME=value" each) added to the environment. Error: the process could
  // not be started.
  static tosk::Result<std::unique_ptr<ServiceProcess>> Start(
      const std::string& binary, const ServiceDir& dir, const std::string& log_path,
      const std::vector<std::string>& env = {});
  // Starts any program: `argv` (the program's path first) in `work_dir`, output
  // to `log_path` (truncated), `env` added to the environment, tied and ended
  // the same way.
  static tosk::Result<std::unique_ptr<ServiceProcess>> Start(
      std::vector<std::string> argv, const std::string& work_dir, const std::string& log_path,
      const std::vector<std::string>& env = {});
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  // SIGKILL and reap when still running.
  ~ServiceProcess();

  pid_t Pid() const { return pid_; }

  // True while the process has not ended (reaps it when it has; the exit
  // status is then kept for ExitStatus).
  bool Alive();
  // The exit status once ended: the code, or 128 + signal number.
  std::optional<int> ExitStatus() const { return exit_; }

  // SIGKILL, then reap (bounded by 5 s). Returns the exit status.
  std::optional<int> Kill();
  // SIGTERM and wait up to `bound`; SIGKILL after that. Returns the exit
  // status (128 + 9 when it had to be killed).
  std::optional<int> Terminate(std::chrono::milliseconds bound);

  // The last `max_bytes` of the output file.
  std::string LogTail(std::size_t max_bytes = 4000) const;
  // The whole output file.
  std::string Log() const;

 private:
  ServiceProcess() = default;
  bool Reap(std::chrono::milliseconds bound);

  pid_t pid_ = -1;
  std::optional<int> exit_;
  std::string log_path_;
};

class ProcessWatch {
 public:
  explicit ProcessWatch(std::chrono::milliseconds period = std::chrono::milliseconds(20));
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;
  ~ProcessWatch();

  // Watches `pid` from now on (replacing the previous one); -1 for none.
  void Watch(pid_t pid);
  // Peaks over every sample of every watched process (VmHWM counts too).
  ProcStatus Peak() const;
  // The latest sample of the current process.
  ProcStatus Last() const;
  // The largest VmRSS sampled since the last call (the current one then
  // starts a new window).
  std::int64_t TakeWindowPeakRssKiB();

 private:
  void Loop(std::stop_token st);

  const std::chrono::milliseconds period_;
  std::atomic<pid_t> pid_{-1};
  mutable std::mutex mu_;
  ProcStatus peak_;
  ProcStatus last_;
  std::int64_t window_peak_rss_ = 0;
  std::jthread thread_;
};

// "12.3MiB"
std::string FormatKiB(std::int64_t kib);

}  // namespace soak
