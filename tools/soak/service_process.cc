/*
 * Runs the service as a child process in a temporary directory and samples its memory use.
 * ServiceDir creates a unique directory with config and work subdirectories, owned by exactly one
 * object and removed on destruction unless kept. ServiceProcess forks and execs the binary with
 * its output in a log file, then learns its end by polling waitpid; once reaped, the status is
 * cached in exit_, so Alive, Kill and Terminate send no further signals. ProcessWatch samples
 * /proc/<pid>/status on its own thread every period and keeps the last, peak and per-window peak
 * figures under a mutex.
 */
#include "tools/soak/service_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace soak {
namespace {

using namespace std::chrono_literals;

// Parses the first run of digits, so it also serves the unitless "Threads:" count; 0 when the line
// has none.
std::int64_t FieldKiB(const std::string& line) {
  // "VmRSS:	   12345 kB"
  auto at = line.find_first_of("0123456789");
  if (at == std::string::npos) return 0;
  return std::strtoll(line.c_str() + at, nullptr, 10);
}

}  // namespace

// None when the status file cannot be opened, the process is a zombie, or no VmRSS line was found.
std::optional<ProcStatus> ReadProcStatus(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return std::nullopt;
  ProcStatus s;
  bool any = false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      s.rss_ki_b = FieldKiB(line);
      any = true;
    } else if (line.starts_with("VmHWM:")) {
      s.hwm_ki_b = FieldKiB(line);
    } else if (line.starts_with("Threads:")) {
      s.threads = static_cast<int>(FieldKiB(line));
    } else if (line.starts_with("State:") && line.find('Z') != std::string::npos) {
      return std::nullopt;  // a zombie has no memory left to speak of
    }
  }
  if (!any) return std::nullopt;
  return s;
}

// Example: 1536 KiB gives "1.5MiB".
std::string FormatKiB(std::int64_t kib) {
  return fmt::format("{:.1f}MiB", static_cast<double>(kib) / 1024.0);
}

// ---- ServiceDir ----

tosk::Result<ServiceDir> ServiceDir::Make(const std::string& name) {
  // mkdtemp replaces the trailing six X's in place, so it needs a writable NUL-terminated copy.
  std::string tmpl = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return tosk::Fail(tosk::Error::Format("mkdtemp {}: {}", tmpl, std::strerror(errno)));
  }
  ServiceDir d;
  d.root_ = buf.data();
  std::error_code ec;
  std::filesystem::create_directories(d.ConfDir(), ec);
  // The work directory is created only when the config directory succeeded.
  if (!ec) std::filesystem::create_directories(d.WorkDir(), ec);
  if (ec) return tosk::Fail(tosk::Error::Format("create {}: {}", d.root_, ec.message()));
  return d;
}

// The moved-from root is cleared, so its destructor removes nothing.
ServiceDir::ServiceDir(ServiceDir&& o) noexcept : root_(std::move(o.root_)), keep_(o.keep_) {
  o.root_.clear();
}

ServiceDir& ServiceDir::operator=(ServiceDir&& o) noexcept {
  if (this != &o) {
    root_ = std::move(o.root_);
    keep_ = o.keep_;
    o.root_.clear();
  }
  return *this;
}

