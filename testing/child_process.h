// ChildProcess: a program started by a test, its standard output and error
// in files; killed (SIGKILL) and reaped at destruction if still running.
//
// A program of this build (ProgramKind::kBuilt, the default) is given by its
// full path and runs through VARDEL_EMULATOR when the build sets one
// (qemu-arm in a cross build, whose programs the host cannot run itself); a
// program of the host (ProgramKind::kHost: mosquitto_passwd) runs as it is,
// looked up in PATH. The program runs in the directory `cwd`, with the test's
// environment changed by `env`: "NAME=value" sets NAME, "NAME" alone removes
// it. The output files are created or emptied before the constructor
// returns, so a test that reads them at once finds nothing of an earlier
// run; when `out` and `err` are the same path, both streams go to that one
// file.
//
// Errors: when an output file cannot be opened, the fork fails or a built
// program is not given by its full path, the constructor reports a test
// failure ("cannot open <path>", "cannot start <binary>", "a built program
// is started by its full path: <binary>") and the object stands for no
// process: Running() is false and Wait returns -1. In the child, a failed
// chdir ends it with status 120 and a failed exec with status 127.
//
// Thread safety: none; one test thread owns a ChildProcess. Nothing that
// allocates runs in the child between fork and exec.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tosk {

// Whose program a ChildProcess runs: this build's (through the emulator of a
// cross build) or the host's.
enum class ProgramKind { kBuilt, kHost };

class ChildProcess {
 public:
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, const std::filesystem::path& out,
               const std::filesystem::path& err, const std::vector<std::string>& env = {},
               ProgramKind kind = ProgramKind::kBuilt);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Waits up to `bound` for the process to end; returns its exit status
  // (128 + the signal's number when a signal ended it), or -1 when it is
  // still running or there is no process (never started, already waited for).
  int Wait(std::chrono::milliseconds bound);

  // Sends `sig` to the process if it is running.
  void Signal(int sig) const;

  // True from the start until Wait has seen the end.
  bool Running() const { return pid_ > 0; }

  // The process id, -1 when Running() is false.
  pid_t Pid() const { return pid_; }

  // What the process has written so far to its standard output and error
  // (the whole file; empty when it cannot be read).
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path out_;
  std::filesystem::path err_;
};

}  // namespace tosk
