/*
 * Starts a program for a test with fork and execvpe, sends its output to files, and tracks it by
 * pid_. The constructor builds argv, the environment and the directory before forking; for a built
 * program, argv starts with the emulator when the build sets one. The child then only changes
 * directory, redirects descriptors 1 and 2 and execs. Wait polls for the end and turns the status
 * into one number. The destructor kills and reaps a process that is still running, and Out and Err
 * reread their files on each call.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "testing/wait.h"

namespace tosk {
namespace {

using namespace std::chrono_literals;

// The environment of this process with `changes` applied ("NAME=value" sets,
// "NAME" removes).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& changes) {
  // Keeps each inherited entry whose name no change names, then appends the changes that set a
  // value, so a bare name only removes. Example: changes {"A=1", "B"} with environ {"A=0", "B=2",
  // "C=3"} give {"C=3", "A=1"}.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& change : changes) {
      const std::string name = change.substr(0, change.find('='));
      // Matching on name plus "=" keeps a change to "A" from removing an entry such as "AB=1".
      if (entry.starts_with(name + "=")) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// The pointers point into `strings`, which must stay alive and unchanged while they are in use.
std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string ReadChildOutput(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int OpenChildOutput(const std::filesystem::path& path) {
  // O_TRUNC empties the file of an earlier run. O_CLOEXEC keeps the parent's descriptor out of the
  // exec'd program, which gets it only as descriptor 1 or 2.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) ADD_FAILURE() << "cannot open " << path.string();
  return fd;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::filesystem::path& cwd, const std::filesystem::path& out,
                           const std::filesystem::path& err, const std::vector<std::string>& env,
                           ProgramKind kind)
    : out_(out), err_(err) {
  if (kind == ProgramKind::kBuilt && !std::filesystem::path(binary).is_absolute()) {
    // The emulator does not look a program up in PATH, and the host's
    // program of that name is not the one built.
    ADD_FAILURE() << "a built program is started by its full path: " << binary;
    return;
  }
  // Everything the child needs is made before the fork.
  std::vector<std::string> argv;
  const std::string emulator = VARDEL_EMULATOR;
  if (kind == ProgramKind::kBuilt && !emulator.empty()) argv.push_back(emulator);
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  // cargv and envp point into argv and env_strings, which live past the fork until the constructor
  // returns.
  std::vector<char*> cargv = NullTerminated(argv);
  std::vector<std::string> env_strings = ChildEnvironment(env);
  std::vector<char*> envp = NullTerminated(env_strings);
  const std::string dir = cwd.string();

  const int out_fd = OpenChildOutput(out);
  // When both paths are equal, one descriptor serves both streams, so the streams share one file
  // offset and do not overwrite each other.
  const int err_fd = out == err ? out_fd : OpenChildOutput(err);
  // No fork happens when either file failed to open, and pid_ stays -1.
  if (out_fd >= 0 && err_fd >= 0) {
    pid_ = fork();
    if (pid_ == 0) {
      // _exit, not exit, so the child runs no atexit handlers and does not flush stdio buffers
      // copied from the parent.
      if (chdir(dir.c_str()) != 0) _exit(120);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      // execvpe searches PATH only for a bare name, which is how a host program is found.
      execvpe(cargv[0], cargv.data(), envp.data());
      _exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "cannot start " << binary;
  }
  // The parent closes its copies; the child holds its own through dup2.
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0 && err_fd != out_fd) close(err_fd);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps after the kill, so no zombie is left behind.
    waitpid(pid_, nullptr, 0);
  }
}

int ChildProcess::Wait(std::chrono::milliseconds bound) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // Polls every 10 ms with WNOHANG. On timeout, pid_ is kept, so a later Wait, Signal or the
  // destructor still reaches the process.
  if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound, 10ms)) {
    return -1;
  }
  pid_ = -1;
  // Example: exit(3) gives 3, and death by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Signal(int sig) const {
  // Sends nothing once Wait has reaped the process, since its pid could then belong to another
  // process.
  if (pid_ > 0) kill(pid_, sig);
}

std::string ChildProcess::Out() const { return ReadChildOutput(out_); }

std::string ChildProcess::Err() const { return ReadChildOutput(err_); }

}  // namespace tosk
