#include "src/cmd/factory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "src/cmd/root.h"
#include "src/internal/vardel/state.h"
#include "testing/temp_dir.h"
#include "tosk/log.h"

namespace vardel::cmd {
namespace {

// Runs a test in `dir` as the process's current directory (the service's
// working directory), and goes back afterwards.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) != nullptr) previous_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
  }
  ~InDirectory() {
    if (!previous_.empty()) {
      EXPECT_EQ(::chdir(previous_.c_str()), 0) << previous_;
    }
  }

 private:
  std::string previous_;
};

TEST(FactoryTest, StateThatCannotBeLoadedIsAnErrorOfItsKind) {
  tosk::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("monitor.json", R"({"adapter_capabilities": [{"name": 5}]})"));
  auto direct = NewState(dir.Path());
  ASSERT_FALSE(direct.has_value());

  InDirectory in(dir.Path());
  Factory factory;
  auto state = factory.GetState();  // returns instead of ending the test program
  ASSERT_FALSE(state.has_value());
  EXPECT_TRUE(state.error().Is(kErrStateLoad));
  EXPECT_FALSE(state.error().Is(kErrPrimeObserverInit));
  // The fatal line's "error" field stays the storage's text.
  EXPECT_EQ(state.error().What(), direct.error().What());
  EXPECT_EQ(FatalMessage(state.error(), "failed to build the application"),
            "failed to load monitor state");

  // Nothing was kept: once the file is fixed the next call loads it.
  ASSERT_TRUE(dir.WriteFile("monitor.json", R"({"adapter_capabilities": []})"));
  auto fixed = factory.GetState();
  ASSERT_TRUE(fixed.has_value()) << fixed.error().What();
  EXPECT_NE(*fixed, nullptr);
}

TEST(FactoryTest, FatalMessageFollowsTheKindNotTheText) {
  const tosk::Error cause("storage: cannot unmarshal a configuration file from path x");
  struct Case {
    const char* name;
    tosk::Error error;
    std::string want;
  } cases[] = {
      {"state", tosk::Error::Wrap(kErrStateLoad, cause.What(), cause),
       "failed to load monitor state"},
      {"observer, wrapped on the way up",
       tosk::Error::Wrapf(tosk::Error(kErrPrimeObserverInit, "prime observer: unsupported"),
                          "routing: "),
       "failed to initialize prime observer"},
      {"other failure", cause, "failed to build the application"},
      {"only the text of a kind", tosk::Error("failed to load monitor state"),
       "failed to build the application"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FatalMessage(c.error, "failed to build the application"), c.want) << c.name;
  }
}

// Execute answers the command line and ends a failed start with a status it
// returns: the test program goes on. It runs on a thread of its own, which
// keeps the stop signals it blocks.
TEST(ExecuteTest, ReturnsTheExitStatusInsteadOfEndingTheProcess) {
  tosk::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("conf/config.json", "{ not json"));
  const std::string usage(framework::bootstrap::Usage());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    const char* fatal;  // the fatal line's message, or null for none
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, usage, "", nullptr},
      {"malformed", {"-x"}, 2, "", "flag provided but not defined: -x\n" + usage, nullptr},
      {"unreadable configuration",
       {"-c", dir.Join("conf"), "extra"},
       kExitFatal,
       "",
       "",
       "failed to load configuration"},
  };
  InDirectory in(dir.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tosk::log::ScopedCapture cap;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = -1;
    std::thread([&] { status = Execute(framework::bootstrap::ParseCommandLine(c.args)); }).join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(cap.Captured().Has(c.fatal ? c.fatal : "", tosk::log::Level::kFatal),
              c.fatal != nullptr);
  }
}

}  // namespace
}  // namespace vardel::cmd
