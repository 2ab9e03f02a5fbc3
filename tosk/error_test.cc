/*
 * Checks that an Error wrapped by Wrap or Wrapf still answers Is for every error and kind below
 * it, that kinds are told apart by identity and not by text, and that Result carries either a
 * value or an Error.
 */
#include "tosk/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tosk {
namespace {

constexpr ErrorKind kBusy{"busy"};
// Same text as kBusy but a separate constant; the tests below expect Is to tell the two apart.
constexpr ErrorKind kBusyToo{"busy"};  // same text, another kind
constexpr ErrorKind kGone{"gone"};

TEST(ErrorTest, WrappedErrorStaysRecognisable) {
  const Error timeout("response timeout");
  Error a = Error::Wrapf(timeout, "executor: ");
  // The formatted prefix goes before the cause's text, giving "watcher: refresh of zw failed: " +
  // "executor: response timeout".
  Error b = Error::Wrapf(a, "watcher: refresh of {} failed: ", "zw");
  EXPECT_EQ(b.What(), "watcher: refresh of zw failed: executor: response timeout");
  EXPECT_TRUE(b.Is(timeout));
  EXPECT_TRUE(b.Is(a));
  // Is looks only down the cause chain, so an inner error is never its own wrapper.
  EXPECT_FALSE(a.Is(b));
  // Equal text is not enough; only the very error in the chain matches.
  EXPECT_FALSE(b.Is(Error("response timeout")));  // same text, other error
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](int x) -> Result<int> {
    // Fail converts to a Result<int> holding the error, and the plain int converts to one holding
    // the value, so f(2) holds 4.
    if (x < 0) return Fail("negative");
    return x * 2;
  };
  EXPECT_EQ(*f(2), 4);
  EXPECT_EQ(f(-1).error().What(), "negative");
  Status s = Ok();
  EXPECT_TRUE(s.has_value());
}

TEST(ErrorKindTest, KindIsFoundThroughEveryWrap) {
  const Error root(kBusy, "adapter zw: busy");
  const Error once = Error::Wrapf(root, "executor: ");
  // Wrap with its own text hides the cause's text: What of thrice is "task 7: " + "watcher:
  // refresh failed", yet kBusy is still found below.
  const Error twice = Error::Wrap("watcher: refresh failed", once);
  const Error thrice = Error::Wrapf(twice, "task {}: ", 7);
  EXPECT_EQ(thrice.What(), "task 7: watcher: refresh failed");
  for (const Error* e : {&root, &once, &twice, &thrice}) {
    SCOPED_TRACE(e->What());
    EXPECT_TRUE(e->Is(kBusy));
    EXPECT_FALSE(e->Is(kGone));
  }
  // Only the error made with the kind has it as its own.
  EXPECT_EQ(root.Kind(), &kBusy);
  // Kind is the error's own kind only; three Cause steps from thrice reach root, which has it.
  EXPECT_EQ(thrice.Kind(), nullptr);
  EXPECT_EQ(thrice.Cause().Cause().Cause().Kind(), &kBusy);
}

TEST(ErrorKindTest, KindsWithEqualTextsAreDistinct) {
  const Error busy(kBusy);
  const Error busy_too(kBusyToo);
  EXPECT_EQ(busy.What(), busy_too.What());
  EXPECT_TRUE(busy.Is(kBusy));
  EXPECT_FALSE(busy.Is(kBusyToo));
  EXPECT_FALSE(busy_too.Is(kBusy));
  // Neither is an error without a kind that merely carries the same text.
  EXPECT_FALSE(Error("busy").Is(kBusy));
  EXPECT_FALSE(Error("busy").Is(kBusyToo));
  // Two errors of one kind are still two errors.
  EXPECT_FALSE(busy.Is(Error(kBusy)));
}

TEST(ErrorKindTest, ErrorsOfAKindKeepTheirTexts) {
  struct Case {
    Error error;
    std::string want;
  } cases[] = {
      {Error(kGone), "gone"},
      {Error(kGone, "device 4 is gone"), "device 4 is gone"},
      {Error::Format(kGone, "{} of {} gone", 2, 3), "2 of 3 gone"},
      {Fail(kGone).error(), "gone"},
      {Error::Wrap(kGone, "gone: busy", Error(kBusy)), "gone: busy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.What(), c.want);
    EXPECT_TRUE(c.error.Is(kGone)) << c.want;
    EXPECT_EQ(c.error.Kind(), &kGone) << c.want;
  }
}

TEST(ErrorKindTest, WrapWithAKindKeepsTheKindsOfTheCause) {
  const Error cause = Error::Wrapf(Error(kBusy), "broker: ");
  // The kind given to Wrap becomes e's own kind, while kBusy stays reachable through the cause.
  const Error e = Error::Wrap(kGone, "cannot reach the broker: " + cause.What(), cause);
  EXPECT_TRUE(e.Is(kGone));
  EXPECT_TRUE(e.Is(kBusy));
  EXPECT_TRUE(e.Is(cause));
  EXPECT_FALSE(cause.Is(kGone));
}

TEST(ErrorKindTest, KindSurvivesCopiesAndOtherThreads) {
  Result<int> made_here = Fail(Error::Wrapf(Error(kBusy), "step {}: ", 1));
  // Copies handed to other threads, and errors made there, keep their kinds.
  std::vector<Result<int>> seen(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // Each thread gets its own copy and writes only its own slot of seen, and all are joined
    // before seen is read.
    threads.emplace_back([&seen, i, copy = made_here] {
      if (i % 2 == 0) {
        seen[i] = copy;
      } else {
        // Only the text of the copy is reused; the new chain holds kGone alone, so kBusy is not
        // found here.
        seen[i] = Fail(Error::Wrap("worker: " + copy.error().What(), Error(kGone)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_FALSE(seen[i].has_value()) << i;
    const Error moved = std::move(seen[i]).error();
    EXPECT_EQ(moved.Is(kBusy), i % 2 == 0) << i;
    EXPECT_EQ(moved.Is(kGone), i % 2 == 1) << i;
  }
  EXPECT_TRUE(made_here.error().Is(kBusy));
  EXPECT_EQ(made_here.error().What(), "step 1: busy");
}

}  // namespace
}  // namespace tosk
