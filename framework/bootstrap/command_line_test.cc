/*
 * Tests the parser as pure functions over argument vectors, and the printed outcomes by capturing
 * the standard streams through gtest. It also tests the built program itself. RunBinary forks and
 * redirects the child's output to files in a per-process temporary directory. It then execs
 * VARDEL_BINARY, behind VARDEL_EMULATOR when that is not empty, and waits up to 20 s. The binary
 * test checks the exit statuses 0 and 2, and that arguments after the options let start-up go on
 * to the configuration.
 */
#include "framework/bootstrap/command_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/wait.h"

namespace framework::bootstrap {
namespace {

using Kind = CommandLine::Kind;

TEST(CommandLineTest, UsageNamesTheOption) {
  EXPECT_EQ(Usage(), "Usage of vardel:\n  -c string\n    \tConfiguration directory.\n");
}

// Every form must parse as kRun. An empty value, including a later "-c=" after a real one, falls
// back to "./".
TEST(CommandLineTest, ConfigurationDirectoryForms) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
  };
  const Case cases[] = {
      {{}, "./"},
      {{"-c", "/etc/vardel"}, "/etc/vardel"},
      {{"-c=/etc/vardel"}, "/etc/vardel"},
      {{"--c", "/etc/vardel"}, "/etc/vardel"},
      {{"--c=/etc/vardel"}, "/etc/vardel"},
      {{"-c", "rel/dir"}, "rel/dir"},
      {{"-c", ""}, "./"},
      {{"-c="}, "./"},
      {{"--c="}, "./"},
      {{"-c", "a", "-c", "b"}, "b"},  // the last one counts
      {{"-c", "/x", "-c="}, "./"},
      {{"-c=a=b"}, "a=b"},
      {{"-c", "/etc/vardel", "--"}, "/etc/vardel"},
      {{"--"}, "./"},
  };
  for (const Case& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(cl.kind, Kind::kRun) << cl.error;
    EXPECT_EQ(cl.configuration_directory, c.dir);
  }
}

// A later -c after the first non-option is kept in arguments and never read, so {"-c", "/x",
// "extra", "-y", "-c", "/z"} keeps "/x". A bare path given first is an argument, not the
// directory.
TEST(CommandLineTest, ArgumentsAfterTheOptionsAreIgnored) {
  struct Case {
    std::vector<std::string> args;
    std::string dir;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-c", "/x", "extra"}, "/x", {"extra"}},
      {{"-c", "/x", "extra", "-y", "-c", "/z"}, "/x", {"extra", "-y", "-c", "/z"}},
      {{"/etc/vardel"}, "./", {"/etc/vardel"}},
      {{"-"}, "./", {"-"}},
      {{"-c=/x", "--", "-c", "/y"}, "/x", {"-c", "/y"}},
      {{"--", "-x"}, "./", {"-x"}},
      {{"-c", "/x"}, "/x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.kind, Kind::kRun) << cl.error;
    EXPECT_EQ(cl.configuration_directory, c.dir);
    EXPECT_EQ(cl.arguments, c.rest);
  }
}

// "-help=yes" is still help because the value is split off before the name is checked. Help after
// an earlier -c also wins.
TEST(CommandLineTest, HelpForms) {
  const std::vector<std::string> cases[] = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-c", "/x", "-h"}, {"-help=yes"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(ParseCommandLine(args).kind, Kind::kHelp);
  }
}

// Errors name the flag after one dash however many were written, so "--config" reports "-config".
// Parsing stops at the first fault, so "-x -h" is an error rather than help.
TEST(CommandLineTest, MalformedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--config", "/x"}, "flag provided but not defined: -config"},
      {{"-C", "/x"}, "flag provided but not defined: -C"},
      {{"-cfoo"}, "flag provided but not defined: -cfoo"},
      {{"-c"}, "flag needs an argument: -c"},
      {{"--c"}, "flag needs an argument: -c"},
      {{"-c", "/x", "-c"}, "flag needs an argument: -c"},
      {{"---c=/x"}, "bad flag syntax: ---c=/x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},  // the first fault decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.kind, Kind::kUsageError);
    EXPECT_EQ(cl.error, c.error);
  }
}

