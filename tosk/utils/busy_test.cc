/*
 * Each test gives Enter explicit start times so that OldestSince can be compared exactly, covering
 * release, moves, a full board and a zero-slot board.
 */
#include "tosk/utils/busy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace tosk {
namespace {

using namespace std::chrono_literals;
using Clock = BusyBoard::Clock;

TEST(BusyBoardTest, IdleBoardReportsNothing) {
  BusyBoard board(3);
  EXPECT_EQ(board.OldestSince(), std::nullopt);
}

TEST(BusyBoardTest, OldestHeldMarkIsReportedUntilReleased) {
  const Clock::time_point t0 = Clock::now();
  BusyBoard board(3);
  // The marks are entered out of time order, so the result shows that OldestSince takes the
  // minimum and not the first slot.
  BusyBoard::Mark late = board.Enter(t0 + 2s);
  BusyBoard::Mark early = board.Enter(t0);
  BusyBoard::Mark middle = board.Enter(t0 + 1s);
  EXPECT_EQ(board.OldestSince(), t0);
  early.Release();
  EXPECT_EQ(board.OldestSince(), t0 + 1s);
  early.Release();  // twice: nothing more happens
  EXPECT_EQ(board.OldestSince(), t0 + 1s);
  { BusyBoard::Mark gone = std::move(middle); }  // the moved-to mark releases
  EXPECT_EQ(board.OldestSince(), t0 + 2s);
  // Move-assigning an empty mark releases the held slot, which leaves every slot free.
  late = BusyBoard::Mark();  // assigning over a mark releases it
  EXPECT_EQ(board.OldestSince(), std::nullopt);
}

TEST(BusyBoardTest, MarksBeyondTheSlotsAreNotRecordedAndFreedSlotsAreReused) {
  const Clock::time_point t0 = Clock::now();
  BusyBoard board(1);
  BusyBoard::Mark first = board.Enter(t0 + 1s);
  // The only slot is taken, so this mark is empty even though its start is earlier, and t0 never
  // shows up.
  BusyBoard::Mark extra = board.Enter(t0);
  EXPECT_TRUE(first.Recorded());
  EXPECT_FALSE(extra.Recorded());
  EXPECT_EQ(board.OldestSince(), t0 + 1s);
  first.Release();
  // The slot freed by first is claimed again and now reports the new start.
  BusyBoard::Mark again = board.Enter(t0 + 3s);
  EXPECT_TRUE(again.Recorded());
  EXPECT_EQ(board.OldestSince(), t0 + 3s);
}

TEST(BusyBoardTest, ZeroSlotsMeansOne) {
  BusyBoard board(0);
  BusyBoard::Mark m = board.Enter();
  EXPECT_TRUE(m.Recorded());
  EXPECT_NE(board.OldestSince(), std::nullopt);
}

}  // namespace
}  // namespace tosk
