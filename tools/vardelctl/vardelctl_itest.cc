// The built vardelctl against the built vardel service, the simulated hub
// (vardel-hubsim, its nodes never changing) and a private mosquitto: every
// command as an integrator runs it, with its output and exit status. The
// history, events and metrics commands (and the status table's STATUS FOR
// column) against a stand-in that answers the history query and publishes
// change events.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "testing/broker.h"
#include "testing/child_process.h"
#include "testing/mqtt_probe.h"
#include "testing/wait.h"
#include "tools/hubsim/simulator.h"
#include "tools/vardelctl/change_events.h"
#include "tools/vardelctl/command_line.h"
#include "tools/vardelctl/history.h"
#include "tools/vardelctl/metrics.h"
#include "tools/vardelctl/service_client.h"
#include "tools/vardelctl/status_table.h"
#include "tosk/message.h"
#include "tosk/utils/time.h"

namespace vardelctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// A file that cannot be opened reads as empty text, because inserting from an unopened buffer adds
// nothing to the stream.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One vardelctl run: the exit status from Wait, the captured standard output and error, and the
// time taken on the steady clock, which the tests use to check that a run ends within its bound.
struct CtlRun {
  int exit;
  std::string out;
  std::string err;
  Clock::duration took;
};

// Renders an argument list with gtest's printer, for failure messages.
std::string Show(const Args& args) { return ::testing::PrintToString(args); }

// The status table without its last column, STATUS FOR (how long each thing
// has been in its status: "-" from a service without a status history, else
// a length of time that grows as the test runs), which must hold one of
// those in every row.
std::string WithoutStatusFor(const std::string& table) {
  // The column's offset comes from the header line. The table is returned as it is when the header
  // has no STATUS FOR or the text is not found in the first line. Rows are padded to the same
  // widths, so each row's cell starts at that same byte offset when the cells before it are ASCII.
  const auto column = table.find("STATUS FOR");
  if (column == std::string::npos || table.find('\n') < column) return table;
  // Accepts "-" or one or two units of time, for example "5 s", "3 min", "2 h 30 min" or "2 d 3
  // h".
  static const std::regex kLength(R"(-|\d+ (s|min|h|d)( \d+ (min|h))?)");
  std::string out;
  std::istringstream in(table);
  bool header = true;
  // The loop's increment clears `header` after the first line, so only data rows have their cell
  // checked.
  for (std::string line; std::getline(in, line); header = false) {
    // Cutting at the column leaves the POWER SOURCE padding behind; dropping it gives the same
    // line a table without STATUS FOR would have.
    std::string head = line.substr(0, column);
    while (head.ends_with(' ')) head.pop_back();
    out += head + '\n';
    // A row shorter than the column gives an empty cell, which the pattern rejects.
    const std::string cell = line.size() > column ? line.substr(column) : "";
    if (!header) {
      EXPECT_TRUE(std::regex_match(cell, kLength)) << "STATUS FOR: " << line;
    }
  }
  return out;
}

// The broker, the simulated hub and the service, shared by the tests that
// need a running service.
class VardelctlTest : public ::testing::Test {
 protected:
  // The steps run in a fixed order: the directory, the broker, the config that names the broker,
  // the hub, a wait for the hub, and then the service. The directory is named after the process
  // id. If an ASSERT fails, the function returns early and leaves later pointers null, which SetUp
  // then reports for every test.
  static void SetUpTestSuite() {
    dir_ =
        new fs::path(fs::temp_directory_path() / ("vardelctl-itest-" + std::to_string(getpid())));
    // Clears whatever an earlier run with the same process id left behind.
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "work");
    fs::create_directories(*dir_ / "conf");
    auto broker = tosk::TestBroker::Start();
    ASSERT_TRUE(broker) << broker.error().What();
    // Takes the broker out of its owning pointer; TearDownTestSuite deletes it.
    broker_ = broker->release();
    // This settings directory is the one the service gets with -c, and the status test passes the
    // same directory to vardelctl as --config-dir.
    std::ofstream(*dir_ / "conf" / "config.json")
        << R"({"mqtt_server_uri":")" << broker_->Uri()
        << R"(","mqtt_client_id_prefix":"vardel-itest","log_level":"info"})";

    hubsim_ = new tosk::ChildProcess(HUBSIM_BINARY, {"--broker", broker_->Uri(), "--period", "0s"},
                                     *dir_ / "work", *dir_ / "hubsim.out", *dir_ / "hubsim.err");
    // The service asks for the devices once at start: the hub must be there.
    ASSERT_TRUE(tosk::WaitUntil(
        [&] { return hubsim_->Err().find("simulated hub running") != std::string::npos; }, 20s,
        50ms))
        << hubsim_->Err();
    // The service is started without a wait; each test waits for a complete report through
    // SettledReport.
    vardel_ = new tosk::ChildProcess(VARDEL_BINARY, {"-c", (*dir_ / "conf").string()},
                                     *dir_ / "work", *dir_ / "vardel.out", *dir_ / "vardel.err");
  }

  static void TearDownTestSuite() {
    // The service is stopped before the hub. Either pointer can be null when setup stopped early.
    // A process that outlives the wait is deleted anyway.
    for (tosk::ChildProcess* p : {vardel_, hubsim_}) {
      if (!p) continue;
      p->Signal(SIGTERM);
      (void)p->Wait(15s);
      delete p;
    }
    vardel_ = hubsim_ = nullptr;
    delete broker_;
    broker_ = nullptr;
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  // Each test fails at once when the suite could not start the broker or the service.
  void SetUp() override { ASSERT_TRUE(broker_ && vardel_) << "the service did not start"; }

  // Runs vardelctl with `args` in the service's working directory, waiting
  // up to `bound` for it to end.
  static CtlRun Ctl(const Args& args, std::chrono::milliseconds bound = 30s) {
    // The time taken includes starting the process, and the wait is bounded by `bound`.
    const auto start = Clock::now();
    tosk::ChildProcess p(VARDELCTL_BINARY, args, *dir_ / "work", *dir_ / "ctl.out",
                         *dir_ / "ctl.err");
    const int rc = p.Wait(bound);
    return {rc, p.Out(), p.Err(), Clock::now() - start};
  }
  // The same against the shared broker.
  static CtlRun CtlHere(Args args, std::chrono::milliseconds bound = 30s) {
    // The broker option goes before the caller's arguments, ahead of the command name.
    args.insert(args.begin(), {"--broker", broker_->Uri()});
    return Ctl(args, bound);
  }

  // The status report's JSON once every simulated node has a status in it.
  static std::string SettledReport() {
    // The expected count is the node list of a Simulator built with empty options.
    const std::size_t nodes = hubsim::Simulator({}, hubsim::Simulator::Clock::now()).Nodes().size();
    CtlRun r;
    // Polls every 200 ms for up to 60 s, with one vardelctl run per poll under a 2 s time-out. A
    // report counts as settled when it parses and has one row per node. The last run stays in `r`
    // for the failure message.
    const bool settled = tosk::WaitUntil(
        [&] {
          r = CtlHere({"--timeout", "2", "status", "--json"});
          if (r.exit != kExitOk) return false;
          auto rows = ParseStatusReport(r.out);
          return rows && rows->size() == nodes;
        },
        60s, 200ms);
    // An empty string means failure; every caller asserts that the result is not empty.
    if (settled) return r.out;
    ADD_FAILURE() << "no complete status report: exit " << r.exit << " " << r.out << r.err
                  << "\nservice: " << vardel_->Err();
    return "";
  }

  static fs::path* dir_;
  static tosk::TestBroker* broker_;
  static tosk::ChildProcess* hubsim_;
  static tosk::ChildProcess* vardel_;
};

