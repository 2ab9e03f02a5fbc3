// Process-level tests of the built vardel binary against a real broker.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "src/internal/health/book.h"
#include "testing/broker.h"
#include "testing/child_process.h"
#include "testing/loopback_socket.h"
#include "testing/mqtt_probe.h"
#include "testing/notify_listener.h"
#include "testing/wait.h"
#include "tosk/message.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class VardelProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vardel-itest-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    fs::create_directories(dir_ / "conf");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteDefaults(const std::string& uri, const std::string& extra = "") {
    std::ofstream out(dir_ / "conf" / "config.json");
    out << "{\"mqtt_server_uri\":\"" << uri
        << "\",\"mqtt_client_id_prefix\":\"vardel-itest\",\"log_level\":\"debug\","
           "\"mqtt_router_buffer_size\":10"
        << extra << "}";
  }

  // Runs the binary with `args` in dir_/work, its output in dir_/stderr.txt;
  // `env` ("NAME=value", or "NAME" to remove
  // it) changes the environment it inherits.
  std::unique_ptr<tosk::ChildProcess> Spawn(const std::vector<std::string>& args,
                                            const std::vector<std::string>& env = {}) {
    const fs::path out = dir_ / "stderr.txt";
    return std::make_unique<tosk::ChildProcess>(VARDEL_BINARY, args, dir_ / "work", out, out, env);
  }

  fs::path dir_;
};

// The next message of `type` that `probe` receives within `bound`, decoded,
// with the topic it came on; other messages are passed over. The type of
// every message decoded on the way (the one returned too) is appended to
// `*seen_types` when given.
std::optional<std::pair<std::string, tosk::ToskMessage>> NextOfType(
    tosk::MqttProbe& probe, const std::string& type, std::chrono::milliseconds bound,
    std::vector<std::string>* seen_types = nullptr) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto m = probe.Next(100ms);
    if (!m) continue;
    auto decoded = tosk::DecodedRecord(tosk::NewMessageFromBytes(m->payload));
    if (!decoded) continue;
    if (seen_types != nullptr) seen_types->push_back(decoded->type);
    if (decoded->type == type) return std::pair{m->topic, *decoded};
  }
  return std::nullopt;
}

// NextOfType's message alone.
std::optional<tosk::ToskMessage> NextMessageOfType(tosk::MqttProbe& probe, const std::string& type,
                                                   std::chrono::milliseconds bound,
                                                   std::vector<std::string>* seen_types = nullptr) {
  auto next = NextOfType(probe, type, bound, seen_types);
  if (!next) return std::nullopt;
  return std::move(next->second);
}

// Threads that a sanitizer's runtime adds to a process of this build.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kRuntimeThreads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::size_t kRuntimeThreads = 1;
#else
constexpr std::size_t kRuntimeThreads = 0;
#endif
#else
constexpr std::size_t kRuntimeThreads = 0;
#endif

// Under an emulator (qemu-user runs the armhf tests) every thread of the
// program bears the emulator's name until it names itself, the main one
// too, and the emulator holds one thread of its own.
std::string MainThreadName() {
  const std::string emulator = VARDEL_EMULATOR;
  if (emulator.empty()) return "vardel";
  return fs::path(emulator).filename().string();  // one program, as ChildProcess runs it
}
std::size_t EmulatorThreads() { return std::string(VARDEL_EMULATOR).empty() ? 0 : 1; }

// The names of the threads of process `pid` now.
std::multiset<std::string> ThreadNames(pid_t pid) {
  std::multiset<std::string> names;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name)) names.insert(name);
  }
  return names;
}

TEST_F(VardelProcessTest, CommandLineHelpAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int want;
  } cases[] = {{{"-h"}, 0}, {{"--help"}, 0}, {{"-x"}, 2}, {{"-c"}, 2}};
  for (auto& c : cases) {
    auto p = Spawn(c.args);
    EXPECT_EQ(p->Wait(10s), c.want) << c.args[0];
    EXPECT_NE(p->Err().find("Configuration directory."), std::string::npos) << c.args[0];
  }
}

TEST_F(VardelProcessTest, UnreadableConfigurationIsFatal) {
  std::ofstream(dir_ / "conf" / "config.json") << "{ not json";
  auto p = Spawn({"-c", (dir_ / "conf").string()});
  EXPECT_EQ(p->Wait(10s), 1);
  EXPECT_NE(p->Err().find("failed to load configuration"), std::string::npos) << p->Err();
}

