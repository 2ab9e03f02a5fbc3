/*
 * Tests NotifyOptionsFromEnvironment and Notifier against a NotifyListener that stands in for the
 * service manager and collects the datagrams sent to its path or abstract socket. Environment
 * cases set and restore variables through ScopedEnv. Stuck is tested directly with a ManualClock
 * so that probe ages are exact, while the timed tests run the real notify thread with short
 * intervals and leave slack for a loaded machine. Other tests cover address length limits, status
 * deduplication, the single notify thread and its prompt end, and the once-only logging of send
 * failures.
 */
#include "framework/bootstrap/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_clock.h"
#include "testing/notify_listener.h"
#include "testing/threads.h"
#include "testing/wait.h"
#include "tosk/log.h"
#include "tosk/utils/busy.h"

namespace framework::bootstrap {
namespace {

using namespace std::chrono_literals;
using Clock = Notifier::Clock;
using tosk::NotifyListener;

// Sets (or, with nothing, unsets) environment variables for the life of the
// object, then restores them.
class ScopedEnv {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    // The old value is copied before setenv may overwrite it. A name set twice is saved twice, and
    // the reverse restore in the destructor leaves the first saved value.
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// A failed Open is recorded with EXPECT and gives nullptr, so each caller's ASSERT_NE ends its
// test.
std::unique_ptr<Notifier> OpenOn(const NotifyListener& listener,
                                 std::chrono::microseconds watchdog = 0us,
                                 std::chrono::milliseconds status_every = 5s) {
  NotifyOptions options;
  options.socket = listener.Address();
  options.watchdog = watchdog;
  options.status_every = status_every;
  auto n = Notifier::Open(std::move(options));
  EXPECT_TRUE(n) << n.error().What();
  return n ? std::move(*n) : nullptr;
}

struct EnvCase {
  const char* name;
  std::optional<std::string> socket;
  std::optional<std::string> usec;
  std::optional<std::string> pid;  // "self": our pid
  bool notify;
  std::chrono::microseconds watchdog;
};

TEST(NotifyOptionsTest, FromEnvironment) {
  const std::string self = std::to_string(::getpid());
  // One more than our pid stands for another process's id.
  const std::string other = std::to_string(::getpid() + 1);
  // Without a socket the watchdog does not matter. 5000000000 µs exceeds 32 bits and must come
  // back as 5000 s. Another process's pid, a pid that does not parse, zero, a unit suffix or a
  // sign each leave the watchdog off while the notifier is still wanted.
  const std::vector<EnvCase> cases = {
      {"no socket", std::nullopt, "200000", std::nullopt, false, 0us},
      {"empty socket", "", "200000", std::nullopt, false, 0us},
      {"socket only", "/run/notify", std::nullopt, std::nullopt, true, 0us},
      {"abstract socket", "@manager", std::nullopt, std::nullopt, true, 0us},
      {"watchdog", "/run/notify", "200000", std::nullopt, true, 200ms},
      {"watchdog beyond 32 bits", "/run/notify", "5000000000", std::nullopt, true, 5000s},
      {"watchdog for us", "/run/notify", "200000", self, true, 200ms},
      {"watchdog for another process", "/run/notify", "200000", other, true, 0us},
      {"watchdog pid not a number", "/run/notify", "200000", "12x", true, 0us},
      {"watchdog zero", "/run/notify", "0", std::nullopt, true, 0us},
      {"watchdog not a number", "/run/notify", "2s", std::nullopt, true, 0us},
      {"watchdog negative", "/run/notify", "-5", std::nullopt, true, 0us},
  };
  for (const EnvCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("NOTIFY_SOCKET", c.socket);
    env.Set("WATCHDOG_USEC", c.usec);
    env.Set("WATCHDOG_PID", c.pid);
    std::optional<NotifyOptions> got = NotifyOptionsFromEnvironment();
    ASSERT_EQ(got.has_value(), c.notify);
    if (!got) continue;
    EXPECT_EQ(got->socket, *c.socket);
    EXPECT_EQ(got->watchdog, c.watchdog);
    // Nothing is taken out of the environment.
    EXPECT_STREQ(std::getenv("NOTIFY_SOCKET"), c.socket->c_str());
  }
}

TEST(NotifierTest, BadAddressesAreErrors) {
  struct Case {
    std::string address;
    std::string error;
  };
  const std::string long_path = "/" + std::string(107, 'p');  // 108 bytes and the NUL
  const std::string long_name = "@" + std::string(108, 'a');  // 109 bytes
  const std::vector<Case> cases = {
      {"", "notify: the socket address is empty"},
      {long_path, "notify: the socket address is too long: " + long_path},
      {long_name, "notify: the socket address is too long: " + long_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    NotifyOptions options;
    options.socket = c.address;
    auto n = Notifier::Open(options);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().What(), c.error);
  }
  // The longest that fit are accepted.
  for (const std::string& fits : {"/" + std::string(106, 'p'), "@" + std::string(107, 'a')}) {
    NotifyOptions options;
    options.socket = fits;
    EXPECT_TRUE(Notifier::Open(options));
  }
}

TEST(NotifierTest, NotificationsReachPathAndAbstractSockets) {
  for (NotifyListener::Kind kind : {NotifyListener::Kind::kPath, NotifyListener::Kind::kAbstract}) {
    NotifyListener listener(kind);
    SCOPED_TRACE(listener.Address());
    // Default options: no watchdog and no started thread, so only the explicit notifications
    // arrive; the second Stopping sends nothing.
    auto n = OpenOn(listener);
    ASSERT_NE(n, nullptr);
    n->Status("connecting to the broker");
    n->Ready();
    n->Stopping();
    n->Stopping();  // once only
    listener.Collect(100ms);
    EXPECT_EQ(listener.Seen(),
              (std::vector<std::string>{"STATUS=connecting to the broker", "READY=1",
                                        "STOPPING=1\nSTATUS=stopping"}));
  }
}

TEST(NotifierTest, StatusIsSentOnChangeOnlyAndNotAfterStopping) {
  NotifyListener listener;
  auto n = OpenOn(listener);
  ASSERT_NE(n, nullptr);
  // Each status is compared only with the last one sent: the repeated "a" is dropped, "a" after
  // another text is sent again, the newline becomes a space, and "late" after Stopping is dropped.
  n->Status("a");
  n->Status("a");
  n->Status("two\nlines");
  n->Status("a");
  n->Stopping();
  n->Status("late");
  listener.Collect(100ms);
  EXPECT_EQ(listener.Seen(), (std::vector<std::string>{"STATUS=a", "STATUS=two lines", "STATUS=a",
                                                       "STOPPING=1\nSTATUS=stopping"}));
}

TEST(NotifierTest, StatusSourceGoesWithReadyAndIsConsultedAtItsPaceUntilStopping) {
  NotifyListener listener;
  // No watchdog and a 20 ms status period, so the only datagrams are Ready's and the changed
  // statuses.
  auto n = OpenOn(listener, 0us, 20ms);
  ASSERT_NE(n, nullptr);
  std::atomic<int> devices{3};
  std::atomic<int> calls{0};
  n->SetStatusSource([&] {
    ++calls;
    return "connected; " + std::to_string(devices.load()) + " things";
  });
  // Ready calls the source and records its text as the last status, so the polls that follow find
  // nothing new to send.
  n->Ready();
  ASSERT_TRUE(n->Start());
  listener.Collect(200ms);
  // Consulted about every 20 ms, sent once: the text did not change.
  EXPECT_GE(calls.load(), 4);
  EXPECT_EQ(listener.Seen(), (std::vector<std::string>{"READY=1\nSTATUS=connected; 3 things"}));
  devices = 4;
  // The next poll after the change sends the new text.
  EXPECT_TRUE(listener.WaitForLine("STATUS=connected; 4 things", 1s));
  n->Stopping();
  // After Stopping the source is not consulted, so the count of 5 never reaches the listener and
  // the stopping status stays last.
  devices = 5;
  listener.Collect(200ms);
  EXPECT_EQ(listener.Count("STATUS=connected; 5 things"), 0u);
  EXPECT_EQ(listener.Lines().back(), "STATUS=stopping");
}

TEST(NotifierTest, WatchdogPingsAtHalfTheInterval) {
  NotifyListener listener;
  // A 200 ms interval gives pings every 100 ms, the first at once, so about ten in a second. The
  // bounds allow timing slack, and the last check shows that nothing but pings was sent.
  auto n = OpenOn(listener, 200ms);
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->Start());
  listener.Collect(1000ms);
  // At 0, 100, ..., 900 (and maybe 1000) ms; a loaded machine may be late.
  EXPECT_GE(listener.Count("WATCHDOG=1"), 7u);
  EXPECT_LE(listener.Count("WATCHDOG=1"), 12u);
  EXPECT_EQ(listener.Count("WATCHDOG=1"), listener.Seen().size());
}

TEST(NotifierTest, NoPingsWithoutWatchdog) {
  NotifyListener listener;
  // The thread runs with a status period but no watchdog, so no ping may appear.
  auto n = OpenOn(listener, 0us, 20ms);
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->Start());
  listener.Collect(300ms);
  EXPECT_EQ(listener.Count("WATCHDOG=1"), 0u);
}

TEST(NotifierTest, StuckIsJudgedAgainstTheWatchdogInterval) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::chrono::milliseconds>> busy_for;  // per probe; none: idle
    std::optional<std::string> stuck;
  };
  // With a 200 ms interval, exactly 200 ms is alive because only a longer hold counts, and 201 ms
  // on p1 is stuck. With p0 at 5 s and p1 at 10 s, p0 is named because probes are tried in the
  // order added, not by how long they have been busy.
  const std::vector<Case> cases = {
      {"no probes", {}, std::nullopt},
      {"all idle", {std::nullopt, std::nullopt}, std::nullopt},
      {"busy within the interval", {150ms, std::nullopt}, std::nullopt},
      {"busy exactly the interval", {200ms}, std::nullopt},
      {"busy beyond the interval", {std::nullopt, 201ms}, "p1"},
      {"first stuck probe named", {5s, 10s}, "p0"},
  };
  tosk::ManualClock clock;
  clock.SetSteady(Clock::time_point() + 1000h);
  const Clock::time_point now = clock.Steady();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifyOptions options;
    // Open neither binds nor connects, and the thread is never started, so the address needs no
    // listener.
    options.socket = "@unused";
    options.watchdog = 200ms;
    options.clock = &clock;
    auto n = *Notifier::Open(options);
    for (std::size_t i = 0; i < c.busy_for.size(); ++i) {
      auto busy = c.busy_for[i];
      n->AddProbe("p" + std::to_string(i), [busy, now]() -> std::optional<Clock::time_point> {
        if (!busy) return std::nullopt;
        return now - *busy;
      });
    }
    EXPECT_EQ(n->Stuck(now), c.stuck);
    n->RemoveProbes("p0");
    n->RemoveProbes("p1");
    // Removing both owners leaves no probe, so nothing is stuck.
    EXPECT_EQ(n->Stuck(now), std::nullopt);
  }
}

