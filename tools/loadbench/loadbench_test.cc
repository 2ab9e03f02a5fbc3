#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tools/loadbench/change_watch.h"
#include "tools/loadbench/figures.h"
#include "tools/loadbench/proc_stats.h"
#include "tools/loadbench/querier.h"
#include "tools/loadbench/rate_search.h"
#include "tools/loadbench/reply_template.h"
#include "tools/loadbench/report.h"
#include "tools/loadbench/stats.h"

namespace loadbench {
namespace {

TEST(Stats, QuantilesByNearestRank) {
  struct Case {
    std::vector<double> samples;
    double q;
    std::optional<double> want;
  };
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
  const std::vector<Case> cases = {
      {{}, 0.5, std::nullopt},
      {{7}, 0.99, 7},
      {{3, 1, 2}, 0.5, 2},
      {{3, 1, 2}, 1.0, 3},
      {{3, 1, 2}, 0.0, 1},  // clamped: the smallest sample
      {hundred, 0.99, 99},
      {hundred, 0.5, 50},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 1000}, 0.99, 1000},  // one outlier in ten is the p99
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quantile(c.samples, c.q), c.want) << "q=" << c.q << " n=" << c.samples.size();
  }
}

TEST(Stats, MedianOfOddAndEvenCounts) {
  EXPECT_EQ(Median({}), std::nullopt);
  EXPECT_EQ(Median({5}), 5);
  EXPECT_EQ(Median({9, 1, 5}), 5);
  EXPECT_EQ(Median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(Median({10, 10, 1, 1000}), 10);
}

constexpr const char* kSmapsRollup =
    "55d0c0a00000-7ffd3b1f6000 ---p 00000000 00:00 0                          [rollup]\n"
    "Rss:                5012 kB\n"
    "Pss:                2650 kB\n"
    "Pss_Anon:           1800 kB\n"
    "Shared_Clean:       2100 kB\n"
    "Shared_Dirty:        120 kB\n"
    "Private_Clean:       612 kB\n"
    "Private_Dirty:      2180 kB\n"
    "Referenced:         5012 kB\n"
    "Anonymous:          2180 kB\n"
    "Swap:                  0 kB\n";

TEST(ProcStats, UssIsPrivateCleanPlusPrivateDirty) {
  EXPECT_EQ(ParseUssKiB(kSmapsRollup), 612 + 2180);
  // Shared and swapped pages are not the process's own.
  EXPECT_EQ(ParseUssKiB("Private_Dirty: 10 kB\n"), std::nullopt);
  EXPECT_EQ(ParseUssKiB(""), std::nullopt);
}

TEST(ProcStats, RssIsTheRssLine) {
  EXPECT_EQ(ParseRssKiB(kSmapsRollup), 5012);
  EXPECT_EQ(ParseRssKiB("Pss: 10 kB\nPrivate_Dirty: 10 kB\n"), std::nullopt);
  EXPECT_GT(ReadRssKiB(::getpid()).value_or(0), ReadUssKiB(::getpid()).value_or(0) - 1);
}

TEST(ProcStats, CpuTicksCountFieldsAfterTheCommand) {
  // utime 1234 and stime 56 are fields 14 and 15; the command name holds
  // blanks and a ')' that must not shift them.
  const std::string stat =
      "4242 (odd) name (x)) S 1 4242 4242 0 -1 4194560 2190 0 0 0 1234 56 0 0 20 0 5 0 "
      "1000 123456789 700 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0\n";
  EXPECT_EQ(ParseCpuTicks(stat), 1234 + 56);
  EXPECT_EQ(ParseCpuTicks("4242 (short) S 1 2 3"), std::nullopt);
  EXPECT_EQ(ParseCpuTicks("no parenthesis"), std::nullopt);
}

TEST(ProcStats, StatusFields) {
  const std::string status =
      "Name:\tvardel\nThreads:\t16\nvoluntary_ctxt_switches:\t772\n"
      "nonvoluntary_ctxt_switches:\t31\n";
  EXPECT_EQ(ParseStatusField(status, "Threads:"), 16);
  EXPECT_EQ(ParseStatusField(status, "voluntary_ctxt_switches:"), 772);
  EXPECT_EQ(ParseStatusField(status, "nonvoluntary_ctxt_switches:"), 31);
  EXPECT_EQ(ParseStatusField(status, "VmRSS:"), std::nullopt);
}

TEST(ProcStats, ReadsItsOwnProcess) {
  EXPECT_GT(ReadUssKiB(::getpid()).value_or(0), 0);
  EXPECT_GE(ReadThreads(::getpid()).value_or(0), 1);
  const auto switches = ReadThreadSwitches(::getpid());
  ASSERT_TRUE(switches);
  EXPECT_TRUE(switches->contains(::getpid()));  // the main thread's id is the process's
  EXPECT_GE(ReadCpuMs(::getpid()).value_or(-1), 0);
  EXPECT_EQ(ReadUssKiB(-5), std::nullopt);
}

TEST(ProcStats, SwitchesAreSummedPerThread) {
  struct Case {
    const char* name;
    ThreadSwitches before, after;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"same threads", {{10, 100}, {11, 50}}, {{10, 130}, {11, 55}}, 35},
      // Thread 11 ended with its 500 switches: a difference of totals would
      // say -450.
      {"a thread ended", {{10, 100}, {11, 500}}, {{10, 130}, {12, 20}}, 30 + 20},
      {"a thread started", {{10, 100}}, {{10, 101}, {12, 7}}, 1 + 7},
      {"an id reused by a new thread", {{10, 100}, {11, 900}}, {{10, 100}, {11, 3}}, 3},
      {"nothing read", {}, {}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SwitchesBetween(c.before, c.after), c.want) << c.name;
}

// Runs a search against a consumer that loses messages above `limit` and a
// publisher that cannot go beyond `publisher_max`; the rates tried in order.
std::vector<double> Search(RateSearch& s, double limit, double publisher_max) {
  std::vector<double> tried;
  while (auto rate = s.Next()) {
    tried.push_back(*rate);
    const double achieved = std::min(*rate, publisher_max);
    s.Record(TrialOutcome{*rate, achieved, achieved <= limit});
    if (tried.size() > 100) break;
  }
  return tried;
}

TEST(RateSearch, FindsTheLimitWithinItsPrecision) {
  struct Case {
    const char* name;
    double limit;
    double publisher_max;
    std::vector<double> tried;
    std::optional<double> rate;
    bool limited;
  };
  const std::vector<Case> cases = {
      // Doubles up to the first loss, then bisects to within 10 %.
      {"consumer at 10,000/s",
       10000,
       50000,
       {4000, 8000, 16000, 12000, 10000, 11000},
       10000,
       false},
      // The publisher stops short of the aim: the consumer kept up with all
      // of it, so the result is the publisher's rate, a lower bound.
      {"publisher at 20,000/s", 1e9, 20000, {4000, 8000, 16000, 32000}, 20000, true},
      // Loses at the start rate: halves until lossless, then bisects up.
      {"consumer at 1,200/s", 1200, 50000, {4000, 2000, 1000, 1500, 1300, 1200}, 1200, false},
      // Loses at every rate down to the floor.
      {"consumer takes nothing", 0, 50000, {4000, 2000, 1000, 500, 250}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    RateSearch s;
    EXPECT_EQ(Search(s, c.limit, c.publisher_max), c.tried) << c.name;
    EXPECT_EQ(s.Result().rate, c.rate) << c.name;
    EXPECT_EQ(s.Result().publisher_limited, c.limited) << c.name;
  }
}

TEST(RateSearch, StopsAtTheTrialBoundAndTheCeiling) {
  RateSearchOptions o;
  o.max_trials = 3;
  RateSearch bounded(o);
  EXPECT_EQ(Search(bounded, 1e9, 1e9).size(), 3u);
  EXPECT_EQ(bounded.Result().rate, 16000);  // 4,000, 8,000, 16,000 all lossless

  RateSearchOptions c;
  c.ceiling = 10000;
  RateSearch capped(c);
  EXPECT_EQ(Search(capped, 1e9, 1e9), (std::vector<double>{4000, 8000, 10000}));
  EXPECT_EQ(capped.Result().rate, 10000);
}

TEST(ReplyTemplate, FindsTrailingMembers) {
  // The value holds the same keys; the members after it are the message's.
  const std::string req =
      R"({"type":"cmd.device_status.get_report","serv":"vardel","val_t":"object",)"
      R"("val":{"resp_to":"inner","uid":"inner"},"corid":"","resp_to":"pt:j1/mt:rsp/rt:app/rn:q/ad:1",)"
      R"("src":"loadbench","uid":"0b6a1c3e-aaaa-bbbb-cccc-0123456789ab"})";
  EXPECT_EQ(TrailingStringMember(req, "resp_to"), "pt:j1/mt:rsp/rt:app/rn:q/ad:1");
  EXPECT_EQ(TrailingStringMember(req, "uid"), "0b6a1c3e-aaaa-bbbb-cccc-0123456789ab");
  EXPECT_EQ(TrailingStringMember(req, "corid"), "");
  EXPECT_EQ(TrailingStringMember(req, "tag"), std::nullopt);
  EXPECT_EQ(TrailingStringMember(R"({"uid":"a\"b"})", "uid"), std::nullopt);
}

TEST(ReplyTemplate, AnswersEachRequestWithItsUid) {
  const std::string reply =
      R"({"type":"evt.device_status.report","val":[{"thing_id":"1"}],"corid":"11111111-2222-3333-4444-555555555555","uid":"u"})";
  auto t = ReplyTemplate::From(reply);
  ASSERT_TRUE(t);
  const std::string a = "aaaaaaaa-2222-3333-4444-555555555555";
  EXPECT_EQ(TrailingStringMember(t->With(a), "corid"), a);
  EXPECT_EQ(t->With(a).size(), reply.size());
  // A uid of another length gives a reply of another length, still whole.
  EXPECT_EQ(TrailingStringMember(t->With("short"), "corid"), "short");
  EXPECT_EQ(TrailingStringMember(t->With("short"), "uid"), "u");
  EXPECT_EQ(TrailingStringMember(t->With("b"), "corid"), "b");
  EXPECT_EQ(TrailingStringMember(t->With(a), "corid"), a);
  EXPECT_FALSE(ReplyTemplate::From(R"({"type":"x","uid":"u"})"));
}

TEST(Querier, CountsThingsAndMarks) {
  const std::string report =
      R"({"val":[{"thing_id":"1","conn_quality":"lb3"},{"thing_id":"2","conn_quality":"lb31"},)"
      R"({"thing_id":"3","conn_quality":"lb3"}],"corid":"x"})";
  EXPECT_EQ(CountThings(report), 3u);
  EXPECT_EQ(CountMember(report, "conn_quality", "lb3"), 2u);  // not "lb31"
  EXPECT_EQ(CountMember(report, "conn_quality", "lb4"), 0u);
}

// Two entries as the service writes them: thing 12 went DOWN, thing 1 UP.
constexpr const char* kChangeReport =
    R"({"type":"evt.device_status.change_report","serv":"vardel","val_t":"object","val":)"
    R"({"changes":[{"thing_id":"12","thing_address":"13","device_ids":["12"],)"
    R"("adapter_name":"zw","adapter_service":"zwave-ad","power_source":"mains",)"
    R"("wakeup_interval":"","comm_tech":"","conn_status":"DOWN","conn_quality":"high",)"
    R"("conn_type":"direct","operationability":[],"previous_conn_status":"UP",)"
    R"("changed_at":"2026-12-17T23:59:01.123Z","cause":"node_report"},)"
    R"({"thing_id":"1","thing_address":"2","device_ids":["1"],"adapter_name":"zw",)"
    R"("adapter_service":"zwave-ad","power_source":"mains","wakeup_interval":"","comm_tech":"",)"
    R"("conn_status":"UP","conn_quality":"high","conn_type":"direct","operationability":[],)"
    R"("previous_conn_status":"DOWN","changed_at":"2026-12-17T23:59:01.123Z",)"
    R"("cause":"node_report"}]},"tags":null,"props":null,"ver":"1","corid":"","src":"vardel",)"
    R"("ctime":"2026-12-17T23:59:01.124+00:00","uid":"u"})";

TEST(ChangeWatch, NamesTheThingWithItsNewStatus) {
  struct Case {
    const char* thing;
    const char* status;
    bool want;
  };
  const std::vector<Case> cases = {
      {"12", "DOWN", true}, {"1", "UP", true},
      {"12", "UP", false},   // thing 1's status, or thing 12's previous one
      {"1", "DOWN", false},  // only its "previous_conn_status"
      {"2", "UP", false},    // an address, not a thing id
      {"7", "DOWN", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesChange(kChangeReport, c.thing, c.status), c.want) << c.thing << " " << c.status;
  }
  // The same entry in a message of another type is no change report.
  std::string other = kChangeReport;
  other.replace(other.find("change_report"), 13, "report");
  EXPECT_FALSE(NamesChange(other, "12", "DOWN"));
}

TEST(ChangeWatch, PlansChangesThatEndUpAndNeverFlap) {
  struct Case {
    std::size_t devices;
    int samples;
    std::vector<std::size_t> first_devices;  // of the timed reports
    std::size_t timed;
    std::size_t restores;
  };
  const std::vector<Case> cases = {
      // 100 devices spread over the home, each DOWN then UP.
      {1000, 200, {0, 10, 20}, 200, 0},
      // An odd count: the last device of the round is brought back untimed.
      {1000, 5, {0, 333, 666}, 5, 1},
      // A small home: rounds over every device, cut to four.
      {2, 100, {0, 1, 0, 1}, 8, 0},
      {3, 5, {0, 1, 2, 0, 1}, 5, 1},
      {0, 10, {}, 0, 0},
      {10, 0, {}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto plan = PlanChanges(c.devices, c.samples);
    const std::string name = std::to_string(c.devices) + "/" + std::to_string(c.samples);
    std::size_t timed = 0;
    std::map<std::size_t, std::string> status;
    std::map<std::size_t, int> changes;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const auto& step = plan[i];
      ASSERT_LT(step.device, c.devices) << name;
      if (step.timed) {
        EXPECT_EQ(timed, i) << name << ": an untimed report before a timed one";
        if (timed < c.first_devices.size()) {
          EXPECT_EQ(step.device, c.first_devices[timed]) << name;
        }
        ++timed;
      }
      // Every report changes its thing's status, which starts "UP".
      auto it = status.try_emplace(step.device, "UP").first;
      EXPECT_NE(it->second, step.status) << name << " step " << i;
      it->second = step.status;
      ++changes[step.device];
    }
    EXPECT_EQ(timed, c.timed) << name;
    EXPECT_EQ(plan.size() - timed, c.restores) << name;
    for (const auto& [device, s] : status) EXPECT_EQ(s, "UP") << name << " device " << device;
    for (const auto& [device, n] : changes) EXPECT_LT(n, 6) << name << " device " << device;
  }
}

TEST(Figures, MediansOverTheRunsThatHaveThem) {
  std::vector<Figures> runs(3);
  runs[0].Set("a", 1);
  runs[1].Set("a", 5);
  runs[2].Set("a", 3);
  runs[0].Set("b", std::nullopt);  // no answer in one run only
  runs[1].Set("b", 8);
  runs[0].Set("c", std::nullopt);  // in every run that tried
  runs[2].Set("c", std::nullopt);
  const Summary s = Summarize(runs);
  EXPECT_EQ(s.medians.at("a"), 3);
  EXPECT_EQ(s.medians.at("b"), 8);
  EXPECT_EQ(s.runs.at("b"), 1);
  EXPECT_FALSE(s.medians.contains("c"));
  EXPECT_TRUE(s.no_answer.contains("c"));
  EXPECT_FALSE(s.no_answer.contains("b"));
}

TEST(Report, RowsShowRatiosBoundsAndMissingFigures) {
  Figures f;
  f.Set("svc.q1.p99.1000", 44);
  f.Set("bare.q1.p99.1000", 0.5);
  f.Set("svc.rate", 10000);
  f.Set("svc.rate.limited", 0);
  f.Set("bare.rate", 20000);
  f.Set("bare.rate.limited", 1);
  f.Set("svc.start.1000", std::nullopt);
  const auto rows = BuildRows(Summarize({f}), {1000}, 1000, false);
  auto row = [&](const std::string& prefix) {
    for (const auto& r : rows) {
      if (r.figure.starts_with(prefix)) return r;
    }
    return Row{};
  };
  const Row p99 = row("status query QoS 1 p99, 1000");
  EXPECT_EQ(p99.vardel, "44.0 ms");
  EXPECT_EQ(p99.bare, "0.50 ms");
  EXPECT_EQ(p99.ratio, "88.00");
  EXPECT_EQ(p99.target, "≤ 1.5×");
  const Row rate = row("node reports");
  EXPECT_EQ(rate.vardel, "10000/s");
  EXPECT_EQ(rate.bare, "≥ 20000/s");
  EXPECT_EQ(rate.ratio, "0.50");
  const Row start = row("start to first answer listing every device, 1000");
  EXPECT_EQ(start.vardel, "no answer");
  EXPECT_EQ(start.bare, "-");
  EXPECT_EQ(start.ratio, "-");
  // The start target is the first answer's, against the bare client's
  // connect and subscribe.
  EXPECT_EQ(start.target, "");
  EXPECT_EQ(row("start to first answer, 1000").target, "≤ 1.2×");
}

TEST(Report, ChangeEventRowsBesideTheBareEcho) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<double>> figures;
    Row median;
    Row p99;
  };
  const std::vector<Case> cases = {
      {"measured",
       {{"svc.change.median", 1.5},
        {"svc.change.p99", 4.25},
        {"bare.echo.median", 0.5},
        {"bare.echo.p99", 1}},
       {"", "1.50 ms", "0.50 ms", "3.00", ""},
       {"", "4.25 ms", "1.00 ms", "4.25", "≤ 5 ms"}},
      // A service without change events: no answer, the bare echo still shown.
      {"no events",
       {{"svc.change.median", std::nullopt},
        {"svc.change.p99", std::nullopt},
        {"bare.echo.median", 0.5},
        {"bare.echo.p99", 1}},
       {"", "no answer", "0.50 ms", "-", ""},
       {"", "no answer", "1.00 ms", "-", "≤ 5 ms"}},
      {"not measured", {}, {"", "-", "-", "-", ""}, {"", "-", "-", "-", "≤ 5 ms"}},
  };
  for (const auto& c : cases) {
    Figures f;
    for (const auto& [k, v] : c.figures) f.Set(k, v);
    const auto rows = BuildRows(Summarize({f}), {1000}, 1000, false);
    std::vector<Row> got;
    for (const auto& r : rows) {
      if (r.figure.starts_with("change event after a quiet 250 ms")) got.push_back(r);
    }
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_NE(got[0].figure.find("median"), std::string::npos) << c.name;
    EXPECT_NE(got[1].figure.find("p99"), std::string::npos) << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      const Row& want = i == 0 ? c.median : c.p99;
      EXPECT_EQ(got[i].vardel, want.vardel) << c.name << " row " << i;
      EXPECT_EQ(got[i].bare, want.bare) << c.name << " row " << i;
      EXPECT_EQ(got[i].ratio, want.ratio) << c.name << " row " << i;
      EXPECT_EQ(got[i].target, want.target) << c.name << " row " << i;
    }
  }
}

}  // namespace
}  // namespace loadbench