TEST_F(VardelProcessTest, UnreadableMonitorStateIsFatal) {
  WriteDefaults("tcp://127.0.0.1:1");
  std::ofstream(dir_ / "work" / "monitor.json") << R"({"adapter_capabilities": [{"name": 5}]})";
  auto p = Spawn({"-c", (dir_ / "conf").string()});
  EXPECT_EQ(p->Wait(10s), 1);
  const std::string err = p->Err();
  EXPECT_NE(err.find("failed to load monitor state"), std::string::npos) << err;
  EXPECT_NE(err.find("storage: "), std::string::npos) << err;
  EXPECT_EQ(err.find("failed to build the application"), std::string::npos) << err;
}

TEST_F(VardelProcessTest, AnswersDiscoveryStopsOnSigtermAndResetsOnFactoryReset) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  WriteDefaults((*broker)->Uri());
  auto probe = tosk::MqttProbe::Connect((*broker)->Uri(), "itest-probe");
  ASSERT_TRUE(probe);
  ASSERT_TRUE((*probe)->Subscribe("pt:j1/mt:evt/rt:discovery"));

  auto p = Spawn({"-c", (dir_ / "conf").string()});
  // Ask until the service has subscribed and answers.
  auto req = tosk::NewNullMessage("cmd.discovery.request", "system", {}, {}, nullptr);
  std::optional<tosk::RawMqttMessage> got;
  for (int i = 0; i < 100 && !got; ++i) {
    ASSERT_TRUE((*probe)->Publish("pt:j1/mt:cmd/rt:discovery", *req.SerializeToJson()));
    got = (*probe)->Next(100ms);
  }
  ASSERT_TRUE(got) << p->Err();
  auto report = tosk::DecodedRecord(tosk::NewMessageFromBytes(got->payload));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->type, "evt.discovery.report");
  EXPECT_EQ(report->source, "vardel");
  EXPECT_NE(report->GetRawObjectValue().find("\"resource_name\":\"vardel\""), std::string::npos);

  kill(p->Pid(), SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0) << p->Err();

  // The settings now exist in the working directory only after a save; make
  // one so the factory reset has something to remove.
  std::ofstream(dir_ / "work" / "config.json") << "{\"log_level\":\"info\"}";
  std::ofstream(dir_ / "work" / "config.json.bak") << "{}";
  std::ofstream(dir_ / "work" / "monitor.json") << R"({"adapter_capabilities":null})";
  std::ofstream(dir_ / "work" / "monitor.json.bak") << "{}";
  std::ofstream(dir_ / "work" / "history.json.gz") << R"({"version":1,"things":[]})";
  std::ofstream(dir_ / "work" / "history.json.gz.bak") << "{}";
  auto p2 = Spawn({"-c", (dir_ / "conf").string()});
  auto reset = tosk::NewNullMessage("evt.gateway.factory_reset", "gateway", {}, {}, nullptr);
  int status = -1;
  for (int i = 0; i < 100 && status == -1; ++i) {
    ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1", *reset.SerializeToJson()));
    status = p2->Wait(100ms);
  }
  EXPECT_EQ(status, 0) << p2->Err();
  EXPECT_FALSE(fs::exists(dir_ / "work" / "config.json"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "config.json.bak"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "monitor.json"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "monitor.json.bak"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "history.json.gz"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "history.json.gz.bak"));
}

