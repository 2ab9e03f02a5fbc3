/*
 * Launches and stops the benchmark's private mosquitto. Start makes a temporary directory, takes a
 * loopback port that was free a moment ago, writes a configuration for it, spawns the broker with
 * Launch and polls with WaitAccepting until the port takes connections; a failed attempt is
 * stopped and retried on a new port, five attempts in all. Launch, WaitAccepting and Stop share
 * pid_, which is -1 whenever no broker process is held, so Stop and the destructor may both run
 * without effect on a stopped broker. The destructor also removes the directory with the
 * configuration and log.
 */
#include "tools/loadbench/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace loadbench {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMosquitto = "/usr/sbin/mosquitto";
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Binding to port 0 lets the kernel choose a free loopback port; on failure the socket is closed
// and -1 returned.
int BoundSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port of 127.0.0.1 that was free a moment ago; 0 when none was found.
int FreePort() {
  int fd = BoundSocket();
  if (fd < 0) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  int port = 0;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A plain connect, closed at once: true only when something listens on the port.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Polls waitpid without blocking every 5 ms; ECHILD, a child already reaped or not ours, also
// counts as gone.
bool ReapWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace

tosk::Result<std::unique_ptr<Broker>> Broker::Start() {
  std::unique_ptr<Broker> b(new Broker());
  // mkdtemp rewrites the trailing XXXXXX in place, so the template is copied into a writable,
  // NUL-terminated buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vardel-loadbench-broker-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    return tosk::Fail(tosk::Error::Format("broker: mkdtemp: {}", std::strerror(errno)));
  }
  b->dir_ = buf.data();
  tosk::Error last("broker: not started");
  for (int attempt = 0; attempt < 5; ++attempt) {
    b->port_ = FreePort();
    if (b->port_ == 0) return tosk::Fail("broker: no free port");
    {
      std::ofstream conf(b->dir_ + "/mosquitto.conf", std::ios::trunc);
      conf << "listener " << b->port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "persistence false\n"
           << "sys_interval 1\n"
           << "set_tcp_nodelay true\n"
           << "log_dest stderr\n"
           << "log_type error\n"
           << "log_type warning\n";
      // When run as root, this keeps mosquitto from switching to its default unprivileged user.
      if (::geteuid() == 0) conf << "user root\n";
      // Checked after every write, so any failed write shows here; the file is closed at the end
      // of the block, before Launch starts the broker on it.
      if (!conf) return tosk::Fail("broker: cannot write its configuration");
    }
    if (auto st = b->Launch(); !st) return tosk::Fail(st.error());
    if (b->WaitAccepting()) return b;
    last = tosk::Error::Format("broker: mosquitto not accepting on port {}", b->port_);
    // The failed attempt's process is killed and reaped before the next port is tried.
    b->Stop();
  }
  return tosk::Fail(last);
}

Broker::~Broker() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string Broker::Uri() const { return fmt::format("tcp://127.0.0.1:{}", port_); }

tosk::Status Broker::Launch() {
  const std::string log = dir_ + "/mosquitto.log";
  // Opened in the parent with O_APPEND, so each attempt's output follows the last; the dup2 copies
  // on 1 and 2 do not carry close-on-exec, so the child keeps them.
  int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) return tosk::Fail(tosk::Error::Format("broker: open {}: {}", log, std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, logFd, 1);
  posix_spawn_file_actions_adddup2(&fa, logFd, 2);
  // Every other inherited descriptor is closed in the child, so the broker holds none of the
  // benchmark's files or sockets.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> args;
  // Without setpriv, mosquitto is spawned directly and gets no parent-death signal.
  if (::access(kSetpriv, X_OK) == 0) args = {kSetpriv, "--pdeathsig", "KILL", "--"};
  args.insert(args.end(), {kMosquitto, "-c", dir_ + "/mosquitto.conf"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be an absolute path.
  const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(logFd);
  // posix_spawn returns its error number rather than setting errno.
  if (rc != 0) return tosk::Fail(tosk::Error::Format("broker: spawn mosquitto: {}", std::strerror(rc)));
  pid_ = pid;
  return tosk::Ok();
}

bool Broker::WaitAccepting() {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // A broker that already exited is reaped here and pid_ cleared, so a later Stop does nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (Accepts(port_)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// SIGTERM with up to 3 s to exit, then SIGKILL and another 3 s; pid_ is cleared either way.
void Broker::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!ReapWithin(pid_, 3s)) {
    ::kill(pid_, SIGKILL);
    ReapWithin(pid_, 3s);
  }
  pid_ = -1;
}

}  // namespace loadbench