fs::path* VardelctlTest::dir_ = nullptr;
tosk::TestBroker* VardelctlTest::broker_ = nullptr;
tosk::ChildProcess* VardelctlTest::hubsim_ = nullptr;
tosk::ChildProcess* VardelctlTest::vardel_ = nullptr;

TEST_F(VardelctlTest, StatusShowsEverySimulatedNodeAsTableAndJson) {
  const std::string json = SettledReport();
  ASSERT_FALSE(json.empty());
  // The JSON output is the report's value followed by a single line break.
  EXPECT_TRUE(json.starts_with("[") && json.ends_with("]\n")) << json;
  auto rows = ParseStatusReport(json);
  ASSERT_TRUE(rows) << rows.error().What();

  // Each node as its adapter reports it; a sleeping node is up and asleep.
  const hubsim::Simulator simulated({}, hubsim::Simulator::Clock::now());
  for (const auto& node : simulated.Nodes()) {
    // A node the hub marks SLEEP is expected to be reported as UP with the sleep mark, which
    // ParseStatusReport turns into " (asleep)".
    const std::string want = node.status == "SLEEP" ? "UP (asleep)" : node.status;
    // Rows are matched on adapter and address, the two fields the simulated nodes carry. The thing
    // id is only checked for being non-empty.
    auto row = std::find_if(rows->begin(), rows->end(), [&](const StatusRow& r) {
      return r.adapter == node.adapter && r.address == node.address;
    });
    ASSERT_NE(row, rows->end()) << node.adapter << " " << node.address << "\n" << json;
    EXPECT_EQ(row->status, want) << node.adapter << " " << node.address;
    EXPECT_EQ(row->quality, node.quality) << node.adapter << " " << node.address;
    EXPECT_EQ(row->power_source, node.power_source) << node.adapter << " " << node.address;
    EXPECT_FALSE(row->thing.empty());
  }

  // The table is the same report, with the broker found in the service's
  // own settings (--config-dir, data file in the working directory) as well
  // as given.
  for (const Args& args : {Args{"--broker", broker_->Uri(), "status"},
                           Args{"--config-dir", (*dir_ / "conf").string(), "status"}}) {
    // The first run names the broker directly. The second finds it in the service's settings and
    // runs in the service's working directory, where its data file is.
    auto r = Ctl(args);
    EXPECT_EQ(r.exit, kExitOk) << Show(args) << r.err;
    // STATUS FOR is cut from both sides and only checked for form, because ages grow between the
    // two reports.
    EXPECT_EQ(WithoutStatusFor(r.out), WithoutStatusFor(FormatStatusTable(*rows))) << Show(args);
    // The header is checked on the raw output, so the table's left columns are present even if the
    // cut misplaces the column.
    EXPECT_TRUE(r.out.starts_with("THING  ADAPTER  ADDRESS  STATUS")) << r.out;
    EXPECT_EQ(r.err, "") << Show(args);
  }
}