// The whole service at work: it mirrors the devices that a simulated `ostrel`
// hands out, records an adapter's report of all nodes, answers the status
// query with it, asks the adapter for the inclusion report of a device that
// the database lacks, and keeps what it learned about the adapter in
// monitor.json.
TEST_F(VardelProcessTest, MirrorsDevicesReportsStatusesAndChasesGhosts) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  WriteDefaults((*broker)->Uri(),
                R"(,"ghost_detection":{"ostrel_delay":"200ms","workers":1,)"
                R"("initial_backoff":"10s","repeated_backoff":"1m0s","final_backoff":"1h0m0s"})");
  auto probe = tosk::MqttProbe::Connect((*broker)->Uri(), "itest-peers");
  ASSERT_TRUE(probe);
  const std::string ostrel_cmd = "pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1";
  const std::string tester_rsp = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  const std::string zw_cmd = "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1";
  for (const auto& t : {ostrel_cmd, tester_rsp, zw_cmd}) ASSERT_TRUE((*probe)->Subscribe(t));

  auto next_of_type = [&](const std::string& type, std::chrono::milliseconds bound) {
    return NextOfType(**probe, type, bound);
  };

  auto p = Spawn({"-c", (dir_ / "conf").string()});

  // The observer's first fetch, answered with one Z-Wave device of thing 3.
  auto request = next_of_type("cmd.pd7.request", 15s);
  ASSERT_TRUE(request) << p->Err();
  EXPECT_EQ(request->second.service, "ostrel");
  EXPECT_EQ(request->second.response_to_topic, "pt:j1/mt:rsp/rt:app/rn:vardel/ad:1");
  const std::string devices =
      R"({"cmd":"get","success":true,"errors":null,"param":{"device":[{"id":7,"thing":3,)"
      R"("tosk":{"adapter":"zwave-ad","address":"12"},"services":{"sensor_temp":)"
      R"({"addr":"/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0","enabled":true}}}]}})";
  auto answer = tosk::NewObjectMessage("cmd.pd7.response", "ostrel", tosk::RawJson{devices}, {}, {},
                                       &request->second);
  ASSERT_TRUE((*probe)->Publish(request->second.response_to_topic, *answer.SerializeToJson()));

  // The adapter reports all nodes; the store records it once it has listed
  // the thing, so report and ask until the status shows.
  auto report = tosk::NewObjectMessage(
      "evt.network.all_nodes_report", "zwave-ad",
      tosk::RawJson{R"([{"address":"12","status":"SLEEP","power_source":"battery"}])"}, {}, {},
      nullptr);
  auto query = tosk::NewNullMessage("cmd.device_status.get_report", "vardel", {}, {}, nullptr);
  query.response_to_topic = tester_rsp;
  std::string statuses;
  for (int i = 0; i < 50 && statuses.find("\"thing_address\":\"12\"") == std::string::npos; ++i) {
    ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", *report.SerializeToJson()));
    ASSERT_TRUE((*probe)->Publish("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", *query.SerializeToJson()));
    auto reply = next_of_type("evt.device_status.report", 2s);
    ASSERT_TRUE(reply) << p->Err();
    EXPECT_EQ(reply->first, tester_rsp);
    statuses = reply->second.GetRawObjectValue();
  }
  EXPECT_EQ(statuses,
            R"([{"thing_id":"3","thing_address":"12","device_ids":["7"],"adapter_name":"zw",)"
            R"("adapter_service":"zwave-ad","power_source":"battery","wakeup_interval":"",)"
            R"("comm_tech":"","conn_status":"UP","conn_quality":"undefined","conn_type":"unknown",)"
            R"("operationability":["sleep"]}])")
      << p->Err();

  // A device event of a known device, then one from an address that no
  // device of the database has: only the second is chased.
  auto event = tosk::NewStringMessage("evt.sensor.report", "sensor_temp", "21.5", {}, {}, nullptr);
  ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0",
                                *event.SerializeToJson()));
  ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:99_0",
                                *event.SerializeToJson()));
  auto inclusion = next_of_type("cmd.thing.get_inclusion_report", 10s);
  ASSERT_TRUE(inclusion) << p->Err();
  EXPECT_EQ(inclusion->first, zw_cmd);
  EXPECT_EQ(inclusion->second.service, "zwave-ad");
  EXPECT_EQ(inclusion->second.ValueType(), "string");
  EXPECT_EQ(std::get<std::string>(inclusion->second.value), "99");
  EXPECT_FALSE(next_of_type("cmd.thing.get_inclusion_report", 1s)) << p->Err();

  kill(p->Pid(), SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0) << p->Err();
  std::ifstream state(dir_ / "work" / "monitor.json");
  std::stringstream ss;
  ss << state.rdbuf();
  EXPECT_NE(ss.str().find("\"name\": \"zw\""), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("\"aggregated_report\": true"), std::string::npos) << ss.str();
}

