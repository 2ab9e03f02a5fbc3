// BenchRun: one run of the load benchmark on a home of N devices - the
// service and the bare client side by side through the one private broker -
// giving the run's Figures (names in figure_names below).
//
// A run starts the simulated hub (the database service and the two radio
// adapters, tools/soak/hub.h) with the home, then:
//  1. start to first answer: the service is started and asked for its
//     status report every few milliseconds until a report lists every
//     device, the hub answering the service's own requests only (bounded by
//     startBound; once a start took over 10 s it is not measured again in
//     later runs or homes, as a timer of the service sets it);
//  2. the service is started again; once it has asked for its devices the
//     adapters report all their nodes, and after a settling pause: its USS
//     and RSS ("mirrored");
//  3. optionally the idle window: CPU time, voluntary context switches over
//     all threads and threads of the service and of an idle bare client,
//     over the same stretch of time, given per minute;
//  4. 10 status queries, USS; a bare client is started with the service's
//     full answer as its reply, timed to its first answer; round trips of
//     status queries at QoS 1 and at QoS 0 to the service and to the bare
//     client (warm-up first, then a bounded number within a time budget);
//     more queries up to 1,000 in all, USS;
//  5. with `full`: the USS of the service with an empty home and of an idle
//     bare client; node reports at QoS 1: the highest rate with none
//     dropped (RateSearch over trials of a set length) for the service and
//     for the bare client, and the CPU time per 10,000 reports at a set rate;
//  6. with `full`: the change entries the service sent during step 5 (its
//     node reports repeat each thing's status, so none are expected); then
//     change events (ChangeWatcher, change_watch.h): after at
//     least `change_quiet` without a change event, one node report that
//     changes a thing's status (PlanChanges: "DOWN", later "UP" again), timed
//     from its publication to the change event naming that thing; beside
//     each, after half the pause, a status query to a bare client whose
//     reply is a change report of the same size (its echo round trip). A
//     service that sends no event for its first 3 reports (one without
//     change events) is not asked further: its figure is missing, and the
//     bare client's echo goes on at the same pace.
//
// Node reports to the service are "evt.network.node_report" on each
// device's adapter event topic, in rounds over every device; each trial
// marks its reports with a connection quality of its own. A trial of the
// service is lossless when a status query shows the last round's mark on
// every device it reached, the broker dropped nothing meanwhile, and the
// service's log has no new "queue is full" warning. A trial of the bare
// client is lossless when it counted every report.
//
// Every wait is bounded; a peer that does not answer gives a missing figure
// ("no answer") and the run goes on where it can.
//
// Thread safety: none; the program's main thread drives it (the processes it
// starts are tied to that thread).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "testing/broker.h"
#include "tools/loadbench/bare_process.h"
#include "tools/loadbench/broker_stats.h"
#include "tools/loadbench/change_watch.h"
#include "tools/loadbench/figures.h"
#include "tools/loadbench/publisher.h"
#include "tools/loadbench/querier.h"
#include "tools/loadbench/rate_search.h"

namespace loadbench {

struct BenchSettings {
  std::string vardel;  // the service binary
  std::string bare;    // the bare client binary
  int queries = 300;   // timed status queries per measurement
  int warmup_queries = 20;
  std::chrono::milliseconds query_budget{4000};  // per measurement
  std::chrono::milliseconds answer_timeout{2000};
  std::chrono::milliseconds start_bound{45000};  // start to first answer
  std::chrono::milliseconds settle{1500};        // pause before a memory reading
  std::chrono::seconds idle{60};
  double trial_seconds = 1.5;  // length of a node-report trial
  RateSearchOptions search;
  double cpu_rate = 4000;  // node reports a second for the CPU figure
  int cpu_reports = 10000;
  int change_samples = 200;                     // timed change events (0: none)
  std::chrono::milliseconds change_quiet{300};  // pause before each
  bool keep_dirs = false;
  bool verbose = false;
};

class BenchRun {
 public:
  // Starts the private broker and connects the benchmark's clients.
  static tosk::Result<std::unique_ptr<BenchRun>> Start(BenchSettings settings);
  ~BenchRun();

  // One run on a home of `devices`; `full` adds the figures of step 5,
  // `idle` the idle window.
  Figures Run(int devices, int run, bool full, bool idle);

 private:
  BenchRun() = default;
  struct Home;
  struct Service;
  std::unique_ptr<Home> MakeHome(int devices, const std::string& name, Figures& f);
  std::unique_ptr<Service> StartService(Figures& f, const std::string& what);
  std::unique_ptr<BareProcess> StartBare(const std::string& name, const std::string& reply_file,
                                         Figures& f);
  void Log(const std::string& line) const;

  void MeasureEmptyHome(Figures& f, int run);
  void MeasureIdle(Figures& f, Service& svc, const std::string& bare_name,
                   std::chrono::seconds window);
  void MeasureRoundTrips(Figures& f, int devices, const std::string& bare_topic);
  void MeasureNodeReports(Figures& f, Home& home, Service& svc, BareProcess& bare);
  void MeasureChangeEvents(Figures& f, Home& home, Service& svc, ChangeWatcher& watcher,
                           const std::string& tag);

  BenchSettings s_;
  std::unique_ptr<tosk::TestBroker> broker_;
  std::unique_ptr<Querier> q0_;
  std::unique_ptr<Querier> q1_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<BrokerStats> stats_;
  std::string scratch_;  // a directory for replies and bare client logs
  int service_queries_ = 0;
  bool slow_start_ = false;  // the start is not measured again
  int marks_ = 0;
};

}  // namespace loadbench
