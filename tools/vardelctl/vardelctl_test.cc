// vardelctl's pieces without a broker: the command line, the connection
// settings (settings files, password sources), the status table and what is
// printed of a status report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "src/internal/vardel/model.h"
#include "testing/temp_dir.h"
#include "tools/vardelctl/command_line.h"
#include "tools/vardelctl/commands.h"
#include "tools/vardelctl/connection.h"
#include "tools/vardelctl/service_client.h"
#include "tools/vardelctl/status_table.h"

namespace vardelctl {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

tosk::expected<Invocation, UsageExit> Parse(const Args& args) { return ParseCommandLine(args); }

TEST(CommandLineTest, ReadsEveryCommandAndOption) {
  struct Case {
    Args args;
    Command command;
    std::string setting;
    std::optional<std::string> value;
    bool json;
    std::optional<std::chrono::milliseconds> watch;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {{"status"}, Command::kStatus, "", std::nullopt, false, std::nullopt, 5s},
      {{"status", "--json"}, Command::kStatus, "", std::nullopt, true, std::nullopt, 5s},
      {{"status", "--watch", "2"}, Command::kStatus, "", std::nullopt, false, 2s, 5s},
      {{"status", "--watch=0.5", "--json"}, Command::kStatus, "", std::nullopt, true, 500ms, 5s},
      {{"--timeout", "1.5", "status"},
       Command::kStatus,
       "",
       std::nullopt,
       false,
       std::nullopt,
       1500ms},
      // Options after the command.
      {{"status", "--timeout", "2"}, Command::kStatus, "", std::nullopt, false, std::nullopt, 2s},
      {{"config", "get", "adapter_polling_interval"},
       Command::kConfigGet,
       "adapter_polling_interval",
       std::nullopt,
       false,
       std::nullopt,
       5s},
      {{"config", "set", "ghost_detection_final_backoff", "36h", "--timeout", "3"},
       Command::kConfigSet,
       "ghost_detection_final_backoff",
       "36h",
       false,
       std::nullopt,
       3s},
      // Values go to the service unchecked: it decides what it accepts.
      {{"config", "set", "prime_integrity_check_interval", "banana"},
       Command::kConfigSet,
       "prime_integrity_check_interval",
       "banana",
       false,
       std::nullopt,
       5s},
      {{"log-level"}, Command::kLogLevel, "", std::nullopt, false, std::nullopt, 5s},
      {{"log-level", "debug"}, Command::kLogLevel, "", "debug", false, std::nullopt, 5s},
      {{"discover"}, Command::kDiscover, "", std::nullopt, false, std::nullopt, 5s},
  };
  for (const auto& c : cases) {
    const std::string what = ::testing::PrintToString(c.args);
    auto inv = Parse(c.args);
    ASSERT_TRUE(inv) << what << ": " << inv.error().text;
    EXPECT_EQ(inv->command, c.command) << what;
    EXPECT_EQ(inv->setting, c.setting) << what;
    EXPECT_EQ(inv->value, c.value) << what;
    EXPECT_EQ(inv->json, c.json) << what;
    EXPECT_EQ(inv->watch, c.watch) << what;
    EXPECT_EQ(inv->timeout, c.timeout) << what;
    EXPECT_FALSE(inv->connection.broker) << what;
  }

  // Every duration setting of the service is accepted by get and set.
  for (auto name : kDurationSettings) {
    EXPECT_TRUE(Parse({"config", "get", std::string(name)})) << name;
    EXPECT_TRUE(Parse({"config", "set", std::string(name), "1m"})) << name;
  }

  auto inv = Parse({"--broker", "tcp://hub:1884", "--username", "integrator", "--client-id", "me",
                    "--password-file", "/run/pw", "--config-dir", "/opt/conf", "discover", "-v"});
  ASSERT_TRUE(inv) << inv.error().text;
  EXPECT_EQ(inv->connection.broker, "tcp://hub:1884");
  EXPECT_EQ(inv->connection.username, "integrator");
  EXPECT_EQ(inv->connection.client_id, "me");
  EXPECT_EQ(inv->connection.password_file, "/run/pw");
  EXPECT_EQ(inv->connection.config_dir, "/opt/conf");
  EXPECT_TRUE(inv->verbose);
}

TEST(CommandLineTest, BadUsageExitsWithTwoAndTheUsage) {
  const Args cases[] = {
      {},
      {"frobnicate"},
      {"status", "discover"},
      {"status", "--watch"},
      {"status", "--watch", "0"},
      {"status", "--watch", "soon"},
      {"status", "extra"},
      {"--timeout", "0", "status"},
      {"--timeout", "-1", "status"},
      {"config"},
      {"config", "get"},
      {"config", "get", "log_level"},
      {"config", "get", "adapter_polling_interval", "extra"},
      {"config", "set", "adapter_polling_interval"},
      {"config", "delete", "adapter_polling_interval"},
      {"log-level", "debug", "info"},
      {"discover", "--json"},
      {"--broker"},
  };
  for (const auto& args : cases) {
    const std::string what = ::testing::PrintToString(args);
    auto inv = Parse(args);
    ASSERT_FALSE(inv) << what;
    EXPECT_EQ(inv.error().exit_code, kExitUsage) << what;
    EXPECT_TRUE(inv.error().text.starts_with("vardelctl: ")) << what << ": " << inv.error().text;
    EXPECT_NE(inv.error().text.find(UsageText()), std::string::npos) << what;
  }
}

TEST(CommandLineTest, HelpExitsWithZeroAndTheUsage) {
  for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"config", "--help"}}) {
    auto inv = Parse(args);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().exit_code, kExitOk);
    EXPECT_TRUE(inv.error().text.starts_with(UsageText())) << inv.error().text;
    EXPECT_NE(inv.error().text.find("VARDEL_MQTT_PASSWORD"), std::string::npos);
  }
}