// The watcher polls the adapter (at once when the devices are known, else
// in its passes, which are 30 seconds apart, the first of them maybe before
// the devices are known), a node report changes one thing, and a settings
// command is answered and saved.
TEST_F(VardelProcessTest, PollsAdaptersFollowsNodeReportsAndSavesSettings) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  WriteDefaults((*broker)->Uri());
  auto probe = tosk::MqttProbe::Connect((*broker)->Uri(), "itest-peers");
  ASSERT_TRUE(probe);
  const std::string tester_rsp = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  const std::string zw_cmd = "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1";
  for (const auto& t : {std::string("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1"), tester_rsp, zw_cmd}) {
    ASSERT_TRUE((*probe)->Subscribe(t));
  }
  auto next_of_type = [&](const std::string& type, std::chrono::milliseconds bound) {
    return NextMessageOfType(**probe, type, bound);
  };
  auto ask = [&](tosk::ToskMessage command, const std::string& reply_type) {
    command.response_to_topic = tester_rsp;
    EXPECT_TRUE(
        (*probe)->Publish("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", *command.SerializeToJson()));
    return next_of_type(reply_type, 5s);
  };

  auto p = Spawn({"-c", (dir_ / "conf").string()});
  auto request = next_of_type("cmd.pd7.request", 15s);
  ASSERT_TRUE(request) << p->Err();
  const std::string devices =
      R"({"cmd":"get","success":true,"param":{"device":[)"
      R"({"id":7,"thing":3,"tosk":{"adapter":"zwave-ad","address":"12"},"services":{"s":)"
      R"({"addr":"/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0"}}},)"
      R"({"id":8,"thing":4,"tosk":{"adapter":"zwave-ad","address":"13"},"services":{"s":)"
      R"({"addr":"/rt:dev/rn:zw/ad:1/sv:out_bin_switch/ad:13_0"}}}]}})";
  auto answer = tosk::NewObjectMessage("cmd.pd7.response", "ostrel", tosk::RawJson{devices}, {}, {},
                                       &*request);
  ASSERT_TRUE((*probe)->Publish(request->response_to_topic, *answer.SerializeToJson()));

  // The watcher asks "zw" for all its nodes, at the latest within one pass
  // period.
  auto poll = next_of_type("cmd.network.get_all_nodes", 45s);
  ASSERT_TRUE(poll) << p->Err();
  EXPECT_EQ(poll->service, "zwave-ad");
  auto all = tosk::NewObjectMessage(
      "evt.network.all_nodes_report", "zwave-ad",
      tosk::RawJson{R"([{"address":"12","status":"UP"},{"address":"13","status":"DOWN"}])"}, {}, {},
      nullptr);
  ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", *all.SerializeToJson()));

  auto status_of = [](const std::string& report, const std::string& address) {
    const auto at = report.find("\"thing_address\":\"" + address + "\"");
    if (at == std::string::npos) return std::string("none");
    const auto key = report.find("\"conn_status\":\"", at);
    const auto from = key + std::string("\"conn_status\":\"").size();
    return report.substr(from, report.find('"', from) - from);
  };
  auto query = tosk::NewNullMessage("cmd.device_status.get_report", "vardel", {}, {}, nullptr);
  std::string report;
  for (int i = 0; i < 50 && status_of(report, "13") != "DOWN"; ++i) {
    auto reply = ask(query, "evt.device_status.report");
    ASSERT_TRUE(reply) << p->Err();
    report = reply->GetRawObjectValue();
  }
  EXPECT_EQ(status_of(report, "12"), "UP") << report;
  EXPECT_EQ(status_of(report, "13"), "DOWN") << report;

  // A single node report changes that thing only.
  auto node =
      tosk::NewObjectMessage("evt.network.node_report", "zwave-ad",
                             tosk::RawJson{R"({"address":"13","status":"UP"})"}, {}, {}, nullptr);
  ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", *node.SerializeToJson()));
  for (int i = 0; i < 50 && status_of(report, "13") != "UP"; ++i) {
    auto reply = ask(query, "evt.device_status.report");
    ASSERT_TRUE(reply) << p->Err();
    report = reply->GetRawObjectValue();
  }
  EXPECT_EQ(status_of(report, "13"), "UP") << report;
  EXPECT_EQ(status_of(report, "12"), "UP") << report;

  // A setting changed by command: reported as sent, stored as duration text.
  auto set = tosk::NewStringMessage("cmd.config.set_adapter_polling_interval", "vardel", "90s", {},
                                    {}, nullptr);
  auto set_reply = ask(set, "evt.config.adapter_polling_interval_report");
  ASSERT_TRUE(set_reply) << p->Err();
  EXPECT_EQ(std::get<std::string>(set_reply->value), "90s");
  auto get =
      tosk::NewNullMessage("cmd.config.get_adapter_polling_interval", "vardel", {}, {}, nullptr);
  auto get_reply = ask(get, "evt.config.adapter_polling_interval_report");
  ASSERT_TRUE(get_reply) << p->Err();
  EXPECT_EQ(std::get<std::string>(get_reply->value), "1m30s");
  std::ifstream saved(dir_ / "work" / "config.json");
  std::stringstream ss;
  ss << saved.rdbuf();
  EXPECT_NE(ss.str().find("\"adapter_polling_interval\": \"1m30s\""), std::string::npos)
      << ss.str();

  kill(p->Pid(), SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0) << p->Err();
}

