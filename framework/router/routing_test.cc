/*
 * Checks voter order and short-circuiting, Wrap's ordering and that it leaves the original
 * unchanged, and Combine's ordering, using voters that log their names when asked.
 */
#include "framework/router/routing.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace framework::router {
namespace {

// A voter that records its name in `log` and answers `accept`.
MessageVoterPtr Recording(std::vector<std::string>& log, std::string name, bool accept) {
  // Captures log by reference, so the vector must outlive the routing; name and accept are copied.
  return MessageVoterFn([&log, name, accept](const tosk::Message&) {
    log.push_back(name);
    return accept;
  });
}

// The handler's processor is null; these tests only compare handler pointers and never run it.
MessageHandlerPtr Handler() { return NewMessageHandler(MessageProcessorFn(nullptr)); }

TEST(RoutingTest, VoteAsksInOrderAndStopsAtFirstRefusal) {
  std::vector<std::string> log;
  tosk::Message m;
  Routing all = NewRouting(Handler(), Recording(log, "a", true), Recording(log, "b", true));
  EXPECT_TRUE(all.Vote(m));
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));

  log.clear();
  Routing refused = NewRouting(Handler(), Recording(log, "a", true), Recording(log, "b", false),
                               Recording(log, "c", true));
  EXPECT_FALSE(refused.Vote(m));
  // c is absent because the refusal from b stops the loop before c is asked.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));

  EXPECT_TRUE(NewRouting(Handler()).Vote(m)) << "a route without voters takes everything";
  // {nullptr} picks the vector overload, giving one null voter, which Vote treats as a refusal.
  EXPECT_FALSE(NewRouting(Handler(), {nullptr}).Vote(m)) << "a null voter refuses";
}

TEST(RoutingTest, WrapPutsNewVotersFirstAndLeavesTheOriginal) {
  std::vector<std::string> log;
  tosk::Message m;
  MessageHandlerPtr h = Handler();
  Routing base = NewRouting(h, Recording(log, "own", true));
  Routing wrapped = base.Wrap(Recording(log, "w1", true), Recording(log, "w2", true));

  EXPECT_EQ(wrapped.Handler(), h);
  ASSERT_EQ(wrapped.Voters().size(), 3u);
  EXPECT_TRUE(wrapped.Vote(m));
  // Wrap puts its arguments before the existing voter, so w1 and w2 are asked before own.
  EXPECT_EQ(log, (std::vector<std::string>{"w1", "w2", "own"}));
  EXPECT_EQ(base.Voters().size(), 1u);

  log.clear();
  // The braced list selects the vector overload of Wrap.
  Routing blocked = base.Wrap({Recording(log, "no", false)});
  EXPECT_FALSE(blocked.Vote(m));
  EXPECT_EQ(log, (std::vector<std::string>{"no"}));
}

TEST(RoutingTest, CombineKeepsArgumentOrder) {
  MessageHandlerPtr h1 = Handler(), h2 = Handler(), h3 = Handler(), h4 = Handler();
  std::vector<Routing> first{NewRouting(h1), NewRouting(h2)};
  std::vector<Routing> empty;
  std::vector<Routing> all =
      Combine(first, NewRouting(h3), empty, std::vector<Routing>{NewRouting(h4)});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].Handler(), h1);
  EXPECT_EQ(all[1].Handler(), h2);
  EXPECT_EQ(all[2].Handler(), h3);
  EXPECT_EQ(all[3].Handler(), h4);
  EXPECT_TRUE(Combine().empty());
}

}  // namespace
}  // namespace framework::router
