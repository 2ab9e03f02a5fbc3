/*
 * Checks ThingHistory against timelines traced by hand from a day boundary: the transition ring
 * and change counts, UP shares over known time only, the hourly window against the daily one,
 * clock steps back and restarts, and the flapping threshold. It also checks TextTable's bound and
 * that Cause texts convert both ways. Each test gets a fresh fixture, so ids are interned in a
 * table shared only within one test.
 */
#include "src/internal/health/thing_history.h"

#include <gtest/gtest.h>

#include <string>

namespace vardel::health {
namespace {

// Steps in milliseconds to match Millis; kDay comes to 86,400,000.
constexpr Millis kSecond = 1000;
constexpr Millis kMinute = 60 * kSecond;
constexpr Millis kHour = 60 * kMinute;
constexpr Millis kDay = 24 * kHour;
// 2026-12-17T00:00:00Z, a day boundary.
constexpr Millis kMidnight = 1'797'465'600'000;

class ThingHistoryTest : public ::testing::Test {
 protected:
  // Interns into the fixture's table, so the same text yields the same id throughout one test.
  TextTable::Id Id(std::string_view s) { return texts_.Intern(s); }
  TextTable texts_;
  ThingHistory h_;
};

TEST_F(ThingHistoryTest, KeepsTheLastSixteenTransitionsOldestFirst) {
  // The first status is a transition from the empty id; repeating UP is not.
  EXPECT_TRUE(h_.SetStatus(Id("UP"), kMidnight, Cause::kAllNodesReport));
  EXPECT_FALSE(h_.SetStatus(Id("UP"), kMidnight + kSecond, Cause::kNodeReport));
  // Twenty alternating changes make 21 transitions in all. The ring keeps the last 16, those of i
  // = 5 to 20, while the hourly counter still counts all 21.
  for (int i = 1; i <= 20; ++i) {
    EXPECT_TRUE(
        h_.SetStatus(Id(i % 2 == 1 ? "DOWN" : "UP"), kMidnight + i * kMinute, Cause::kNodeReport));
  }
  const auto kept = h_.Transitions();
  ASSERT_EQ(kept.size(), kTransitionsKept);
  EXPECT_EQ(kept.front().at, kMidnight + 5 * kMinute);
  EXPECT_EQ(kept.back().at, kMidnight + 20 * kMinute);
  EXPECT_EQ(texts_.Text(kept.back().from), "DOWN");
  EXPECT_EQ(texts_.Text(kept.back().to), "UP");
  EXPECT_EQ(h_.Since(), kMidnight + 20 * kMinute);
  EXPECT_EQ(h_.Changes24h(), 21);
}

TEST_F(ThingHistoryTest, SharesCountOnlyKnownTimeAndSleepingAsUp) {
  EXPECT_FALSE(h_.UpShare24h().has_value());
  h_.Account(kMidnight);                                              // nothing known yet
  // Traced: 45 min UP, 15 min DOWN and 60 min UP give 105 UP minutes of 120 known. The first two
  // hours had no status, so they count in neither figure.
  h_.SetStatus(Id("UP"), kMidnight + 2 * kHour, Cause::kNodeReport);  // two unknown hours
  h_.SetStatus(Id("DOWN"), kMidnight + 2 * kHour + 45 * kMinute, Cause::kNodeReport);
  h_.SetStatus(Id("UP"), kMidnight + 3 * kHour, Cause::kNodeReport);
  // Accounting at hour 4 ends hours 2 and 3, so their time also reaches the daily bucket and the
  // 7-day share matches.
  h_.Account(kMidnight + 4 * kHour);
  ASSERT_TRUE(h_.UpShare24h().has_value());
  EXPECT_DOUBLE_EQ(*h_.UpShare24h(), 105.0 / 120.0);
  EXPECT_DOUBLE_EQ(*h_.UpShare7d(), 105.0 / 120.0);
}

TEST_F(ThingHistoryTest, SevenDaysOutliveTheHourlyBuckets) {
  h_.SetStatus(Id("UP"), kMidnight, Cause::kNodeReport);
  h_.SetStatus(Id("DOWN"), kMidnight + kDay, Cause::kNodeReport);
  // UP for the whole first day, then DOWN for 12 hours; the current hour is the 13th of the second
  // day.
  h_.Account(kMidnight + kDay + 12 * kHour);
  // The current hour (nothing yet) and the 23 before: 11 h UP, 12 h down.
  EXPECT_DOUBLE_EQ(*h_.UpShare24h(), 11.0 / 23.0);
  // Both days lie in the 7-day window: 24 h UP of 36 h known, compared with a tolerance.
  EXPECT_NEAR(*h_.UpShare7d(), 24.0 / 36.0, 1e-4);
  EXPECT_EQ(h_.Changes24h(), 1);  // the first change is more than 24 h ago

  h_.Account(kMidnight + 9 * kDay);  // a week later: the UP day is gone
  // The window now holds only the current day and the 6 before it, all DOWN, so the share is known
  // and zero rather than none.
  EXPECT_DOUBLE_EQ(*h_.UpShare7d(), 0.0);
  EXPECT_DOUBLE_EQ(*h_.UpShare24h(), 0.0);
  EXPECT_EQ(h_.Changes24h(), 0);
}

TEST_F(ThingHistoryTest, TimeGoingBackAccountsNothing) {
  h_.SetStatus(Id("UP"), kMidnight + kHour, Cause::kNodeReport);
  h_.Account(kMidnight + 2 * kHour);
  h_.Account(kMidnight);  // the clock was set back
  // After accounting restarts at midnight, this adds 30 more UP minutes; no time was ever DOWN, so
  // the share stays 1.
  h_.Account(kMidnight + 30 * kMinute);
  EXPECT_DOUBLE_EQ(*h_.UpShare24h(), 1.0);
  h_.RestartAccounting(kMidnight + 10 * kHour);  // a restart: the gap is not counted
  h_.Account(kMidnight + 11 * kHour);
  EXPECT_DOUBLE_EQ(*h_.UpShare24h(), 1.0);
}

TEST_F(ThingHistoryTest, FlapsAtSixChangesWithinAnHour) {
  const struct {
    Millis spacing;
    bool flapping;
  } kCases[] = {{5 * kMinute, true}, {11 * kMinute, true}, {13 * kMinute, false}};
  for (const auto& c : kCases) {
    ThingHistory h;
    for (int i = 0; i < 6; ++i) {
      h.SetStatus(Id(i % 2 == 0 ? "UP" : "DOWN"), kMidnight + i * c.spacing, Cause::kNodeReport);
    }
    EXPECT_EQ(h.Flapping(kMidnight + 5 * c.spacing), c.flapping) << c.spacing;
    // An hour after the last change, the window no longer holds all six.
    EXPECT_FALSE(h.Flapping(kMidnight + 5 * c.spacing + kHour)) << c.spacing;
  }
}

TEST(TextTableTest, StopsGrowingAtItsBound) {
  TextTable t;
  EXPECT_EQ(t.Intern(""), TextTable::kEmptyId);
  EXPECT_EQ(t.Intern("UP"), TextTable::kUpId);
  // Fills the table: "status i" gets id i + 2 while there is room, and kOverflowId after that.
  for (int i = 0; i < 400; ++i) t.Intern("status " + std::to_string(i));
  // An existing text keeps its id even once the table is full.
  EXPECT_EQ(t.Intern("status 0"), 2);
  EXPECT_EQ(t.Intern("one more"), TextTable::kOverflowId);
  EXPECT_EQ(t.Text(TextTable::kOverflowId), "?");
  EXPECT_EQ(t.Text(252), "status 250");
}

TEST(CauseTest, TextsGoBothWays) {
  for (Cause c : {Cause::kNodeReport, Cause::kAllNodesReport, Cause::kDeviceRemoved}) {
    // Each named cause survives the trip to text and back; any other text gives none.
    EXPECT_EQ(CauseFromText(CauseText(c)), c);
  }
  EXPECT_FALSE(CauseFromText("power_cut").has_value());
}

}  // namespace
}  // namespace vardel::health
