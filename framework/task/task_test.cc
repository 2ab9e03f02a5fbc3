/*
 * Tests the task helpers without a manager, calling handlers and voters directly: Combine's order,
 * including empty lists and no arguments, and New's removal of null voters.
 */
#include "framework/task/task.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace framework::task {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, CombineKeepsArgumentOrder) {
  std::string trace;
  auto step = [&](char c) { return New([&trace, c] { trace.push_back(c); }, 0s); };
  std::vector<Task> all = Combine(std::vector<Task>{step('a'), step('b')}, std::vector<Task>{},
                                  std::vector<Task>{step('c')});
  ASSERT_EQ(all.size(), 3u);
  for (const Task& t : all) t.handler();
  EXPECT_EQ(trace, "abc");
  EXPECT_TRUE(Combine().empty());
}

TEST(TaskTest, NewKeepsPeriodAndLeavesOutNullVoters) {
  // Of these four voters the two nulls are dropped, leaving the refusing one first and the null-fn
  // one, which always agrees, second.
  Task t = New([] {}, 30s, {nullptr, VoterFn([] { return false; }), nullptr, VoterFn(nullptr)});
  EXPECT_EQ(t.duration, 30s);
  ASSERT_EQ(t.voters.size(), 2u);
  EXPECT_FALSE(t.voters[0]->Vote());
  EXPECT_TRUE(t.voters[1]->Vote());
}

}  // namespace
}  // namespace framework::task