TEST_F(VardelctlTest, EveryDurationSettingRoundTrips) {
  ASSERT_FALSE(SettledReport().empty());
  int hours = 1;
  for (auto name : kDurationSettings) {
    // Each setting gets its own value: the first 1h30m, the second 2h30m, and so on. A set that
    // landed on the wrong key would then show up on get. The service stores the value with seconds
    // added, as in "1h30m0s".
    const std::string set = std::to_string(hours) + "h30m";
    const std::string stored = std::to_string(hours) + "h30m0s";
    ++hours;
    auto r = CtlHere({"config", "set", std::string(name), set});
    EXPECT_EQ(r.exit, kExitOk) << name << r.err;
    EXPECT_EQ(r.out, set + "\n") << name;
    r = CtlHere({"config", "get", std::string(name)});
    EXPECT_EQ(r.exit, kExitOk) << name << r.err;
    EXPECT_EQ(r.out, stored + "\n") << name;
  }
  // The service keeps them in its data file.
  const std::string data = ReadAll(*dir_ / "work" / "config.json");
  // This holds only while adapter_polling_interval is the third entry of kDurationSettings, since
  // the n-th entry is set to n hours 30 minutes.
  EXPECT_NE(data.find("\"adapter_polling_interval\": \"3h30m0s\""), std::string::npos) << data;

  // Setting the log level echoes the new level, and a later get returns it.
  auto r = CtlHere({"log-level", "debug"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.out, "debug\n");
  r = CtlHere({"log-level"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.out, "debug\n");
}

TEST_F(VardelctlTest, RefusedValuesGiveTheServiceErrorAndChangeNothing) {
  ASSERT_FALSE(SettledReport().empty());
  // The setting and the log level are read first, so the end of the test can show that refused
  // values left them as they were.
  auto before = CtlHere({"config", "get", "ghost_detection_ostrel_delay"});
  ASSERT_EQ(before.exit, kExitOk) << before.err;
  auto level = CtlHere({"log-level"});
  ASSERT_EQ(level.exit, kExitOk) << level.err;
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"config", "set", "ghost_detection_ostrel_delay", "banana"},
       R"(config: failed to parse duration: time: invalid duration "banana")"},
      {{"config", "set", "ghost_detection_ostrel_delay", ""},
       R"(config: failed to parse duration: time: invalid duration "")"},
      {{"log-level", "loud"}, R"(not a valid log level: "loud")"},
  };
  for (const auto& c : cases) {
    auto r = CtlHere(c.args);
    // A refused value gives kExitRefused, nothing on standard output, and the service's message
    // after the "vardelctl: " prefix on standard error.
    EXPECT_EQ(r.exit, kExitRefused) << Show(c.args) << r.out << r.err;
    EXPECT_EQ(r.out, "") << Show(c.args);
    EXPECT_EQ(r.err, "vardelctl: " + c.message + "\n") << Show(c.args);
  }
  // Nothing changed: the setting and the level read the same as before the refused sets.
  auto after = CtlHere({"config", "get", "ghost_detection_ostrel_delay"});
  EXPECT_EQ(after.out, before.out);
  EXPECT_EQ(CtlHere({"log-level"}).out, level.out);
}

TEST_F(VardelctlTest, DiscoverPrintsTheServiceReportAmongOthers) {
  ASSERT_FALSE(SettledReport().empty());
  // Another service answers every discovery request too, as fast as it can.
  auto other = tosk::MqttProbe::Connect(broker_->Uri(), "vardelctl-itest-other");
  ASSERT_TRUE(other) << other.error().What();
  ASSERT_TRUE((*other)->Subscribe("pt:j1/mt:cmd/rt:discovery"));
  // `other` is declared before this thread, so the thread is stopped and joined before the client
  // it uses is destroyed.
  std::jthread answering([&other](std::stop_token stop) {
    while (!stop.stop_requested()) {
      // A 100 ms poll lets the thread see the stop request quickly.
      auto m = (*other)->Next(100ms);
      if (!m) continue;
      auto request = tosk::DecodedRecord(tosk::NewMessageFromBytes(m->payload));
      // Requests that name no topic to answer on cannot be answered and are skipped.
      if (!request || request->response_to_topic.empty()) continue;
      auto report = tosk::NewObjectMessage(
          "evt.discovery.report", "ostrel",
          tosk::RawJson{R"({"resource_name":"ostrel","resource_type":"app"})"}, {}, {}, &*request);
      (void)(*other)->Publish(request->response_to_topic, *report.SerializeToJson());
    }
  });
  // Five runs make it more likely that the other answer sometimes arrives first. Every run must
  // still print vardel's report.
  for (int i = 0; i < 5; ++i) {
    auto r = CtlHere({"discover"});
    EXPECT_EQ(r.exit, kExitOk) << r.err;
    EXPECT_TRUE(r.out.starts_with(R"({"resource_name":"vardel","resource_type":"app")")) << r.out;
    EXPECT_TRUE(r.out.ends_with("}\n")) << r.out;
  }
}

TEST_F(VardelctlTest, WatchRefreshesUntilInterruptedAndPrintsOnlyChanges) {
  const std::string json = SettledReport();
  ASSERT_FALSE(json.empty());
  // The watch refreshes every 0.2 and writes to files of its own, so its output is kept apart from
  // the other runs.
  tosk::ChildProcess p(VARDELCTL_BINARY, {"--broker", broker_->Uri(), "status", "--watch", "0.2"},
                       *dir_ / "work", *dir_ / "watch.out", *dir_ / "watch.err");
  // Several rounds (the nodes do not change, so one table is printed).
  tosk::WaitUntil([&] { return p.Out().find("POWER SOURCE") != std::string::npos; }, 20s, 50ms);
  // One more second lets several further rounds run with nothing changed.
  std::this_thread::sleep_for(1s);
  // SIGINT ends the watch, and that counts as a normal exit.
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(5s), kExitOk) << p.Err();
  const std::string out = p.Out();
  auto rows = ParseStatusReport(json);
  ASSERT_TRUE(rows);
  const std::string header = "vardel device status at ";
  const auto at = out.find(header);
  ASSERT_NE(at, std::string::npos) << out;
  // The nodes never change, so the status heading must appear exactly once.
  EXPECT_EQ(out.find(header, at + 1), std::string::npos) << "printed again unchanged:\n" << out;
  // The table follows the heading ": N things" and a blank line, and runs up to the next blank
  // line; `end + 1` keeps its last line break.
  const std::string heading = ": " + std::to_string(rows->size()) + " things\n\n";
  const auto table = out.find(heading);
  ASSERT_NE(table, std::string::npos) << out;
  const auto start = table + heading.size();
  const auto end = out.find("\n\n", start);
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_EQ(WithoutStatusFor(out.substr(start, end + 1 - start)),
            WithoutStatusFor(FormatStatusTable(*rows)))
      << out;
}

