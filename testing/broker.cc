/*
 * Runs a real mosquitto broker as a child process for tests. Start makes a private temporary
 * directory, picks a free loopback port, writes a configuration there, launches the broker and
 * polls until it accepts TCP connections, trying a new port up to five times. Launch,
 * WaitAccepting, Stop and Restart all work on the shared pid_ and port_, and pid_ is -1 whenever
 * no process is owned. Stop moves from SIGTERM to SIGKILL, each step bounded. The destructor stops
 * the broker and deletes the directory with the configuration and log.
 */
#include "testing/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/loopback_socket.h"
#include "testing/wait.h"

extern char** environ;

namespace tosk {
namespace {

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
// Number of ports Start tries, and of launches Restart tries, before returning the last error.
constexpr int kPortAttempts = 5;
// How long WaitAccepting polls for the broker to accept a connection or exit.
constexpr auto kAcceptBound = std::chrono::seconds(5);
// Bound for each reap, after SIGTERM and again after SIGKILL, so Stop can take up to twice this.
constexpr auto kTermBound = std::chrono::seconds(3);

// Reads errno when called, so it must run before any other call that could change errno.
Error ErrnoError(const std::string& what) {
  return Error(fmt::format("test broker: {}: {}", what, std::strerror(errno)));
}

// A port that was free a moment ago (bound and released by us).
Result<int> FreePort() {
  LoopbackSocket socket;
  // A negative descriptor is taken as a failed bind. The port is free only at this moment; another
  // process may take it before mosquitto binds, which is why Start retries.
  if (socket.Fd() < 0) return Fail(ErrnoError("bind"));
  return socket.Port();
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Reaps `pid` if it has ended within `bound`. True when reaped.
bool ReapWithin(pid_t pid, std::chrono::milliseconds bound) {
  return WaitUntil(
      [pid] {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means the child was already reaped, for example by WaitAccepting, and counts as
        // ended.
        return r == pid || (r < 0 && errno == ECHILD);
      },
      bound, std::chrono::milliseconds(10));
}

}  // namespace

Result<std::unique_ptr<TestBroker>> TestBroker::Start(TestBrokerOptions options) {
  std::unique_ptr<TestBroker> b(new TestBroker());
  // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated copy of
  // the template.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vardel-broker-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return Fail(ErrnoError("mkdtemp"));
  b->dir_ = buf.data();
  b->conf_path_ = b->dir_ + "/mosquitto.conf";
  b->log_path_ = b->dir_ + "/mosquitto.log";

  // Each failed attempt overwrites this, so the caller sees the most recent cause.
  Error last("test broker: not started");
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    auto port = FreePort();
    // Failing to bind even a probe socket ends Start at once instead of trying again.
    if (!port) return Fail(port.error());
    b->port_ = *port;
    {
      // trunc rewrites the whole configuration on each attempt, so a retry carries only the new
      // port.
      std::ofstream conf(b->conf_path_, std::ios::trunc);
      conf << "listener " << b->port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "persistence false\n"
           << "log_dest stderr\n";
      if (!options.default_queue_limits) conf << "max_queued_messages 100000\n";
      conf << options.extra_config;
      // Stay root when run as root: dropping privileges would also clear the
      // parent-death signal that ties the broker to the test process.
      if (::geteuid() == 0) conf << "user root\n";
      // Checks that every write so far succeeded. The file is closed at the end of this block,
      // before Launch starts the broker that reads it.
      if (!conf) return Fail(ErrnoError("write " + b->conf_path_));
    }
    // A failed spawn records no pid, so the loop moves on without calling Stop.
    if (auto st = b->Launch(); !st) {
      last = st.error();
      continue;
    }
    if (auto st = b->WaitAccepting(kAcceptBound); st)
      return b;
    else
      last = st.error();
    b->Stop();  // port taken meanwhile, or a slow start: try another port
  }
  return Fail(last);
}

TestBroker::~TestBroker() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TestBroker::Uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

Status TestBroker::Launch() {
  // O_APPEND keeps the output of every launch, including Restart's, in one log. O_CLOEXEC keeps
  // this descriptor out of the child except through the dup2 actions.
  int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return Fail(ErrnoError("open " + log_path_));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The broker gets no input: stdin is /dev/null, and stdout and stderr both go to the log.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  // Sockets of the test's own clients must not leak into the broker: a copy
  // held there would keep a "closed" connection open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  std::vector<std::string> args;
  // setpriv is used only when it is executable. Without it, the broker is not killed when the test
  // process dies.
  bool have_setpriv = ::access(kSetpriv, X_OK) == 0;
  if (have_setpriv)
    args = {kSetpriv, "--pdeathsig", "KILL", "--", kMosquitto};
  else
    args = {kMosquitto};
  args.push_back("-c");
  args.push_back(conf_path_);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] is always an absolute path here.
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(log_fd);
  if (rc != 0) {
    // posix_spawn returns the error number instead of setting errno, so it is copied there for
    // ErrnoError.
    errno = rc;
    return Fail(ErrnoError("spawn mosquitto"));
  }
  pid_ = pid;
  return Ok();
}

// Polls every 10 ms until the broker exits or accepts a connection; an exit is reported even if a
// connect also succeeded. On exit, the status is reaped and pid_ is cleared so that Stop does
// nothing. The error then carries the log, so the broker's own message is visible.
Status TestBroker::WaitAccepting(std::chrono::milliseconds bound) {
  bool exited = false;
  const bool settled = WaitUntil(
      [&] {
        int status = 0;
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || Accepts(port_);
      },
      bound, std::chrono::milliseconds(10));
  if (exited) {
    pid_ = -1;
    return Fail(Error::Format("test broker: mosquitto exited on port {}: {}", port_, LogText()));
  }
  if (settled) return Ok();
  return Fail(Error::Format("test broker: mosquitto not accepting on port {} within {} ms", port_,
                            bound.count()));
}

void TestBroker::Stop() {
  // Does nothing when no process is owned, so repeated calls and the destructor's call are
  // harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!ReapWithin(pid_, kTermBound)) {
    ::kill(pid_, SIGKILL);
    // The second reap is not checked; pid_ is cleared either way.
    ReapWithin(pid_, kTermBound);
  }
  pid_ = -1;
}

Status TestBroker::Restart() {
  // The same port_ is reused; only the launch and the wait are repeated.
  Stop();
  // The port is ours again at once (the broker binds with SO_REUSEADDR),
  // but allow a few tries in case the kernel is slow to release it.
  Error last("test broker: not restarted");
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    // Unlike Start, a spawn failure is returned at once.
    if (auto st = Launch(); !st) return st;
    if (auto st = WaitAccepting(kAcceptBound); st)
      return Ok();
    else
      last = st.error();
    Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Fail(last);
}

// Reads the whole log file; the result is empty when the file cannot be opened.
std::string TestBroker::LogText() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tosk