// Status changes go out as change events and into the history, which the
// history query shows and which is back after a restart; a thing that
// leaves the device list is reported as removed. The service's own events
// come back on its subscription and are never answered.
TEST_F(VardelProcessTest, ReportsStatusChangesAndKeepsTheirHistoryAcrossARestart) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  WriteDefaults((*broker)->Uri());
  auto probe = tosk::MqttProbe::Connect((*broker)->Uri(), "itest-peers");
  ASSERT_TRUE(probe);
  const std::string tester_rsp = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  const std::string own_evt = "pt:j1/mt:evt/rt:app/rn:vardel/ad:1";
  for (const auto& t : {std::string("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1"), tester_rsp, own_evt}) {
    ASSERT_TRUE((*probe)->Subscribe(t));
  }
  std::vector<std::string> seen_types;  // every message the probe passed over or took
  auto next_of_type = [&](const std::string& type, std::chrono::milliseconds bound) {
    return NextMessageOfType(**probe, type, bound, &seen_types);
  };
  auto serve_devices = [&](const std::string& devices) {
    auto request = next_of_type("cmd.pd7.request", 15s);
    ASSERT_TRUE(request);
    auto answer = tosk::NewObjectMessage(
        "cmd.pd7.response", "ostrel",
        tosk::RawJson{R"({"cmd":"get","success":true,"param":{"device":[)" + devices + "]}}"}, {},
        {}, &*request);
    ASSERT_TRUE((*probe)->Publish(request->response_to_topic, *answer.SerializeToJson()));
  };
  auto node_report = [&](const std::string& status) {
    auto node = tosk::NewObjectMessage(
        "evt.network.node_report", "zwave-ad",
        tosk::RawJson{R"({"address":"12","status":")" + status + R"("})"}, {}, {}, nullptr);
    EXPECT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:ad/rn:zw/ad:1", *node.SerializeToJson()));
  };
  auto history = [&]() -> std::string {
    auto query = tosk::NewObjectMessage("cmd.device_status.get_history", "vardel",
                                        tosk::RawJson{R"({"thing_id":"3"})"}, {}, {}, nullptr);
    query.response_to_topic = tester_rsp;
    EXPECT_TRUE((*probe)->Publish("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", *query.SerializeToJson()));
    auto reply = next_of_type("evt.device_status.history_report", 5s);
    EXPECT_TRUE(reply);
    if (reply) {
      EXPECT_EQ(reply->correlation_id, query.uid);
    }
    return reply ? reply->GetRawObjectValue() : std::string();
  };
  const std::string device =
      R"({"id":7,"thing":3,"tosk":{"adapter":"zwave-ad","address":"12"},"services":{"s":)"
      R"({"addr":"/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0"}}})";

  auto p = Spawn({"-c", (dir_ / "conf").string()});
  serve_devices(device);
  // Reported until the store lists the thing: its first status is a change.
  std::optional<tosk::ToskMessage> first;
  for (int i = 0; i < 50 && !first; ++i) {
    node_report("UP");
    first = next_of_type("evt.device_status.change_report", tosk::Scaled(200ms));
  }
  ASSERT_TRUE(first) << p->Err();
  EXPECT_EQ(first->service, "vardel");
  EXPECT_EQ(first->ValueType(), "object");
  const std::string first_change = first->GetRawObjectValue();
  EXPECT_TRUE(first_change.starts_with(R"({"changes":[{"thing_id":"3","thing_address":"12",)"))
      << first_change;
  EXPECT_NE(first_change.find(R"("conn_status":"UP")"), std::string::npos) << first_change;
  EXPECT_NE(first_change.find(R"("previous_conn_status":"",)"), std::string::npos);
  EXPECT_NE(first_change.find(R"("cause":"node_report"}]})"), std::string::npos);

  // The service handles messages on several workers at once, so a report
  // sent right after another may be applied before it: the repeated UP is
  // seen (the thing's last_seen moves on, once the clock has passed the
  // millisecond of the first report) before the DOWN is sent.
  const auto last_seen_of = [](const std::string& h) {  // "2026-12-17T23:59:01.123Z"
    const std::string key = R"("last_seen":")";
    const auto at = h.find(key);
    return at == std::string::npos ? std::string() : h.substr(at + key.size(), 24);
  };
  const std::string first_seen = last_seen_of(history());
  ASSERT_FALSE(first_seen.empty());
  ASSERT_TRUE(tosk::WaitUntil([&] {
    return vardel::health::FormatMillisUtc(vardel::health::NowMillis(tosk::RealClock())) >
           first_seen;
  }));
  node_report("UP");  // no change
  ASSERT_TRUE(tosk::WaitUntil([&] { return last_seen_of(history()) != first_seen; })) << p->Err();
  node_report("DOWN");
  auto second = next_of_type("evt.device_status.change_report", 5s);
  ASSERT_TRUE(second) << p->Err();
  EXPECT_NE(second->GetRawObjectValue().find(R"("conn_status":"DOWN")"), std::string::npos);
  EXPECT_NE(second->GetRawObjectValue().find(R"("previous_conn_status":"UP")"), std::string::npos);

  const std::string before = history();
  EXPECT_NE(before.find(R"("conn_status":"DOWN")"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("to":"UP","cause":"node_report"},{"at":)"), std::string::npos) << before;
  const auto last_seen = before.substr(before.find(R"("last_seen")"), 44);

  kill(p->Pid(), SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0) << p->Err();
  ASSERT_TRUE(fs::exists(dir_ / "work" / "history.json.gz"));
  // Nothing answered the service's own events.
  EXPECT_EQ(std::count(seen_types.begin(), seen_types.end(), "evt.error.report"), 0);

  // After a restart the history is back; then the thing leaves the list.
  auto p2 = Spawn({"-c", (dir_ / "conf").string()});
  serve_devices(device);
  const std::string after = history();
  EXPECT_NE(after.find(R"("conn_status":"DOWN")"), std::string::npos) << after;
  EXPECT_NE(after.find(last_seen), std::string::npos) << last_seen << "\n" << after;
  auto remove = tosk::NewObjectMessage(
      "evt.pd7.notify", "ostrel",
      tosk::RawJson{R"({"cmd":"delete","component":"device","id":7,"param":null})"}, {}, {},
      nullptr);
  ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:app/rn:ostrel/ad:1", *remove.SerializeToJson()));
  auto removed = next_of_type("evt.device_status.change_report", 10s);
  ASSERT_TRUE(removed) << p2->Err();
  EXPECT_NE(removed->GetRawObjectValue().find(
                R"("conn_status":"","conn_quality":"undefined","conn_type":"unknown")"),
            std::string::npos)
      << removed->GetRawObjectValue();
  EXPECT_NE(removed->GetRawObjectValue().find(R"("cause":"device_removed")"), std::string::npos);
  kill(p2->Pid(), SIGTERM);
  EXPECT_EQ(p2->Wait(15s), 0) << p2->Err();
}

// A stop signal while the broker cannot be reached ends the start at once:
// the service does not sit out its connection retries, and it exits as after
// a normal stop.
TEST_F(VardelProcessTest, StopSignalDuringConnectionRetriesEndsTheStart) {
  // A port of 127.0.0.1 that refuses connections: bound, never listening.
  tosk::LoopbackSocket refusing(false);
  ASSERT_GE(refusing.Fd(), 0);
  WriteDefaults(refusing.Uri());

  for (int sig : {SIGTERM, SIGINT}) {
    auto p = Spawn({"-c", (dir_ / "conf").string()});
    tosk::WaitUntil(
        [&] { return p->Err().find("Connection failed , retrying after") != std::string::npos; },
        10s, 20ms);
    ASSERT_NE(p->Err().find("Connection failed , retrying after"), std::string::npos) << p->Err();
    std::this_thread::sleep_for(1s);  // well into the retries
    ASSERT_EQ(kill(p->Pid(), sig), 0);
    EXPECT_EQ(p->Wait(1500ms), 0) << "signal " << sig << "\n" << p->Err();
  }
}

// A refresh interval of zero (any peer can set it) counts as unset: the copy
// of the devices is fetched once, not again after every announcement of the
// previous fetch.
TEST_F(VardelProcessTest, ZeroRefreshIntervalDoesNotFetchTheDevicesWithoutEnd) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  WriteDefaults((*broker)->Uri(), R"(,"prime_integrity_check_interval":"0s")");
  auto probe = tosk::MqttProbe::Connect((*broker)->Uri(), "itest-ostrel");
  ASSERT_TRUE(probe);
  ASSERT_TRUE((*probe)->Subscribe("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1"));
  auto p = Spawn({"-c", (dir_ / "conf").string()});

  // Plays `ostrel`: answers every device request with one device, for 3 s
  // after the first request.
  int requests = 0;
  std::optional<std::chrono::steady_clock::time_point> until;
  const auto give_up = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < (until ? *until : give_up)) {
    auto m = (*probe)->Next(100ms);
    if (!m) continue;
    auto request = tosk::DecodedRecord(tosk::NewMessageFromBytes(m->payload));
    if (!request || request->type != "cmd.pd7.request") continue;
    ++requests;
    if (!until) until = std::chrono::steady_clock::now() + 3s;
    auto answer = tosk::NewObjectMessage(
        "cmd.pd7.response", "ostrel",
        tosk::RawJson{R"({"cmd":"get","success":true,"errors":null,"param":{"device":[)"
                      R"({"id":7,"thing":3,"tosk":{"adapter":"zwave-ad","address":"12"}}]}})"},
        {}, {}, &*request);
    ASSERT_TRUE((*probe)->Publish(request->response_to_topic, *answer.SerializeToJson()));
  }
  ASSERT_GE(requests, 1) << p->Err();
  EXPECT_EQ(requests, 1) << p->Err();
  EXPECT_NE(p->Err().find("prime observer: refresh interval is not positive, using the default"),
            std::string::npos)
      << p->Err();
  kill(p->Pid(), SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0) << p->Err();
}