// A stand-in for the service on a broker of its own: it answers the status
// query and the history query (per thing, or with the service's error report
// for an unknown thing), and publishes what a test gives it on the service's
// event topic. `answer_history` false plays an older service, which does not
// know the history query.
class FakeService {
 public:
  // Two things: 7 is UP on battery with quality "high". 9 is DOWN with an empty quality, which the
  // table shows as "-". Both have an empty operationability list, so neither is marked asleep.
  static constexpr const char* kStatusJson =
      R"([{"thing_id":"7","thing_address":"12","device_ids":["30"],"adapter_name":"zw",)"
      R"("adapter_service":"zwave-ad","power_source":"battery","conn_status":"UP",)"
      R"("conn_quality":"high","operationability":[]},)"
      R"({"thing_id":"9","thing_address":"0x1f","device_ids":["40"],"adapter_name":"zigbee",)"
      R"("adapter_service":"zigbee","power_source":"mains","conn_status":"DOWN",)"
      R"("conn_quality":"","operationability":[]}])";

  // `since7`: how long thing 7 has been UP.
  FakeService(const std::string& uri, bool answer_history, std::chrono::seconds since7 = 185s)
      : answer_history_(answer_history) {
    // Times relative to the start, so that the ages shown are known.
    const tosk::Time now = tosk::Now().UTC();
    // Gives the time `ago` before construction in FormatMillis form. For example, with the default
    // since7 of 185 s (3 min 5 s), the tables show thing 7 as "3 min".
    const auto at = [&](std::chrono::seconds ago) { return tosk::FormatMillis(now.Add(-ago)); };
    // Thing 7 was last seen 2 h 30 min ago and has one transition, from DOWN to UP, at its "since"
    // time.
    thing7_ = fmt::format(
        R"({{"thing_id":"7","thing_address":"12","adapter_name":"zw","conn_status":"UP",)"
        R"("since":"{}","last_seen":"{}","up_share_24h":0.9951,"up_share_7d":0.9987,)"
        R"("changes_24h":3,"flapping":false,"removed_at":"","transitions":[{{"at":"{}",)"
        R"("from":"DOWN","to":"UP","cause":"node_report"}}]}})",
        at(since7), at(2h + 30min), at(since7));
    // Thing 9 has been DOWN for 2 d 3 h 10 s, which shows as "2 d 3 h". An empty last_seen and a
    // null up_share_7d show as "-", and flapping is true.
    const std::string thing9 =
        fmt::format(R"({{"thing_id":"9","thing_address":"0x1f","adapter_name":"zigbee",)"
                    R"("conn_status":"DOWN","since":"{}","last_seen":"","up_share_24h":0,)"
                    R"("up_share_7d":null,"changes_24h":8,"flapping":true,"removed_at":"",)"
                    R"("transitions":[]}})",
                    at(2 * 24h + 3h + 10s));
    // Thing 4 has removed_at set and an empty conn_status. The history table shows it as
    // "removed", and the metrics leave it out.
    const std::string removed =
        fmt::format(R"({{"thing_id":"4","thing_address":"5","adapter_name":"zw","conn_status":"",)"
                    R"("since":"{}","last_seen":"{}","up_share_24h":0.25,"up_share_7d":0.9,)"
                    R"("changes_24h":1,"flapping":false,"removed_at":"{}","transitions":[]}})",
                    at(3h), at(3h), at(3h));
    // The history value lists things 7, 9 and 4 in that order, which is the row order the history
    // table keeps.
    history_ = "[" + thing7_ + "," + thing9 + "," + removed + "]";

    // A counter shared by all instances gives each one its own client id, since the metrics test
    // keeps two instances connected at once.
    static std::atomic<int> instances{0};
    auto probe =
        tosk::MqttProbe::Connect(uri, "vardelctl-itest-fake-" + std::to_string(++instances));
    EXPECT_TRUE(probe) << probe.error().What();
    // Without a connection the thread is not started, so this instance never answers.
    if (!probe) return;
    probe_ = std::move(*probe);
    EXPECT_TRUE(probe_->Subscribe(kServiceCommandTopic));
    // The thread starts last, after every member that Answer reads has been set.
    answering_ = std::jthread([this](std::stop_token stop) { Answer(stop); });
  }
  ~FakeService() {
    // Stops the answering loop; its 50 ms poll bounds how long the join waits.
    answering_.request_stop();
    if (answering_.joinable()) answering_.join();
  }

  // The history report's value for every thing, and for thing 7 alone.
  const std::string& History() const { return history_; }
  // The history value for thing 7 alone: an array with a single entry.
  std::string Thing7() const { return "[" + thing7_ + "]"; }

  // The values of the history queries received so far.
  std::vector<std::string> HistoryQueries() const {
    // Locked because the answering thread appends to the list.
    std::lock_guard lock(mu_);
    return history_queries_;
  }

  // Answers a status query only after the history query that follows it, so
  // that the history answer comes first.
  std::atomic<bool> history_first{false};

  // Publishes `payload` on the service's event topic.
  void PublishEvent(std::string_view payload) const {
    EXPECT_TRUE(probe_->Publish(kServiceEventTopic, payload));
  }

