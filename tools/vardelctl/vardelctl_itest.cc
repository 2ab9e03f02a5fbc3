// The built vardelctl against the built vardel service, the simulated hub
// (vardel-hubsim, its nodes never changing) and a private mosquitto: every
// command as an integrator runs it, with its output and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/broker.h"
#include "testing/mqtt_probe.h"
#include "testing/wait.h"
#include "tools/hubsim/simulator.h"
#include "tools/vardelctl/command_line.h"
#include "tools/vardelctl/status_table.h"
#include "tosk/message.h"

namespace vardelctl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A started program, its output in files; killed at destruction if still running.
class Process {
 public:
  Process(const std::string& binary, const Args& args, const fs::path& cwd, const fs::path& out,
          const fs::path& err)
      : out_(out), err_(err) {
    std::vector<std::string> argv;
    const std::string emulator = VARDEL_EMULATOR;
    if (!emulator.empty()) argv.push_back(emulator);
    argv.push_back(binary);
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(120);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) _exit(121);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execvp(cargv[0], cargv.data());
      _exit(127);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status within `bound`, or -1 (still running).
  int Wait(std::chrono::milliseconds bound) {
    int status = 0;
    if (!tosk::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, bound, 10ms)) {
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  void Signal(int sig) const {
    if (pid_ > 0) kill(pid_, sig);
  }
  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

 private:
  pid_t pid_ = -1;
  fs::path out_;
  fs::path err_;
};

struct CtlRun {
  int exit;
  std::string out;
  std::string err;
  Clock::duration took;
};

std::string Show(const Args& args) { return ::testing::PrintToString(args); }

// The broker, the simulated hub and the service, shared by the tests that
// need a running service.
class VardelctlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        new fs::path(fs::temp_directory_path() / ("vardelctl-itest-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "work");
    fs::create_directories(*dir_ / "conf");
    auto broker = tosk::TestBroker::Start();
    ASSERT_TRUE(broker) << broker.error().What();
    broker_ = broker->release();
    std::ofstream(*dir_ / "conf" / "config.json")
        << R"({"mqtt_server_uri":")" << broker_->Uri()
        << R"(","mqtt_client_id_prefix":"vardel-itest","log_level":"info"})";

    hubsim_ = new Process(HUBSIM_BINARY, {"--broker", broker_->Uri(), "--period", "0s"},
                          *dir_ / "work", *dir_ / "hubsim.out", *dir_ / "hubsim.err");
    // The service asks for the devices once at start: the hub must be there.
    ASSERT_TRUE(tosk::WaitUntil(
        [&] { return hubsim_->Err().find("simulated hub running") != std::string::npos; }, 20s,
        50ms))
        << hubsim_->Err();
    vardel_ = new Process(VARDEL_BINARY, {"-c", (*dir_ / "conf").string()}, *dir_ / "work",
                          *dir_ / "vardel.out", *dir_ / "vardel.err");
  }

  static void TearDownTestSuite() {
    for (Process* p : {vardel_, hubsim_}) {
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

  void SetUp() override { ASSERT_TRUE(broker_ && vardel_) << "the service did not start"; }

  // Runs vardelctl with `args` in the service's working directory, waiting
  // up to `bound` for it to end.
  static CtlRun Ctl(const Args& args, std::chrono::milliseconds bound = 30s) {
    const auto start = Clock::now();
    Process p(VARDELCTL_BINARY, args, *dir_ / "work", *dir_ / "ctl.out", *dir_ / "ctl.err");
    const int rc = p.Wait(bound);
    return {rc, p.Out(), p.Err(), Clock::now() - start};
  }
  // The same against the shared broker.
  static CtlRun CtlHere(Args args, std::chrono::milliseconds bound = 30s) {
    args.insert(args.begin(), {"--broker", broker_->Uri()});
    return Ctl(args, bound);
  }

  // The status report's JSON once every simulated node has a status in it.
  static std::string SettledReport() {
    const std::size_t nodes = hubsim::Simulator({}, hubsim::Simulator::Clock::now()).Nodes().size();
    CtlRun r;
    const bool settled = tosk::WaitUntil(
        [&] {
          r = CtlHere({"--timeout", "2", "status", "--json"});
          if (r.exit != kExitOk) return false;
          auto rows = ParseStatusReport(r.out);
          return rows && rows->size() == nodes;
        },
        60s, 200ms);
    if (settled) return r.out;
    ADD_FAILURE() << "no complete status report: exit " << r.exit << " " << r.out << r.err
                  << "\nservice: " << vardel_->Err();
    return "";
  }

  static fs::path* dir_;
  static tosk::TestBroker* broker_;
  static Process* hubsim_;
  static Process* vardel_;
};

fs::path* VardelctlTest::dir_ = nullptr;
tosk::TestBroker* VardelctlTest::broker_ = nullptr;
Process* VardelctlTest::hubsim_ = nullptr;
Process* VardelctlTest::vardel_ = nullptr;

TEST_F(VardelctlTest, StatusShowsEverySimulatedNodeAsTableAndJson) {
  const std::string json = SettledReport();
  ASSERT_FALSE(json.empty());
  EXPECT_TRUE(json.starts_with("[") && json.ends_with("]\n")) << json;
  auto rows = ParseStatusReport(json);
  ASSERT_TRUE(rows) << rows.error().What();

  // Each node as its adapter reports it; a sleeping node is up and asleep.
  const hubsim::Simulator simulated({}, hubsim::Simulator::Clock::now());
  for (const auto& node : simulated.Nodes()) {
    const std::string want = node.status == "SLEEP" ? "UP (asleep)" : node.status;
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
    auto r = Ctl(args);
    EXPECT_EQ(r.exit, kExitOk) << Show(args) << r.err;
    EXPECT_EQ(r.out, FormatStatusTable(*rows)) << Show(args);
    EXPECT_TRUE(r.out.starts_with("THING  ADAPTER  ADDRESS  STATUS")) << r.out;
    EXPECT_EQ(r.err, "") << Show(args);
  }
}

TEST_F(VardelctlTest, EveryDurationSettingRoundTrips) {
  ASSERT_FALSE(SettledReport().empty());
  int hours = 1;
  for (auto name : kDurationSettings) {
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
  EXPECT_NE(data.find("\"adapter_polling_interval\": \"3h30m0s\""), std::string::npos) << data;

  auto r = CtlHere({"log-level", "debug"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.out, "debug\n");
  r = CtlHere({"log-level"});
  EXPECT_EQ(r.exit, kExitOk) << r.err;
  EXPECT_EQ(r.out, "debug\n");
}

TEST_F(VardelctlTest, RefusedValuesGiveTheServiceErrorAndChangeNothing) {
  ASSERT_FALSE(SettledReport().empty());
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
    EXPECT_EQ(r.exit, kExitRefused) << Show(c.args) << r.out << r.err;
    EXPECT_EQ(r.out, "") << Show(c.args);
    EXPECT_EQ(r.err, "vardelctl: " + c.message + "\n") << Show(c.args);
  }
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
  std::jthread answering([&other](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto m = (*other)->Next(100ms);
      if (!m) continue;
      auto request = tosk::DecodedRecord(tosk::NewMessageFromBytes(m->payload));
      if (!request || request->response_to_topic.empty()) continue;
      auto report = tosk::NewObjectMessage(
          "evt.discovery.report", "ostrel",
          tosk::RawJson{R"({"resource_name":"ostrel","resource_type":"app"})"}, {}, {}, &*request);
      (void)(*other)->Publish(request->response_to_topic, *report.SerializeToJson());
    }
  });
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
  Process p(VARDELCTL_BINARY, {"--broker", broker_->Uri(), "status", "--watch", "0.2"},
            *dir_ / "work", *dir_ / "watch.out", *dir_ / "watch.err");
  // Several rounds (the nodes do not change, so one table is printed).
  tosk::WaitUntil([&] { return p.Out().find("POWER SOURCE") != std::string::npos; }, 20s, 50ms);
  std::this_thread::sleep_for(1s);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(5s), kExitOk) << p.Err();
  const std::string out = p.Out();
  auto rows = ParseStatusReport(json);
  ASSERT_TRUE(rows);
  const std::string header = "vardel device status at ";
  const auto at = out.find(header);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(header, at + 1), std::string::npos) << "printed again unchanged:\n" << out;
  EXPECT_NE(out.find(": " + std::to_string(rows->size()) + " things\n\n" +
                     FormatStatusTable(*rows) + "\n"),
            std::string::npos)
      << out;
}