TEST(CommandLineTest, PasswordIsNeverAcceptedOnTheCommandLine) {
  const Args cases[] = {
      {"--password", "s3cr3t", "status"},
      {"--password=s3cr3t", "status"},
      {"status", "--password", "s3cr3t"},
      {"config", "get", "adapter_polling_interval", "--password=s3cr3t"},
  };
  for (const auto& args : cases) {
    const std::string what = ::testing::PrintToString(args);
    auto inv = Parse(args);
    ASSERT_FALSE(inv) << what;
    EXPECT_EQ(inv.error().exit_code, kExitUsage) << what;
    EXPECT_EQ(inv.error().text.find("s3cr3t"), std::string::npos) << inv.error().text;
    EXPECT_NE(inv.error().text.find("VARDEL_MQTT_PASSWORD"), std::string::npos) << what;
    EXPECT_NE(inv.error().text.find("--password-file"), std::string::npos) << what;
  }
}

TEST(ConnectionTest, PasswordFromTheFileElseFromTheEnvironmentOnly) {
  tosk::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("pw", "from-file\r\nsecond line\n"));
  ASSERT_TRUE(dir.WriteFile("empty", ""));
  // A settings file with a password: it must never be taken.
  ASSERT_TRUE(
      dir.WriteFile("conf/config.json",
                    R"({"mqtt_server_uri":"tcp://a:1","mqtt_server_password":"from-settings"})"));
  struct Case {
    std::optional<std::string> file;
    const char* env;
    std::string want;
  } cases[] = {
      {dir.Join("pw"), nullptr, "from-file"},
      {dir.Join("pw"), "from-env", "from-file"},
      {dir.Join("empty"), "from-env", ""},
      {std::nullopt, "from-env", "from-env"},
      {std::nullopt, nullptr, ""},
  };
  for (const auto& c : cases) {
    ConnectionFlags flags;
    flags.password_file = c.file;
    flags.config_dir = dir.Join("conf");
    auto conn = ResolveConnection(flags, c.env, "1");
    ASSERT_TRUE(conn) << conn.error().What();
    EXPECT_EQ(conn->password, c.want) << c.file.value_or("-") << " " << (c.env ? c.env : "-");
    EXPECT_EQ(conn->broker, "tcp://a:1");
  }

  ConnectionFlags missing;
  missing.password_file = dir.Join("nope");
  auto conn = ResolveConnection(missing, "from-env", "1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().What(),
            "cannot read the password file " + dir.Join("nope") + ": No such file or directory");
}

// Changes the working directory for the test's duration.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(ConnectionTest, SettingsFilesGiveTheDefaults) {
  EXPECT_EQ(SettingsFilesFor(std::nullopt).defaults, "/etc/vardel/config.json");
  EXPECT_EQ(SettingsFilesFor(std::nullopt).data, "/var/lib/vardel/config.json");
  EXPECT_EQ(SettingsFilesFor("/opt/conf").defaults, "/opt/conf/config.json");
  EXPECT_EQ(SettingsFilesFor("/opt/conf/").defaults, "/opt/conf/config.json");
  EXPECT_EQ(SettingsFilesFor("/opt/conf").data, "config.json");

  tosk::TempDir dir;
  const std::string defaults =
      R"({"mqtt_server_uri":"tcp://defaults:1","mqtt_server_username":"factory",)"
      R"("mqtt_client_id_prefix":"vd","log_level":"info"})";
  struct Case {
    const char* name;
    std::optional<std::string> defaults, data, backup;
    FileSettings want;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt, {"", "", ""}},
      {"defaults only",
       defaults,
       std::nullopt,
       std::nullopt,
       {"tcp://defaults:1", "factory", "vd"}},
      {"data over defaults, absent keys kept",
       defaults,
       R"({"mqtt_server_uri":"tcp://data:2","mqtt_server_username":""})",
       std::nullopt,
       {"tcp://data:2", "", "vd"}},
      {"keys in other letter case",
       std::nullopt,
       R"({"MQTT_Server_URI":"tcp://upper:3"})",
       std::nullopt,
       {"tcp://upper:3", "", ""}},
      {"broken data: its backup",
       defaults,
       "{ not json",
       R"({"mqtt_server_uri":"tcp://bak:4"})",
       {"tcp://bak:4", "factory", "vd"}},
      {"broken data and no backup: defaults",
       defaults,
       "{ not json",
       std::nullopt,
       {"tcp://defaults:1", "factory", "vd"}},
      {"wrong kind: file ignored",
       R"({"mqtt_server_uri":5,"mqtt_server_username":"x"})",
       std::nullopt,
       std::nullopt,
       {"", "", ""}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string sub = "case" + std::to_string(n++) + "/";
    SettingsFiles files{dir.Join(sub + "defaults.json"), dir.Join(sub + "data.json")};
    for (const auto& [file, content] :
         {std::pair{"defaults.json", c.defaults}, std::pair{"data.json", c.data},
          std::pair{"data.json.bak", c.backup}}) {
      if (content) {
        ASSERT_TRUE(dir.WriteFile(sub + file, *content));
      }
    }
    auto got = ReadSettingsFiles(files);
    EXPECT_EQ(got.broker, c.want.broker) << c.name;
    EXPECT_EQ(got.username, c.want.username) << c.name;
    EXPECT_EQ(got.client_id_prefix, c.want.client_id_prefix) << c.name;
  }

  // --config-dir: the defaults there, the data in the working directory;
  // options win over both; the client id is never the service's own.
  ASSERT_TRUE(dir.WriteFile("conf/config.json", defaults));
  ASSERT_TRUE(dir.WriteFile("work/config.json", R"({"mqtt_server_uri":"tcp://work:5"})"));
  InDirectory cd(dir.Join("work"));
  ConnectionFlags flags;
  flags.config_dir = dir.Join("conf");
  auto conn = ResolveConnection(flags, nullptr, "42");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->broker, "tcp://work:5");
  EXPECT_EQ(conn->username, "factory");
  EXPECT_EQ(conn->client_id, "vd-ctl-42");

  flags.broker = "tcp://flag:6";
  flags.username = "";
  flags.client_id = "mine";
  conn = ResolveConnection(flags, nullptr, "42");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->broker, "tcp://flag:6");
  EXPECT_EQ(conn->username, "");
  EXPECT_EQ(conn->client_id, "mine");

  // No readable settings: the built-in defaults.
  ConnectionFlags nowhere;
  nowhere.config_dir = dir.Join("missing");
  InDirectory cd2(dir.Join("conf/.."));
  conn = ResolveConnection(nowhere, nullptr, "7");
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->broker, kDefaultBroker);
  EXPECT_EQ(conn->username, "");
  EXPECT_EQ(conn->client_id, "vardel-ctl-7");
}