ServiceDir::~ServiceDir() {
  if (root_.empty() || keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

tosk::Status ServiceDir::WriteDefaults(const std::string& uri, const std::string& extra) const {
  // Built by concatenation with `uri` unescaped; a non-empty `extra` is appended straight after
  // the last member, so it must start with a comma.
  std::ofstream out(ConfDir() + "/config.json", std::ios::trunc);
  out << "{\"mqtt_server_uri\":\"" << uri
      << "\",\"mqtt_client_id_prefix\":\"vardel-soak\",\"log_level\":\"info\","
         "\"mqtt_router_buffer_size\":10"
      << extra << "}";
  // Closing flushes, and the stream state checked afterwards also catches errors from that flush.
  out.close();
  if (!out) return tosk::Fail(tosk::Error::Format("write {}/config.json", ConfDir()));
  return tosk::Ok();
}

// ---- ServiceProcess ----

tosk::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(
    const std::string& binary, const ServiceDir& dir, const std::string& log_path,
    const std::vector<std::string>& env) {
  return Start({binary, "-c", dir.ConfDir()}, dir.WorkDir(), log_path, env);
}

tosk::Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(
    std::vector<std::string> args, const std::string& work_dir, const std::string& log_path,
    const std::vector<std::string>& env) {
  if (args.empty()) return tosk::Fail("start: no program");
  for (const auto& e : env) {
    // Rejects an entry without '=' or with an empty name.
    if (e.find('=') == std::string::npos || e.front() == '=') {
      return tosk::Fail(tosk::Error::Format("start: \"{}\" is no NAME=value", e));
    }
  }
  std::unique_ptr<ServiceProcess> p(new ServiceProcess());
  p->log_path_ = log_path;
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment: this process's, a variable of `env` replacing one of
  // the same name.
  std::vector<std::string> vars(env.begin(), env.end());
  // An inherited variable is dropped when an `env` entry starts with its "NAME=": env {"A=1"} over
  // an environment of A=0 and B=2 gives A=1, B=2, and the '=' keeps "AB=" from matching "A=".
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const auto eq = var.find('=');
    const bool replaced = eq != std::string_view::npos &&
                          std::any_of(env.begin(), env.end(), [&](const std::string& v) {
                            return v.starts_with(var.substr(0, eq + 1));
                          });
    if (!replaced) vars.emplace_back(var);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const std::string work = work_dir;
  // Taken before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG took
  // effect.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return tosk::Fail(tosk::Error::Format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Exit codes 120 to 122 tell which child step failed, and 127 a failed exec.
    if (::getppid() != parent) ::_exit(121);
    if (::chdir(work.c_str()) != 0) ::_exit(120);
    int fd = ::open(p->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) ::_exit(122);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  p->pid_ = pid;
  return p;
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !exit_) Kill();
}

// Polls with WNOHANG every 2 ms until `bound`; a bound of 0 checks once.
bool ServiceProcess::Reap(std::chrono::milliseconds bound) {
  if (exit_) return true;
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Example: a process ended by SIGKILL is recorded as 137.
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0 && errno == ECHILD) {
      // The child is gone from this process's view, so it is recorded as ended with -1.
      exit_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

bool ServiceProcess::Alive() {
  if (exit_) return false;
  // Reaps as a side effect, so a process found dead gets its status cached.
  return !Reap(0ms);
}

std::optional<int> ServiceProcess::Kill() {
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    // May still return none if the process is not reaped within 5 s.
    Reap(5s);
  }
  return exit_;
}

std::optional<int> ServiceProcess::Terminate(std::chrono::milliseconds bound) {
  if (!exit_) {
    ::kill(pid_, SIGTERM);
    // Escalates to SIGKILL when the process has not ended within `bound`.
    if (!Reap(bound)) Kill();
  }
  return exit_;
}

std::string ServiceProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ServiceProcess::LogTail(std::size_t max_bytes) const {
  std::string all = Log();
  if (all.size() <= max_bytes) return all;
  // The result is max_bytes plus the three dots long when cut.
  return "..." + all.substr(all.size() - max_bytes);
}

// ---- ProcessWatch ----

ProcessWatch::ProcessWatch(std::chrono::milliseconds period)
    : period_(period), thread_([this](std::stop_token st) { Loop(st); }) {}

ProcessWatch::~ProcessWatch() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void ProcessWatch::Watch(pid_t pid) {
  pid_.store(pid);
  // One immediate sample, so Last describes the new process at once; peaks carry over, and a pid
  // of 0 or less stops sampling.
  if (pid > 0) {
    if (auto s = ReadProcStatus(pid)) {
      std::lock_guard lk(mu_);
      last_ = *s;
    }
  }
}

ProcStatus ProcessWatch::Peak() const {
  std::lock_guard lk(mu_);
  return peak_;
}

ProcStatus ProcessWatch::Last() const {
  std::lock_guard lk(mu_);
  return last_;
}

std::int64_t ProcessWatch::TakeWindowPeakRssKiB() {
  std::lock_guard lk(mu_);
  // The window's peak includes the last sample and then restarts from 0 for the next window.
  std::int64_t v = std::max(window_peak_rss_, last_.rss_ki_b);
  window_peak_rss_ = 0;
  return v;
}

void ProcessWatch::Loop(std::stop_token st) {
  while (!st.stop_requested()) {
    const pid_t pid = pid_.load();
    if (pid > 0) {
      if (auto s = ReadProcStatus(pid)) {
        std::lock_guard lk(mu_);
        last_ = *s;
        peak_.rss_ki_b = std::max(peak_.rss_ki_b, s->rss_ki_b);
        // The peak HWM is never below the peak RSS.
        peak_.hwm_ki_b = std::max({peak_.hwm_ki_b, s->hwm_ki_b, s->rss_ki_b});
        peak_.threads = std::max(peak_.threads, s->threads);
        window_peak_rss_ = std::max(window_peak_rss_, s->rss_ki_b);
      }
    }
    // Sleeps a whole period, so a stop request is seen within about one period.
    std::this_thread::sleep_for(period_);
  }
}

}  // namespace soak
