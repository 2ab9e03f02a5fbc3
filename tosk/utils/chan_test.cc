/*
 * The tests cover a full buffered channel, a rendezvous channel, and the two ways a blocked Recv
 * ends: Close and a stop request.
 */
#include "tosk/utils/chan.h"

#include <gtest/gtest.h>

#include <thread>

namespace tosk {
namespace {
using namespace std::chrono_literals;

TEST(ChanTest, BoundedQueueDropsWhenFull) {
  Chan<int> c(2);
  EXPECT_TRUE(c.TrySend(1));
  EXPECT_TRUE(c.TrySend(2));
  EXPECT_FALSE(c.TrySend(3));
  EXPECT_FALSE(c.SendFor(3, 5ms));
  EXPECT_EQ(c.TryRecv(), 1);
  EXPECT_EQ(c.RecvFor(1ms), 2);
  EXPECT_EQ(c.RecvFor(1ms), std::nullopt);
}

TEST(ChanTest, UnbufferedSendNeedsWaitingReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.TrySend(1));
  // SendFor can succeed only once this thread's RecvFor is waiting, because a capacity-0 channel
  // has room only for waiting receivers.
  std::jthread rx([&] { EXPECT_EQ(c.RecvFor(5s), 7); });
  EXPECT_TRUE(c.SendFor(7, 5s));
}

TEST(ChanTest, CloseWakesReceiversAndRefusesSends) {
  Chan<int> c(1);
  std::jthread rx([&] { EXPECT_EQ(c.Recv({}), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  c.Close();
  rx.join();
  EXPECT_FALSE(c.TrySend(1));
}

TEST(ChanTest, StopTokenEndsReceive) {
  Chan<int> c(1);
  std::jthread rx([&](std::stop_token st) { EXPECT_EQ(c.Recv(st), std::nullopt); });
  // Stopping the token wakes Recv with nothing queued, and the jthread's destructor then joins.
  rx.request_stop();
}

}  // namespace
}  // namespace tosk