// argv is passed with its own size and no trailing null; the empty vector gives argc 0. A null in
// place of the -c value reads as "" and so yields "./".
TEST(CommandLineTest, ArgvIsParsedWithoutTheProgramNameAndMapsToOneExitStatus) {
  struct Case {
    std::vector<const char*> argv;
    Kind kind;
    std::string dir;
    std::optional<int> status;
  };
  const Case cases[] = {
      {{"vardel"}, Kind::kRun, "./", std::nullopt},
      {{}, Kind::kRun, "./", std::nullopt},
      {{"vardel", "-c", "/etc/vardel"}, Kind::kRun, "/etc/vardel", std::nullopt},
      {{"-c", "/etc/vardel"}, Kind::kRun, "./", std::nullopt},      // argv[0] is skipped
      {{"vardel", "-c", nullptr}, Kind::kRun, "./", std::nullopt},  // null reads as ""
      {{"vardel", "--help", "x"}, Kind::kHelp, "./", kExitHelp},
      {{"vardel", "-c"}, Kind::kUsageError, "./", kExitUsage},
      {{"vardel", "-x"}, Kind::kUsageError, "./", kExitUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    CommandLine cl = ParseArgv(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(cl.kind, c.kind) << cl.error;
    if (c.kind == Kind::kRun) {
      EXPECT_EQ(cl.configuration_directory, c.dir);
    }
    EXPECT_EQ(ExitStatus(cl), c.status);
  }
  EXPECT_EQ(kExitHelp, 0);
  EXPECT_EQ(kExitUsage, 2);
}

// Both streams are compared in every case, so help must leave standard error empty and an error
// must leave standard output empty.
TEST(CommandLineTest, OutcomesPrintTheUsageWhereTheyAskFor) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::string usage(Usage());
  const Case cases[] = {
      {{"-c", "/x", "extra"}, "", ""},
      {{"-h"}, usage, ""},
      {{"-c"}, "", "flag needs an argument: -c\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    PrintOutcome(ParseCommandLine(c.args));
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

// Runs the built program with `args`; its exit status and outputs.
struct RunResult {
  // Stays -1 when fork fails or the child does not exit normally, such as after the kill below.
  int status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

RunResult RunBinary(const std::vector<std::string>& args) {
  RunResult result;
  // Named after the test process's id so that test processes running at the same time use separate
  // output files.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vardel_cli_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out_path = (dir / "out").string();
  const std::string err_path = (dir / "err").string();
  // With an emulator it becomes argv[0] and the program path its first argument.
  std::vector<std::string> argv_s = {VARDEL_BINARY};
  if (const std::string emulator = VARDEL_EMULATOR; !emulator.empty()) {
    argv_s.insert(argv_s.begin(), emulator);
  }
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into argv_s, which must not change size or be destroyed before execvp.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  // In the child, the output files are opened after fork and put in place of descriptors 1 and 2.
  // Any failure ends the child with 127 through _exit, which skips the parent's atexit handlers
  // and buffers copied by fork.
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(127);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return result;
  int wstatus = 0;
  // waitpid with WNOHANG returns 0 while the child runs and is polled every 5 ms. After 20 s the
  // child is killed and reaped with a blocking wait.
  if (!tosk::WaitUntil([&] { return ::waitpid(pid, &wstatus, WNOHANG) != 0; },
                       std::chrono::seconds(20), std::chrono::milliseconds(5))) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
  }
  // Only a normal exit sets the status; a death by signal leaves -1.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  std::filesystem::remove_all(dir);
  return result;
}

TEST(VardelBinaryTest, HelpAndMalformedCommandLines) {
  // Asserted first, because every later check would fail confusingly without the program.
  ASSERT_TRUE(std::filesystem::exists(VARDEL_BINARY)) << "build the vardel target first";
  for (const char* help : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    RunResult r = RunBinary({help});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, Usage());
    EXPECT_EQ(r.err, "");
  }
  // In "-c=/x -y extra", "-y" comes before any non-option, so the line is malformed despite the
  // trailing "extra".
  const std::vector<std::string> malformed[] = {{"-x"}, {"-c"}, {"-c=/x", "-y", "extra"}};
  for (const auto& args : malformed) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = RunBinary(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(Usage())) << r.err;
    EXPECT_EQ(r.err, ParseCommandLine(args).error + "\n" + std::string(Usage()));
  }
  // Arguments after the options do not make the command line malformed: the
  // service goes on to read its configuration (here unreadable, so it ends
  // with the configuration's status, not the usage's).
  const std::filesystem::path conf =
      std::filesystem::temp_directory_path() / ("vardel_cli_conf_" + std::to_string(::getpid()));
  std::filesystem::create_directories(conf);
  // An unparsable config.json makes start-up fail with status 1, which tells that outcome apart
  // from the usage status 2.
  std::ofstream(conf / "config.json") << "{ not json";
  // "--flag-of-the-manager" follows "extra", so it is never read as an option.
  RunResult r = RunBinary({"-c", conf.string(), "extra", "--flag-of-the-manager"});
  std::filesystem::remove_all(conf);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find(Usage()), std::string::npos) << r.err;
}

}  // namespace
}  // namespace framework::bootstrap