vardel::ThingReport Report(std::string id, std::string address, std::string adapter,
                           std::string status, std::string quality, std::string power,
                           std::vector<std::string> operationability) {
  vardel::ThingReport r;
  r.thing_id = std::move(id);
  r.thing_address = std::move(address);
  r.device_ids = {"1"};
  r.adapter_name = std::move(adapter);
  r.adapter_service = r.adapter_name;
  r.status.connection_status = std::move(status);
  r.status.connection_quality = std::move(quality);
  r.status.power_source = std::move(power);
  r.status.operationability = std::move(operationability);
  return r;
}

TEST(StatusTableTest, ReadsTheServiceReportIntoAlignedColumns) {
  const std::string json = vardel::ThingReportsToJson({
      Report("1", "2", "zw", "UP", "high", "mains", {}),
      Report("12", "5", "zw", "UP", "medium", "battery", {"app", "sleep"}),
      Report("5", "6", "zigbee", "DOWN", "", "mains", {}),
  });
  auto rows = ParseStatusReport(json);
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1], (StatusRow{"12", "zw", "5", "UP (asleep)", "medium", "battery"}));
  const std::string table =
      "THING  ADAPTER  ADDRESS  STATUS       QUALITY  POWER SOURCE\n"
      "1      zw       2        UP           high     mains\n"
      "12     zw       5        UP (asleep)  medium   battery\n"
      "5      zigbee   6        DOWN         -        mains\n";
  EXPECT_EQ(FormatStatusTable(*rows), table);

  // What `status` prints of the service's answer.
  auto report = tosk::NewObjectMessage("evt.device_status.report", "vardel", tosk::RawJson{json},
                                       {}, {}, nullptr);
  EXPECT_EQ(StatusText(report, false), table);
  EXPECT_EQ(StatusText(report, true), json + "\n");
  report.value = tosk::RawJson{"[]"};
  EXPECT_EQ(StatusText(report, false), "no thing has reported a status yet\n");
  report.value = tosk::RawJson{};  // a null value
  EXPECT_EQ(StatusText(report, true), "null\n");
  EXPECT_EQ(StatusText(report, false), "no thing has reported a status yet\n");
  report.value = tosk::RawJson{R"({"thing_id":"1"})"};
  auto text = StatusText(report, false);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().What(), "unreadable status report: status report: not an array");
}