// A service manager may pass arguments after the options: they are named in
// the debug log and otherwise ignored.
TEST_F(VardelProcessTest, ArgumentsAfterTheOptionsAreIgnored) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  WriteDefaults((*broker)->Uri());
  auto p = Spawn({"-c", (dir_ / "conf").string(), "extra", "--from-the-manager"});
  const std::string logged = "ignoring the arguments after the options";
  tosk::WaitUntil([&] { return p->Err().find(logged) != std::string::npos; }, 10s, 20ms);
  EXPECT_NE(p->Err().find(logged), std::string::npos) << p->Err();
  EXPECT_NE(p->Err().find("extra --from-the-manager"), std::string::npos) << p->Err();
  ASSERT_EQ(kill(p->Pid(), SIGTERM), 0);
  EXPECT_EQ(p->Wait(10s), 0) << p->Err();
}

// Under systemd (Type=notify, WatchdogSec=): the service says when it is
// ready, what it is doing, pings the watchdog at half its interval, and says
// when it stops.
TEST_F(VardelProcessTest, NotifiesTheServiceManager) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  WriteDefaults((*broker)->Uri());
  tosk::NotifyListener manager;
  auto p = Spawn({"-c", (dir_ / "conf").string()},
                 {"NOTIFY_SOCKET=" + manager.Address(), "WATCHDOG_USEC=200000", "WATCHDOG_PID"});
  ASSERT_TRUE(manager.WaitForLine("READY=1", 20s)) << p->Err();
  const std::vector<std::string> at_ready = manager.Lines();
  // Before the start is complete: the connection, then readiness with the
  // running status.
  auto connecting = std::find(at_ready.begin(), at_ready.end(), "STATUS=connecting to the broker");
  EXPECT_NE(connecting, at_ready.end());
  ASSERT_GE(manager.Seen().size(), 1u);
  EXPECT_EQ(manager.Seen().back(), "READY=1\nSTATUS=connected; 0 things, 0 adapters known")
      << p->Err();
  // The thread names itself once it runs, which may be just after READY=1.
  EXPECT_TRUE(
      tosk::WaitUntil([&] { return ThreadNames(p->Pid()).count("notify") == 1; }, 10s, 10ms))
      << ::testing::PrintToString(ThreadNames(p->Pid()));

  // Pings every 100 ms (half the watchdog's period): six come, and not
  // faster than every 50 ms; a busy machine may only delay them.
  const std::size_t pings_before = manager.Count("WATCHDOG=1");
  const auto pings_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(tosk::WaitUntil(
      [&] {
        manager.Collect(20ms);
        return manager.Count("WATCHDOG=1") - pings_before >= 6;
      },
      10s, 1ms));
  const auto six_pings = std::chrono::steady_clock::now() - pings_from;
  EXPECT_GE(six_pings, 250ms);  // the first may come at once: five periods of 50 ms at least

  // At rest, once the workers of the start have ended, the service holds at
  // most 8 threads, each of them named but the main one (ThreadSanitizer's
  // runtime adds one of its own, with the program's name; an emulator one
  // with its own name, which the main thread bears then).
  const std::size_t others = kRuntimeThreads + EmulatorThreads();
  EXPECT_TRUE(tosk::WaitUntil(
      [&] {
        manager.Collect(1ms);  // the pings go on meanwhile
        const std::multiset<std::string> names = ThreadNames(p->Pid());
        return names.size() <= 8 + others && names.count(MainThreadName()) == 1 + others;
      },
      20s, 50ms))
      << ::testing::PrintToString(ThreadNames(p->Pid()));
  manager.Collect(50ms);

  ASSERT_EQ(kill(p->Pid(), SIGTERM), 0);
  EXPECT_TRUE(manager.WaitForLine("STOPPING=1", 5s)) << p->Err();
  EXPECT_EQ(p->Wait(15s), 0) << p->Err();
  manager.Collect(50ms);
  EXPECT_EQ(manager.Count("READY=1"), 1u);
  EXPECT_EQ(manager.Count("STOPPING=1"), 1u);
  EXPECT_EQ(manager.Count("STATUS=stopping"), 1u);
}