TEST(NotifierTest, StuckWorkerStopsThePingsUntilItLetsGo) {
  // Captures records from info up, to count the stuck warning and to find the recovery message.
  tosk::log::ScopedCapture capture(tosk::log::Level::kInfo);
  NotifyListener listener;
  auto n = OpenOn(listener, 200ms);
  ASSERT_NE(n, nullptr);
  tosk::BusyBoard board(2);
  n->AddProbe("router", [&board] { return board.OldestSince(); });
  ASSERT_TRUE(n->Start());
  // The first ping, sent at once, shows that the thread runs before the timings below start.
  ASSERT_TRUE(listener.WaitForLine("WATCHDOG=1", 1s));

  // A worker busy for a while, but within the interval, stays alive.
  {
    tosk::BusyBoard::Mark brief = board.Enter();
    // A 120 ms hold is within the 200 ms interval, so the pings, about every 100 ms, go on.
    listener.Collect(120ms);
  }
  const std::size_t before = listener.Count("WATCHDOG=1");
  EXPECT_GE(before, 2u);

  // Holding one piece of work beyond the interval ends the pings.
  tosk::BusyBoard::Mark stuck = board.Enter();
  listener.Collect(300ms);  // the interval passes (pings may come until then)
  const std::size_t at_stuck = listener.Count("WATCHDOG=1");
  listener.Collect(500ms);
  // The hold now exceeds the interval, so the count stays where it was; across the ticks that
  // withheld a ping, only one warning is logged.
  EXPECT_EQ(listener.Count("WATCHDOG=1"), at_stuck);
  EXPECT_EQ(capture.Captured().CountPrefix("notify: a worker has held one piece of work"), 1u);

  // Once it lets go they resume.
  stuck.Release();
  // Release ends the hold, so the next tick finds every worker alive, sends a ping and logs the
  // recovery.
  EXPECT_TRUE(listener.WaitForLine("WATCHDOG=1", 1s));
  EXPECT_TRUE(
      capture.Captured().Has("notify: the workers are alive again, watchdog pings resumed"));
}

