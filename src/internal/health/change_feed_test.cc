#include "src/internal/health/change_feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "testing/fake_bus.h"
#include "testing/threads.h"
#include "testing/wait.h"

namespace vardel::health {
namespace {

using std::chrono::milliseconds;

std::vector<std::string> Values(const tosk::FakeBus& bus) {
  std::vector<std::string> out;
  for (const auto& p : bus.Publications()) out.push_back(p.message.GetRawObjectValue());
  return out;
}

TEST(ChangeFeedTest, PublishesAtOnceAfterAQuietGapAndGathersWhatComesWithinIt) {
  tosk::FakeBus bus;
  // A long gap: the test holds the feed's thread off while it submits.
  ChangeFeed feed(bus, {.gap = milliseconds(1500)});
  ASSERT_TRUE(feed.Start());
  const auto start = std::chrono::steady_clock::now();
  feed.Submit({R"({"a":1})"});
  ASSERT_EQ(bus.Publications().size(), 1u);  // on the submitting thread
  feed.Submit({R"({"b":2})", R"({"c":3})"});
  feed.Submit({R"({"d":4})"});
  ASSERT_TRUE(bus.WaitForPublications(2));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1500));
  EXPECT_THAT(Values(bus), ::testing::ElementsAre(R"({"changes":[{"a":1}]})",
                                                  R"({"changes":[{"b":2},{"c":3},{"d":4}]})"));
  const tosk::FakeBus::Publication m = bus.Publications()[1];
  EXPECT_EQ(m.topic, "pt:j1/mt:evt/rt:app/rn:vardel/ad:1");
  EXPECT_EQ(m.message.type, "evt.device_status.change_report");
  EXPECT_EQ(m.message.service, "vardel");
  EXPECT_EQ(m.message.ValueType(), "object");
  // Counted once the bus has taken the message.
  EXPECT_TRUE(tosk::WaitUntil([&] { return feed.Published() == 2u; })) << feed.Published();
}

TEST(ChangeFeedTest, StopPublishesWhatWaitsAndEntriesBeforeStartWaitForIt) {
  tosk::FakeBus bus;
  ChangeFeed feed(bus, {.gap = std::chrono::hours(1)});
  feed.Submit({R"({"early":1})"});
  EXPECT_TRUE(bus.Publications().empty());
  ASSERT_TRUE(feed.Start());
  ASSERT_TRUE(bus.WaitForPublications(1));
  feed.Submit({R"({"late":1})"});  // within the gap: waits
  EXPECT_EQ(bus.Publications().size(), 1u);
  ASSERT_TRUE(feed.Stop());
  EXPECT_THAT(Values(bus), ::testing::ElementsAre(R"({"changes":[{"early":1}]})",
                                                  R"({"changes":[{"late":1}]})"));
}

TEST(ChangeFeedTest, DropsTheOldestBeyondItsBoundAndSurvivesAFailedPublication) {
  tosk::FakeBus bus;
  ChangeFeed feed(bus, {.gap = std::chrono::hours(1), .max_pending = 3});
  ASSERT_TRUE(feed.Start());
  bus.FailPublish(tosk::Error("broker gone"));
  feed.Submit({"{}"});  // fails, and is not retried
  bus.FailPublish(std::nullopt);
  for (int i = 0; i < 5; ++i) feed.Submit({"{\"n\":" + std::to_string(i) + "}"});
  ASSERT_TRUE(feed.Stop());
  EXPECT_EQ(feed.Dropped(), 2u);
  EXPECT_THAT(Values(bus), ::testing::Contains(R"({"changes":[{"n":2},{"n":3},{"n":4}]})"));
  EXPECT_EQ(feed.Published(), 1u);
}

// What the test checks does not depend on how fast it runs: the gap is an
// hour, so every entry after the first sent waits for the worker, and a
// joined thread is waited for, as it may stay listed a moment.
TEST(ChangeFeedTest, HoldsAThreadOnlyWhileGatheredEntriesWait) {
  tosk::FakeBus bus;
  const std::set<pid_t> before = tosk::ThreadIds();
  const auto feed_threads = [&] {
    const std::set<pid_t> started = tosk::ThreadsSince(before);
    return std::count_if(started.begin(), started.end(),
                         [](pid_t t) { return tosk::ThreadName(t) == "change-feed"; });
  };
  {
    ChangeFeed feed(bus, {.gap = std::chrono::hours(1)});
    ASSERT_TRUE(feed.Start());
    feed.Submit({R"({"a":1})"});  // nothing sent yet: at once, on this thread
    ASSERT_EQ(bus.Publications().size(), 1u);
    EXPECT_EQ(feed_threads(), 0);
    feed.Submit({R"({"b":2})"});  // within the gap: a worker holds it
    feed.Submit({R"({"c":3})"});
    EXPECT_TRUE(tosk::WaitUntil([&] { return feed_threads() == 1; }));
    EXPECT_EQ(bus.Publications().size(), 1u);
    ASSERT_TRUE(feed.Stop());  // sends what waits and ends the worker
    EXPECT_TRUE(tosk::WaitUntil([&] { return feed_threads() == 0; }));
  }
  {
    // Entries from before Start go out at once on a worker, which then ends
    // on its own after its linger.
    ChangeFeed feed(bus, {.gap = std::chrono::hours(1)});
    feed.Submit({R"({"d":4})"});
    EXPECT_EQ(feed_threads(), 0);
    ASSERT_TRUE(feed.Start());
    ASSERT_TRUE(bus.WaitForPublications(3));
    EXPECT_TRUE(tosk::WaitUntil([&] { return feed_threads() == 0; }));
    EXPECT_TRUE(feed.Stop());
  }
  EXPECT_THAT(Values(bus),
              ::testing::ElementsAre(R"({"changes":[{"a":1}]})", R"({"changes":[{"b":2},{"c":3}]})",
                                     R"({"changes":[{"d":4}]})"));
}

}  // namespace
}  // namespace vardel::health
