// Process-level tests of the built vardel binary against a real broker.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/broker.h"
#include "testing/mqtt_probe.h"
#include "tosk/message.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Proc {
  pid_t pid = -1;
  std::string errPath;
  // Waits up to `bound` for the process to end; returns its exit status or -1.
  int Wait(std::chrono::milliseconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string Stderr() const {
    std::ifstream in(errPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ~Proc() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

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

  void WriteDefaults(const std::string& uri) {
    std::ofstream out(dir_ / "conf" / "config.json");
    out << "{\"mqtt_server_uri\":\"" << uri
        << "\",\"mqtt_client_id_prefix\":\"vardel-itest\",\"log_level\":\"debug\","
           "\"mqtt_router_buffer_size\":10}";
  }

  std::unique_ptr<Proc> Spawn(std::vector<std::string> args) {
    auto p = std::make_unique<Proc>();
    p->errPath = (dir_ / "stderr.txt").string();
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir((dir_ / "work").c_str()) != 0) _exit(120);
      int fd = open(p->errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      dup2(fd, 1);
      std::vector<char*> argv;
      std::string bin = VARDEL_BINARY;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    p->pid = pid;
    return p;
  }

  fs::path dir_;
};

TEST_F(VardelProcessTest, CommandLineHelpAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int want;
  } cases[] = {{{"-h"}, 0}, {{"--help"}, 0}, {{"-x"}, 2}, {{"-c"}, 2}};
  for (auto& c : cases) {
    auto p = Spawn(c.args);
    EXPECT_EQ(p->Wait(10s), c.want) << c.args[0];
    EXPECT_NE(p->Stderr().find("Configuration directory."), std::string::npos) << c.args[0];
  }
}

TEST_F(VardelProcessTest, UnreadableConfigurationIsFatal) {
  std::ofstream(dir_ / "conf" / "config.json") << "{ not json";
  auto p = Spawn({"-c", (dir_ / "conf").string()});
  EXPECT_EQ(p->Wait(10s), 1);
  EXPECT_NE(p->Stderr().find("failed to load configuration"), std::string::npos) << p->Stderr();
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
  ASSERT_TRUE(got) << p->Stderr();
  auto report = tosk::NewMessageFromBytes(got->payload);
  ASSERT_TRUE(report.msg);
  EXPECT_EQ(report.msg->Type, "evt.discovery.report");
  EXPECT_EQ(report.msg->Source, "vardel");
  EXPECT_NE(report.msg->ValueObj.find("\"resource_name\":\"vardel\""), std::string::npos);

  kill(p->pid, SIGTERM);
  EXPECT_EQ(p->Wait(15s), 0) << p->Stderr();

  // The settings now exist in the working directory only after a save; make
  // one so the factory reset has something to remove.
  std::ofstream(dir_ / "work" / "config.json") << "{\"log_level\":\"info\"}";
  std::ofstream(dir_ / "work" / "config.json.bak") << "{}";
  auto p2 = Spawn({"-c", (dir_ / "conf").string()});
  auto reset = tosk::NewNullMessage("evt.gateway.factory_reset", "gateway", {}, {}, nullptr);
  int status = -1;
  for (int i = 0; i < 100 && status == -1; ++i) {
    ASSERT_TRUE((*probe)->Publish("pt:j1/mt:evt/rt:ad/rn:gateway/ad:1",
                                  *reset.SerializeToJson()));
    status = p2->Wait(100ms);
  }
  EXPECT_EQ(status, 0) << p2->Stderr();
  EXPECT_FALSE(fs::exists(dir_ / "work" / "config.json"));
  EXPECT_FALSE(fs::exists(dir_ / "work" / "config.json.bak"));
}

}  // namespace