TEST(NotifierTest, OneThreadAfterStartOnlyJoinedByTheDestructor) {
  NotifyListener listener;
  // Thread ids are taken before Open, so only threads started afterwards are counted.
  const auto before = tosk::ThreadIds();
  auto n = OpenOn(listener, 200ms);
  ASSERT_NE(n, nullptr);
  n->Ready();
  EXPECT_TRUE(tosk::ThreadsSince(before).empty());  // Open and the notifications start none
  ASSERT_TRUE(n->Start());
  ASSERT_TRUE(n->Start());  // a second call does nothing
  const auto started = tosk::ThreadsSince(before);
  ASSERT_EQ(started.size(), 1u);
  // Run names its thread at its start, so the name may lag Start a little.
  tosk::WaitUntil([&] { return tosk::ThreadName(*started.begin()) == "notify"; }, 500ms, 5ms);
  EXPECT_EQ(tosk::ThreadName(*started.begin()), "notify");
  const auto t0 = Clock::now();
  n.reset();
  // With 100 ms pings the next tick could be up to 100 ms away; the destructor's stop request ends
  // the wait at once.
  EXPECT_LT(Clock::now() - t0, 100ms);  // ended at once, not at the next tick
  EXPECT_TRUE(tosk::WaitUntil([&] { return tosk::ThreadsSince(before).empty(); }, 500ms, 5ms));
}

TEST(NotifierTest, UnreachableManagerIsAnErrorValueLoggedOnce) {
  tosk::log::ScopedCapture capture(tosk::log::Level::kDebug);
  std::unique_ptr<Notifier> n;
  {
    // The listener's socket goes with it at the end of this scope, so every later send fails.
    NotifyListener listener;
    n = OpenOn(listener);
  }  // the manager's socket is gone
  ASSERT_NE(n, nullptr);
  auto s = n->Send("READY=1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().What().starts_with("notify: cannot send to the service manager: "))
      << s.error().What();
  // These three fail too but drop their errors. The explicit Send does not log, so the single
  // debug line comes from the first of them.
  n->Ready();
  n->Status("x");
  n->Stopping();
  EXPECT_EQ(capture.Captured().CountPrefix("notify: cannot send to the service manager"), 1u);
}

}  // namespace
}  // namespace framework::bootstrap