// No service on the broker, or no broker: exit 3 within the bound.
TEST(VardelctlNoServiceTest, TimesOutWithinTheBound) {
  auto broker = tosk::TestBroker::Start();
  ASSERT_TRUE(broker) << broker.error().What();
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
  for (const auto& c : cases) {
    const auto start = Clock::now();
    Process p(VARDELCTL_BINARY, c.args, dir, dir / "out", dir / "err");
    const int rc = p.Wait(20s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(rc, kExitNoAnswer) << Show(c.args) << p.Err();
    EXPECT_LT(took, 8s) << Show(c.args);
    EXPECT_TRUE(p.Err().starts_with("vardelctl: " + c.message)) << Show(c.args) << p.Err();
    EXPECT_EQ(p.Out(), "") << Show(c.args);
  }
  // The wait lasts the bound.
  const auto start = Clock::now();
  Process p(VARDELCTL_BINARY, {"--broker", (*broker)->Uri(), "--timeout", "2", "status"}, dir,
            dir / "out", dir / "err");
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
    Process passwd("mosquitto_passwd",
                   {"-b", "-c", (dir / "passwd").string(), "integrator", "s3cr3t"}, dir,
                   dir / "out", dir / "err");
    ASSERT_EQ(passwd.Wait(20s), 0) << passwd.Err();
  }
  std::ofstream(dir / "right") << "s3cr3t\nnext line\n";
  std::ofstream(dir / "wrong") << "guess\n";
  tosk::TestBrokerOptions options;
  options.extra_config = "allow_anonymous false\npassword_file " + (dir / "passwd").string() + "\n";
  auto broker = tosk::TestBroker::Start(options);
  ASSERT_TRUE(broker) << broker.error().What();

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
  for (const auto& c : cases) {
    Args args = {"--broker", (*broker)->Uri(), "--username", "integrator", "--timeout", "1"};
    if (c.file) args.insert(args.end(), {"--password-file", (dir / c.file).string()});
    args.push_back("log-level");
    if (c.env) {
      setenv("VARDEL_MQTT_PASSWORD", c.env, 1);
    } else {
      unsetenv("VARDEL_MQTT_PASSWORD");
    }
    Process p(VARDELCTL_BINARY, args, dir, dir / "out", dir / "err");
    const int rc = p.Wait(20s);
    const std::string what = std::string(c.env ? c.env : "-") + " " + (c.file ? c.file : "-");
    EXPECT_EQ(rc, kExitNoAnswer) << what << p.Err();
    EXPECT_TRUE(p.Err().starts_with("vardelctl: " + c.message)) << what << ": " << p.Err();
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
    Process p(VARDELCTL_BINARY, args, dir, dir / "out", dir / "err");
    EXPECT_EQ(p.Wait(20s), kExitUsage) << Show(args);
    EXPECT_NE(p.Err().find(std::string(UsageText())), std::string::npos) << p.Err();
    EXPECT_EQ(p.Err().find("s3cr3t"), std::string::npos) << p.Err();
    EXPECT_EQ(p.Out(), "");
  }
  Process help(VARDELCTL_BINARY, {"--help"}, dir, dir / "out", dir / "err");
  EXPECT_EQ(help.Wait(20s), kExitOk);
  EXPECT_TRUE(help.Out().starts_with(std::string(UsageText()))) << help.Out();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vardelctl