TEST(StatusTableTest, OddReports) {
  struct Case {
    const char* json;
    std::size_t rows;
    const char* error;  // nullptr: no error; "": any error
  } cases[] = {
      {"[]", 0, nullptr},
      {"null", 0, nullptr},
      {R"([{"thing_id":"1","conn_status":null,"extra":{"a":[1,2]}}])", 1, nullptr},
      {R"([{"thing_id":"1","operationability":["sleep"]}])", 1, nullptr},
      {R"({"thing_id":"1"})", 0, "status report: not an array"},
      {R"([1])", 0, "status report: entry 0 is not an object"},
      {R"([{"thing_id":"1"},{"thing_id":2}])", 0,
       "status report: entry 1: thing_id is not a string"},
      {R"([{"thing_id":)", 0, ""},
      {"", 0, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    auto rows = ParseStatusReport(c.json);
    if (c.error) {
      ASSERT_FALSE(rows) << c.json;
      if (*c.error) {
        EXPECT_EQ(rows.error().What(), c.error) << c.json;
      }
    } else {
      ASSERT_TRUE(rows) << c.json << ": " << rows.error().What();
      EXPECT_EQ(rows->size(), c.rows) << c.json;
    }
  }
  // A sleeping node without a status shows "asleep".
  auto asleep = ParseStatusReport(R"([{"thing_id":"1","operationability":["sleep"]}])");
  ASSERT_TRUE(asleep);
  EXPECT_EQ((*asleep)[0].status, "asleep");

  // Terminal control characters from the bus are not passed to the screen;
  // widths count characters, not bytes.
  auto table = FormatStatusTable({{"1", "z\x1b[2Jw", "\xc3\xa9t\xc3\xa9", "UP", "", ""}});
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_EQ(table,
            "THING  ADAPTER  ADDRESS  STATUS  QUALITY  POWER SOURCE\n"
            "1      z?[2Jw   \xc3\xa9t\xc3\xa9      UP      -        -\n");
}

TEST(DiscoveryTest, OnlyTheServiceOwnReportIsTaken) {
  struct Case {
    const char* type;
    const char* value;
    bool want;
  } cases[] = {
      {"evt.discovery.report", R"({"resource_name":"vardel","resource_type":"app"})", true},
      {"evt.discovery.report", R"({"resource_name":"ostrel","resource_type":"app"})", false},
      {"evt.discovery.report", R"({"resource_name":"vardel-backup"})", false},
      {"evt.discovery.report",
       R"({"resource_name":"zigbee","description":"\"resource_name\":\"vardel\""})", false},
      {"evt.error.report", R"({"resource_name":"vardel"})", false},
      {"evt.discovery.report", "", false},
  };
  for (const auto& c : cases) {
    auto m = tosk::NewNullMessage(c.type, "", {}, {}, nullptr);
    m.value = tosk::RawJson{c.value};
    EXPECT_EQ(IsServiceDiscoveryReport(m), c.want) << c.type << " " << c.value;
  }
}

TEST(ExitCodeTest, FailuresMapToTheirExitStatus) {
  EXPECT_EQ(ExitCodeFor(tosk::Error(kErrNoAnswer, "vardel did not answer")), kExitNoAnswer);
  EXPECT_EQ(ExitCodeFor(tosk::Error(kErrRefused, "config: failed")), kExitRefused);
  EXPECT_EQ(ExitCodeFor(tosk::Error(kErrInterrupted)), 130);
  EXPECT_EQ(ExitCodeFor(tosk::Error("cannot send")), kExitRefused);
  // The kind decides, wherever it is in the chain and whatever the text.
  const tosk::Error broker(kErrNoAnswer, "cannot reach the broker at tcp://h:1: refused");
  EXPECT_EQ(ExitCodeFor(tosk::Error::Wrapf(broker, "status: ")), kExitNoAnswer);
  EXPECT_EQ(ExitCodeFor(tosk::Error("no answer")), kExitRefused);
  EXPECT_EQ(ExitCodeFor(tosk::Error("interrupted")), kExitRefused);
}

}  // namespace
}  // namespace vardelctl