 private:
  void Answer(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Each wait lasts at most 50 ms, so a stop request is seen within about that time.
      auto m = probe_->Next(50ms);
      if (!m) continue;
      auto request = tosk::DecodedRecord(tosk::NewMessageFromBytes(m->payload));
      if (!request || request->response_to_topic.empty()) continue;
      std::optional<tosk::ToskMessage> answer;
      // Every status query gets kStatusJson, whatever its value.
      if (request->type == "cmd.device_status.get_report") {
        answer = tosk::NewObjectMessage("evt.device_status.report", "vardel",
                                        tosk::RawJson{kStatusJson}, {}, {}, &*request);
      } else if (request->type == kHistoryQueryType && answer_history_) {
        // The query's value is recorded before the answer is chosen, so HistoryQueries also lists
        // queries that end in an error report.
        const std::string value = request->GetRawObjectValue();
        {
          std::lock_guard lock(mu_);
          history_queries_.push_back(value);
        }
        // "{}" asks for every thing and {"thing_id":"7"} for thing 7. Any other value gets the
        // service's error report, whose "msg" property is the text vardelctl prints.
        if (value == "{}") {
          answer = tosk::NewObjectMessage(kHistoryReportType, "vardel", tosk::RawJson{history_}, {},
                                          {}, &*request);
        } else if (value == R"({"thing_id":"7"})") {
          answer = tosk::NewObjectMessage(kHistoryReportType, "vardel", tosk::RawJson{Thing7()}, {},
                                          {}, &*request);
        } else {
          answer = tosk::NewStringMessage(
              "evt.error.report", "vardel", "failed to process incoming message",
              tosk::Props{{"msg", "history: no thing with id 404"}}, {}, &*request);
        }
      }
      if (!answer) continue;
      auto bytes = answer->SerializeToJson("vardel");
      if (!bytes) continue;
      // While history_first is set, a status answer is held instead of sent, and goes out right
      // after the next answer that is published, normally the history answer. If none follows, it
      // is not sent.
      if (history_first && request->type == "cmd.device_status.get_report") {
        held_ = {request->response_to_topic, *bytes};
        continue;
      }
      (void)probe_->Publish(request->response_to_topic, *bytes);
      // Only this thread touches `held_`, so it needs no lock.
      if (held_) (void)probe_->Publish(held_->first, held_->second);
      held_.reset();
    }
  }

  const bool answer_history_;
  std::optional<std::pair<std::string, std::string>> held_;  // topic, payload
  std::string thing7_;
  std::string history_;
  std::unique_ptr<tosk::MqttProbe> probe_;
  mutable std::mutex mu_;
  std::vector<std::string> history_queries_;
  std::jthread answering_;
};

