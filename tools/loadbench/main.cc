// vardel-loadbench: the load benchmark of the service against a bare MQTT
// client doing the same work, through one private mosquitto on 127.0.0.1, in
// one run (see bench_run.h for what is measured and how). It prints one
// table of the medians over the runs: figure | vardel | bare | ratio |
// target.
//
//   vardel-loadbench                      homes of 50 and 1,000 devices, 3 runs
//   vardel-loadbench --devices 1000 --runs 1 --idle-seconds 10 -v
//
// Progress goes to standard error, the table to standard output. Exit
// status: 0 with a table, 1 when the benchmark could not start, 2 for a
// malformed command line.
#include <fmt/format.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "tools/loadbench/bench_run.h"
#include "tools/loadbench/report.h"
#include "tosk/log.h"

// Turns the command line into BenchSettings, starts one BenchRun, runs it for each home size,
// largest first, `runs` times each, and prints the medians of all runs' Figures as one table. Only
// the largest home gets every figure, and only its first `idle_runs` runs add the idle window.
// Durations pass through plain ints for parsing and go back into the settings afterwards. Exit
// status is 2 when no service or bare binary is known, 1 when BenchRun::Start fails, and 0 once
// the table is printed.
int main(int argc, char** argv) {
  loadbench::BenchSettings s;
#ifdef VARDEL_BINARY
  s.vardel = VARDEL_BINARY;
#endif
#ifdef LOADBENCH_BARE_BINARY
  s.bare = LOADBENCH_BARE_BINARY;
#endif
  std::vector<int> homes = {50, 1000};
  int runs = 3;
  int idle_runs = 1;
  int idle_seconds = 60;
  int budget_ms = static_cast<int>(s.query_budget.count());
  int settle_ms = static_cast<int>(s.settle.count());
  // start_bound's count is read as milliseconds and cut to whole seconds, e.g. 30000 gives 30; any
  // fraction of a second is dropped.
  int start_seconds = static_cast<int>(s.start_bound.count() / 1000);
  int change_quiet_ms = static_cast<int>(s.change_quiet.count());
  bool raw = false;

  CLI::App app{"Load benchmark: the vardel service against a bare MQTT client."};
  app.add_option("--vardel", s.vardel, "The service binary")->check(CLI::ExistingFile);
  app.add_option("--bare", s.bare, "The bare client binary (vardel-loadbench-bare)")
      ->check(CLI::ExistingFile);
  // Takes a comma-separated list such as `--devices 50,1000`, each size checked against 2 to
  // 20,000; duplicates and order are dealt with after parsing.
  app.add_option("--devices", homes, "Home sizes (devices); the largest gets every figure")
      ->check(CLI::Range(2, 20000))
      ->delimiter(',');
  app.add_option("--runs", runs, "Runs per home size (figures are their medians)")
      ->check(CLI::Range(1, 50));
  app.add_option("--queries", s.queries, "Timed status queries per round-trip figure")
      ->check(CLI::Range(10, 100000));
  app.add_option("--warmup-queries", s.warmup_queries, "Untimed queries before them")
      ->check(CLI::Range(0, 10000));
  app.add_option("--query-budget-ms", budget_ms, "Time budget of one round-trip figure")
      ->check(CLI::Range(100, 600000));
  app.add_option("--idle-seconds", idle_seconds, "Length of the idle window (0: none)")
      ->check(CLI::Range(0, 3600));
  app.add_option("--idle-runs", idle_runs, "Runs of the largest home with an idle window")
      ->check(CLI::Range(0, 50));
  app.add_option("--trial-seconds", s.trial_seconds, "Length of a node-report trial")
      ->check(CLI::Range(0.2, 60.0));
  app.add_option("--search-start", s.search.start, "First node-report rate of the search")
      ->check(CLI::Range(100.0, 1e6));
  app.add_option("--search-trials", s.search.max_trials, "Most trials of one rate search")
      ->check(CLI::Range(1, 50));
  app.add_option("--cpu-rate", s.cpu_rate, "Node reports a second for the CPU figure")
      ->check(CLI::Range(100.0, 1e6));
  app.add_option("--cpu-reports", s.cpu_reports, "Node reports for the CPU figure")
      ->check(CLI::Range(1000, 10000000));
  app.add_option("--change-samples", s.change_samples,
                 "Timed change events (a node report changing a status each; 0: none)")
      ->check(CLI::Range(0, 100000));
  app.add_option("--change-quiet-ms", change_quiet_ms,
                 "Pause without change events before each timed one")
      ->check(CLI::Range(0, 60000));
  app.add_option("--settle-ms", settle_ms, "Pause before each memory reading")
      ->check(CLI::Range(0, 60000));
  app.add_option("--start-seconds", start_seconds,
                 "Longest wait for the service's first answer listing every device")
      ->check(CLI::Range(1, 600));
  app.add_flag("--raw", raw, "Also print every run's figures");
  app.add_flag("--keep", s.keep_dirs, "Keep the service's directories and logs");
  app.add_flag("-v,--verbose", s.verbose, "Progress details");
  // Returns from main on a malformed command line or on --help, with CLI11's own exit code.
  CLI11_PARSE(app, argc, argv);
  // The options were bound to ints, so the parsed values are written back as durations only here.
  s.query_budget = std::chrono::milliseconds(budget_ms);
  s.settle = std::chrono::milliseconds(settle_ms);
  s.start_bound = std::chrono::seconds(start_seconds);
  s.change_quiet = std::chrono::milliseconds(change_quiet_ms);
  s.idle = std::chrono::seconds(idle_seconds);
  // The build may fill these in through VARDEL_BINARY and LOADBENCH_BARE_BINARY; without those,
  // both flags are required.
  if (s.vardel.empty() || s.bare.empty()) {
    fmt::print(stderr, "vardel-loadbench: give --vardel and --bare\n");
    return 2;
  }
  // The processes start in directories of their own.
  s.vardel = std::filesystem::absolute(s.vardel).string();
  s.bare = std::filesystem::absolute(s.bare).string();
  // The largest home first: it gets every figure.
  std::sort(homes.begin(), homes.end(), std::greater<>());
  // std::unique only drops adjacent repeats, which is why the descending sort must come first;
  // e.g. 50,1000,50 becomes 1000,50.
  homes.erase(std::unique(homes.begin(), homes.end()), homes.end());
  const int largest = homes.front();

  // The hub's peer client logs its reconnections; only errors.
  tosk::log::SetLevel(tosk::log::Level::kError);
  // A write on a socket the peer has closed then fails with an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto bench = loadbench::BenchRun::Start(s);
  if (!bench) {
    fmt::print(stderr, "vardel-loadbench: {}\n", bench.error().What());
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<loadbench::Figures> all;
  bool idle_measured = false;
  for (int h : homes) {
    for (int r = 1; r <= runs; ++r) {
      const bool full = h == largest;
      // With the defaults (3 runs, 1 idle run, 60 s), only run 1 of the 1,000-device home gets the
      // idle window; --idle-seconds 0 turns it off everywhere.
      const bool idle = full && r <= idle_runs && idle_seconds > 0;
      // Tells BuildRows whether any run could have produced the idle figures.
      idle_measured = idle_measured || idle;
      const auto r0 = std::chrono::steady_clock::now();
      fmt::print(stderr, "run {}/{}, {} devices{}...\n", r, runs, h, idle ? " (idle window)" : "");
      // Flushed so the progress line shows before a run that may take minutes.
      std::fflush(stderr);
      auto f = (*bench)->Run(h, r, full, idle);
      fmt::print(stderr, "  {:.1f} s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count());
      for (const auto& n : f.notes) fmt::print(stderr, "  note: {}\n", n);
      if (raw) {
        // Raw figures go to standard output, ahead of the table.
        for (const auto& [k, v] : f.values) fmt::print("run {} {}: {} = {:.3f}\n", r, h, k, v);
        for (const auto& k : f.missing) fmt::print("run {} {}: {} = no answer\n", r, h, k);
      }
      all.push_back(std::move(f));
    }
  }
  const auto summary = loadbench::Summarize(all);
  fmt::print("\nvardel against a bare MQTT client (medians of {} run(s); {:.0f} s in all)\n\n",
             runs, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // The table lists homes smallest first; `largest` is passed separately because only that home
  // has every figure.
  std::vector<int> ascending(homes.rbegin(), homes.rend());
  fmt::print("{}", loadbench::FormatTable(
                       loadbench::BuildRows(summary, ascending, largest, idle_measured)));
  std::fflush(stdout);
  return 0;
}