// Without NOTIFY_SOCKET nothing is sent and no thread is started for it.
TEST_F(VardelProcessTest, NoNotificationThreadWithoutTheSocket) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  WriteDefaults((*broker)->Uri());
  tosk::NotifyListener manager;
  // Only the watchdog's variables: the manager's address is not given.
  auto p = Spawn({"-c", (dir_ / "conf").string()}, {"NOTIFY_SOCKET", "WATCHDOG_USEC=200000"});
  tosk::WaitUntil(
      [&] { return p->Err().find("application: the application is started") != std::string::npos; },
      20s, 20ms);
  ASSERT_NE(p->Err().find("application: the application is started"), std::string::npos)
      << p->Err();
  const std::multiset<std::string> names = ThreadNames(p->Pid());
  EXPECT_FALSE(names.empty());
  EXPECT_EQ(names.count("notify"), 0u);
  ASSERT_EQ(kill(p->Pid(), SIGTERM), 0);
  EXPECT_EQ(p->Wait(15s), 0) << p->Err();
  EXPECT_FALSE(manager.Receive(10ms).has_value());
}

// As soon as the service has its devices it asks the adapters for reports of
// all their nodes, without waiting for the watcher's passes (30 seconds
// apart, the first of them before the devices are known): its first status
// answer listing every device comes within 2 s of its start (scaled under an
// emulator). The adapters here answer only when asked, and each is asked once.
TEST_F(VardelProcessTest, AnswersWithEveryDeviceRightAfterStart) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
  WriteDefaults((*broker)->Uri());
  auto probe = tosk::MqttProbe::Connect((*broker)->Uri(), "itest-peers");
  ASSERT_TRUE(probe);
  const std::string tester_rsp = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  const std::string zw_cmd = "pt:j1/mt:cmd/rt:ad/rn:zw/ad:1";
  const std::string zigbee_cmd = "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1";
  for (const auto& t :
       {std::string("pt:j1/mt:cmd/rt:app/rn:ostrel/ad:1"), tester_rsp, zw_cmd, zigbee_cmd}) {
    ASSERT_TRUE((*probe)->Subscribe(t));
  }
  const std::string devices =
      R"({"cmd":"get","success":true,"param":{"device":[)"
      R"({"id":7,"thing":3,"tosk":{"adapter":"zwave-ad","address":"12"},"services":{"s":)"
      R"({"addr":"/rt:dev/rn:zw/ad:1/sv:sensor_temp/ad:12_0"}}},)"
      R"({"id":8,"thing":4,"tosk":{"adapter":"zigbee","address":"5"},"services":{"s":)"
      R"({"addr":"/rt:dev/rn:zigbee/ad:1/sv:sensor_temp/ad:5_1"}}}]}})";
  const std::map<std::string, std::string> nodes = {
      {zw_cmd, R"([{"address":"12","status":"UP"}])"},
      {zigbee_cmd, R"([{"address":"5","status":"SLEEP"}])"}};
  auto query = tosk::NewNullMessage("cmd.device_status.get_report", "vardel", {}, {}, nullptr);
  query.response_to_topic = tester_rsp;
  const std::string query_json = *query.SerializeToJson();
  auto lists_every_device = [](const std::string& report) {
    return report.find(R"("thing_id":"3")") != std::string::npos &&
           report.find(R"("thing_id":"4")") != std::string::npos;
  };

  std::map<std::string, int> requests;  // requests for all nodes, by adapter topic
  std::string report;
  const auto started = std::chrono::steady_clock::now();
  auto p = Spawn({"-c", (dir_ / "conf").string()});
  auto queried = started - 1s;
  // The probe plays the database and the two adapters, and asks for the
  // status report every 50 ms.
  const bool full = tosk::WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - queried >= 50ms) {
          EXPECT_TRUE((*probe)->Publish("pt:j1/mt:cmd/rt:app/rn:vardel/ad:1", query_json));
          queried = std::chrono::steady_clock::now();
        }
        auto m = (*probe)->Next(10ms);
        if (!m) return false;
        auto decoded = tosk::DecodedRecord(tosk::NewMessageFromBytes(m->payload));
        if (!decoded) return false;
        if (decoded->type == "cmd.pd7.request") {
          auto answer = tosk::NewObjectMessage("cmd.pd7.response", "ostrel", tosk::RawJson{devices},
                                               {}, {}, &*decoded);
          EXPECT_TRUE((*probe)->Publish(decoded->response_to_topic, *answer.SerializeToJson()));
        } else if (decoded->type == "cmd.network.get_all_nodes" && nodes.contains(m->topic)) {
          ++requests[m->topic];
          auto all = tosk::NewObjectMessage("evt.network.all_nodes_report", decoded->service,
                                            tosk::RawJson{nodes.at(m->topic)}, {}, {}, nullptr);
          std::string evt_topic = m->topic;
          evt_topic.replace(evt_topic.find("mt:cmd"), 6, "mt:evt");
          EXPECT_TRUE((*probe)->Publish(evt_topic, *all.SerializeToJson()));
        } else if (decoded->type == "evt.device_status.report" && m->topic == tester_rsp) {
          report = decoded->GetRawObjectValue();
          return lists_every_device(report);
        }
        return false;
      },
      20s, 0ms);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(full) << "last report: " << report << "\n" << p->Err();
  EXPECT_LT(elapsed, tosk::Scaled(2s))
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms\n"
      << p->Err();
  EXPECT_EQ(requests, (std::map<std::string, int>{{zw_cmd, 1}, {zigbee_cmd, 1}}));

  kill(p->Pid(), SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0) << p->Err();
}

}  // namespace
