/*
 * Exercises RunGuarded, DescribeCurrentException and StackTrace through Guard, which records what
 * the panic callback received. It checks the description for each kind of thrown value, the
 * numbering and length bounds of stack lines, the cut of a deep stack, the skip count, and that an
 * exception from the handler escapes RunGuarded.
 */
#include "tosk/utils/panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tosk/error.h"

namespace tosk {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Caught {
  // Counts callback runs, so a test can tell that none or exactly one happened.
  int calls = 0;
  std::string what;
  std::string stack;
};

// `completed`, when given, receives RunGuarded's result: true only when fn returned normally.
Caught Guard(const std::function<void()>& fn, bool* completed = nullptr) {
  Caught c;
  bool ok = RunGuarded(fn, [&](std::string what, std::string stack) {
    ++c.calls;
    c.what = std::move(what);
    c.stack = std::move(stack);
  });
  if (completed != nullptr) *completed = ok;
  return c;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each '\n', so a trace ending in a newline gives no empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(PanicTest, NormalReturnIsNotReported) {
  int runs = 0;
  bool completed = false;
  Caught c = Guard([&] { ++runs; }, &completed);
  EXPECT_TRUE(completed);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(c.calls, 0);
}

TEST(PanicTest, DescribesWhatEscaped) {
  // The demangled name of this local type includes its enclosing function, so the "custom type"
  // row checks only the prefix and "Custom".
  struct Custom {};
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string want;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"nested",
       [] {
         try {
           throw std::invalid_argument("inner cause");
         } catch (...) {
           // Wraps the caught invalid_argument inside the runtime_error, so the description joins
           // both what() texts, outermost first.
           std::throw_with_nested(std::runtime_error("outer"));
         }
       },
       "outer: inner cause"},
      {"error value", [] { throw ::tosk::Error("store: broken"); }, "store: broken"},
      {"string", [] { throw std::string("text panic"); }, "text panic"},
      {"c string", [] { throw "literal panic"; }, "literal panic"},
      {"int", [] { throw 42; }, "unknown exception of type int"},
      {"custom type", [] { throw Custom{}; }, "unknown exception of type "},
  };
  for (const Case& tc : cases) {
    bool completed = true;
    Caught c = Guard(tc.fn, &completed);
    EXPECT_FALSE(completed) << tc.name;
    EXPECT_EQ(c.calls, 1) << tc.name;
    if (std::string(tc.name) == "custom type") {
      EXPECT_THAT(c.what, StartsWith(tc.want)) << tc.name;
      EXPECT_THAT(c.what, HasSubstr("Custom")) << tc.name;
    } else {
      EXPECT_EQ(c.what, tc.want) << tc.name;
    }
    EXPECT_THAT(c.stack, StartsWith("#0 ")) << tc.name;
  }
}

TEST(PanicTest, StackTraceIsNumberedAndBounded) {
  Caught c = Guard([] { throw std::runtime_error("x"); });
  std::vector<std::string> lines = Lines(c.stack);
  ASSERT_FALSE(lines.empty());
  // The "... (more frames)" marker is skipped; every other line's number must equal its index.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "... (more frames)") continue;
    EXPECT_THAT(lines[i], StartsWith("#" + std::to_string(i) + " ")) << c.stack;
    EXPECT_LE(lines[i].size(), kMaxStackLine);
  }
  // Frames from shared libraries carry demangled names: the C library's
  // start-up frame is below every thread's entry point.
  EXPECT_THAT(c.stack, HasSubstr("libc.so")) << c.stack;
}

// Every level keeps a frame of its own: not inlined, not turned into a loop.
[[gnu::noinline]] void Recurse(int depth, std::string* out) {
  // The volatile copy and the empty asm that reads it keep each call's frame live.
  volatile int keep = depth;
  if (depth == 0) {
    *out = StackTrace();
  } else {
    Recurse(depth - 1, out);
  }
  asm volatile("" : : "g"(keep) : "memory");
}

TEST(PanicTest, DeepStackIsCut) {
  std::string trace;
  // 144 nested calls are far more than kMaxStackFrames, so the trace must be cut to 48 numbered
  // lines plus the marker.
  Recurse(3 * kMaxStackFrames, &trace);
  std::vector<std::string> lines = Lines(trace);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kMaxStackFrames) + 1) << trace;
  EXPECT_EQ(lines.back(), "... (more frames)");
  EXPECT_THAT(lines[kMaxStackFrames - 1], StartsWith("#" + std::to_string(kMaxStackFrames - 1)));
}

TEST(PanicTest, SkipLeavesOutInnerFrames) {
  std::vector<std::string> direct = Lines(StackTrace());
  std::vector<std::string> skipped = Lines(StackTrace(1));
  ASSERT_GE(direct.size(), 2u);
  // skip 1 must remove exactly one frame, the innermost.
  ASSERT_EQ(skipped.size() + 1, direct.size());
  // Without this test body's frame, the trace starts at its caller.
  auto tail = [](const std::string& l) { return l.substr(l.find(' ')); };
  // Line numbers shift by one between the traces, so only the text after the "#n" prefix is
  // compared.
  EXPECT_EQ(tail(skipped[0]), tail(direct[1]));
  EXPECT_EQ(tail(skipped.back()), tail(direct.back()));
}

TEST(PanicTest, ExceptionFromHandlerPropagates) {
  // The handler throws, and RunGuarded does not catch what on_panic throws, so the logic_error
  // reaches the caller.
  EXPECT_THROW(RunGuarded([] { throw 1; },
                          [](const std::string&, const std::string&) {
                            throw std::logic_error("handler failed");
                          }),
               std::logic_error);
}

}  // namespace
}  // namespace tosk