// vardelctl against a FakeService on a private broker.
class VardelctlFakeServiceTest : public ::testing::Test {
 protected:
  // Each test gets its own broker and a directory named after the process id and the test's name.
  void SetUp() override {
    auto broker = tosk::TestBroker::Start();
    ASSERT_TRUE(broker) << broker.error().What();
    broker_ = std::move(*broker);
    dir_ = fs::temp_directory_path() /
           ("vardelctl-itest-fake-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Like CtlHere, but against this test's broker, with the run in the test's directory.
  CtlRun Run(Args args, std::chrono::milliseconds bound = 30s) {
    args.insert(args.begin(), {"--broker", broker_->Uri()});
    const auto start = Clock::now();
    tosk::ChildProcess p(VARDELCTL_BINARY, args, dir_, dir_ / "out", dir_ / "err");
    const int rc = p.Wait(bound);
    return {rc, p.Out(), p.Err(), Clock::now() - start};
  }

  std::unique_ptr<tosk::TestBroker> broker_;
  fs::path dir_;
};

TEST_F(VardelctlFakeServiceTest, HistoryAsTableAndJson) {
  FakeService service(broker_->Uri(), true);
  auto r = Run({"history"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.err, "");
  // The ages come from the fixed offsets: 185 s gives "3 min ago" and 2 h 30 min gives "2 h 30 min
  // ago". The shares 0.9951, 0.9987, 0, 0.25 and 0.9 give 99.5%, 99.9%, 0.0%, 25.0% and 90.0%.
  EXPECT_EQ(r.out,
            "THING  ADAPTER  ADDRESS  STATUS   SINCE        LAST SEEN       UP 24H  UP 7D  "
            "CHANGES 24H  FLAPPING\n"
            "7      zw       12       UP       3 min ago    2 h 30 min ago  99.5%   99.9%  "
            "3            no\n"
            "9      zigbee   0x1f     DOWN     2 d 3 h ago  -               0.0%    -      "
            "8            yes\n"
            "4      zw       5        removed  3 h ago      3 h ago         25.0%   90.0%  "
            "1            no\n");

  // With --json, the output is the report's value followed by a line break.
  r = Run({"history", "--json"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.out, service.History() + "\n");

  r = Run({"history", "7", "--json"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.out, service.Thing7() + "\n");
  r = Run({"history", "7"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_TRUE(r.out.starts_with("THING  ADAPTER  ADDRESS  STATUS  SINCE      LAST SEEN")) << r.out;
  // Two line breaks: the header and thing 7's row.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;

  // The service's error report: its text on stderr, exit 1.
  r = Run({"history", "404"});
  // The service's error report ends the run with kExitRefused and its message on standard error.
  EXPECT_EQ(r.exit, kExitRefused);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vardelctl: history: no thing with id 404\n");

  // Each run sent exactly one query: two for every thing, two for thing 7 and one for 404, in that
  // order.
  EXPECT_EQ(service.HistoryQueries(),
            (std::vector<std::string>{"{}", "{}", R"({"thing_id":"7"})", R"({"thing_id":"7"})",
                                      R"({"thing_id":"404"})"}));
}

TEST_F(VardelctlFakeServiceTest, StatusShowsHowLongEachThingIsInItsStatus) {
  {
    FakeService service(broker_->Uri(), true);
    auto r = Run({"status"});
    EXPECT_EQ(r.exit, kExitOk) << r.err;
    // STATUS FOR comes from each history entry's "since": 185 s gives "3 min", and 2 d 3 h 10 s
    // keeps two units as "2 d 3 h".
    EXPECT_EQ(r.out,
              "THING  ADAPTER  ADDRESS  STATUS  QUALITY  POWER SOURCE  STATUS FOR\n"
              "7      zw       12       UP      high     battery       3 min\n"
              "9      zigbee   0x1f     DOWN    -        mains         2 d 3 h\n");
    // The history answer may come before the report's.
    service.history_first = true;
    r = Run({"status"});
    EXPECT_EQ(r.exit, kExitOk) << r.err;
    EXPECT_TRUE(
        r.out.ends_with("battery       3 min\n9      zigbee   0x1f     DOWN    -        "
                        "mains         2 d 3 h\n"))
        << r.out;
    service.history_first = false;
    // --json is the report alone, as before: no history asked.
    r = Run({"status", "--json"});
    EXPECT_EQ(r.exit, kExitOk) << r.err;
    EXPECT_EQ(r.out, std::string(FakeService::kStatusJson) + "\n");
    // Only the two table runs asked for history; the --json run sent no history query.
    EXPECT_EQ(service.HistoryQueries(), (std::vector<std::string>{"{}", "{}"}));
  }
  // An older service, silent on the history query: the column shows "-",
  // and the answer is not held up for the whole time-out.
  FakeService older(broker_->Uri(), false);
  auto r = Run({"--timeout", "4", "status"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "THING  ADAPTER  ADDRESS  STATUS  QUALITY  POWER SOURCE  STATUS FOR\n"
            "7      zw       12       UP      high     battery       -\n"
            "9      zigbee   0x1f     DOWN    -        mains         -\n");
  // The status table came back in less than the 4 s time-out, with STATUS FOR shown as "-".
  EXPECT_LT(r.took, 4s);
  // history itself waits the time-out and says so.
  r = Run({"--timeout", "1", "history"});
  // history needs the answer the older service never gives, so it ends with kExitNoAnswer and
  // names the query and the time-out.
  EXPECT_EQ(r.exit, kExitNoAnswer);
  EXPECT_EQ(r.err, "vardelctl: vardel did not answer cmd.device_status.get_history within 1s\n");
}

// Written to a log, --watch prints a table again only when a status
// changed, not because a thing has been in its status a second longer.
TEST_F(VardelctlFakeServiceTest, WatchPrintsTheTableOnceWhileOnlyAgesGrow) {
  // Thing 7's age starts at 5 s, so during the test it grows through the single-digit seconds the
  // pattern below allows.
  FakeService service(broker_->Uri(), true, 5s);
  tosk::ChildProcess p(VARDELCTL_BINARY, {"--broker", broker_->Uri(), "status", "--watch", "0.3"},
                       dir_, dir_ / "watch.out", dir_ / "watch.err");
  // Rounds over more than two seconds.
  EXPECT_TRUE(tosk::WaitUntil([&] { return service.HistoryQueries().size() >= 8; }, 20s, 10ms))
      << p.Out() << p.Err();
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(5s), kExitOk) << p.Err();
  const std::string out = p.Out();
  const std::string header = "vardel device status at ";
  const auto at = out.find(header);
  ASSERT_NE(at, std::string::npos) << out;
  // The ages grow every round, yet the table is printed only once because no status changed.
  EXPECT_EQ(out.find(header, at + 1), std::string::npos) << "printed again:\n" << out;
  // The one table shows thing 7's age at the time it was printed, between 5 and 9 seconds.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\n7      zw       12       UP      high     )"
                                                R"(battery       [5-9] s\n)")))
      << out;
}

TEST_F(VardelctlFakeServiceTest, EventsPrintEachChangeUntilStopped) {
  FakeService service(broker_->Uri(), true);
  // The change report has two entries: thing 7 going from UP to DOWN, and thing 8 going from DOWN
  // to UP while flapping.
  const std::string change =
      R"({"type":"evt.device_status.change_report","serv":"vardel","val_t":"object",)"
      R"("val":{"changes":[{"thing_id":"7","thing_address":"12","device_ids":["30","31"],)"
      R"("adapter_name":"zw","adapter_service":"zwave-ad","power_source":"battery",)"
      R"("wakeup_interval":"3600","comm_tech":"zw","conn_status":"DOWN",)"
      R"("conn_quality":"undefined","conn_type":"unknown","operationability":[],)"
      R"("previous_conn_status":"UP","changed_at":"2026-12-17T23:59:01.123Z",)"
      R"("cause":"node_report"},{"thing_id":"8","thing_address":"13","adapter_name":"zw",)"
      R"("conn_status":"UP","previous_conn_status":"DOWN",)"
      R"("changed_at":"2026-12-17T23:59:02.000Z","cause":"node_report","flapping":true}]},)"
      R"("tags":null,"props":null,"ver":"1","corid":"","src":"vardel",)"
      R"("ctime":"2026-12-18T00:59:01.124+01:00","uid":"u1"})";
  // The expected output is built here from the same message with ChangeEventText, using this
  // process's local offset for the times.
  auto decoded = tosk::DecodedRecord(tosk::NewMessageFromBytes(change));
  ASSERT_TRUE(decoded);
  // The expected text uses this process's local offset for each time point, through
  // tosk::LocalOffset.
  const ZoneOffset local = [](std::chrono::system_clock::time_point tp) {
    return tosk::LocalOffset(tp);
  };
  for (bool json : {false, true}) {
    Args args = {"--broker", broker_->Uri(), "events"};
    if (json) args.push_back("--json");
    // Files of their own: the last run's must not pass for this one's.
    const std::string name = json ? "events-json" : "events";
    tosk::ChildProcess p(VARDELCTL_BINARY, args, dir_, dir_ / (name + ".out"),
                         dir_ / (name + ".err"));
    // Events are published only after the tool reports that it is listening, so it receives all of
    // them.
    ASSERT_TRUE(tosk::WaitUntil(
        [&] { return p.Err().find("listening for status changes") != std::string::npos; }, 20s,
        10ms))
        << p.Err();
    // Other messages on the topic: passed over, or skipped with a warning.
    service.PublishEvent(
        R"({"type":"evt.device_status.report","serv":"vardel","val_t":"object","val":[]})");
    service.PublishEvent("not json at all");
    service.PublishEvent(
        R"({"type":"evt.device_status.change_report","serv":"vardel","val_t":"object",)"
        R"("val":{"changes":[{"thing_id":7}]}})");
    service.PublishEvent(change);
    auto want = ChangeEventText(&*decoded, json, local);
    ASSERT_TRUE(want);
    // Standard output must equal the expected text exactly: the three other messages add nothing
    // to it.
    EXPECT_TRUE(tosk::WaitUntil([&] { return p.Out() == *want; }, 10s, 10ms))
        << "json " << json << ": " << p.Out() << "\nwant:\n"
        << *want << p.Err();
    if (!json) {
      EXPECT_NE(p.Out().find("  thing 7 (zw 12)  UP -> DOWN  node_report\n"), std::string::npos);
      EXPECT_NE(p.Out().find("  thing 8 (zw 13)  DOWN -> UP  node_report  flapping\n"),
                std::string::npos);
    } else {
      EXPECT_TRUE(p.Out().starts_with(R"({"thing_id":"7","thing_address":"12","device_ids":)"))
          << p.Out();
    }
    // SIGINT and SIGTERM both end the listener with kExitOk.
    p.Signal(json ? SIGTERM : SIGINT);
    EXPECT_EQ(p.Wait(5s), kExitOk) << p.Err();
    const std::string err = p.Err();
    // Three lines on standard error: the listening notice and the two warnings.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    EXPECT_NE(err.find("vardelctl: skipping a message on " + std::string(kServiceEventTopic) +
                       ": not a TOSK message\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("vardelctl: skipping a message on " + std::string(kServiceEventTopic) +
                       ": unreadable change report: change report: entry 0: thing_id is not a "
                       "string\n"),
              std::string::npos)
        << err;
  }
}

TEST_F(VardelctlFakeServiceTest, MetricsOnStandardOutputOrIntoAFile) {
  // The service is held in an optional so it can be destroyed partway through the test.
  std::optional<FakeService> answering(std::in_place, broker_->Uri(), true);
  const FakeService& service = *answering;
  auto r = Run({"metrics"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.err, "");
  auto entries = ParseHistoryReport(service.History());
  ASSERT_TRUE(entries);
  // The output equals FormatMetrics applied to the same history the service sent.
  EXPECT_EQ(r.out, FormatMetrics(*entries));
  for (const char* line : {
           "vardel_things{adapter=\"zigbee\",status=\"DOWN\"} 1\n",
           "vardel_things{adapter=\"zw\",status=\"UP\"} 1\n",
           "vardel_thing_up{thing_id=\"7\",adapter=\"zw\",address=\"12\"} 1\n",
           "vardel_thing_flapping{thing_id=\"9\",adapter=\"zigbee\",address=\"0x1f\"} 1\n",
           "vardel_thing_up_share_24h{thing_id=\"7\",adapter=\"zw\",address=\"12\"} 0.9951\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  // The removed thing 4 has no series.
  EXPECT_EQ(r.out.find("thing_id=\"4\""), std::string::npos) << "removed thing shown";

  const fs::path file = dir_ / "collector" / "vardel.prom";
  fs::create_directories(file.parent_path());
  // The file starts as "old", so the run must replace its content.
  std::ofstream(file) << "old\n";
  auto w = Run({"metrics", "-o", file.string()});
  EXPECT_EQ(w.exit, kExitOk) << w.err;
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(ReadAll(file), r.out);
  // Only the target file is left in the directory after the write.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  // No answer: the file stays as it was.
  answering.reset();
  FakeService older(broker_->Uri(), false);
  w = Run({"--timeout", "1", "metrics", "-o", file.string()});
  EXPECT_EQ(w.exit, kExitNoAnswer);
  EXPECT_EQ(w.err, "vardelctl: vardel did not answer cmd.device_status.get_history within 1s\n");
  // A failed query leaves the file with the previous content.
  EXPECT_EQ(ReadAll(file), r.out);
  // A directory that does not exist: the write's error.
  FakeService again(broker_->Uri(), true);
  // Writing into a directory that does not exist ends with kExitRefused and an error that names
  // the path.
  w = Run({"metrics", "-o", (dir_ / "missing" / "vardel.prom").string()});
  EXPECT_EQ(w.exit, kExitRefused);
  EXPECT_TRUE(w.err.starts_with("vardelctl: cannot write " +
                                (dir_ / "missing" / "vardel.prom").string() + ": open "))
      << w.err;
}

// No service on the broker, or no broker: exit 3 within the bound.
TEST(VardelctlNoServiceTest, TimesOutWithinTheBound) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  // A broker that is started and then stopped gives an address where nothing listens.
  auto closed = tosk::TestBroker::Start();
  ASSERT_TRUE(closed) << closed.error().What();
  const std::string closed_uri = (*closed)->Uri();
  (*closed)->Stop();

  const fs::path dir =
      fs::temp_directory_path() / ("vardelctl-itest-none-" + std::to_string(getpid()));
  fs::create_directories(dir);
  struct Case {
    Args args;
    std::string message;
  } cases[] = {
      {{"--broker", (*broker)->Uri(), "--timeout", "1", "status"},
       "vardel did not answer cmd.device_status.get_report within 1s"},
      {{"--broker", (*broker)->Uri(), "--timeout", "1.5", "config", "get",
        "adapter_polling_interval"},
       "vardel did not answer cmd.config.get_adapter_polling_interval within 1.5s"},
      {{"--broker", (*broker)->Uri(), "--timeout", "1", "log-level", "debug"},
       "vardel did not answer cmd.log.set_level within 1s"},
      {{"--broker", (*broker)->Uri(), "--timeout", "1", "discover"},
       "vardel did not answer cmd.discovery.request within 1s"},
      {{"--broker", closed_uri, "--timeout", "1", "status"},
       "cannot reach the broker at " + closed_uri},
  };
  // Every case ends with kExitNoAnswer well inside 8 s, the expected message at the start of
  // standard error, and nothing on standard output.
  for (const auto& c : cases) {
    const auto start = Clock::now();
    tosk::ChildProcess p(VARDELCTL_BINARY, c.args, dir, dir / "out", dir / "err");
    const int rc = p.Wait(20s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(rc, kExitNoAnswer) << Show(c.args) << p.Err();
    EXPECT_LT(took, 8s) << Show(c.args);
    EXPECT_TRUE(p.Err().starts_with("vardelctl: " + c.message)) << Show(c.args) << p.Err();
    EXPECT_EQ(p.Out(), "") << Show(c.args);
  }
  // The wait lasts the bound.
  const auto start = Clock::now();
  tosk::ChildProcess p(VARDELCTL_BINARY, {"--broker", (*broker)->Uri(), "--timeout", "2", "status"},
                       dir, dir / "out", dir / "err");
  EXPECT_EQ(p.Wait(20s), kExitNoAnswer);
  EXPECT_GE(Clock::now() - start, 2s);
  fs::remove_all(dir);
}

// A broker that wants a password: the tool gets in with the password from
// the environment or the password file, not with a wrong or missing one (no
// service runs there, so getting in ends in the service's silence).
TEST(VardelctlPasswordTest, PasswordFromTheEnvironmentOrTheFileOnly) {
  const fs::path dir =
      fs::temp_directory_path() / ("vardelctl-itest-pw-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    // Creates the broker's password file with one user, run as a host program.
    tosk::ChildProcess passwd("mosquitto_passwd",
                              {"-b", "-c", (dir / "passwd").string(), "integrator", "s3cr3t"}, dir,
                              dir / "out", dir / "err", {}, tosk::ProgramKind::kHost);
    ASSERT_EQ(passwd.Wait(20s), 0) << passwd.Err();
  }
  // The right file has a second line, so only its first line may be taken as the password.
  std::ofstream(dir / "right") << "s3cr3t\nnext line\n";
  std::ofstream(dir / "wrong") << "guess\n";
  tosk::TestBrokerOptions options;
  // The broker refuses anonymous clients and checks each client against the password file.
  options.extra_config = "allow_anonymous false\npassword_file " + (dir / "passwd").string() + "\n";
  auto broker = tosk::TestBroker::Start(options);
  ASSERT_TRUE(broker) << broker.error().What();

  // `in` means the broker accepted the client and only the service's answer was missing. `out`
  // means the broker refused the client.
  const std::string in = "vardel did not answer";
  const std::string out = "cannot reach the broker";
  struct Case {
    const char* env;   // VARDEL_MQTT_PASSWORD, or null
    const char* file;  // --password-file, or null
    std::string message;
  } cases[] = {
      {"s3cr3t", nullptr, in},  {nullptr, "right", in},  {"guess", "right", in},  // the file wins
      {"s3cr3t", "wrong", out}, {"guess", nullptr, out}, {nullptr, nullptr, out},
  };
  // When both are given, the file decides: a right file gets in even with a wrong variable, and a
  // wrong file fails even with a right variable. A wrong variable alone, or no password at all, is
  // refused.
  for (const auto& c : cases) {
    Args args = {"--broker", (*broker)->Uri(), "--username", "integrator", "--timeout", "1"};
    if (c.file) args.insert(args.end(), {"--password-file", (dir / c.file).string()});
    args.push_back("log-level");
    if (c.env) {
      // The variable is set or cleared in this process before each run, and cleared again after
      // the loop so later tests do not see it.
      setenv("VARDEL_MQTT_PASSWORD", c.env, 1);
    } else {
      unsetenv("VARDEL_MQTT_PASSWORD");
    }
    tosk::ChildProcess p(VARDELCTL_BINARY, args, dir, dir / "out", dir / "err");
    const int rc = p.Wait(20s);
    const std::string what = std::string(c.env ? c.env : "-") + " " + (c.file ? c.file : "-");
    EXPECT_EQ(rc, kExitNoAnswer) << what << p.Err();
    EXPECT_TRUE(p.Err().starts_with("vardelctl: " + c.message)) << what << ": " << p.Err();
    // The password must never appear in the tool's messages.
    EXPECT_EQ(p.Err().find("s3cr3t"), std::string::npos) << p.Err();
  }
  unsetenv("VARDEL_MQTT_PASSWORD");
  fs::remove_all(dir);
}

TEST(VardelctlUsageTest, BadUsageExitsWithTwoAndPrintsTheUsage) {
  const fs::path dir =
      fs::temp_directory_path() / ("vardelctl-itest-usage-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const Args& args :
       {Args{}, Args{"config", "get", "nope"}, Args{"--password", "s3cr3t", "status"}}) {
    // No arguments, an unknown setting, and a password given on the command line each end with
    // kExitUsage and the usage text on standard error, without echoing the password.
    tosk::ChildProcess p(VARDELCTL_BINARY, args, dir, dir / "out", dir / "err");
    EXPECT_EQ(p.Wait(20s), kExitUsage) << Show(args);
    EXPECT_NE(p.Err().find(std::string(UsageText())), std::string::npos) << p.Err();
    EXPECT_EQ(p.Err().find("s3cr3t"), std::string::npos) << p.Err();
    EXPECT_EQ(p.Out(), "");
  }
  // --help prints the usage on standard output and exits with kExitOk.
  tosk::ChildProcess help(VARDELCTL_BINARY, {"--help"}, dir, dir / "out", dir / "err");
  EXPECT_EQ(help.Wait(20s), kExitOk);
  EXPECT_TRUE(help.Out().starts_with(std::string(UsageText()))) << help.Out();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vardelctl
