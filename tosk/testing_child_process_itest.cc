// The tests' child processes (testing/child_process.h): the built programs
// run through the emulator of a cross build, the host's programs as they are.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace tosk {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcessTest, RunsBuiltProgramsThroughTheEmulatorAndHostProgramsAsTheyAre) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string binary;
    std::vector<std::string> args;
    ProgramKind kind;
    std::string out;  // how its standard output begins
  } cases[] = {
      // The built service by its full path (under qemu-arm in the armhf tree).
      {"built", VARDEL_BINARY, {"--help"}, ProgramKind::kBuilt, "Usage of vardel:\n"},
      // A program of the host by its name in PATH, never through the emulator.
      {"host", "sh", {"-c", "echo host $PWD"}, ProgramKind::kHost, "host " + dir.Path() + "\n"},
  };
  for (const Case& c : cases) {
    ChildProcess p(c.binary, c.args, dir.Path(), dir.Join("out"), dir.Join("err"), {}, c.kind);
    EXPECT_EQ(p.Wait(Scaled(20s)), 0) << c.what << ": " << p.Err();
    EXPECT_TRUE(p.Out().starts_with(c.out)) << c.what << ": " << p.Out();
  }
}

TEST(ChildProcessTest, ABuiltProgramIsStartedByItsFullPathOnly) {
  TempDir dir;
  EXPECT_NONFATAL_FAILURE(
      {
        ChildProcess p("vardel", {"--help"}, dir.Path(), dir.Join("out"), dir.Join("err"));
        EXPECT_FALSE(p.Running());
        EXPECT_EQ(p.Wait(0ms), -1);
      },
      "a built program is started by its full path: vardel");
}

}  // namespace
}  // namespace tosk
